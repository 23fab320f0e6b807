#!/usr/bin/env bash
# Large uploads in clear text, sent with sendfile(2) or copied through the
# program, on two links: whole agent jobs (the real program, headless) as they
# choose by themselves (kolbrex) and forced to each path with KOLBREX_FILE_SEND
# (kolbrex-sendfile, kolbrex-copy), beside curl and lftp, all uploading one
# file to a private vsftpd, alternating the tools round by round.
#   lo     vsftpd on 127.0.0.1, the clients beside it
#   veth   vsftpd in a network namespace of its own, the clients in a second
#          one, joined by a veth pair (BENCH_NET.1 and BENCH_NET.2, MTU 1500):
#          a link with a driver, where loopback has none
# Both servers run throughout; the links alternate within each round. The
# transfers are passive (EPSV or PASV), as most uploads across a network go;
# BENCH_PASSIVE=0 makes them active. The server's and the local files lie on
# tmpfs. Prints, per link and tool, the median seconds (fastest-slowest
# round) and MB/s, the median client CPU, the median CPU of vsftpd (all its
# processes, counted by an accounting cgroup of its own) and the largest
# peak RSS, then each path of the agent against the faster peer; every copy is
# checked byte for byte.
#
#   bench/upload_link_bench.sh
#
# Environment: BENCH_BIG_MB (1024), BENCH_ROUNDS (7), BENCH_LINKS ("lo veth"),
# BENCH_NET (10.200.0), BENCH_PASSIVE (1), BENCH_TMP (tmpfs for the files:
# /dev/shm when it has room, else /tmp), BUILD_DIR (build/).
# A quick run: BENCH_BIG_MB=64 BENCH_ROUNDS=1.
# Needs root: vsftpd logs in a local user, and the namespaces need it.
set -euo pipefail
shopt -s inherit_errexit
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BIG_MB="${BENCH_BIG_MB:-1024}"
ROUNDS="${BENCH_ROUNDS:-7}"
NET="${BENCH_NET:-10.200.0}"
PASSIVE="${BENCH_PASSIVE:-1}"
read -r -a LINKS <<<"${BENCH_LINKS:-lo veth}"
TOOLS=(kolbrex kolbrex-sendfile kolbrex-copy curl lftp)
LIMIT=900

[[ $(id -u) -eq 0 ]] || { echo "upload_link_bench.sh: run as root" >&2; exit 1; }
VSFTPD_USER=kolbrexupload
source "$ROOT/bench/vsftpd.sh"
source "$ROOT/bench/common.sh"
bench_build kolbrex

BIG=$((BIG_MB * 1024 * 1024))
# The source, one copy per server, the memory warmed before a copy, and room.
BENCH_TMP="$(bench_tmp "$(((BIG_MB * 6 + 64) * 1024))")"
WORK="$(mktemp -d "$BENCH_TMP/kolbrex-upload-bench-XXXXXX")"
chmod 711 "$WORK" # the FTP login must pass through to its home
# Names of at most 15 characters for the veth ends, unique to this run.
TAG="kxu$$"
SERVER_NS="$TAG-srv" CLIENT_NS="$TAG-cli"
declare -A SERVER_PID SERVER_PORT SERVER_HOME SERVER_ADDRESS CLIENT_ADDRESS CLIENT_NS_OF
cleanup() {
    local link
    for link in "${!SERVER_PID[@]}"; do
        VSFTPD_PID=${SERVER_PID[$link]}
        vsftpd_stop
        rmdir "$(cpu_group "$link")" 2>/dev/null || true
    done
    # Removing a namespace removes the veth end inside it, and so the pair.
    ip netns del "$SERVER_NS" 2>/dev/null || true
    ip netns del "$CLIENT_NS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/data" "$WORK/agent" "$WORK/runtime"
chmod 700 "$WORK/runtime"

# Two namespaces joined by a veth pair, each with its loopback up.
make_veth() {
    ip netns add "$SERVER_NS"
    ip netns add "$CLIENT_NS"
    ip link add "$TAG-a" type veth peer name "$TAG-b"
    ip link set "$TAG-a" netns "$SERVER_NS"
    ip link set "$TAG-b" netns "$CLIENT_NS"
    ip -n "$SERVER_NS" addr add "$NET.1/24" dev "$TAG-a"
    ip -n "$CLIENT_NS" addr add "$NET.2/24" dev "$TAG-b"
    local ns
    for ns in "$SERVER_NS" "$CLIENT_NS"; do
        ip -n "$ns" link set lo up
    done
    ip -n "$SERVER_NS" link set "$TAG-a" up
    ip -n "$CLIENT_NS" link set "$TAG-b" up
}

# vsftpd's CPU time, sessions included: the session's processes do not
# always reap each other, so the listener's children's times miss some. An
# accounting cgroup of the run's own counts every process that vsftpd forks.
CPU_GROUPS=/sys/fs/cgroup/cpuacct # cgroup v1; else the unified hierarchy
[[ -d $CPU_GROUPS ]] || CPU_GROUPS=/sys/fs/cgroup
cpu_group() {
    echo "$CPU_GROUPS/$TAG-$1"
}
# Seconds of CPU that the server of LINK has used so far.
server_cpu() {
    local group
    group=$(cpu_group "$1")
    if [[ -f $group/cpuacct.usage ]]; then
        awk '{ printf "%.3f", $1 / 1e9 }' "$group/cpuacct.usage"
    else
        awk '$1 == "usage_usec" { printf "%.3f", $2 / 1e6 }' "$group/cpu.stat"
    fi
}

# One vsftpd per link, each with a home of its own. Every start gives the
# login a fresh password, so the clients use the last one, which both take.
start_server() {
    local link=$1
    mkdir -p "$WORK/$link"
    case $link in
    lo) VSFTPD_NETNS="" VSFTPD_ADDRESS=127.0.0.1 CLIENT_ADDRESS[$link]=127.0.0.1 CLIENT_NS_OF[$link]="" ;;
    veth)
        make_veth
        VSFTPD_NETNS=$SERVER_NS VSFTPD_ADDRESS=$NET.1 CLIENT_ADDRESS[$link]=$NET.2 CLIENT_NS_OF[$link]=$CLIENT_NS
        ;;
    *) echo "upload_link_bench.sh: no link '$link' (lo, veth)" >&2; exit 1 ;;
    esac
    VSFTPD_PID=""
    vsftpd_start "$WORK/$link"
    SERVER_PID[$link]=$VSFTPD_PID SERVER_PORT[$link]=$VSFTPD_PORT SERVER_HOME[$link]=$VSFTPD_HOME
    SERVER_ADDRESS[$link]=$VSFTPD_ADDRESS
    mkdir "$(cpu_group "$link")"
    echo "$VSFTPD_PID" >"$(cpu_group "$link")/cgroup.procs"
    mkdir -p "$VSFTPD_HOME/up"
    chown -R "$VSFTPD_USER:" "$VSFTPD_HOME"
}
for link in "${LINKS[@]}"; do
    start_server "$link"
done

head -c "$BIG" /dev/urandom >"$WORK/data/big.bin"
# The agent runs from a folder of its own: its log lives beside it.
cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/agent/kolbrex"

# Waits until the listener's sessions have ended, so their CPU is all counted.
await_sessions_reaped() {
    local tries
    for tries in $(seq 200); do
        [[ -z $(cat "/proc/$1/task/"*/children 2>/dev/null | tr -d ' \n') ]] && return 0
        sleep 0.05
    done
    echo "upload_link_bench.sh: vsftpd's sessions did not end" >&2
    exit 1
}

# Uploads into the folder up/TOOL of the server's home: the agent names it in
# full (vsftpd does not change the login's root), the peers from the login's.
upload() {
    local tool=$1 link=$2 url="ftp://${SERVER_ADDRESS[$link]}:${SERVER_PORT[$link]}"
    case $tool in
    kolbrex*)
        (umask 077 && cat >"$WORK/agent/job.ini" <<EOF
[FTP]
Name=upload_link_bench
HideForm=1
Host=${SERVER_ADDRESS[$link]}
Port=${SERVER_PORT[$link]}
UserID=$VSFTPD_USER
Password=$VSFTPD_PASSWORD
Passive=$PASSIVE
[Files]
Type=1
Num=1
File1=$WORK/data/big.bin
Dest1=${SERVER_HOME[$link]}/up/$tool
EOF
)
        local forced=""
        [[ $tool == kolbrex-* ]] && forced=${tool#kolbrex-}
        KOLBREX_FILE_SEND=$forced run_agent_job
        ;;
    curl)
        local active=()
        ((PASSIVE)) || active=(--ftp-port "${CLIENT_ADDRESS[$link]}")
        (umask 077 && printf 'machine %s login %s password %s\n' "${SERVER_ADDRESS[$link]}" "$VSFTPD_USER" \
            "$VSFTPD_PASSWORD" >"$WORK/netrc")
        measure curl -sS --netrc-file "$WORK/netrc" "${active[@]}" -T "$WORK/data/big.bin" "$url/up/$tool/big.bin"
        ;;
    lftp)
        (umask 077 && cat >"$WORK/lftp.cmd" <<EOF
set cmd:fail-exit yes
set ftp:passive-mode $( ((PASSIVE)) && echo on || echo off)
set ftp:ssl-allow no
set net:max-retries 1
set net:timeout 60
set xfer:clobber yes
open -u $VSFTPD_USER,$VSFTPD_PASSWORD $url
put -O up/$tool $WORK/data/big.bin
EOF
)
        measure lftp -f "$WORK/lftp.cmd"
        ;;
    esac
}

# One upload by one tool over one link into a fresh folder, checked byte for
# byte; prints "seconds client-CPU peak-KiB server-CPU".
transfer() {
    local tool=$1 link=$2 home=${SERVER_HOME[$link]} pid=${SERVER_PID[$link]}
    local target="$home/up/$tool"
    rm -rf "$target"
    mkdir -p "$target"
    chown "$VSFTPD_USER:" "$target"
    warm_memory "$((BIG * 2))"
    await_sessions_reaped "$pid"
    local before result
    before=$(server_cpu "$link")
    result=$(BENCH_NETNS=${CLIENT_NS_OF[$link]} upload "$tool" "$link")
    await_sessions_reaped "$pid"
    echo "$result $(awk -v a="$before" -v b="$(server_cpu "$link")" 'BEGIN { printf "%.2f", b - a }')"
    cmp -s "$WORK/data/big.bin" "$target/big.bin" \
        || { echo "upload_link_bench.sh: $tool over $link: the copy differs from the source" >&2; exit 1; }
    rm -rf "$target"
}

echo "upload_link_bench: ${BIG_MB} MiB up, ${ROUNDS} rounds, $( ((PASSIVE)) && echo passive || echo active)," \
    "links ${LINKS[*]}, files in $BENCH_TMP; vsftpd $(dpkg-query -W -f='${Version}' vsftpd)," \
    "$(curl --version | head -1 | cut -d' ' -f1-2), lftp $(lftp --version | head -1 | awk '{ print $4 }');" \
    "kernel $(uname -r); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$WORK/results"
for round in $(seq "$ROUNDS"); do
    for link in "${LINKS[@]}"; do
        # Rotate who goes first, so nobody always meets the same cache state.
        for i in "${!TOOLS[@]}"; do
            tool=${TOOLS[$(((i + round - 1) % ${#TOOLS[@]}))]}
            result=$(transfer "$tool" "$link")
            echo "$round $link $tool $result" >>"$WORK/results"
        done
    done
done
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"

awk -v big="$BIG" -v rounds="$ROUNDS" -v links="${LINKS[*]}" -v tools="${TOOLS[*]}" "$BENCH_AWK_STATS"'
{
    k = $2 " " $3; secs[k] = secs[k] " " $4; cpu[k] = cpu[k] " " $5; srv[k] = srv[k] " " $7; if ($6 > rss[k]) rss[k] = $6
    r = $1 " " k; rs[r] = $4; rc[r] = $5; rv[r] = $7
}
END {
    nl = split(links, ls, " "); nt = split(tools, ts, " ")
    printf "%-5s %-17s %18s %8s %16s %16s %9s\n", "link", "tool", "seconds (min..max)", "MB/s", "client CPU s",
        "vsftpd CPU s", "RSS MiB"
    for (l = 1; l <= nl; l++) for (t = 1; t <= nt; t++) {
        k = ls[l] " " ts[t]; s[k] = median(secs[k]); c[k] = median(cpu[k]); v[k] = median(srv[k])
        printf "%-5s %-17s %6.3f (%s) %8.0f %5.2f (%s) %5.2f (%s) %9.1f\n", ls[l], ts[t], s[k], spread(secs[k]),
            big / 1e6 / s[k], c[k], spread(cpu[k]), v[k], spread(srv[k]), rss[k] / 1024
    }
    # The two paths ran next to each other in every round: their ratio round
    # by round is less at the mercy of the machine'"'"'s noise than the medians.
    print "copy against sendfile, round by round: median (min..max)"
    for (l = 1; l <= nl; l++) {
        t = ""; c2 = ""; v2 = ""
        for (r = 1; r <= rounds; r++) {
            a = r " " ls[l] " kolbrex-copy"; b = r " " ls[l] " kolbrex-sendfile"
            t = t " " rs[a] / rs[b]; c2 = c2 " " rc[a] - rc[b]; v2 = v2 " " rv[a] - rv[b]
        }
        printf "  %-5s seconds x%.2f (%s), client CPU %+.2f s (%s), vsftpd CPU %+.2f s (%s)\n", ls[l], median(t),
            spread(t), median(c2), spread(c2), median(v2), spread(v2)
    }
    print "against the faster peer (median seconds; CPU of client and vsftpd together):"
    for (l = 1; l <= nl; l++) {
        p = s[ls[l] " curl"] <= s[ls[l] " lftp"] ? "curl" : "lftp"; f = ls[l] " " p
        for (t = 1; t <= 3; t++) {
            k = ls[l] " " ts[t]
            printf "  %-5s %-17s %.2f of %s speed, CPU %.2f s against %.2f s\n", ls[l], ts[t], s[f] / s[k], p,
                c[k] + v[k], c[f] + v[f]
        }
    }
}' "$WORK/results"
