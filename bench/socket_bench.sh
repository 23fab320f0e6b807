#!/usr/bin/env bash
# Builds and runs the socket benchmark: 1 GiB through SendFile -> CaptureFile
# over loopback beside a plain TCP copy of the same file.
#   bench/socket_bench.sh [size-MiB] [rounds]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
source "$ROOT/bench/common.sh"
bench_build socket_bench
"$BUILD_DIR/bench/socket_bench" "$@"
