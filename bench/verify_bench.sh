#!/usr/bin/env bash
# What Verify=2 costs: whole kolbrex jobs (the real program, headless) moving
# one large file up and down against proftpd with mod_digest (SHA-256 by
# HASH) on a loopback port, with Verify=1 (sizes) and Verify=2 (sizes and the
# server's SHA-256 against the agent's own, taken as the bytes pass), and
# curl beside them: once alone, and once followed by sha256sum of its copy
# (the check done by hand, a second read of the file). Files on tmpfs. Prints
# the median wall seconds (the server's digest included), the median CPU
# seconds of the client (user + sys) and the peak RSS per tool and case, and
# checks every copy byte for byte.
#
#   bench/verify_bench.sh
#
# Environment: BENCH_BIG_MB (1024), BENCH_ROUNDS (3), BENCH_TMP (/dev/shm
# when it has room, else /tmp), BUILD_DIR (build/).
# Needs root: proftpd runs its sessions as a system user, created once.
set -euo pipefail
shopt -s inherit_errexit
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BIG_MB="${BENCH_BIG_MB:-1024}"
ROUNDS="${BENCH_ROUNDS:-3}"
LIMIT=900
USER_NAME=kolbrexverify
SERVERS="${KOLBREX_FTP_SERVERS:-/var/cache/kolbrex-ftp-servers}/root"

[[ $(id -u) -eq 0 ]] || { echo "verify_bench.sh: run as root (proftpd needs a system user)" >&2; exit 1; }
source "$ROOT/bench/common.sh"
bench_build kolbrex
id "$USER_NAME" >/dev/null 2>&1 || useradd --no-create-home --shell /usr/sbin/nologin --comment "kolbrex verify benchmark" "$USER_NAME"

NEEDED_KB=$(((BIG_MB * 4 + 64) * 1024))
BENCH_TMP="$(bench_tmp "$NEEDED_KB")"
WORK="$(mktemp -d "$BENCH_TMP/kolbrex-verify-bench-XXXXXX")"
chmod 711 "$WORK"
PROFTPD_PID=""
cleanup() {
    [[ -n $PROFTPD_PID ]] && { kill -- "-$PROFTPD_PID" 2>/dev/null || true; wait "$PROFTPD_PID" 2>/dev/null || true; }
    rm -rf "$WORK"
}
trap cleanup EXIT
HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR/served" "$HOME_DIR/up" "$WORK/down" "$WORK/agent" "$WORK/runtime" "$WORK/data"
chmod 700 "$WORK/runtime"

# proftpd with its own user file: a login with a fresh password, run as the
# system user, whose root is the home folder.
PASSWORD="$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
uid=$(id -u "$USER_NAME") gid=$(id -g "$USER_NAME")
(umask 077 && echo "bench:$(openssl passwd -6 "$PASSWORD"):$uid:$gid::$HOME_DIR:/bin/sh" >"$WORK/proftpd.passwd"
    echo "$USER_NAME:x:$gid:" >"$WORK/proftpd.group")
PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$WORK/proftpd.conf" <<EOF
ServerType standalone
ServerName "verify benchmark"
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
Port $PORT
User $USER_NAME
Group $USER_NAME
PidFile $WORK/proftpd.pid
ScoreboardFile $WORK/proftpd.scoreboard
DelayTable none
WtmpLog off
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile $WORK/proftpd.passwd
AuthGroupFile $WORK/proftpd.group
RequireValidShell off
DefaultRoot ~
AllowOverwrite on
Umask 022
TransferLog none
ModulePath $SERVERS/usr/lib/proftpd
LoadModule mod_digest.c
DigestEngine on
EOF
LD_LIBRARY_PATH="$SERVERS/usr/lib/x86_64-linux-gnu:$SERVERS/usr/lib" setsid "$SERVERS/usr/sbin/proftpd" -n -q \
    -c "$WORK/proftpd.conf" >"$WORK/proftpd.log" 2>&1 &
PROFTPD_PID=$!
await_greeting "$PORT" "$PROFTPD_PID" || { echo "verify_bench.sh: proftpd did not start: $(tail -c 2000 "$WORK/proftpd.log")" >&2; exit 1; }

BIG=$((BIG_MB * 1024 * 1024))
head -c "$BIG" /dev/urandom >"$WORK/data/big.bin"
cp "$WORK/data/big.bin" "$HOME_DIR/served/big.bin"
chown -R "$USER_NAME:" "$HOME_DIR"
cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/agent/kolbrex"
(umask 077 && printf 'machine 127.0.0.1 login bench password %s\n' "$PASSWORD" >"$WORK/netrc")

# An agent job: Verify, Type (1 up, 0 down), File1, Dest1.
agent_job() {
    (umask 077 && cat >"$WORK/agent/job.ini" <<EOF
[FTP]
Name=verify_bench
HideForm=1
Host=127.0.0.1
Port=$PORT
UserID=bench
Password=$PASSWORD
Verify=$1
[Files]
Type=$2
Num=1
File1=$3
Dest1=$4
EOF
)
    run_agent_job
    # Verify=2 must have compared the digest, not fallen back to sizes.
    if [[ $1 == 2 ]] && ! grep -q ' \[TRANSFER\]: HASH ' "$WORK/agent/transfer.log"; then
        echo "verify_bench.sh: Verify=2 asked no digest" >&2
        exit 1
    fi
}

curl_job() {
    measure curl -sS --netrc-file "$WORK/netrc" --ftp-port 127.0.0.1 "$@"
}

# One run of a tool in a case (big-up, big-down) into a fresh target, checked.
transfer() {
    local tool=$1 case=$2 up="$HOME_DIR/up/$1" down="$WORK/down/$1"
    rm -rf "$up" "$down"
    mkdir -p "$up" "$down"
    chown "$USER_NAME:" "$up"
    case "$tool $case" in
    "verify1 big-up") agent_job 1 1 "$WORK/data/big.bin" "up/verify1" ;;
    "verify2 big-up") agent_job 2 1 "$WORK/data/big.bin" "up/verify2" ;;
    "verify1 big-down") agent_job 1 0 "served/big.bin" "$down" ;;
    "verify2 big-down") agent_job 2 0 "served/big.bin" "$down" ;;
    "curl big-up") curl_job -T "$WORK/data/big.bin" "ftp://127.0.0.1:$PORT/up/curl/big.bin" ;;
    "curl big-down") curl_job -o "$down/big.bin" "ftp://127.0.0.1:$PORT/served/big.bin" ;;
    "curl+sha256sum big-up")
        # The check by hand: the server's digest is not to be had, so the
        # local file's is taken after the transfer.
        measure bash -c 'curl -sS --netrc-file "$1" --ftp-port 127.0.0.1 -T "$2" "$3" && sha256sum "$2" >/dev/null' \
            _ "$WORK/netrc" "$WORK/data/big.bin" "ftp://127.0.0.1:$PORT/up/curl+sha256sum/big.bin" ;;
    "curl+sha256sum big-down")
        measure bash -c 'curl -sS --netrc-file "$1" --ftp-port 127.0.0.1 -o "$2" "$3" && sha256sum "$2" >/dev/null' \
            _ "$WORK/netrc" "$down/big.bin" "ftp://127.0.0.1:$PORT/served/big.bin" ;;
    esac
    local target="$down"
    [[ $case == big-up ]] && target="$up"
    cmp -s "$WORK/data/big.bin" "$target/big.bin" \
        || { echo "verify_bench.sh: $tool $case: the copy differs from the source" >&2; exit 1; }
    rm -rf "$up" "$down"
}

TOOLS=(verify1 verify2 curl curl+sha256sum)
echo "verify_bench: ${BIG_MB} MiB file, ${ROUNDS} rounds, files in $BENCH_TMP; proftpd with mod_digest" \
    "($(LD_LIBRARY_PATH="$SERVERS/usr/lib/x86_64-linux-gnu:$SERVERS/usr/lib" "$SERVERS/usr/sbin/proftpd" -v 2>&1 | head -1)), " \
    "$(curl --version | head -1 | cut -d' ' -f1-2), $(openssl version | cut -d' ' -f1-2); $(nproc) cores;" \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$WORK/results"
for round in $(seq "$ROUNDS"); do
    for case in big-up big-down; do
        # Rotate who goes first, so nobody always meets the same cache state.
        for i in $(seq 0 $((${#TOOLS[@]} - 1))); do
            tool=${TOOLS[$(((i + round - 1) % ${#TOOLS[@]}))]}
            echo "$tool $case $(transfer "$tool" "$case")" >>"$WORK/results"
        done
    done
done
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v rounds="$ROUNDS" -v mb="$BIG_MB" '
function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ k = $2 " " $1; secs[k] = secs[k] " " $3; cpu[k] = cpu[k] " " $4; if ($5 > rss[k]) rss[k] = $5; order[k] = NR }
END {
    printf "%-9s %-15s %10s %8s %8s %13s\n", "case", "tool", "seconds", "MB/s", "CPU s", "peak RSS MiB"
    split("big-up big-down", cases, " "); split("verify1 verify2 curl curl+sha256sum", tools, " ")
    for (c = 1; c <= 2; c++) {
        for (t = 1; t <= 4; t++) {
            k = cases[c] " " tools[t]; s[k] = median(secs[k]); u[k] = median(cpu[k])
            printf "%-9s %-15s %10.3f %8.1f %8.2f %13.1f\n", cases[c], tools[t], s[k], mb * 1.048576 / s[k], u[k], rss[k] / 1024
        }
        a = cases[c] " verify2"; b = cases[c] " verify1"
        printf "%-9s Verify=2 against Verify=1: +%.3f s wall (x%.2f), +%.2f s agent CPU\n", cases[c], s[a] - s[b],
            s[a] / s[b], u[a] - u[b]
    }
}' "$WORK/results"
