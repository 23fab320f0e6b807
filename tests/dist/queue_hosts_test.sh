#!/usr/bin/env bash
# Many hosts, one queue: three hosts (network namespaces joined by a bridge
# in a namespace of its own), two runners each, share a PostgreSQL queue of
# 60 download jobs with Remove Source=1 against pyftpdlib; PostgreSQL and
# pyftpdlib run in a fourth namespace. Mid-run one host is killed whole with
# SIGKILL (its connections reset), then a second one has its link cut and
# lives on: nothing reaches the server, and its runners must stop their
# agents before the server gives their jobs to others. Every job must end
# done, every copy byte-identical, no job may run on two hosts at once (each
# agent start looks for a live agent of the same job: all hosts share one
# process table), and the takeover times are printed. Needs root; skipped
# (77) where network namespaces cannot be made.
#
#   queue_hosts_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:?usage: queue_hosts_test.sh BUILD_DIR}" && pwd)
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
RUNNER=$BUILD/src/spool/kolbrex-spool
JOBS=60
fail() {
  for log in "${WORK:-/nonexistent}"/runner*.log; do
    [[ -e $log ]] && { echo "--- $(basename "$log")"; tail -5 "$log"; } >&2
  done
  echo "queue_hosts_test: $*" >&2
  exit 1
}

P=kq$$
NET=${P}net
HOSTS=(h1 h2 h3)
NAMESPACES=("$NET" "${P}db" "${HOSTS[@]/#/$P}")
ip netns add "${P}probe" 2>/dev/null && ip netns del "${P}probe" || { echo "queue_hosts_test: no network namespaces here: skipped"; exit 77; }
WORK=$(mktemp -d /tmp/queue_hosts.XXXXXX)
chmod 755 "$WORK"
# A copy of the agent: a program that is not installed logs beside itself.
mkdir "$WORK/bin"
cp "$BUILD/src/agent/kolbrex" "$WORK/bin/"
AGENT=$WORK/bin/kolbrex
cleanup() {
  for ns in "${NAMESPACES[@]}"; do
    if [[ -e /run/netns/$ns ]]; then
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  [[ -n ${KEEP:-} ]] || rm -rf "$WORK"
}
trap cleanup EXIT
trap "exit 1" TERM INT

# 10.231.7.1 the database and FTP server, 10.231.7.1N host N.
source "$ROOT/tests/support/hosts.sh"
hosts_bridge "$NET"
hosts_attach "$NET" "${P}db" 10.231.7.1 vdb
for i in 1 2 3; do hosts_attach "$NET" "${P}h$i" "10.231.7.1$i" "vh$i"; done

# Deadline in seconds from now, for every wait below.
until_() { local end=$((SECONDS + $1)); shift; until "$@"; do ((SECONDS < end)) || return 1; sleep 0.1; done; }

# PostgreSQL, as nobody, for the test network.
PG=$WORK/pg
mkdir "$PG" && chown nobody "$PG"
BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN/initdb" -D "$PG/data" -U kolbrex --auth=trust \
  --no-sync -E UTF8 >"$WORK/initdb.log" 2>&1 || { cat "$WORK/initdb.log" >&2; fail "initdb failed"; }
echo "host all all 10.231.7.0/24 trust" >>"$PG/data/pg_hba.conf"
(ip netns exec "${P}db" setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN/postgres" -D "$PG/data" \
  -p 5432 -k "$PG" -c listen_addresses=10.231.7.1 -c fsync=off >"$WORK/postgres.log" 2>&1 &)
until_ 60 grep -q "ready to accept connections" "$WORK/postgres.log" || { cat "$WORK/postgres.log" >&2; fail "postgres did not start"; }
URL=postgresql://kolbrex@10.231.7.1:5432/postgres
sql() { psql -X -qAt -h "$PG" -p 5432 -U kolbrex -d postgres -c "$1"; } # over the local socket

# pyftpdlib; each job holds its download to 200 KiB/s (RateLimit), so that
# jobs are under way when a host dies.
mkdir -p "$WORK/ftp" "$WORK/orig" "$WORK/got" "$WORK/jobs"
for i in $(seq -w 1 $JOBS); do
  # 0.2 to 1.4 MB, so that jobs end at times of their own.
  head -c $((200000 + (10#$i * 7919 % 61) * 20000)) /dev/urandom >"$WORK/orig/f$i.bin"
  cp "$WORK/orig/f$i.bin" "$WORK/ftp/"
done
(echo secret | ip netns exec "${P}db" \
  /usr/bin/python3 "$ROOT/tests/support/pyftpd_server.py" 2121 "$WORK/ftp" kolbrex 10.231.7.1 >"$WORK/ftp.log" 2>&1 &)
ftp_up() { ip netns exec "${P}db" ss -Hltn 'sport = :2121' | grep -q .; }
until_ 60 ftp_up || { cat "$WORK/ftp.log" >&2; fail "pyftpdlib did not start"; }

hosts_overlap_agent "$WORK/agent" "$AGENT" "$WORK/marks"

for i in $(seq -w 1 $JOBS); do
  printf '[FTP]\nHost=10.231.7.1\nPort=2121\nUserID=kolbrex\nPassword=secret\nPassive=1\nTimeOut=20000\nRetryDelay=500\nRateLimit=200k\nRemove Source=1\n[Files]\nType=0\nNum=1\nFile1=f%s.bin\nDest1=%s\n' \
    "$i" "$WORK/got" >"$WORK/jobs/j$i.ini"
done
ip netns exec "${P}h1" "$RUNNER" --queue "$URL" --submit "$WORK"/jobs/*.ini >"$WORK/ids" 2>"$WORK/submit.log" \
  || { cat "$WORK/submit.log" >&2; fail "--submit failed"; }
(($(wc -l <"$WORK/ids") == JOBS)) || fail "--submit printed $(wc -l <"$WORK/ids") ids for $JOBS files"

for i in 1 2 3; do
  for r in 1 2; do
    (ip netns exec "${P}h$i" unshare --uts sh -c 'hostname "$0"; exec "$@"' "host$i" \
      env LC_ALL=C KOLBREX_AGENT="$WORK/agent" KOLBREX_SPOOL_JOBS=2 TMPDIR="$WORK" \
      "$RUNNER" --queue "$URL" >"$WORK/runner$i.$r.log" 2>&1 &)
  done
done
START=$SECONDS
sql_count() { sql "SELECT count(*) FROM kolbrex_jobs WHERE $1"; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
ready_to_kill() { (($(sql_count "state = 'done'") >= $2 && $(sql_count "state = 'running' AND host = 'host$1'") >= 2)); }
sessions_gone() { (($(sql "SELECT count(*) FROM pg_stat_activity WHERE client_addr = '10.231.7.1$1'") == 0)); }
taken_over() { (($(sql_count "id IN ($2) AND state = 'running' AND host = 'host$1'") == 0)); }
queue_empty() { (($(sql_count "state IN ('queued', 'running')") == 0)); }
host_ended() { ! ip netns pids "${P}h$1" | grep -q .; }

# Once DONE jobs are done and host N runs some: kills it whole (reset), or
# cuts its link and lets it live (cut), whose runners must then end by
# themselves. Says how long until its agents were gone (cut), until the
# server ended its sessions, and until each of its jobs ran elsewhere.
lose_host() { # N DONE reset|cut
  until_ 120 ready_to_kill "$1" "$2" || fail "host$1 never ran its jobs"
  local ids; ids=$(sql "SELECT string_agg(id::text, ',') FROM kolbrex_jobs WHERE state = 'running' AND host = 'host$1'")
  local t0; t0=$(date +%s.%N) stopped=""
  if [[ $3 == cut ]]; then
    ip -n "$NET" link set "vh$1" down
    until_ 60 host_ended "$1" || fail "host$1's runners did not stop their agents and end"
    stopped="its runners stopped their agents and ended after $(seconds_since "$t0") s, "
    for r in 1 2; do
      grep -q "^the queue's session is lost" "$WORK/runner$1.$r.log" || { cat "$WORK/runner$1.$r.log" >&2; fail "host$1's runner $r did not say its session was lost"; }
    done
  else
    ip netns pids "${P}h$1" | xargs -r kill -9
  fi
  until_ 60 sessions_gone "$1" || fail "host$1's sessions never ended"
  local freed; freed=$(seconds_since "$t0")
  until_ 120 taken_over "$1" "$ids" || fail "host$1's jobs were never taken over"
  echo "host$1 $([[ $3 == cut ]] && echo "cut off" || echo "killed (the server sees the reset)"): ${stopped}its jobs $ids" \
    "free after $freed s, all running elsewhere after $(seconds_since "$t0") s"
}
lose_host 1 8 reset
lose_host 2 20 cut

until_ 240 queue_empty || { sql "SELECT id, state, host, tries, reason FROM kolbrex_jobs WHERE state <> 'done'" >&2; fail "jobs left in the queue"; }
ELAPSED=$((SECONDS - START))
until_ 60 host_ended 3 || fail "host3's runners did not end"
for r in 1 2; do
  ! grep -q "SIG\|session is lost" "$WORK/runner3.$r.log" || { cat "$WORK/runner3.$r.log" >&2; fail "host3's runner $r did not end on its own"; }
done

# Done once each, byte for byte; the server's copies gone.
[[ ! -s $WORK/marks/overlaps ]] || { cat "$WORK/marks/overlaps" >&2; fail "a job ran on two hosts at once"; }
gap=0
while IFS='|' read -r id name state tries reason; do
  file=f${name#j}; file=${file%.ini}.bin
  cmp -s "$WORK/orig/$file" "$WORK/got/$file" || fail "job $id ($name, $state, $tries tries): $file is not the original"
  [[ ! -e $WORK/ftp/$file ]] || fail "job $id ($name): the server still has $file"
  if [[ $state != done ]]; then
    # The one gap no engine closes: the host died after its agent removed
    # the server's copy and before its runner recorded the end.
    [[ $state == failed && $reason == *"not found on the server"* && $tries -ge 2 ]] \
      || fail "job $id ($name) ended $state: $reason"
    gap=$((gap + 1))
  fi
done < <(sql "SELECT id, name, state, tries, coalesce(reason, '') FROM kolbrex_jobs ORDER BY id")
taken=$(sql "SELECT count(*) FROM kolbrex_jobs WHERE tries > 1")
echo "queue_hosts_test: $JOBS jobs on 3 hosts (2 runners of 2 agents each) in $ELAPSED s; $taken taken over, $gap of them left by a host that died between the removal and the record (their copies whole); none lost, none run twice"
