# Helpers shared by the benchmark scripts. Source this file after setting
# WORK (a private folder for the run) and LIMIT (seconds one command may take).

# Installs what the benchmarks use (scripts/setup.sh) and builds the project's
# targets TARGET... in BUILD_DIR (ROOT: the project's folder), with BENCH_JOBS
# jobs at once (one a core).
bench_build() {
    bash "$ROOT/scripts/setup.sh"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target "$@" -j"${BENCH_JOBS:-$(nproc)}" >/dev/null
}

# A folder on tmpfs for the run's files when /dev/shm has NEEDED_KB free,
# else /tmp; BENCH_TMP wins when set.
bench_tmp() {
    local needed_kb=$1
    if [[ -n "${BENCH_TMP:-}" ]]; then
        echo "$BENCH_TMP"
    elif [[ -d /dev/shm ]] && (($(df --output=avail -k /dev/shm | tail -1) > needed_kb)); then
        echo /dev/shm
    else
        echo /tmp
    fi
}

# Runs a command under GNU time and prints "seconds cpu-seconds peak-KiB";
# in the network namespace BENCH_NETNS when that is set.
# On failure shows what the command said (and the agent's log, when one is
# at $WORK/agent/transfer.log) and ends the run.
measure() {
    local status=0 start=$EPOCHREALTIME
    /usr/bin/time -o "$WORK/time" -f '%U %S %M' timeout "$LIMIT" ${BENCH_NETNS:+ip netns exec "$BENCH_NETNS"} "$@" \
        >"$WORK/out" 2>&1 || status=$?
    # GNU time shows hundredths; an empty job needs milliseconds.
    local elapsed
    elapsed=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
    if ((status != 0)); then
        echo "${0##*/}: '$*' failed with status $status:" >&2
        tail -n 30 "$WORK/out" >&2
        [[ -f "$WORK/agent/transfer.log" ]] && tail -n 30 "$WORK/agent/transfer.log" >&2
        exit 1
    fi
    awk -v elapsed="$elapsed" '{ printf "%s %.2f %s\n", elapsed, $1 + $2, $3 }' "$WORK/time"
}

# On a virtual machine, memory that the guest has freed may go back to the
# host and is slow to touch again; a large copy then slowed single rounds of
# every tool at random by up to four times. Memory touched and freed just
# before a round (BYTES of it, in the run's folder) is still at hand when the
# copy needs it.
warm_memory() {
    head -c "$1" /dev/zero >"$WORK/warm"
    rm -f "$WORK/warm"
}

# Waits (about 10 s at most) until the FTP server on PORT of ADDRESS
# (127.0.0.1), seen from the network namespace BENCH_NETNS when that is set,
# greets with 220; fails early when its process PID has ended.
await_greeting() {
    local port=$1 pid=$2 address=${3:-127.0.0.1} tries
    for tries in $(seq 100); do
        ${BENCH_NETNS:+ip netns exec "$BENCH_NETNS"} python3 - "$port" "$address" 2>/dev/null <<'PY' && return 0
import socket, sys
with socket.create_connection((sys.argv[2], int(sys.argv[1])), 1) as s:
    s.settimeout(5)
    sys.exit(0 if s.recv(3) == b"220" else 1)
PY
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Runs the agent copied to $WORK/agent on $WORK/agent/job.ini, headless, and
# prints the measurement; an agent that left its job file, or an attempt
# that failed, ends the run.
run_agent_job() {
    rm -f "$WORK/agent/transfer.log"
    (cd "$WORK/agent" && measure env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_RUNTIME_DIR="$WORK/runtime" ./kolbrex "$WORK/agent/job.ini")
    [[ ! -e "$WORK/agent/job.ini" ]] || { echo "${0##*/}: the agent left its job file" >&2; exit 1; }
    if grep -q 'Failed  ' "$WORK/agent/transfer.log"; then
        echo "${0##*/}: an attempt of the agent failed:" >&2
        grep -B 12 -A 2 -m 1 'Failed  ' "$WORK/agent/transfer.log" | tr -d '\r' >&2
        exit 1
    fi
}

# awk functions for the reports, to put before a report's program: the
# median of a list of numbers separated by blanks, and its spread "min..max"
# (in FORMAT, "%.2f" by default).
BENCH_AWK_STATS='
function sorted(list, a,   n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n
}
function median(list,   a, n) { n = sorted(list, a); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
function spread(list, format,   a, n) {
    n = sorted(list, a)
    if (format == "") format = "%.2f"
    return sprintf(format ".." format, a[1], a[n])
}
'

# The medians of a transfer benchmark's results (lines "tool direction
# seconds cpu-seconds peak-KiB" in RESULTS, ROUNDS of each): MB/s, CPU
# seconds and peak RSS per tool and direction, OURS against PEER, and OURS'
# peak RSS for the whole SIZE and for a file of SMALL bytes (SMALL_RSS KiB).
#   report_medians RESULTS SIZE ROUNDS SMALL SMALL_RSS OURS PEER [OTHER...]
report_medians() {
    local results=$1 size=$2 rounds=$3 small=$4 small_rss=$5
    shift 5
    awk -v size="$size" -v rounds="$rounds" -v small_rss="$small_rss" -v small_mib="$((small / 1048576))" \
        -v tool_list="$*" '
function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ k = $1 " " $2; secs[k] = secs[k] " " $3; cpu[k] = cpu[k] " " $4; if ($5 > rss[k]) rss[k] = $5 }
END {
    count = split(tool_list, tools, " ")
    ours = tools[1]; peer = tools[2]
    printf "%-11s %-5s %10s %10s %12s\n", "client", "dir", "MB/s", "CPU s", "peak RSS MiB"
    for (d = 0; d < 2; d++) {
        dir = d ? "down" : "up"
        for (t = 1; t <= count; t++) {
            k = tools[t] " " dir
            mbs[k] = size / 1e6 / median(secs[k], rounds); c[k] = median(cpu[k], rounds)
            printf "%-11s %-5s %10.1f %10.2f %12.1f\n", tools[t], dir, mbs[k], c[k], rss[k] / 1024
        }
        printf "%s/%s %-5s throughput %.2f, CPU %.2f, peak RSS %.2f\n", ours, peer, dir,
            mbs[ours " " dir] / mbs[peer " " dir], c[ours " " dir] / c[peer " " dir],
            rss[ours " " dir] / rss[peer " " dir]
    }
    printf "%s peak RSS: %.1f MiB for %d MiB, %.1f MiB for %d MiB\n", ours,
        rss[ours " down"] / 1024, size / 1048576, small_rss / 1024, small_mib
}' "$results"
}

# The FTP clients of the benchmarks, against the vsftpd of bench/vsftpd.sh at
# FTP_HOST (127.0.0.1) and VSFTPD_PORT: passive when PASSIVE is set (else
# active), over TLS when TLS is set (trusting $WORK/tls.pem, made by
# bench_certificate), at RATE_LIMIT when set; the agent with CONNECTIONS
# sessions when that is set.
#
# A whole agent job: Type (1 up, 0 down), File1, Dest1. Remote folders are
# absolute (vsftpd does not change the login's root), so that a retry on a
# connection that stayed up changes into the same folder. A retry spoils the
# figures with the agent's 10-second pause and means a failed attempt, so the
# run stops on one.
agent_job() {
    local type=$1 file=$2 dest=$3 num=1 passive=0 security=0 ca=""
    [[ -n $file ]] || num=0
    [[ ${PASSIVE:-} ]] && passive=1
    [[ ${TLS:-} ]] && security=1 ca="$WORK/tls.pem"
    (umask 077 && cat >"$WORK/agent/job.ini" <<EOF
[FTP]
Name=$(basename "$0" .sh)
HideForm=1
Host=${FTP_HOST:-127.0.0.1}
Port=$VSFTPD_PORT
UserID=$VSFTPD_USER
Password=$VSFTPD_PASSWORD
Passive=$passive
Security=$security
CAFile=$ca
RateLimit=${RATE_LIMIT:-}
${CONNECTIONS:+Connections=$CONNECTIONS}
[Files]
Type=$type
Num=$num
File1=$file
Dest1=$dest
EOF
)
    run_agent_job
}

curl_run() {
    local active=(--ftp-port 127.0.0.1) tls=() rate=()
    [[ ${PASSIVE:-} ]] && active=()
    [[ ${TLS:-} ]] && tls=(--ssl-reqd --cacert "$WORK/tls.pem")
    [[ ${RATE_LIMIT:-} ]] && rate=(--limit-rate "$RATE_LIMIT")
    (umask 077 && printf 'machine %s login %s password %s\n' "${FTP_HOST:-127.0.0.1}" "$VSFTPD_USER" \
        "$VSFTPD_PASSWORD" >"$WORK/netrc")
    measure curl -sS --netrc-file "$WORK/netrc" "${active[@]}" "${tls[@]}" "${rate[@]}" "$@"
}

# lftp with the given commands after the login.
lftp_run() {
    (umask 077 && {
        echo "set cmd:fail-exit yes"
        echo "set ftp:passive-mode $([[ ${PASSIVE:-} ]] && echo on || echo off)"
        if [[ ${TLS:-} ]]; then
            echo "set ftp:ssl-force true"
            echo "set ftp:ssl-protect-data true"
            echo "set ssl:ca-file $WORK/tls.pem"
        else
            echo "set ftp:ssl-allow no"
        fi
        echo "set net:max-retries 1"
        echo "set net:timeout 60"
        echo "set xfer:clobber yes"
        echo "set net:limit-rate ${RATE_LIMIT:-0}"
        echo "open -u $VSFTPD_USER,$VSFTPD_PASSWORD ftp://${FTP_HOST:-127.0.0.1}:$VSFTPD_PORT"
        printf '%s\n' "$@"
    } >"$WORK/lftp.cmd")
    measure lftp -f "$WORK/lftp.cmd"
}

# A self-signed certificate for the TLS cases naming the ADDRESSes that the
# clients connect to: $WORK/tls.pem, its key in $WORK/tls.key.
bench_certificate() {
    local names
    names=$(printf 'IP:%s,' "$@")
    (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/tls.key" -out "$WORK/tls.pem" \
        -days 30 -subj "/CN=$1" -addext "subjectAltName=${names%,}" 2>/dev/null)
    chmod 644 "$WORK/tls.pem"
}

# Every data connection leaves a socket in TIME_WAIT for a minute, and with
# thousands of them the kernel's search for a free port costs each tool more
# system time than its own work: close the loopback ones where the kernel
# allows it (127.0.0.2 is the latency proxy's side), else wait (bounded)
# until most have gone.
settle() {
    local i
    ss -K state time-wait src 127.0.0.1 >/dev/null 2>&1 || true
    ss -K state time-wait src 127.0.0.2 >/dev/null 2>&1 || true
    for i in $(seq 70); do
        (($(ss -Htan state time-wait | wc -l) < 1000)) && return 0
        sleep 1
    done
}
