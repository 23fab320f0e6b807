#!/usr/bin/env bash
# The agent against its peers: whole kolbrex jobs (the real program, headless,
# HideForm=1), curl and lftp, all in active mode against one private vsftpd on
# a loopback port, alternating the tools. Cases: one large file up and down,
# and many small files up and down (the agent through an upload mask and a
# download mask in one job each, curl with every URL in one invocation, lftp
# with mput and mget). Prints MB/s or files per second, CPU seconds (user +
# sys) and peak RSS of each, the ratios kolbrex/curl and kolbrex/lftp and
# whether the agent meets its targets, and checks every copy byte for byte.
#
#   bench/agent_bench.sh
#
# Environment: BENCH_BIG_MB (1024), BENCH_FILES (1000), BENCH_FILE_KB (10),
# BENCH_ROUNDS (5: each tool runs each case that often; medians are shown),
# BENCH_TMP (where the files go: /dev/shm when it has room, so that the disk's
# writeback does not decide the figures; else /tmp), BUILD_DIR (build/).
# A quick run: BENCH_BIG_MB=64 BENCH_FILES=100 BENCH_ROUNDS=1.
# Needs root: vsftpd logs in a local user, whom bench/vsftpd.sh creates once.
set -euo pipefail
shopt -s inherit_errexit
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BIG_MB="${BENCH_BIG_MB:-1024}"
FILES="${BENCH_FILES:-1000}"
FILE_KB="${BENCH_FILE_KB:-10}"
ROUNDS="${BENCH_ROUNDS:-5}"
TOOLS=(kolbrex curl lftp)
# One attempt should never take this long; it keeps a stuck transfer from
# hanging the run.
LIMIT=900

[[ $(id -u) -eq 0 ]] || { echo "agent_bench.sh: run as root (vsftpd needs a local user)" >&2; exit 1; }
bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target kolbrex -j"$(nproc)" >/dev/null
VSFTPD_USER=kolbrexagent
source "$ROOT/bench/vsftpd.sh"

# The source, the server's copies, one copy at a time and the memory warmed
# before a large copy, with some room to spare.
NEEDED_KB=$(((BIG_MB * 6 + BIG_MB / 4 + FILES * FILE_KB * 4 / 1024 + 64) * 1024))
if [[ -z "${BENCH_TMP:-}" ]]; then
    BENCH_TMP=/tmp
    if [[ -d /dev/shm ]] && (($(df --output=avail -k /dev/shm | tail -1) > NEEDED_KB)); then
        BENCH_TMP=/dev/shm
    fi
fi
WORK="$(mktemp -d "$BENCH_TMP/kolbrex-agent-bench-XXXXXX")"
chmod 711 "$WORK" # the FTP login must pass through to its home
cleanup() {
    vsftpd_stop
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/server" "$WORK/data/many" "$WORK/down" "$WORK/agent" "$WORK/runtime"
chmod 700 "$WORK/runtime"
vsftpd_start "$WORK/server"
HOME_DIR="$VSFTPD_HOME"
URL="ftp://127.0.0.1:$VSFTPD_PORT"
# The password reaches curl through a netrc file, lftp through a command file
# and the agent through its job file, all readable by root only.
(umask 077 && printf 'machine 127.0.0.1 login %s password %s\n' "$VSFTPD_USER" "$VSFTPD_PASSWORD" >"$WORK/netrc")

# The data: one large file of random bytes, a sixteenth of it for the RSS
# check, and the small files; the server holds copies to download.
BIG=$((BIG_MB * 1024 * 1024))
head -c "$BIG" /dev/urandom >"$WORK/data/big.bin"
head -c "$((BIG / 16))" "$WORK/data/big.bin" >"$WORK/data/part.bin"
for i in $(seq -f '%04g' "$FILES"); do
    head -c "$((FILE_KB * 1024))" /dev/urandom >"$WORK/data/many/f$i.dat"
done
mkdir -p "$HOME_DIR/served" "$HOME_DIR/up"
cp "$WORK/data/big.bin" "$WORK/data/part.bin" "$HOME_DIR/served/"
cp -r "$WORK/data/many" "$HOME_DIR/served/"
chown -R "$VSFTPD_USER:" "$HOME_DIR"

# The agent runs from a folder of its own, since its log and window position
# live beside the executable.
cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/agent/kolbrex"

# Runs a command under GNU time and prints "seconds cpu-seconds peak-KiB".
# On failure shows what the command said and ends the run.
measure() {
    local status=0
    /usr/bin/time -o "$WORK/time" -f '%e %U %S %M' timeout "$LIMIT" "$@" >"$WORK/out" 2>&1 || status=$?
    if ((status != 0)); then
        echo "agent_bench.sh: '$*' failed with status $status:" >&2
        tail -n 30 "$WORK/out" >&2
        [[ -f "$WORK/agent/transfer.log" ]] && tail -n 30 "$WORK/agent/transfer.log" >&2
        exit 1
    fi
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$WORK/time"
}

# A whole agent job: Type (1 up, 0 down), File1, Dest1. Remote folders are
# absolute (vsftpd does not change the login's root), so that a retry on a
# connection that stayed up changes into the same folder. A retry spoils the
# figures with the agent's 10-second pause and means a failed attempt, so the
# run stops on one.
agent_job() {
    local type=$1 file=$2 dest=$3
    rm -f "$WORK/agent/transfer.log"
    (umask 077 && cat >"$WORK/agent/job.ini" <<EOF
[FTP]
Name=agent_bench
HideForm=1
Host=127.0.0.1
Port=$VSFTPD_PORT
UserID=$VSFTPD_USER
Password=$VSFTPD_PASSWORD
[Files]
Type=$type
Num=1
File1=$file
Dest1=$dest
EOF
)
    (cd "$WORK/agent" && measure env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_RUNTIME_DIR="$WORK/runtime" ./kolbrex "$WORK/agent/job.ini")
    [[ ! -e "$WORK/agent/job.ini" ]] || { echo "agent_bench.sh: the agent left its job file" >&2; exit 1; }
    if grep -q 'Failed  ' "$WORK/agent/transfer.log"; then
        echo "agent_bench.sh: an attempt of the agent failed:" >&2
        grep -B 12 -A 2 -m 1 'Failed  ' "$WORK/agent/transfer.log" | tr -d '\r' >&2
        exit 1
    fi
}

curl_run() {
    measure curl -sS --netrc-file "$WORK/netrc" --ftp-port 127.0.0.1 "$@"
}

# lftp with the given commands after the login.
lftp_run() {
    (umask 077 && {
        echo "set cmd:fail-exit yes"
        echo "set ftp:passive-mode off"
        echo "set ftp:ssl-allow no"
        echo "set net:max-retries 1"
        echo "set net:timeout 60"
        echo "set xfer:clobber yes"
        echo "open -u $VSFTPD_USER,$VSFTPD_PASSWORD $URL"
        printf '%s\n' "$@"
    } >"$WORK/lftp.cmd")
    measure lftp -f "$WORK/lftp.cmd"
}

# Every data connection leaves a socket in TIME_WAIT for a minute, and with
# thousands of them the kernel's search for a free port costs each tool more
# system time than its own work: close the loopback ones where the kernel
# allows it, else wait (bounded) until most have gone.
settle() {
    local i
    ss -K state time-wait src 127.0.0.1 >/dev/null 2>&1 || true
    for i in $(seq 70); do
        (($(ss -Htan state time-wait | wc -l) < 1000)) && return 0
        sleep 1
    done
}

# On a virtual machine, memory that the guest has freed may go back to the
# host and is slow to touch again; a large copy then slowed single rounds of
# every tool at random by up to four times. Memory touched and freed just
# before a round is still at hand when the copy needs it.
warm_memory() {
    head -c "$((BIG * 2))" /dev/zero >"$WORK/warm"
    rm -f "$WORK/warm"
}

# One transfer of one case by one tool into a fresh target, checked byte for
# byte; prints the measurement.
transfer() {
    local tool=$1 case=$2 up="$HOME_DIR/up/$1" down="$WORK/down/$1"
    rm -rf "$up" "$down"
    mkdir -p "$up" "$down"
    chown "$VSFTPD_USER:" "$up"
    settle
    [[ $case == many-* ]] || warm_memory
    case "$tool $case" in
    "kolbrex big-up") agent_job 1 "$WORK/data/big.bin" "$up" ;;
    "kolbrex big-down") agent_job 0 "$HOME_DIR/served/big.bin" "$down" ;;
    "kolbrex part-down") agent_job 0 "$HOME_DIR/served/part.bin" "$down" ;;
    "kolbrex many-up") agent_job 1 "$WORK/data/many/*.dat" "$up" ;;
    "kolbrex many-down") agent_job 0 "$HOME_DIR/served/many/*.dat" "$down" ;;
    "curl big-up") curl_run -T "$WORK/data/big.bin" "$URL/up/curl/big.bin" ;;
    "curl big-down") curl_run -o "$down/big.bin" "$URL/served/big.bin" ;;
    "curl many-up" | "curl many-down")
        local path name
        for path in "$WORK/data/many"/*.dat; do
            name=${path##*/}
            if [[ $case == many-up ]]; then
                printf 'upload-file = "%s"\nurl = "%s"\n' "$path" "$URL/up/curl/$name"
            else
                printf 'url = "%s"\noutput = "%s"\n' "$URL/served/many/$name" "$down/$name"
            fi
        done >"$WORK/curl.cfg"
        curl_run -K "$WORK/curl.cfg"
        ;;
    "lftp big-up") lftp_run "put -O up/lftp $WORK/data/big.bin" ;;
    "lftp big-down") lftp_run "get served/big.bin -o $down/big.bin" ;;
    "lftp many-up") lftp_run "mput -O up/lftp $WORK/data/many/*.dat" ;;
    "lftp many-down") lftp_run "mget -O $down served/many/*.dat" ;;
    esac
    local target="$down"
    [[ $case == *-up ]] && target="$up"
    case "$case" in
    big-*) cmp -s "$WORK/data/big.bin" "$target/big.bin" ;;
    part-*) cmp -s "$WORK/data/part.bin" "$target/part.bin" ;;
    many-*) diff -rq "$WORK/data/many" "$target" >/dev/null ;;
    esac || { echo "agent_bench.sh: $tool $case: the copy differs from the source" >&2; exit 1; }
    rm -rf "$up" "$down"
}

echo "agent_bench: ${BIG_MB} MiB file, ${FILES} files of ${FILE_KB} KiB, ${ROUNDS} rounds, files in $BENCH_TMP;" \
    "vsftpd $(dpkg-query -W -f='${Version}' vsftpd), $(curl --version | head -1 | cut -d' ' -f1-2)," \
    "lftp $(lftp --version | head -1 | awk '{ print $4 }'); $(nproc) cores"
: >"$WORK/results"
for round in $(seq "$ROUNDS"); do
    for case in big-up big-down many-up many-down; do
        # Rotate who goes first, so nobody always meets the same cache state.
        for i in 0 1 2; do
            tool=${TOOLS[$(((i + round - 1) % 3))]}
            result="$(transfer "$tool" "$case")"
            echo "$tool $case $result" >>"$WORK/results"
        done
    done
done
PART="$(transfer kolbrex part-down)"
PART_RSS="$(echo "$PART" | cut -d' ' -f3)"

# Per tool and case: the rate of the best round and of the median one (the
# machine's noise, such as the first touch of fresh memory, slows single rounds
# of every tool at random, so the targets compare best rounds), the median CPU
# seconds and the largest peak RSS.
awk -v big="$BIG" -v files="$FILES" -v rounds="$ROUNDS" -v part_rss="$PART_RSS" -v big_mb="$BIG_MB" '
function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function extreme(list, want_max,   a, n, i, e) {
    n = split(list, a, " "); e = a[1] + 0
    for (i = 2; i <= n; i++) if (want_max ? a[i] + 0 > e : a[i] + 0 < e) e = a[i] + 0
    return e
}
function verdict(ok) { return ok ? "met" : "MISSED" }
{ k = $1 " " $2; secs[k] = secs[k] " " $3; cpu[k] = cpu[k] " " $4; if ($5 > rss[k]) rss[k] = $5 }
END {
    split("big-up big-down many-up many-down", cases, " ")
    split("kolbrex curl lftp", tools, " ")
    printf "%-10s %-8s %14s %11s %8s %13s %16s\n", "case", "tool", "best rate", "median", "CPU s", "peak RSS MiB",
        "seconds min-max"
    for (c = 1; c <= 4; c++) {
        cs = cases[c]; many = cs ~ /^many/; amount = many ? files : big / 1e6
        for (t = 1; t <= 3; t++) {
            k = tools[t] " " cs
            best = extreme(secs[k], 0); rate[k] = amount / (best > 0 ? best : 0.01)
            s = median(secs[k], rounds)
            c_[k] = median(cpu[k], rounds)
            printf "%-10s %-8s %9.1f %-4s %11.1f %8.2f %13.1f %10.2f-%.2f\n", cs, tools[t], rate[k],
                (many ? "f/s" : "MB/s"), amount / (s > 0 ? s : 0.01), c_[k], rss[k] / 1024, best, extreme(secs[k], 1)
        }
        for (t = 2; t <= 3; t++) {
            k = tools[t] " " cs; a = "kolbrex " cs
            printf "%-10s kolbrex/%-5s rate %.2f, CPU %.2f, peak RSS %.2f\n", cs, tools[t],
                rate[a] / rate[k], (c_[k] > 0 ? c_[a] / c_[k] : 0), rss[a] / rss[k]
        }
    }
    printf "kolbrex peak RSS: %.1f MiB for %d MiB, %.1f MiB for %d MiB\n",
        rss["kolbrex big-down"] / 1024, big_mb, part_rss / 1024, big_mb / 16
    print "targets (best rounds and median CPU, against the faster peer of each case):"
    worst_rss = 0
    for (c = 1; c <= 4; c++) {
        cs = cases[c]; a = "kolbrex " cs
        f = rate["curl " cs] >= rate["lftp " cs] ? "curl " cs : "lftp " cs
        printf "  %-10s rate %s (%.2f of %s), CPU %s (%.2f s against %.2f s)\n", cs,
            verdict(rate[a] >= rate[f]), rate[a] / rate[f], substr(f, 1, index(f, " ") - 1),
            verdict(c_[a] <= c_[f]), c_[a], c_[f]
        if (rss[a] > worst_rss) worst_rss = rss[a]
    }
    flat = rss["kolbrex big-down"] <= part_rss * 1.1 + 2048
    printf "  peak RSS %s (largest %.1f MiB, under 64 MiB), flat in the file size %s\n",
        verdict(worst_rss < 64 * 1024), worst_rss / 1024, verdict(flat)
}' "$WORK/results"
