# Helpers shared by the benchmark scripts. Source this file after setting
# WORK (a private folder for the run) and LIMIT (seconds one command may take).

# Installs what the benchmarks use (scripts/setup.sh) and builds the project's
# targets TARGET... in BUILD_DIR (ROOT: the project's folder).
bench_build() {
    bash "$ROOT/scripts/setup.sh"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target "$@" -j"$(nproc)" >/dev/null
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
    printf "%-8s %-5s %10s %10s %12s\n", "client", "dir", "MB/s", "CPU s", "peak RSS MiB"
    for (d = 0; d < 2; d++) {
        dir = d ? "down" : "up"
        for (t = 1; t <= count; t++) {
            k = tools[t] " " dir
            mbs[k] = size / 1e6 / median(secs[k], rounds); c[k] = median(cpu[k], rounds)
            printf "%-8s %-5s %10.1f %10.2f %12.1f\n", tools[t], dir, mbs[k], c[k], rss[k] / 1024
        }
        printf "%s/%s %-5s throughput %.2f, CPU %.2f, peak RSS %.2f\n", ours, peer, dir,
            mbs[ours " " dir] / mbs[peer " " dir], c[ours " " dir] / c[peer " " dir],
            rss[ours " " dir] / rss[peer " " dir]
    }
    printf "%s peak RSS: %.1f MiB for %d MiB, %.1f MiB for %d MiB\n", ours,
        rss[ours " down"] / 1024, size / 1048576, small_rss / 1024, small_mib
}' "$results"
}
