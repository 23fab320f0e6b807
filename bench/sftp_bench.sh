#!/usr/bin/env bash
# SFTP benchmark: a file of random bytes up and down through TSftpClient
# (bench/sftp_bench.cpp), OpenSSH's sftp in batch mode (with its default cipher,
# and with AES-GCM as the agent prefers it) and curl's sftp
# (libssh2), alternating, against one private sshd on a loopback port. Prints
# MB/s, CPU seconds and peak RSS of each, and the ratios against OpenSSH's
# client; checks every copy byte for byte, and shows the client's peak RSS for
# a file a sixteenth the size (it should not grow with the file). Then
# MANY files of 10 KiB go up as a whole kolbrex job (Protocol=SFTP) and
# through OpenSSH's sftp (one put of the mask) and curl (one -T of them all),
# side by side. With a RATE (MiB/s), a file of 20 seconds at that rate then
# goes down and up ROUNDS times as a whole kolbrex job with RateLimit, through
# curl --limit-rate and through OpenSSH's sftp -l, alternating. With ENTRIES,
# a folder of that many empty files and one of 10 KiB is fetched by a mask
# that matches the one, as a whole kolbrex job and by OpenSSH's sftp (which
# also matches the mask itself on the folder's entries), alternating.
#   bench/sftp_bench.sh [size-MiB = 1024] [rounds = 3] [many = 1000] [rate = 0: none] [entries = 0: none]
# Needs root: sshd runs as root and logs in a local user, whom this creates once.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SIZE_MIB="${1:-1024}"
ROUNDS="${2:-3}"
MANY="${3:-1000}"
RATE="${4:-0}"
ENTRIES="${5:-0}"
LIMIT=600
BENCH_USER=kolbrexbench
[[ $(id -u) -eq 0 ]] || { echo "sftp_bench: run as root (sshd and its user $BENCH_USER)" >&2; exit 1; }

source "$ROOT/bench/common.sh"
bench_build sftp_bench kolbrex
CLIENT="$BUILD_DIR/bench/sftp_bench"
SIZE=$((SIZE_MIB * 1024 * 1024))
WORK="$(mktemp -d "$(bench_tmp $((SIZE / 1024 * 5)))/kolbrex-sftp-bench-XXXXXX")"
SSHD_PID=""
cleanup() {
    [[ -n $SSHD_PID ]] && kill -- "-$SSHD_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# The user, with a fresh password and a key; the login starts in HOME.
id "$BENCH_USER" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh --comment "kolbrex benchmark" "$BENCH_USER"
export KOLBREX_SFTP_PASSWORD="$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
echo "$BENCH_USER:$KOLBREX_SFTP_PASSWORD" | chpasswd
chmod 755 "$WORK"
HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR" "$WORK/local" /run/sshd
chown "$BENCH_USER:" "$HOME_DIR"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/user_key"
cp "$WORK/user_key.pub" "$WORK/authorized_keys"
chmod 644 "$WORK/authorized_keys"

for attempt in 1 2 3; do # a port found free may be taken before sshd binds it
    PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    cat > "$WORK/sshd_config" <<EOT
Port $PORT
ListenAddress 127.0.0.1
HostKey $WORK/host_key
PidFile $WORK/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
AuthorizedKeysFile $WORK/authorized_keys
StrictModes no
AllowUsers $BENCH_USER
Subsystem sftp internal-sftp -d $HOME_DIR
EOT
    setsid /usr/sbin/sshd -D -e -f "$WORK/sshd_config" >"$WORK/sshd.log" 2>&1 &
    SSHD_PID=$!
    for _ in $(seq 50); do
        ssh-keyscan -p "$PORT" -t ed25519 127.0.0.1 >"$WORK/known_hosts" 2>/dev/null && [[ -s $WORK/known_hosts ]] && break 2
        kill -0 "$SSHD_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -- "-$SSHD_PID" 2>/dev/null || true
    SSHD_PID=""
done
[[ -n $SSHD_PID ]] || { echo "sftp_bench: sshd did not start:" >&2; cat "$WORK/sshd.log" >&2; exit 1; }
# ssh-keyscan names the host "[127.0.0.1]:PORT", as a client looks it up.
HOST_SHA256="$(ssh-keygen -lf "$WORK/host_key.pub" | cut -d' ' -f2 | sed 's/^SHA256://')"

echo "sftp_bench: $SIZE_MIB MiB, $ROUNDS rounds, $(/usr/sbin/sshd -V 2>&1 | head -1 | cut -d, -f1), libssh $(dpkg-query -W -f='${Version}' libssh-4), $(curl --version | head -1 | cut -d' ' -f1-2)"
head -c "$SIZE" /dev/urandom > "$WORK/local/source.bin"
cp "$WORK/local/source.bin" "$HOME_DIR/served.bin"
SMALL=$((SIZE / 16))
head -c "$SMALL" "$WORK/local/source.bin" > "$HOME_DIR/small.bin"
chown "$BENCH_USER:" "$HOME_DIR"/*.bin

OPENSSH=(sftp -q -i "$WORK/user_key" -o BatchMode=yes -o UserKnownHostsFile="$WORK/known_hosts" -P "$PORT")
# The agent prefers AES-GCM where the processor has AES instructions;
# OpenSSH's client runs with its own default (ChaCha20-Poly1305) and, as
# openssh-gcm, with the agent's cipher.
openssh_measure() { # tool, then the client's own arguments -> one measurement
    local tool=$1 cipher=()
    shift
    [[ $tool == openssh-gcm ]] && cipher=(-c aes128-gcm@openssh.com)
    measure "${OPENSSH[@]}" "${cipher[@]}" "$@"
}
CURL=(curl -sS --key "$WORK/user_key" --pubkey "$WORK/user_key.pub" --hostpubsha256 "$HOST_SHA256")
URL="sftp://$BENCH_USER@127.0.0.1:$PORT$HOME_DIR"
run() { # tool direction -> one measurement, and checks the copy
    local tool=$1 direction=$2 result target
    if [[ $direction == up ]]; then
        target="$HOME_DIR/up-$tool.bin"
        case $tool in
            kolbrex) result="$(measure "$CLIENT" upload "$PORT" "$BENCH_USER" "$WORK/local/source.bin" "up-$tool.bin" "$WORK/known_hosts")" ;;
            openssh*) echo "put $WORK/local/source.bin up-$tool.bin" > "$WORK/batch"
                      result="$(openssh_measure "$tool" -b "$WORK/batch" "$BENCH_USER@127.0.0.1")" ;;
            curl) result="$(measure "${CURL[@]}" -T "$WORK/local/source.bin" "$URL/up-$tool.bin")" ;;
        esac
    else
        target="$WORK/local/down-$tool.bin"
        case $tool in
            kolbrex) result="$(measure "$CLIENT" download "$PORT" "$BENCH_USER" "$target" served.bin "$WORK/known_hosts")" ;;
            openssh*) echo "get served.bin $target" > "$WORK/batch"
                      result="$(openssh_measure "$tool" -b "$WORK/batch" "$BENCH_USER@127.0.0.1")" ;;
            curl) result="$(measure "${CURL[@]}" -o "$target" "$URL/served.bin")" ;;
        esac
    fi
    cmp -s "$target" "$WORK/local/source.bin" || { echo "sftp_bench: $tool $direction: the copy differs" >&2; exit 1; }
    rm -f "$target"
    echo "$tool $direction $result" >> "$WORK/results"
}

: > "$WORK/results"
TOOLS=(kolbrex openssh openssh-gcm curl)
for round in $(seq "$ROUNDS"); do
    for direction in up down; do
        # Each round starts with another tool, so none always meets a warm cache.
        for i in "${!TOOLS[@]}"; do run "${TOOLS[(round + i) % ${#TOOLS[@]}]}" $direction; done
    done
done
SMALL_RSS="$(measure "$CLIENT" download "$PORT" "$BENCH_USER" "$WORK/local/small-down.bin" small.bin "$WORK/known_hosts" | cut -d' ' -f3)"

report_medians "$WORK/results" "$SIZE" "$ROUNDS" "$SMALL" "$SMALL_RSS" "${TOOLS[@]}"

# Many small files: a whole agent job against one put of OpenSSH's sftp and
# one curl uploading them all on its connection.
mkdir -p "$WORK/many" "$WORK/agent" "$WORK/runtime" "$HOME_DIR/many-kolbrex" "$HOME_DIR/many-openssh" "$HOME_DIR/many-curl"
chown "$BENCH_USER:" "$HOME_DIR"/many-*
for n in $(seq "$MANY"); do head -c 10240 /dev/urandom > "$WORK/many/f$n.dat"; done
cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/agent/kolbrex"
write_job() { # type file dest [extra [FTP] lines]
    (umask 077 && cat >"$WORK/agent/job.ini" <<EOT
[FTP]
Name=sftp_bench
HideForm=1
Protocol=SFTP
Host=127.0.0.1
Port=$PORT
UserID=$BENCH_USER
Password=$KOLBREX_SFTP_PASSWORD
KnownHosts=$WORK/known_hosts
${4:-}
[Files]
Type=$1
Num=1
File1=$2
Dest1=$3
EOT
    )
}
write_job 1 "$WORK/many/*.dat" many-kolbrex
AGENT="$(run_agent_job)"
echo "put $WORK/many/*.dat many-openssh/" > "$WORK/batch"
PEER="$(measure "${OPENSSH[@]}" -b "$WORK/batch" "$BENCH_USER@127.0.0.1")"
CURL_MANY="$(measure "${CURL[@]}" -T "$WORK/many/f[1-$MANY].dat" "$URL/many-curl/")"
for tool in kolbrex openssh curl; do
    diff -rq "$WORK/many" "$HOME_DIR/many-$tool" >/dev/null || { echo "sftp_bench: $tool: the many files differ" >&2; exit 1; }
done
awk -v many="$MANY" -v agent="$AGENT" -v peer="$PEER" -v curl="$CURL_MANY" 'BEGIN {
    split(agent, a, " "); split(peer, p, " "); split(curl, c, " ")
    printf "%d x 10 KiB up: kolbrex job %.2f s, CPU %.2f s, peak RSS %.1f MiB; openssh %.2f s, CPU %.2f s, peak RSS %.1f MiB; curl %.2f s, CPU %.2f s, peak RSS %.1f MiB\n",
        many, a[1], a[2], a[3] / 1024, p[1], p[2], p[3] / 1024, c[1], c[2], c[3] / 1024
}'

if ((ENTRIES > 0)); then
    python3 - "$HOME_DIR/big" "$ENTRIES" <<'EOT'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
for n in range(count - 1):
    os.close(os.open(f"{folder}/entry-{n:07d}.dat", os.O_CREAT | os.O_WRONLY, 0o644))
with open(f"{folder}/match-1.dat", "wb") as f:
    f.write(os.urandom(10240))
EOT
    chown -R "$BENCH_USER:" "$HOME_DIR/big"
    mkdir -p "$WORK/list-down"
    : > "$WORK/list-results"
    for round in $(seq "$ROUNDS"); do
        for tool in kolbrex openssh; do
            if [[ $tool == kolbrex ]]; then
                write_job 0 "big/match-*.dat" "$WORK/list-down"
                result="$(run_agent_job)"
            else
                echo "get big/match-*.dat $WORK/list-down/" > "$WORK/batch"
                result="$(measure "${OPENSSH[@]}" -b "$WORK/batch" "$BENCH_USER@127.0.0.1")"
            fi
            cmp -s "$WORK/list-down/match-1.dat" "$HOME_DIR/big/match-1.dat" || { echo "sftp_bench: $tool: the match differs" >&2; exit 1; }
            rm -f "$WORK/list-down/match-1.dat"
            echo "$tool $result" >> "$WORK/list-results"
        done
    done
    awk -v entries="$ENTRIES" "$BENCH_AWK_STATS"'
    { secs[$1] = secs[$1] " " $2; cpu[$1] = cpu[$1] " " $3; if ($4 > rss[$1]) rss[$1] = $4 }
    END {
        for (t in secs) printf "%d entries, one match: %-8s %.2f s (%s), CPU %.2f s, peak RSS %.1f MiB\n",
            entries, t, median(secs[t]), spread(secs[t]), median(cpu[t]), rss[t] / 1024
    }' "$WORK/list-results" | sort
fi

((RATE > 0)) || exit 0
# The rate limit: 20 seconds of bytes at RATE MiB/s, each tool counting M as
# 1024^2 (OpenSSH's -l takes Kbit/s of 1024 bits).
RATE_SIZE=$((RATE * 20 * 1048576))
head -c "$RATE_SIZE" /dev/urandom > "$WORK/local/rate.bin"
cp "$WORK/local/rate.bin" "$HOME_DIR/rate.bin"
mkdir -p "$WORK/rate-down" "$HOME_DIR/rate-up-kolbrex"
chown -R "$BENCH_USER:" "$HOME_DIR/rate.bin" "$HOME_DIR/rate-up-kolbrex"
rate_run() { # tool direction -> one measurement, and checks the copy
    local tool=$1 direction=$2 result target
    if [[ $direction == up ]]; then
        target="$HOME_DIR/rate-up-$tool.bin"
        case $tool in
            kolbrex) target="$HOME_DIR/rate-up-kolbrex/rate.bin"
                     write_job 1 "$WORK/local/rate.bin" rate-up-kolbrex "RateLimit=${RATE}M"
                     result="$(run_agent_job)" ;;
            openssh) echo "put $WORK/local/rate.bin rate-up-$tool.bin" > "$WORK/batch"
                     result="$(measure "${OPENSSH[@]}" -l $((RATE * 8192)) -b "$WORK/batch" "$BENCH_USER@127.0.0.1")" ;;
            curl) result="$(measure "${CURL[@]}" --limit-rate "${RATE}M" -T "$WORK/local/rate.bin" "$URL/rate-up-$tool.bin")" ;;
        esac
    else
        target="$WORK/rate-down/rate.bin"
        case $tool in
            kolbrex) write_job 0 rate.bin "$WORK/rate-down" "RateLimit=${RATE}M"
                     result="$(run_agent_job)" ;;
            openssh) echo "get rate.bin $target" > "$WORK/batch"
                     result="$(measure "${OPENSSH[@]}" -l $((RATE * 8192)) -b "$WORK/batch" "$BENCH_USER@127.0.0.1")" ;;
            curl) result="$(measure "${CURL[@]}" --limit-rate "${RATE}M" -o "$target" "$URL/rate.bin")" ;;
        esac
    fi
    cmp -s "$target" "$WORK/local/rate.bin" || { echo "sftp_bench: $tool $direction at $RATE MiB/s: the copy differs" >&2; exit 1; }
    rm -f "$target"
    echo "$tool $direction $result" >> "$WORK/rate-results"
}
: > "$WORK/rate-results"
RATE_TOOLS=(kolbrex openssh curl)
for round in $(seq "$ROUNDS"); do
    for direction in down up; do
        for i in "${!RATE_TOOLS[@]}"; do rate_run "${RATE_TOOLS[(round + i) % ${#RATE_TOOLS[@]}]}" $direction; done
    done
done
echo "$((RATE_SIZE / 1048576)) MiB at $RATE MiB/s (target 20 s): seconds median (fastest..slowest), CPU s median"
awk "$BENCH_AWK_STATS"'
{ k = $1 " " $2; secs[k] = secs[k] " " $3; cpu[k] = cpu[k] " " $4 }
END {
    for (k in secs) printf "  %-14s %s (%s), CPU %s\n", k, sprintf("%.2f", median(secs[k])), spread(secs[k]), sprintf("%.2f", median(cpu[k]))
}' "$WORK/rate-results" | sort
