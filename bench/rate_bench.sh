#!/usr/bin/env bash
# RateLimit beside its peers: a 100 MiB file down and up at 5 MiB/s (20 s)
# by the agent (RateLimit=5M), curl (--limit-rate 5M) and lftp
# (net:limit-rate 5M), and the agent's unlimited transfer of the same file in
# the same run. Prints the seconds and CPU of each and whether the agent lands
# within 5% of 20 s at no more CPU than unlimited. A run of bench/agent_bench.sh
# with these settings; the same environment applies (BENCH_RATE, BENCH_BIG_MB,
# BENCH_ROUNDS, BENCH_CASES, ...).
#
#   bench/rate_bench.sh
set -euo pipefail
export BENCH_BIG_MB="${BENCH_BIG_MB:-100}"
export BENCH_RATE="${BENCH_RATE:-5M}"
export BENCH_ROUNDS="${BENCH_ROUNDS:-3}"
export BENCH_CASES="${BENCH_CASES:-big-down rate-down big-up rate-up}"
# Only the small-file cases use these: few files to make.
export BENCH_FILES="${BENCH_FILES:-10}"
export BENCH_FEW="${BENCH_FEW:-5}"
exec bash "$(dirname "$0")/agent_bench.sh"
