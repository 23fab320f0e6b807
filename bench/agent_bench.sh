#!/usr/bin/env bash
# The agent against its peers: whole kolbrex jobs (the real program, headless,
# HideForm=1), curl and lftp, in active mode (passive in the *-pasv and tls-*
# cases) against one private vsftpd on a loopback port, alternating the tools.
# The server's files lie on tmpfs, as on a remote server. Cases:
#   big-up, big-down         one large file, local copy on tmpfs
#   big-up-disk, ...-disk    the same with the local copy on disk
#   few-*, many-*            BENCH_FEW and BENCH_FILES small files up and down
#                            (the agent through a mask in one job, curl with
#                            every URL in one invocation, lftp with mput/mget):
#                            the two sizes tell the cost of one more file from
#                            the fixed cost of a run
#   empty                    the fixed cost: an agent job without files (login,
#                            QUIT) against curl and lftp listing an empty folder
#   *-pasv                   big-up, big-down, many-up and many-down in passive
#                            mode: the agent with Passive=1, curl as it comes
#                            (EPSV), lftp with passive mode on
#   tls-up, tls-down         the large file over TLS, passive, against vsftpd
#                            restarted to demand TLS for the login and the data
#                            (with session reuse): the agent with Security=1,
#                            curl with --ssl-reqd, lftp with ftp:ssl-force; all
#                            three trust the server's self-signed certificate
#                            as their CA and check that it names 127.0.0.1.
#                            Passive, since behind a firewall that cannot read
#                            the encrypted control connection active mode
#                            does not get through
#   rate-up, rate-down       the large file at BENCH_RATE: the agent with
#                            RateLimit, curl with --limit-rate, lftp with
#                            net:limit-rate. Not among the cases run by default
#                            (at 5M a 1 GiB file takes 205 s a tool): see
#                            bench/rate_bench.sh, which runs them beside the
#                            agent's unlimited big-up and big-down
# Prints MB/s, files per second or seconds, CPU seconds (user + sys) and peak
# RSS of each, the ratios kolbrex/curl and kolbrex/lftp and whether the agent
# meets its targets, and checks every copy byte for byte.
#
#   bench/agent_bench.sh
#
# Environment: BENCH_BIG_MB (1024), BENCH_RATE (5M: bytes per second, k, M
# and G counting 1024, 1024^2 and 1024^3 as all three tools do), BENCH_FILES (1000), BENCH_FEW (200),
# BENCH_FILE_KB (10), BENCH_ROUNDS (5: each tool runs each case that often;
# medians are shown), BENCH_TMP (tmpfs for the server and the local files:
# /dev/shm when it has room; else /tmp), BENCH_DISK (a folder on disk for the
# local files of the -disk cases: /var/tmp), BENCH_CASES (the cases to run,
# separated by blanks: all of them), BUILD_DIR (build/).
# A quick run: BENCH_BIG_MB=64 BENCH_FILES=100 BENCH_FEW=20 BENCH_ROUNDS=1;
# only the TLS cases: BENCH_CASES="tls-up tls-down".
# Needs root: vsftpd logs in a local user, whom bench/vsftpd.sh creates once.
set -euo pipefail
shopt -s inherit_errexit
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BIG_MB="${BENCH_BIG_MB:-1024}"
FILES="${BENCH_FILES:-1000}"
FEW="${BENCH_FEW:-200}"
FILE_KB="${BENCH_FILE_KB:-10}"
ROUNDS="${BENCH_ROUNDS:-5}"
RATE="${BENCH_RATE:-5M}"
case $RATE in
*[kK]) RATE_BYTES=$((${RATE%?} * 1024)) ;;
*[mM]) RATE_BYTES=$((${RATE%?} * 1024 * 1024)) ;;
*[gG]) RATE_BYTES=$((${RATE%?} * 1024 * 1024 * 1024)) ;;
*) RATE_BYTES=$RATE ;;
esac
TOOLS=(kolbrex curl lftp)
# One attempt should never take this long; it keeps a stuck transfer from
# hanging the run.
LIMIT=900

[[ $(id -u) -eq 0 ]] || { echo "agent_bench.sh: run as root (vsftpd needs a local user)" >&2; exit 1; }
VSFTPD_USER=kolbrexagent
source "$ROOT/bench/vsftpd.sh"
source "$ROOT/bench/common.sh"
bench_build kolbrex

# The source, the server's copies, one copy at a time and the memory warmed
# before a large copy, with some room to spare.
NEEDED_KB=$(((BIG_MB * 6 + BIG_MB / 4 + FILES * FILE_KB * 4 / 1024 + 64) * 1024))
BENCH_TMP="$(bench_tmp "$NEEDED_KB")"
WORK="$(mktemp -d "$BENCH_TMP/kolbrex-agent-bench-XXXXXX")"
chmod 711 "$WORK" # the FTP login must pass through to its home
DISK="$(mktemp -d "${BENCH_DISK:-/var/tmp}/kolbrex-agent-bench-XXXXXX")"
cleanup() {
    vsftpd_stop
    rm -rf "$WORK" "$DISK"
}
trap cleanup EXIT
mkdir -p "$WORK/server" "$WORK/data/many" "$WORK/data/few" "$WORK/down" "$WORK/agent" "$WORK/runtime" \
    "$DISK/data" "$DISK/down"
chmod 700 "$WORK/runtime"
# The server's certificate for the tls-* cases, self-signed, naming the address
# that the clients connect to.
bench_certificate 127.0.0.1

# vsftpd in clear text, or demanding TLS for the tls-* cases; restarted only
# when the next case wants the other one, with the same home but a fresh port
# and password. The password reaches curl through a netrc file, lftp through a
# command file and the agent through its job file, all readable by root only.
serve() {
    local want=plain extra=""
    [[ $1 == tls-* ]] && want=tls
    [[ $want == "${SERVING:-}" ]] && return 0
    vsftpd_stop
    [[ $want == tls ]] && extra="$(vsftpd_tls_config "$WORK/tls.pem" "$WORK/tls.key")"
    VSFTPD_EXTRA="$extra" vsftpd_start "$WORK/server"
    URL="ftp://127.0.0.1:$VSFTPD_PORT"
    SERVING=$want
}
serve plain
HOME_DIR="$VSFTPD_HOME"

# The data: one large file of random bytes, a sixteenth of it for the RSS
# check, and the small files; the server holds copies to download.
BIG=$((BIG_MB * 1024 * 1024))
head -c "$BIG" /dev/urandom >"$WORK/data/big.bin"
head -c "$((BIG / 16))" "$WORK/data/big.bin" >"$WORK/data/part.bin"
cp "$WORK/data/big.bin" "$DISK/data/big.bin"
for i in $(seq -f '%05g' "$FILES"); do
    head -c "$((FILE_KB * 1024))" /dev/urandom >"$WORK/data/many/f$i.dat"
done
for i in $(seq -f '%05g' "$FEW"); do
    cp "$WORK/data/many/f$i.dat" "$WORK/data/few/"
done
mkdir -p "$HOME_DIR/served/empty" "$HOME_DIR/up"
cp "$WORK/data/big.bin" "$WORK/data/part.bin" "$HOME_DIR/served/"
cp -r "$WORK/data/many" "$WORK/data/few" "$HOME_DIR/served/"
chown -R "$VSFTPD_USER:" "$HOME_DIR"

# The agent runs from a folder of its own, since its log and window position
# live beside the executable.
cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/agent/kolbrex"

# One transfer of one case by one tool into a fresh target, checked byte for
# byte; prints the measurement.
transfer() {
    local tool=$1 case=$2 up="$HOME_DIR/up/$1" down="$WORK/down/$1" local_big="$WORK/data/big.bin"
    if [[ $case == *-disk ]]; then
        down="$DISK/down/$1"
        local_big="$DISK/data/big.bin"
    fi
    rm -rf "$up" "$down"
    mkdir -p "$up" "$down"
    chown "$VSFTPD_USER:" "$up"
    settle
    [[ $case == big-* || $case == part-* || $case == tls-* || $case == rate-* ]] && warm_memory "$((BIG * 2))"
    local set=many
    [[ $case == few-* ]] && set=few
    # In a subshell of its own: the mode of this one transfer.
    [[ $case == *-pasv || $case == tls-* ]] && PASSIVE=1
    [[ $case == tls-* ]] && TLS=1
    [[ $case == rate-* ]] && RATE_LIMIT=$RATE
    case "$tool $case" in
    "kolbrex big-up"* | "kolbrex tls-up" | "kolbrex rate-up") agent_job 1 "$local_big" "$up" ;;
    "kolbrex big-down"* | "kolbrex tls-down" | "kolbrex rate-down") agent_job 0 "$HOME_DIR/served/big.bin" "$down" ;;
    "kolbrex part-down") agent_job 0 "$HOME_DIR/served/part.bin" "$down" ;;
    "kolbrex few-up" | "kolbrex many-up"*) agent_job 1 "$WORK/data/$set/*.dat" "$up" ;;
    "kolbrex few-down" | "kolbrex many-down"*) agent_job 0 "$HOME_DIR/served/$set/*.dat" "$down" ;;
    "kolbrex empty") agent_job 0 "" "" ;;
    "curl big-up"* | "curl tls-up" | "curl rate-up") curl_run -T "$local_big" "$URL/up/curl/big.bin" ;;
    "curl big-down"* | "curl tls-down" | "curl rate-down") curl_run -o "$down/big.bin" "$URL/served/big.bin" ;;
    "curl few-"* | "curl many-"*)
        local path name
        for path in "$WORK/data/$set"/*.dat; do
            name=${path##*/}
            if [[ $case == *-up* ]]; then
                printf 'upload-file = "%s"\nurl = "%s"\n' "$path" "$URL/up/curl/$name"
            else
                printf 'url = "%s"\noutput = "%s"\n' "$URL/served/$set/$name" "$down/$name"
            fi
        done >"$WORK/curl.cfg"
        curl_run -K "$WORK/curl.cfg"
        ;;
    "curl empty") curl_run "$URL/served/empty/" ;;
    "lftp big-up"* | "lftp tls-up" | "lftp rate-up") lftp_run "put -O up/lftp $local_big" ;;
    "lftp big-down"* | "lftp tls-down" | "lftp rate-down") lftp_run "get served/big.bin -o $down/big.bin" ;;
    "lftp few-up" | "lftp many-up"*) lftp_run "mput -O up/lftp $WORK/data/$set/*.dat" ;;
    "lftp few-down" | "lftp many-down"*) lftp_run "mget -O $down served/$set/*.dat" ;;
    "lftp empty") lftp_run "ls served/empty" ;;
    esac
    local target="$down"
    [[ $case == *-up* ]] && target="$up"
    case "$case" in
    big-* | tls-* | rate-*) cmp -s "$local_big" "$target/big.bin" ;;
    part-*) cmp -s "$WORK/data/part.bin" "$target/part.bin" ;;
    few-* | many-*) diff -rq "$WORK/data/$set" "$target" >/dev/null ;;
    esac || { echo "agent_bench.sh: $tool $case: the copy differs from the source" >&2; exit 1; }
    rm -rf "$up" "$down"
}

echo "agent_bench: ${BIG_MB} MiB file, ${FEW} and ${FILES} files of ${FILE_KB} KiB, ${ROUNDS} rounds," \
    "server and tmpfs files in $BENCH_TMP, disk files in $DISK;" \
    "vsftpd $(dpkg-query -W -f='${Version}' vsftpd), $(curl --version | head -1 | cut -d' ' -f1-2)," \
    "lftp $(lftp --version | head -1 | awk '{ print $4 }'), $(openssl version | cut -d' ' -f1-2); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
CASES=(empty big-up big-down big-up-disk big-down-disk few-up few-down many-up many-down)
PASSIVE_CASES=(big-up-pasv big-down-pasv many-up-pasv many-down-pasv)
CASES+=("${PASSIVE_CASES[@]}" tls-up tls-down)
[[ -n ${BENCH_CASES:-} ]] && read -r -a CASES <<<"$BENCH_CASES"
: >"$WORK/results"
for round in $(seq "$ROUNDS"); do
    for case in "${CASES[@]}"; do
        serve "$case"
        # Rotate who goes first, so nobody always meets the same cache state.
        for i in 0 1 2; do
            tool=${TOOLS[$(((i + round - 1) % 3))]}
            result="$(transfer "$tool" "$case")"
            echo "$tool $case $result" >>"$WORK/results"
        done
    done
done
serve part-down
PART="$(transfer kolbrex part-down)"
PART_RSS="$(echo "$PART" | cut -d' ' -f3)"
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"

# Per tool and case: the rate of the best round and of the median one (the
# machine's noise, such as the first touch of fresh memory, slows single rounds
# of every tool at random, so the targets compare best rounds), the median CPU
# seconds and the largest peak RSS. From the median seconds of the two sizes
# of small-file jobs: the cost of one more file, and the fixed cost of a run.
awk -v big="$BIG" -v rate_bytes="$RATE_BYTES" -v rate_text="$RATE" -v files="$FILES" -v few="$FEW" -v rounds="$ROUNDS" -v part_rss="$PART_RSS" \
    -v big_mb="$BIG_MB" -v cases="${CASES[*]}" '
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
function faster(cs) { return rate["curl " cs] >= rate["lftp " cs] ? "curl" : "lftp" }
{ k = $1 " " $2; secs[k] = secs[k] " " $3; cpu[k] = cpu[k] " " $4; if ($5 > rss[k]) rss[k] = $5 }
END {
    n = split(cases, cs_, " ")
    split("kolbrex curl lftp", tools, " ")
    printf "%-14s %-8s %14s %11s %8s %13s %16s\n", "case", "tool", "best rate", "median", "CPU s", "peak RSS MiB",
        "seconds min-max"
    for (c = 1; c <= n; c++) {
        cs = cs_[c]; unit = cs ~ /^(few|many)/ ? "f/s" : cs == "empty" ? "s" : "MB/s"
        amount = cs ~ /^few/ ? few : cs ~ /^many/ ? files : big / 1e6
        for (t = 1; t <= 3; t++) {
            k = tools[t] " " cs
            best = extreme(secs[k], 0); med[k] = median(secs[k], rounds)
            # For the empty job the figure is seconds, and less is better.
            rate[k] = unit == "s" ? 1 / (best > 0 ? best : 0.001) : amount / (best > 0 ? best : 0.01)
            c_[k] = median(cpu[k], rounds)
            shown = unit == "s" ? best : rate[k]; shown_med = unit == "s" ? med[k] : amount / (med[k] > 0 ? med[k] : 0.01)
            printf "%-14s %-8s %9.3f %-4s %11.3f %8.2f %13.1f %10.3f-%.3f\n", cs, tools[t], shown, unit, shown_med,
                c_[k], rss[k] / 1024, best, extreme(secs[k], 1)
        }
        for (t = 2; t <= 3; t++) {
            k = tools[t] " " cs; a = "kolbrex " cs
            printf "%-14s kolbrex/%-5s %s %.2f, CPU %.2f, peak RSS %.2f\n", cs, tools[t],
                unit == "s" ? "seconds" : "rate", unit == "s" ? 1 / (rate[a] / rate[k]) : rate[a] / rate[k],
                (c_[k] > 0 ? c_[a] / c_[k] : 0), rss[a] / rss[k]
        }
    }
    split("up down", dirs, " ")
    small = ("kolbrex few-up" in med) && ("kolbrex many-up" in med) && ("kolbrex few-down" in med) \
        && ("kolbrex many-down" in med)
    if (small) print "cost of one more file and fixed cost of a run (median seconds of the two job sizes):"
    for (d = 1; small && d <= 2; d++) for (t = 1; t <= 3; t++) {
        k = tools[t]; lo = med[k " few-" dirs[d]]; hi = med[k " many-" dirs[d]]
        per[k " " dirs[d]] = (hi - lo) / (files - few)
        printf "  %-5s %-8s %.3f ms per file, %.3f s fixed\n", dirs[d], k, per[k " " dirs[d]] * 1000,
            lo - few * per[k " " dirs[d]]
    }
    printf "kolbrex peak RSS: %.1f MiB for %d MiB, %.1f MiB for %d MiB\n",
        rss["kolbrex big-down"] / 1024, big_mb, part_rss / 1024, big_mb / 16
    print "targets (best rounds and median CPU, against the faster peer of each case):"
    worst_rss = 0
    for (c = 1; c <= n; c++) {
        cs = cs_[c]; a = "kolbrex " cs
        if (rss[a] > worst_rss) worst_rss = rss[a]
        f = faster(cs) " " cs
        if (cs ~ /^many-.*-pasv$/)
            printf "  %-14s rate %s (%.2f of %s)\n", cs, verdict(rate[a] >= rate[f]), rate[a] / rate[f],
                substr(f, 1, index(f, " ") - 1)
        if (cs !~ /^(big|tls)/) continue
        # Over TLS the encryption is most of the work, up as down: no more CPU than the peer.
        up = cs ~ /^big-up/
        printf "  %-14s rate %s (%.2f of %s), CPU %s (%.2f s against %.2f s, at most %s)\n", cs,
            verdict(rate[a] >= rate[f]), rate[a] / rate[f], substr(f, 1, index(f, " ") - 1),
            verdict(c_[a] <= c_[f] * (up ? 0.5 : 1)), c_[a], c_[f], up ? "half" : "the same"
    }
    # A limited transfer takes what its size and the rate say, within 5% in
    # every round, and costs no more CPU than the same transfer unlimited.
    for (c = 1; c <= n; c++) {
        cs = cs_[c]
        if (cs !~ /^rate-/) continue
        a = "kolbrex " cs; free = "kolbrex big-" substr(cs, 6); want = big / rate_bytes
        lo = extreme(secs[a], 0); hi = extreme(secs[a], 1)
        printf "  %-14s time %s (%.2f-%.2f s for %.2f s at %s, curl %.2f s, lftp %.2f s), ", cs,
            verdict(lo >= want * 0.95 && hi <= want * 1.05), lo, hi, want, rate_text, med["curl " cs], med["lftp " cs]
        if (free in c_)
            printf "CPU %s (%.2f s against %.2f s unlimited; curl %.2f s)\n", verdict(c_[a] <= c_[free]), c_[a],
                c_[free], c_["curl " cs]
        else
            printf "CPU %.2f s (run %s beside it to compare)\n", c_[a], substr(free, 9)
    }
    for (d = 1; small && d <= 2; d++) {
        f = per["curl " dirs[d]] <= per["lftp " dirs[d]] ? "curl" : "lftp"
        printf "  per file %-5s %s (%.3f ms against %.3f ms of %s)\n", dirs[d],
            verdict(per["kolbrex " dirs[d]] <= per[f " " dirs[d]]), per["kolbrex " dirs[d]] * 1000,
            per[f " " dirs[d]] * 1000, f
    }
    # A headless run has no pauses before the job or the close. The server
    # takes its time over every login: the agent is measured beyond the
    # faster peer, whose empty run holds the same login.
    if ("kolbrex empty" in med) {
        f = med["curl empty"] <= med["lftp empty"] ? "curl" : "lftp"
        extra = med["kolbrex empty"] - med[f " empty"]
        printf "  fixed cost %s (empty job %.3f s, %.3f s beyond %s, at most 0.020 s)\n",
            verdict(extra <= 0.020), med["kolbrex empty"], extra, f
    }
    flat = rss["kolbrex big-down"] <= part_rss * 1.1 + 2048
    printf "  peak RSS %s (largest %.1f MiB, under 64 MiB), flat in the file size %s\n",
        verdict(worst_rss < 64 * 1024), worst_rss / 1024, verdict(flat)
}' "$WORK/results"
