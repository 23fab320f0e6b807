#!/usr/bin/env bash
# FTP benchmark: a file of random bytes up and down through TFtpClient
# (bench/ftp_bench.cpp) and through curl in active mode, alternating, against
# one private vsftpd on a loopback port. Prints MB/s, CPU seconds and peak RSS
# of each and the ratios, checks every copy byte for byte, and shows the
# client's peak RSS for a file a sixteenth the size (it should not grow with
# the file).
#   bench/ftp_bench.sh [size-MiB = 1024] [rounds = 3]
# Needs root: vsftpd logs in a local user, whom bench/vsftpd.sh creates once.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SIZE_MIB="${1:-1024}"
ROUNDS="${2:-3}"
source "$ROOT/bench/vsftpd.sh"
bench_build ftp_bench
CLIENT="$BUILD_DIR/bench/ftp_bench"
WORK="$(mktemp -d /tmp/kolbrex-ftp-bench-XXXXXX)"
cleanup() {
    vsftpd_stop
    rm -rf "$WORK"
}
trap cleanup EXIT
vsftpd_start "$WORK"
mkdir -p "$WORK/local"
# curl reads the password from a netrc file and the client from its
# environment, so it shows on no command line.
export KOLBREX_FTP_PASSWORD="$VSFTPD_PASSWORD"
(umask 077 && printf 'machine 127.0.0.1 login %s password %s\n' "$VSFTPD_USER" "$VSFTPD_PASSWORD" > "$WORK/netrc")

SIZE=$((SIZE_MIB * 1024 * 1024))
echo "ftp_bench: $SIZE_MIB MiB, $ROUNDS rounds, vsftpd $(dpkg-query -W -f='${Version}' vsftpd), $(curl --version | head -1 | cut -d' ' -f1-2)"
head -c "$SIZE" /dev/urandom > "$WORK/local/source.bin"
cp "$WORK/local/source.bin" "$VSFTPD_HOME/served.bin"
chown "$VSFTPD_USER" "$VSFTPD_HOME/served.bin"
SMALL=$((SIZE / 16))
head -c "$SMALL" "$WORK/local/source.bin" > "$WORK/local/small.bin"
cp "$WORK/local/small.bin" "$VSFTPD_HOME/small.bin"
chown "$VSFTPD_USER" "$VSFTPD_HOME/small.bin"

URL="ftp://127.0.0.1:$VSFTPD_PORT"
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
        target="$VSFTPD_HOME/up-$tool.bin"
        if [[ $tool == kolbrex ]]; then
            result="$(measure "$CLIENT" upload "$VSFTPD_PORT" "$VSFTPD_USER" "$WORK/local/source.bin" "up-$tool.bin")"
        else
            result="$(measure curl -sS --netrc-file "$WORK/netrc" --ftp-port 127.0.0.1 -T "$WORK/local/source.bin" "$URL/up-$tool.bin")"
        fi
    else
        target="$WORK/local/down-$tool.bin"
        if [[ $tool == kolbrex ]]; then
            result="$(measure "$CLIENT" download "$VSFTPD_PORT" "$VSFTPD_USER" "$target" served.bin)"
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
SMALL_RSS="$(measure "$CLIENT" download "$VSFTPD_PORT" "$VSFTPD_USER" "$WORK/local/small-down.bin" small.bin | cut -d' ' -f3)"

report_medians "$WORK/results" "$SIZE" "$ROUNDS" "$SMALL" "$SMALL_RSS" kolbrex curl
