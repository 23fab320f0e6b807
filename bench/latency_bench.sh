#!/usr/bin/env bash
# The agent against its peers across a link with latency: whole kolbrex jobs
# (the real program, headless, Passive=1), curl and lftp, passive, on the same
# work against one private vsftpd, alternating the tools round by round. The
# link is bench/latency_proxy.py on 127.0.0.2: it forwards vsftpd's control
# port and its passive range (vsftpd announcing 127.0.0.2) with a fixed
# one-way delay each way, a TCP window of BENCH_WINDOW_KB in flight and the
# handshake's round trip for every connection. Delays (BENCH_DELAYS):
#   lo       no proxy: the clients talk to vsftpd on 127.0.0.1 directly
#   0, 10, 50 ...   milliseconds one way through the proxy (0 shows what the
#            proxy itself costs)
# Cases (BENCH_CASES), each also as tls-CASE (vsftpd demanding TLS for the
# login and the data, with session reuse: the agent with Security=1, curl
# with --ssl-reqd, lftp with ftp:ssl-force, all trusting the server's
# certificate):
#   empty                the fixed cost: login and QUIT (the agent's job
#                        without files, curl -I on the home folder, lftp's
#                        quote NOOP)
#   big-up, big-down     one file of BENCH_BIG_MB
#   many-up, many-down   many files of BENCH_FILE_KB (the agent through a mask,
#                        curl with every URL in one invocation, lftp with
#                        mput/mget), and two tools more: kolbrex-c4, the agent
#                        with Connections=4 in its job file, and lftp-p4, lftp
#                        with mput -P 4 / mget -P 4. Over TLS curl keeps to
#                        TLS 1.2 here: with TLS 1.3 vsftpd refuses its second
#                        and later data connections (522, no session reuse)
# Before the cases of each delay it measures the proxy's own ceiling: one
# stream of BENCH_BIG_MB through it between two Python sockets.
# Prints one table for each delay: median seconds (fastest..slowest round),
# median CPU seconds (user + system) and the largest peak RSS of each tool,
# the proxy's CPU seconds per second of the run (near 1.00 it is the
# bottleneck), and for the agent the ratio of its time to the faster peer's,
# round by round: median (min..max), below 1 ahead. Every copy is checked
# byte for byte.
#
#   bench/latency_bench.sh
#
# Environment: BENCH_DELAYS ("lo 0 10 50"), BENCH_CASES (all ten), BENCH_ROUNDS
# (3), BENCH_BIG_MB (1024), BENCH_FILE_KB (10), BENCH_FILES and BENCH_TLS_FILES
# (the number of small files of the clear-text and the TLS cases at every
# delay; unset: 1000 and 100 on lo and at 0 ms, 100 and 50 at 1 to 10 ms, 25
# and 10 beyond, so that a whole run takes about 40 minutes: each file costs
# every tool several round trips, and 1000 files at 50 ms would take each
# sequential tool about 8 minutes a round), BENCH_PARALLEL (1: 0 leaves out
# kolbrex-c4 and lftp-p4), BENCH_TOOLS (all five: "kolbrex curl lftp kolbrex-c4
# lftp-p4"; fewer for a shorter run, such as "curl kolbrex-c4 lftp-p4" for the
# agent's sessions side by side against lftp's and curl's), BENCH_WINDOW_KB
# (16384), BENCH_TMP (tmpfs: /dev/shm when it has room, else /tmp),
# BENCH_FTP_USER (the server's login: kolbrexlatency), BUILD_DIR (build/).
# A quick run (about a minute): BENCH_SMOKE=1, which means BENCH_DELAYS="lo 10"
# BENCH_ROUNDS=1 BENCH_BIG_MB=16 BENCH_FILES=10 BENCH_TLS_FILES=5 unless those
# are set.
# Needs root: vsftpd logs in a local user, whom bench/vsftpd.sh creates once.
set -euo pipefail
shopt -s inherit_errexit
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
if [[ ${BENCH_SMOKE:-} == 1 ]]; then
    : "${BENCH_DELAYS:=lo 10}" "${BENCH_ROUNDS:=1}" "${BENCH_BIG_MB:=16}" "${BENCH_FILES:=10}" "${BENCH_TLS_FILES:=5}"
fi
read -r -a DELAYS <<<"${BENCH_DELAYS:-lo 0 10 50}"
read -r -a CASES <<<"${BENCH_CASES:-empty big-up big-down many-up many-down tls-empty tls-big-up tls-big-down tls-many-up tls-many-down}"
ROUNDS="${BENCH_ROUNDS:-3}"
BIG_MB="${BENCH_BIG_MB:-1024}"
FILE_KB="${BENCH_FILE_KB:-10}"
PARALLEL="${BENCH_PARALLEL:-1}"
read -r -a TOOLS <<<"${BENCH_TOOLS:-kolbrex curl lftp kolbrex-c4 lftp-p4}"
WINDOW_KB="${BENCH_WINDOW_KB:-16384}"
PROXY_ADDRESS=127.0.0.2
LIMIT=900

# The number of small files at DELAY for CASE (TLS costs every tool more
# round trips a file, and curl there much more).
files_at() {
    local plain tls
    if [[ $1 == lo ]] || (($1 == 0)); then
        plain=1000 tls=100
    elif (($1 <= 10)); then
        plain=100 tls=50
    else
        plain=25 tls=10
    fi
    if [[ $2 == tls-* ]]; then
        echo "${BENCH_TLS_FILES:-$tls}"
    else
        echo "${BENCH_FILES:-$plain}"
    fi
}

[[ $(id -u) -eq 0 ]] || { echo "latency_bench.sh: run as root (vsftpd needs a local user)" >&2; exit 1; }
VSFTPD_USER=${BENCH_FTP_USER:-kolbrexlatency}
source "$ROOT/bench/vsftpd.sh"
source "$ROOT/bench/common.sh"
bench_build kolbrex

NEEDED_KB=$(((BIG_MB * 6 + 2 * 1000 * FILE_KB * 4 / 1024 + 64) * 1024))
BENCH_TMP="$(bench_tmp "$NEEDED_KB")"
WORK="$(mktemp -d "$BENCH_TMP/kolbrex-latency-bench-XXXXXX")"
chmod 711 "$WORK" # the FTP login must pass through to its home
PROXY_PID=""
proxy_stop() {
    if [[ -n $PROXY_PID ]]; then
        kill "$PROXY_PID" 2>/dev/null || true
        wait "$PROXY_PID" 2>/dev/null || true
        PROXY_PID=""
    fi
}
cleanup() {
    proxy_stop
    vsftpd_stop
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/server" "$WORK/data" "$WORK/down" "$WORK/agent" "$WORK/runtime"
chmod 700 "$WORK/runtime"
bench_certificate 127.0.0.1 "$PROXY_ADDRESS"

# The passive range: 32 ports below the kernel's ephemeral ones, free on both
# addresses (vsftpd listens on 127.0.0.1, the proxy on 127.0.0.2).
PASV_MIN=$(python3 - "$PROXY_ADDRESS" <<'PY'
import random, socket, sys
for _ in range(200):
    low = random.randrange(20000, 32000 - 32)
    try:
        held = []
        for port in range(low, low + 32):
            for address in ("127.0.0.1", sys.argv[1]):
                s = socket.socket()
                held.append(s)
                s.bind((address, port))
        print(low)
        break
    except OSError:
        pass
    finally:
        for s in held:
            s.close()
else:
    sys.exit("no free passive range")
PY
)
PASV_MAX=$((PASV_MIN + 31))

# Starts the proxy at DELAY ms for PORTS (as --ports takes them).
proxy_start() {
    proxy_stop
    # Bounded: it ends by itself after three hours, or within a second of this script.
    python3 "$ROOT/bench/latency_proxy.py" --listen "$PROXY_ADDRESS" --target 127.0.0.1 --delay-ms "$1" \
        --window-kb "$WINDOW_KB" --ports "$2" --lifetime 10800 >"$WORK/proxy.out" 2>&1 &
    PROXY_PID=$!
    local tries
    for tries in $(seq 100); do
        grep -q '^ready' "$WORK/proxy.out" && return 0
        kill -0 "$PROXY_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "latency_bench.sh: the proxy did not start: $(cat "$WORK/proxy.out")" >&2
    exit 1
}

# CPU seconds the proxy has used so far (0 without one).
proxy_cpu() {
    if [[ -n $PROXY_PID ]]; then
        awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$PROXY_PID/stat"
    else
        echo 0
    fi
}

# vsftpd in clear text or demanding TLS, with its passive address on the
# proxy's side unless DELAY is lo, and the proxy in front of it; restarted only
# when the next case wants another server or delay. The clients reach it at
# FTP_HOST.
serve() {
    local case=$1 delay=$2 want extra=""
    want="$([[ $case == tls-* ]] && echo tls || echo plain) $delay"
    [[ $want == "${SERVING:-}" ]] && return 0
    proxy_stop
    vsftpd_stop
    [[ $case == tls-* ]] && extra="$(vsftpd_tls_config "$WORK/tls.pem" "$WORK/tls.key")"
    if [[ $delay != lo ]]; then
        extra+="
pasv_address=$PROXY_ADDRESS
pasv_min_port=$PASV_MIN
pasv_max_port=$PASV_MAX"
    fi
    VSFTPD_EXTRA="$extra" vsftpd_start "$WORK/server"
    FTP_HOST=127.0.0.1
    if [[ $delay != lo ]]; then
        proxy_start "$delay" "$VSFTPD_PORT,$PASV_MIN-$PASV_MAX"
        FTP_HOST=$PROXY_ADDRESS
        await_greeting "$VSFTPD_PORT" "$PROXY_PID" "$FTP_HOST" \
            || { echo "latency_bench.sh: no greeting through the proxy" >&2; exit 1; }
    fi
    SERVING=$want
}
serve plain lo
HOME_DIR="$VSFTPD_HOME"

# The data: one large file of random bytes, and a set of small files for each
# count that a delay uses; the server holds copies to download.
BIG=$((BIG_MB * 1024 * 1024))
head -c "$BIG" /dev/urandom >"$WORK/data/big.bin"
mkdir -p "$HOME_DIR/served" "$HOME_DIR/up"
cp "$WORK/data/big.bin" "$HOME_DIR/served/"
for delay in "${DELAYS[@]}"; do
    for case in many-up tls-many-up; do
        count=$(files_at "$delay" "$case")
        [[ -d $WORK/data/n$count ]] && continue
        mkdir "$WORK/data/n$count"
        for i in $(seq -f '%05g' "$count"); do
            head -c "$((FILE_KB * 1024))" /dev/urandom >"$WORK/data/n$count/f$i.dat"
        done
        cp -r "$WORK/data/n$count" "$HOME_DIR/served/"
    done
done
chown -R "$VSFTPD_USER:" "$HOME_DIR"
cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/agent/kolbrex"

# The proxy's ceiling at DELAY: MB/s of one stream of the large file's size
# through it, from a Python sender to a Python receiver behind it.
ceiling() {
    serve plain "$1"
    [[ $1 == lo ]] && return 0
    local port
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    proxy_start "$1" "$port"
    local before rate
    before=$(proxy_cpu)
    rate=$(timeout "$LIMIT" python3 - "$port" "$PROXY_ADDRESS" "$BIG" <<'PY'
import socket, sys, threading, time
port, address, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
listener = socket.create_server(("127.0.0.1", port))
received = 0
def sink():
    global received
    peer, _ = listener.accept()
    buffer = bytearray(1 << 20)
    while n := peer.recv_into(buffer):
        received += n
    peer.close()
thread = threading.Thread(target=sink)
thread.start()
start = time.monotonic()
with socket.create_connection((address, port)) as s:
    chunk = bytes(1 << 20)
    for _ in range(size >> 20):
        s.sendall(chunk)
    s.shutdown(socket.SHUT_WR)
    thread.join()
assert received == size, (received, size)
print(f"{size / 1e6 / (time.monotonic() - start):.0f}")
PY
)
    echo "ceiling $1 $rate $(awk -v a="$before" -v b="$(proxy_cpu)" 'BEGIN { printf "%.2f", b - a }')" >>"$WORK/results"
    SERVING=""
}

# One transfer of one case by one tool at DELAY into a fresh target, checked
# byte for byte; prints "files seconds CPU-seconds peak-KiB proxy-CPU-seconds".
transfer() {
    local tool=$1 case=$2 delay=$3 up="$HOME_DIR/up/$1" down="$WORK/down/$1" count url
    count=$(files_at "$delay" "$case")
    url="ftp://$FTP_HOST:$VSFTPD_PORT"
    rm -rf "$up" "$down"
    mkdir -p "$up" "$down"
    chown "$VSFTPD_USER:" "$up"
    settle
    [[ $case == *big-* ]] && warm_memory "$((BIG * 2))"
    # In a subshell of its own: the settings of this one transfer.
    PASSIVE=1
    [[ $case == tls-* ]] && TLS=1
    [[ $tool == kolbrex-c4 ]] && CONNECTIONS=4
    local parallel=""
    [[ $tool == lftp-p4 ]] && parallel="-P 4 "
    local before result
    before=$(proxy_cpu)
    result=$(
        case "$tool ${case#tls-}" in
        "kolbrex"*" big-up") agent_job 1 "$WORK/data/big.bin" "$up" ;;
        "kolbrex"*" big-down") agent_job 0 "$HOME_DIR/served/big.bin" "$down" ;;
        "kolbrex"*" many-up") agent_job 1 "$WORK/data/n$count/*.dat" "$up" ;;
        "kolbrex"*" many-down") agent_job 0 "$HOME_DIR/served/n$count/*.dat" "$down" ;;
        "kolbrex"*" empty") agent_job 0 "" "" ;;
        "curl big-up") curl_run -T "$WORK/data/big.bin" "$url/up/curl/big.bin" ;;
        "curl big-down") curl_run -o "$down/big.bin" "$url/served/big.bin" ;;
        "curl many-"*)
            local path name
            for path in "$WORK/data/n$count"/*.dat; do
                name=${path##*/}
                if [[ $case == *-up ]]; then
                    printf 'upload-file = "%s"\nurl = "%s"\n' "$path" "$url/up/curl/$name"
                else
                    printf 'url = "%s"\noutput = "%s"\n' "$url/served/n$count/$name" "$down/$name"
                fi
            done >"$WORK/curl.cfg"
            # curl's TLS 1.3 sessions for its second and later data
            # connections are not the control connection's, which vsftpd
            # demands: 522 without this.
            if [[ $case == tls-* ]]; then curl_run --tls-max 1.2 -K "$WORK/curl.cfg"; else curl_run -K "$WORK/curl.cfg"; fi
            ;;
        "curl empty") curl_run -I "$url/" ;;
        "lftp"*" big-up") lftp_run "put -O up/$tool $WORK/data/big.bin" ;;
        "lftp"*" big-down") lftp_run "get served/big.bin -o $down/big.bin" ;;
        "lftp"*" many-up") lftp_run "mput $parallel-O up/$tool $WORK/data/n$count/*.dat" ;;
        "lftp"*" many-down") lftp_run "mget $parallel-O $down served/n$count/*.dat" ;;
        "lftp"*" empty") lftp_run "quote NOOP" ;;
        esac
    )
    echo "$count $result $(awk -v a="$before" -v b="$(proxy_cpu)" 'BEGIN { printf "%.2f", b - a }')"
    local target="$down"
    [[ $case == *-up ]] && target="$up"
    case "${case#tls-}" in
    big-*) cmp -s "$WORK/data/big.bin" "$target/big.bin" ;;
    many-*) diff -rq "$WORK/data/n$count" "$target" >/dev/null ;;
    esac || { echo "latency_bench.sh: $tool $case at $delay: the copy differs from the source" >&2; exit 1; }
    rm -rf "$up" "$down"
}

echo "latency_bench: delays ${DELAYS[*]} (ms one way; lo: no proxy), ${ROUNDS} rounds, ${BIG_MB} MiB file," \
    "files of ${FILE_KB} KiB, window ${WINDOW_KB} KiB, files in $BENCH_TMP;" \
    "vsftpd $(dpkg-query -W -f='${Version}' vsftpd), $(curl --version | head -1 | cut -d' ' -f1-2)," \
    "lftp $(lftp --version | head -1 | awk '{ print $4 }'), $(openssl version | cut -d' ' -f1-2)," \
    "$(python3 --version); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$WORK/results"
for delay in "${DELAYS[@]}"; do
    ceiling "$delay"
    for round in $(seq "$ROUNDS"); do
        for case in "${CASES[@]}"; do
            serve "$case" "$delay"
            tools=()
            for tool in "${TOOLS[@]}"; do
                [[ $tool == *-[cp]4 ]] && { [[ $case == *many-* ]] && ((PARALLEL)) || continue; }
                tools+=("$tool")
            done
            # Rotate who goes first, so nobody always meets the same cache state.
            for i in "${!tools[@]}"; do
                tool=${tools[$(((i + round - 1) % ${#tools[@]}))]}
                result=$(transfer "$tool" "$case" "$delay")
                echo "$delay $case $tool $round $result" >>"$WORK/results"
            done
        done
    done
    echo "load after delay $delay: $(cut -d' ' -f1-3 /proc/loadavg)"
done

awk -v delays="${DELAYS[*]}" -v cases="${CASES[*]}" -v big_mb="$BIG_MB" -v window_kb="$WINDOW_KB" "$BENCH_AWK_STATS"'
# The agent tool AGENT against PEER at DELAY in CASE, round by round.
function ratio(delay, cs, agent, peer,   r, list, k) {
    list = ""
    for (r = 1; (k = delay " " cs " " agent " " r) in round_secs; r++)
        if ((delay " " cs " " peer " " r) in round_secs)
            list = list " " round_secs[k] / round_secs[delay " " cs " " peer " " r]
    return list == "" ? "" : sprintf("%.2f (%s) of %s", median(list), spread(list, "%.2f"), peer)
}
$1 == "ceiling" { ceiling_rate[$2] = $3; ceiling_cpu[$2] = $3 > 0 ? $4 / (big_mb * 1.048576 / $3) : 0; next }
{
    k = $1 " " $2 " " $3; secs[k] = secs[k] " " $6; cpu[k] = cpu[k] " " $7; proxy[k] = proxy[k] " " $9
    if ($8 > rss[k]) rss[k] = $8
    round_secs[k " " $4] = $6; files[$1 " " $2] = $5
}
END {
    nd = split(delays, ds, " "); nc = split(cases, cs_, " ")
    split("kolbrex curl lftp kolbrex-c4 lftp-p4", tools, " ")
    for (d = 1; d <= nd; d++) {
        delay = ds[d]
        if (delay == "lo")
            printf "\n== loopback, no proxy ==\n"
        else
            printf "\n== %s ms one way through the proxy (%s ms round trip, window %d KiB): proxy ceiling %s MB/s at %.2f CPU s/s ==\n",
                delay, 2 * delay, window_kb, ceiling_rate[delay], ceiling_cpu[delay]
        printf "%-18s %-10s %-27s %7s %8s %7s  %s\n", "case", "tool", "seconds (min..max)", "CPU s", "RSS MiB",
            "proxy", "time against the faster peer (min..max)"
        for (c = 1; c <= nc; c++) {
            cs = cs_[c]; base = delay " " cs " "
            # (A run of some of the tools has no figures of the others.)
            peer = !((base "lftp") in secs) || ((base "curl") in secs && median(secs[base "curl"]) <= median(secs[base "lftp"])) ? "curl" : "lftp"
            label = cs (cs ~ /many/ ? " x" files[delay " " cs] : "")
            for (t = 1; t <= 5; t++) {
                k = base tools[t]
                if (!(k in secs)) continue
                s = median(secs[k])
                against = tools[t] == "kolbrex" ? ratio(delay, cs, "kolbrex", peer) : \
                    tools[t] == "kolbrex-c4" ? ratio(delay, cs, "kolbrex-c4", "lftp-p4") "; " \
                        ratio(delay, cs, "kolbrex-c4", "curl") : ""
                printf "%-18s %-10s %8.3f %-18s %7.2f %8.1f %7s  %s\n", label, tools[t], s,
                    "(" spread(secs[k], "%.3f") ")", median(cpu[k]), rss[k] / 1024,
                    delay == "lo" ? "-" : sprintf("%.2f", s > 0 ? median(proxy[k]) / s : 0), against
                label = ""
            }
        }
    }
    print "\nproxy: its CPU seconds per second of the run; near 1.00 the proxy, not the tool, sets the pace"
}' "$WORK/results"
