#!/usr/bin/env bash
# FTP benchmark: a file of random bytes up and down through TFtpClient
# (bench/ftp_bench.cpp) and through curl in active mode, alternating, against
# one private vsftpd on a loopback port. Prints MB/s, CPU seconds and peak RSS
# of each and the ratios, checks every copy byte for byte, and shows the
# client's peak RSS for a file a sixteenth the size (it should not grow with
# the file).
#   bench/ftp_bench.sh [size-MiB = 1024] [rounds = 3]
# Needs root: vsftpd logs in a local user, whom the script creates once.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SIZE_MIB="${1:-1024}"
ROUNDS="${2:-3}"
BENCH_USER=kolbrexbench

[[ $(id -u) -eq 0 ]] || { echo "ftp_bench.sh: run as root (it creates the FTP user $BENCH_USER)" >&2; exit 1; }
bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target ftp_bench -j"$(nproc)" >/dev/null
CLIENT="$BUILD_DIR/bench/ftp_bench"

WORK="$(mktemp -d /tmp/kolbrex-ftp-bench-XXXXXX)"
chmod 755 "$WORK"
SERVER_PID=""
cleanup() {
    [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# A local user with a fresh password each run; curl reads it from a netrc
# file and the client from its environment, so it is on no command line.
id "$BENCH_USER" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh --comment "kolbrex FTP benchmark" "$BENCH_USER"
PASSWORD="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
echo "$BENCH_USER:$PASSWORD" | chpasswd
export KOLBREX_FTP_PASSWORD="$PASSWORD"
PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
(umask 077 && printf 'machine 127.0.0.1 login %s password %s\n' "$BENCH_USER" "$PASSWORD" > "$WORK/netrc")

mkdir -p "$WORK/home" "$WORK/empty" "$WORK/local"
chown "$BENCH_USER" "$WORK/home"
cat > "$WORK/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$WORK/home
chroot_local_user=NO
port_enable=YES
connect_from_port_20=NO
pasv_enable=NO
seccomp_sandbox=NO
secure_chroot_dir=$WORK/empty
pam_service_name=vsftpd
userlist_enable=NO
xferlog_enable=NO
EOF
/usr/sbin/vsftpd "$WORK/vsftpd.conf" &
SERVER_PID=$!
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1).close()" 2>/dev/null && break
    sleep 0.1
done

SIZE=$((SIZE_MIB * 1024 * 1024))
echo "ftp_bench: $SIZE_MIB MiB, $ROUNDS rounds, vsftpd $(dpkg-query -W -f='${Version}' vsftpd), $(curl --version | head -1 | cut -d' ' -f1-2)"
head -c "$SIZE" /dev/urandom > "$WORK/local/source.bin"
cp "$WORK/local/source.bin" "$WORK/home/served.bin"
chown "$BENCH_USER" "$WORK/home/served.bin"
SMALL=$((SIZE / 16))
head -c "$SMALL" "$WORK/local/source.bin" > "$WORK/local/small.bin"
cp "$WORK/local/small.bin" "$WORK/home/small.bin"
chown "$BENCH_USER" "$WORK/home/small.bin"

URL="ftp://127.0.0.1:$PORT"
# Runs one transfer under /usr/bin/time and prints "seconds cpu-seconds peak-KiB".
measure() {
    /usr/bin/time -o "$WORK/time" -f '%e %U %S %M' "$@" >/dev/null 2>"$WORK/err" || {
        echo "ftp_bench: '$*' failed:" >&2
        cat "$WORK/err" >&2
        exit 1
    }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$WORK/time"
}
run() { # tool direction -> one measurement, and checks the copy
    local tool=$1 direction=$2 result target
    if [[ $direction == up ]]; then
        target="$WORK/home/up-$tool.bin"
        if [[ $tool == kolbrex ]]; then
            result="$(measure "$CLIENT" upload "$PORT" "$BENCH_USER" "$WORK/local/source.bin" "up-$tool.bin")"
        else
            result="$(measure curl -sS --netrc-file "$WORK/netrc" --ftp-port 127.0.0.1 -T "$WORK/local/source.bin" "$URL/up-$tool.bin")"
        fi
    else
        target="$WORK/local/down-$tool.bin"
        if [[ $tool == kolbrex ]]; then
            result="$(measure "$CLIENT" download "$PORT" "$BENCH_USER" "$target" served.bin)"
        else
            result="$(measure curl -sS --netrc-file "$WORK/netrc" --ftp-port 127.0.0.1 -o "$target" "$URL/served.bin")"
        fi
    fi
    cmp -s "$target" "$WORK/local/source.bin" || { echo "ftp_bench: $tool $direction: the copy differs" >&2; exit 1; }
    rm -f "$target"
    echo "$tool $direction $result" >> "$WORK/results"
}

: > "$WORK/results"
for round in $(seq "$ROUNDS"); do
    for direction in up down; do
        # Alternate who goes first, so neither always meets a warm cache.
        if (( round % 2 )); then run kolbrex $direction; run curl $direction; else run curl $direction; run kolbrex $direction; fi
    done
done
SMALL_RSS="$(measure "$CLIENT" download "$PORT" "$BENCH_USER" "$WORK/local/small-down.bin" small.bin | cut -d' ' -f3)"

# Medians per tool and direction.
awk -v size="$SIZE" -v rounds="$ROUNDS" -v small_rss="$SMALL_RSS" -v small_mib="$((SMALL / 1048576))" '
function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ k = $1 " " $2; secs[k] = secs[k] " " $3; cpu[k] = cpu[k] " " $4; if ($5 > rss[k]) rss[k] = $5 }
END {
    printf "%-8s %-5s %10s %10s %12s\n", "client", "dir", "MB/s", "CPU s", "peak RSS MiB"
    for (d = 0; d < 2; d++) {
        dir = d ? "down" : "up"
        for (t = 0; t < 2; t++) {
            tool = t ? "curl" : "kolbrex"; k = tool " " dir
            mbs[k] = size / 1e6 / median(secs[k], rounds); c[k] = median(cpu[k], rounds)
            printf "%-8s %-5s %10.1f %10.2f %12.1f\n", tool, dir, mbs[k], c[k], rss[k] / 1024
        }
        printf "kolbrex/curl %-5s throughput %.2f, CPU %.2f, peak RSS %.2f\n", dir,
            mbs["kolbrex " dir] / mbs["curl " dir], c["kolbrex " dir] / c["curl " dir],
            rss["kolbrex " dir] / rss["curl " dir]
    }
    printf "kolbrex peak RSS: %.1f MiB for %d MiB, %.1f MiB for %d MiB\n",
        rss["kolbrex down"] / 1024, size / 1048576, small_rss / 1024, small_mib
}' "$WORK/results"
