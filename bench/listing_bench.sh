#!/usr/bin/env bash
# Large folders: a download mask that one entry of a folder of N entries
# matches, as a whole kolbrex job, beside lftp's mget of the same mask (it
# lists the folder and matches itself too) and curl listing the folder alone
# (it cannot match a mask on a listing: its figure is a floor, not a peer
# doing the same work). The server (bench/listing_ftpd.py) sends every LIST
# whole from memory, so that the clients' work is what is measured. Prints
# seconds, CPU seconds and peak RSS, medians of ROUNDS, per folder size.
#   bench/listing_bench.sh [rounds = 3] [sizes = "10000 100000 1000000"]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
ROUNDS="${1:-3}"
SIZES="${2:-10000 100000 1000000}"
LIMIT=300

source "$ROOT/bench/common.sh"
bench_build kolbrex
WORK="$(mktemp -d "$(bench_tmp 1000000)/kolbrex-listing-bench-XXXXXX")"
SERVER_PID=""
cleanup() {
    [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/agent" "$WORK/runtime" "$WORK/in"
cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/agent/kolbrex"

run() { # tool count -> one measurement; the one file must arrive
    local tool=$1 count=$2 name mask result
    name="$(printf 'file%07d.dat' $((count / 2)))"
    mask="*${name#file}"
    rm -rf "$WORK/in" && mkdir -p "$WORK/in"
    case $tool in
        kolbrex)
            (umask 077 && cat >"$WORK/agent/job.ini" <<EOF
[FTP]
Name=listing_bench
HideForm=1
Host=127.0.0.1
Port=$PORT
UserID=bench
Password=bench
Passive=1
[Files]
Type=0
Num=1
File1=pub/$mask
Dest1=$WORK/in
EOF
)
            result="$(run_agent_job)" ;;
        lftp)
            printf 'set cmd:fail-exit yes\nset ftp:passive-mode on\nset ftp:ssl-allow no\nset net:max-retries 1\nopen -u bench,bench ftp://127.0.0.1:%s\nmget -O %s pub/%s\n' \
                "$PORT" "$WORK/in" "$mask" >"$WORK/lftp.cmd"
            result="$(measure lftp -f "$WORK/lftp.cmd")" ;;
        curl)
            result="$(measure curl -sS -u bench:bench -o "$WORK/in/$name" "ftp://127.0.0.1:$PORT/pub/")" ;;
    esac
    if [[ $tool != curl ]] && [[ $(stat -c %s "$WORK/in/$name" 2>/dev/null) != 10240 ]]; then
        echo "listing_bench: $tool did not fetch $name" >&2
        exit 1
    fi
    echo "$count $tool $result" >>"$WORK/results"
}

echo "listing_bench: $ROUNDS rounds; $(lftp --version | head -1 | awk '{ print $1, $4 }'), $(curl --version | head -1 | cut -d' ' -f1-2); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$WORK/results"
TOOLS=(kolbrex lftp curl)
for count in $SIZES; do
    PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    python3 "$ROOT/bench/listing_ftpd.py" "$PORT" "$count" >"$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    await_greeting "$PORT" "$SERVER_PID" || { echo "listing_bench: the server did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }
    for round in $(seq "$ROUNDS"); do
        # Each round starts with another tool.
        for i in 0 1 2; do run "${TOOLS[(round + i) % 3]}" "$count"; done
    done
    kill "$SERVER_PID" && wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

awk "$BENCH_AWK_STATS"'
{ k = $1 " " $2; secs[k] = secs[k] " " $3; cpu[k] = cpu[k] " " $4; rss[k] = rss[k] " " $5
  if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
END {
    printf "%-9s %-8s %18s %8s %14s\n", "entries", "client", "seconds (min..max)", "CPU s", "peak RSS MiB"
    split("kolbrex lftp curl", tools, " ")
    for (i = 1; i <= n; i++) for (t = 1; t <= 3; t++) {
        k = order[i] " " tools[t]
        printf "%-9d %-8s %8.2f (%s) %8.2f %14.1f\n", order[i], tools[t] (tools[t] == "curl" ? "*" : ""),
            median(secs[k]), spread(secs[k]), median(cpu[k]), median(rss[k]) / 1024
    }
    print "* curl lists the folder and keeps nothing: no mask, no fetch"
}' "$WORK/results"
