#!/usr/bin/env bash
# Jobs per second through the PostgreSQL queue, beside the folder spool: N
# job files (default 500) run by RUNNERS runners (default 2) of SLOTS agents
# each (default 4), with a stub agent that only deletes its job, so that
# what is measured is the runner and its queue. The queue's PostgreSQL is a
# private one on loopback (fsync on, as a real one). Rounds alternate the two.
#
#   bench/queue_bench.sh [N] [RUNNERS] [SLOTS] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
N=${1:-500} RUNNERS=${2:-2} SLOTS=${3:-4} ROUNDS=${4:-3}
WORK=$(mktemp -d)
chmod 755 "$WORK"
PG=$WORK/pg
cleanup() {
  [[ -f $PG/data/postmaster.pid ]] && kill "$(head -1 "$PG/data/postmaster.pid")" 2>/dev/null
  sleep 0.5
  rm -rf "$WORK"
}
trap cleanup EXIT
source "$ROOT/bench/common.sh"
bench_build kolbrex-spool
RUNNER=$BUILD_DIR/src/spool/kolbrex-spool

mkdir "$PG" && chown nobody "$PG"
BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN/initdb" -D "$PG/data" -U kolbrex --auth=trust >/dev/null
setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN/postgres" -D "$PG/data" -p 55433 -k "$PG" \
  -c listen_addresses=127.0.0.1 >"$WORK/postgres.log" 2>&1 &
for _ in $(seq 600); do grep -q "ready to accept" "$WORK/postgres.log" && break; sleep 0.1; done
URL=postgresql://kolbrex@127.0.0.1:55433/postgres

printf '#!/bin/sh\nfor job; do :; done\nrm -f "$job"\n' >"$WORK/agent"
chmod 755 "$WORK/agent"
export KOLBREX_AGENT=$WORK/agent KOLBREX_SPOOL_JOBS=$SLOTS TMPDIR=$WORK

make_jobs() { # FOLDER
  mkdir -p "$1"
  for i in $(seq -w 1 "$N"); do echo "[FTP]" >"$1/j$i.ini"; done
  touch -d '1 minute ago' "$1"/*.ini
}
# Seconds for RUNNERS runners started together to end: ARGS...
run_all() {
  local start; start=$(date +%s.%N)
  for _ in $(seq "$RUNNERS"); do "$RUNNER" "$@" 2>/dev/null & done
  wait
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'
}
rate() { awk -v n="$N" -v s="$1" 'BEGIN { printf "%.0f", n / s }'; }

echo "queue_bench: $N jobs, $RUNNERS runners of $SLOTS agents, stub agent; $(nproc) cores"
for round in $(seq "$ROUNDS"); do
  make_jobs "$WORK/spool"
  folder=$(run_all "$WORK/spool")
  [[ -z $(find "$WORK/spool" -maxdepth 1 -name '*.ini') ]] || { echo "queue_bench: the folder spool left jobs" >&2; exit 1; }
  PGOPTIONS="-c client_min_messages=warning" psql -X -qAt -h "$PG" -p 55433 -U kolbrex -d postgres \
    -c "DROP TABLE IF EXISTS kolbrex_jobs, kolbrex_schema"
  make_jobs "$WORK/submit"
  submit_start=$(date +%s.%N)
  "$RUNNER" --queue "$URL" --submit "$WORK"/submit/*.ini >/dev/null
  submit=$(awk -v a="$submit_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  queue=$(run_all --queue "$URL")
  done=$(psql -X -qAt -h "$PG" -p 55433 -U kolbrex -d postgres -c "SELECT count(*) FROM kolbrex_jobs WHERE state = 'done'")
  ((done == N)) || { echo "queue_bench: $done of $N queued jobs done" >&2; exit 1; }
  echo "round $round: folder spool $folder s ($(rate "$folder") jobs/s); queue: --submit $submit s ($(rate "$submit") jobs/s), run $queue s ($(rate "$queue") jobs/s)"
done
