#!/usr/bin/env bash
# The engines operators run, for real, on this one machine (not part of the
# test suite: the image build alone compiles the project again):
#   podman  builds dist/container/Containerfile with podman (runc, the vfs
#           driver, a private storage folder; the Debian base made with
#           debootstrap, since no image registry is reachable) and runs a
#           download job in it against pyftpdlib on loopback: the copy whole,
#           the job file as it was, a refused login's status 4 passed on.
#   slurm   runs dist/slurm/kolbrex-array.sh as a 24-task array on a Slurm
#           controller and three nodes, each in a network namespace of its
#           own, with munge; one node is killed mid-run, and every task must
#           end done once, every copy whole.
# The podman part installs podman, runc and debootstrap (scripts/setup.sh
# installs slurm-wlm and munge), with none of their services left running or
# enabled. The test suite runs the slurm part. Needs root.
#
#   scripts/engines_test.sh [podman] [slurm]      (default: both)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
PARTS=("${@:-podman slurm}")
PARTS=(${PARTS[*]})
WORK=$(mktemp -d /tmp/engines.XXXXXX)
chmod 755 "$WORK"
NAMESPACES=()
PIDS=()
cleanup() {
  for ns in "${NAMESPACES[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  [[ -d $WORK/storage ]] && podman --root "$WORK/storage" --runroot "$WORK/run" --storage-driver vfs rmi -a -f >/dev/null 2>&1
  [[ -n ${KEEP:-} ]] || rm -rf "$WORK"
}
trap cleanup EXIT
trap "exit 1" TERM INT
fail() { echo "engines_test: $*" >&2; exit 1; }
until_() { local end=$((SECONDS + $1)); shift; until "$@"; do ((SECONDS < end)) || return 1; sleep 0.2; done; }

install_podman() {
  local missing=() p own_policy="" service
  for p in podman runc debootstrap; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    own_policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$own_policy"
    chmod 755 "$own_policy"
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [[ -z $own_policy ]] || rm -f "$own_policy"
  for service in podman podman.socket podman-restart; do
    systemctl disable "$service" >/dev/null 2>&1 || true
    update-rc.d "$service" disable >/dev/null 2>&1 || true
  done
}

# pyftpdlib for the jobs, on ADDRESS (in namespace NS when given).
start_ftp() { # HOME ADDRESS [NS]
  local prefix=()
  [[ -n ${3:-} ]] && prefix=(ip netns exec "$3")
  (echo secret | "${prefix[@]}" /usr/bin/python3 "$ROOT/tests/support/pyftpd_server.py" 2121 "$1" kolbrex "$2" \
    >"$WORK/ftp.log" 2>&1 & echo $! >"$WORK/ftp.pid")
  PIDS+=("$(cat "$WORK/ftp.pid")")
  ftp_up() { "${prefix[@]}" ss -Hltn 'sport = :2121' | grep -q .; }
  until_ 60 ftp_up || { cat "$WORK/ftp.log" >&2; fail "pyftpdlib did not start"; }
}

download_job() { # FILE DEST [PASSWORD [RATELIMIT]]
  printf '[FTP]\nHost=%s\nPort=2121\nUserID=kolbrex\nPassword=%s\nPassive=1\nTimeOut=20000\nRetryDelay=500\nRateLimit=%s\nRemove Source=1\n[Files]\nType=0\nNum=1\nFile1=%s\nDest1=%s\n' \
    "${FTP_HOST:-127.0.0.1}" "${3:-secret}" "${4:-0}" "$1" "$2"
}

test_podman() {
  install_podman
  local pm=(podman --root "$WORK/storage" --runroot "$WORK/run" --storage-driver vfs --runtime runc --cgroup-manager cgroupfs)
  # Limits within the machine's own: runc may not raise them.
  local limits=(--ulimit nofile=1024:4096 --ulimit nproc=1024:4096)
  debootstrap --variant=minbase bookworm "$WORK/base" http://deb.debian.org/debian >"$WORK/debootstrap.log" 2>&1 \
    || { tail -20 "$WORK/debootstrap.log" >&2; fail "debootstrap failed"; }
  tar -C "$WORK/base" -c . | "${pm[@]}" import - localhost/kolbrex-base >/dev/null
  # The tree as committed: no build folders in the context.
  mkdir "$WORK/context"
  git -C "$ROOT" archive HEAD | tar -C "$WORK/context" -x
  local start=$SECONDS
  "${pm[@]}" build --network host --build-arg BASE=localhost/kolbrex-base "${limits[@]}" -f "$WORK/context/dist/container/Containerfile" -t localhost/kolbrex "$WORK/context" >"$WORK/build.log" 2>&1 \
    || { tail -30 "$WORK/build.log" >&2; fail "podman build failed"; }
  echo "engines_test: image built in $((SECONDS - start)) s"
  local uid; uid=$("${pm[@]}" run --rm "${limits[@]}" --entrypoint id localhost/kolbrex -u)
  mkdir -p "$WORK/ftp" "$WORK/data" "$WORK/state"
  chown "$uid" "$WORK/data" "$WORK/state"
  head -c 3000000 /dev/urandom >"$WORK/orig.bin"
  cp "$WORK/orig.bin" "$WORK/ftp/big.bin"
  start_ftp "$WORK/ftp" 127.0.0.1
  download_job big.bin /data >"$WORK/good.ini"
  download_job big.bin /data wrong >"$WORK/bad.ini"
  chmod 444 "$WORK/good.ini" "$WORK/bad.ini"
  cp "$WORK/good.ini" "$WORK/good.orig"
  # As the Kubernetes Job runs it: the root read-only, the log on a volume.
  local run=("${pm[@]}" run --rm --network host "${limits[@]}" --read-only --tmpfs /tmp -v "$WORK/data:/data"
    -v "$WORK/state:/var/lib/kolbrex")
  local status=0
  "${run[@]}" -v "$WORK/bad.ini:/jobs/job.ini:ro" localhost/kolbrex >"$WORK/bad.log" 2>&1 || status=$?
  ((status == 4)) || { cat "$WORK/bad.log" >&2; fail "the job with a wrong password ended $status in the image, not 4"; }
  grep -q "^kolbrex: Connect error: 530" "$WORK/bad.log" || { cat "$WORK/bad.log" >&2; fail "the failing job did not say why"; }
  "${run[@]}" -v "$WORK/good.ini:/jobs/job.ini:ro" localhost/kolbrex >"$WORK/good.log" 2>&1 \
    || { cat "$WORK/good.log" >&2; fail "the download job failed in the image"; }
  cmp -s "$WORK/orig.bin" "$WORK/data/big.bin" || fail "the image's download is not the original"
  [[ ! -e $WORK/ftp/big.bin ]] || fail "Remove Source left the server's copy"
  cmp -s "$WORK/good.ini" "$WORK/good.orig" || fail "the job file on the volume changed"
  echo "engines_test: podman: a download job done in the image, one with a wrong password ended 4 with its reason"
}

test_slurm() {
  local P=ke$$ tasks=24 i
  local net=${P}net ctl=${P}ctl
  ip netns add "${P}probe" 2>/dev/null && ip netns del "${P}probe" || { echo "engines_test: no network namespaces here: skipped"; exit 77; }
  NAMESPACES+=("$net" "$ctl" "${P}n1" "${P}n2" "${P}n3")
  source "$ROOT/tests/support/hosts.sh"
  hosts_bridge "$net"
  hosts_attach "$net" "$ctl" 10.232.7.1 vctl
  for i in 1 2 3; do hosts_attach "$net" "${P}n$i" "10.232.7.1$i" "vn$i"; done
  # slurmd needs the cgroup mounts that "ip netns exec" would hide.
  in_ns() { local ns=$1; shift; nsenter --net="/run/netns/$ns" "$@"; }

  local S=$WORK/slurm M=$WORK/munge
  mkdir -p "$S/state" "$S/out" "$M" "$WORK/ftp" "$WORK/got" "$WORK/orig" "$WORK/jobs" "$WORK/bin"
  chmod 700 "$M"
  head -c 1024 /dev/urandom >"$M/key"
  chmod 400 "$M/key"
  munged --force --socket="$M/sock" --key-file="$M/key" --pid-file="$M/pid" --log-file="$M/log" --seed-file="$M/seed"
  PIDS+=("$(cat "$M/pid")")
  cat >"$S/slurm.conf" <<CONF
ClusterName=kolbrex
SlurmctldHost=ctl(10.232.7.1)
AuthType=auth/munge
AuthInfo=socket=$M/sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool-%n
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd-%n.pid
SlurmctldLogFile=$S/slurmctld.log
SlurmdLogFile=$S/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SlurmdParameters=config_overrides
SlurmdTimeout=10
ReturnToService=2
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
JobCompType=jobcomp/filetxt
JobCompLoc=$S/jobcomp
MailProg=/bin/true
NodeName=n1 NodeAddr=10.232.7.11 CPUs=2 State=UNKNOWN
NodeName=n2 NodeAddr=10.232.7.12 CPUs=2 State=UNKNOWN
NodeName=n3 NodeAddr=10.232.7.13 CPUs=2 State=UNKNOWN
PartitionName=main Nodes=n1,n2,n3 Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$S/slurm.conf
  # The controller knows itself by its host name.
  (in_ns "$ctl" unshare --uts sh -c 'hostname ctl; exec "$@"' sh slurmctld -D -i -f "$SLURM_CONF" >"$S/slurmctld.out" 2>&1 &)
  for i in 1 2 3; do (in_ns "${P}n$i" slurmd -D -N "n$i" -f "$SLURM_CONF" >"$S/slurmd-n$i.out" 2>&1 &); done
  nodes_idle() { [[ $(in_ns "$ctl" sinfo -h -N -o '%t' 2>/dev/null | grep -c idle) == 3 ]]; }
  until_ 90 nodes_idle || { tail -20 "$S"/slurmctld.log "$S"/slurmd-n1.log >&2; fail "the Slurm nodes never came up"; }

  FTP_HOST=10.232.7.1
  start_ftp "$WORK/ftp" 10.232.7.1 "$ctl"
  cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/bin/kolbrex"
  local agent=$WORK/bin/kolbrex
  hosts_overlap_agent "$WORK/agent" "$agent" "$WORK/marks"
  : >"$WORK/list"
  for i in $(seq -w 1 $tasks); do
    head -c $((300000 + (10#$i * 7919 % 41) * 20000)) /dev/urandom >"$WORK/orig/f$i.bin"
    cp "$WORK/orig/f$i.bin" "$WORK/ftp/"
    download_job "f$i.bin" "$WORK/got" secret 100k >"$WORK/jobs/j$i.ini"
    echo "$WORK/jobs/j$i.ini" >>"$WORK/list"
  done
  local start=$SECONDS array
  array=$(in_ns "$ctl" env KOLBREX="$WORK/agent" HOME="$WORK" STATE_DIRECTORY="$WORK/state" \
    sbatch --parsable --array=0-$((tasks - 1)) -o "$S/out/%A_%a.out" "$ROOT/dist/slurm/kolbrex-array.sh" "$WORK/list")
  completed() { cat "$S/jobcomp" 2>/dev/null | grep -c "JobState=COMPLETED" || true; }
  n1_busy() { (($(completed) >= 4)) && in_ns "$ctl" squeue -h -t R -w n1 -o %i | grep -q .; }
  until_ 180 n1_busy || fail "node n1 never ran tasks"
  local on_n1; on_n1=$(in_ns "$ctl" squeue -h -t R -w n1 -o %i | tr '\n' ' ')
  ip -n "$net" link set vn1 down
  ip netns pids "${P}n1" | xargs -r kill -9
  local killed=$SECONDS
  # A requeued task waits for its begin time; let it run at once.
  settled() {
    local id
    for id in $(in_ns "$ctl" squeue -h -t PD -o '%i %r' | awk '$2 == "BeginTime" { print $1 }'); do
      in_ns "$ctl" scontrol update jobid="$id" StartTime=now >/dev/null 2>&1 || true
    done
    ! in_ns "$ctl" squeue -h -j "$array" -o %i | grep -q .
  }
  until_ 300 settled || { in_ns "$ctl" squeue >&2; fail "the array did not end"; }
  echo "engines_test: slurm: $tasks tasks on 3 nodes in $((SECONDS - start)) s; n1 killed while it ran $on_n1(the array ended $((SECONDS - killed)) s later)"

  [[ ! -s $WORK/marks/overlaps ]] || { cat "$WORK/marks/overlaps" >&2; fail "a task's job ran twice at once"; }
  local gap=0 task state
  for ((task = 0; task < tasks; task++)); do
    i=$(printf '%02d' $((task + 1)))
    state=$(grep "ArrayJobId=$array ArrayTaskId=$task " "$S/jobcomp" | grep -o 'JobState=[A-Z_]*' | tail -1)
    (($(grep -c "JobState=COMPLETED.* ArrayJobId=$array ArrayTaskId=$task " "$S/jobcomp") <= 1)) || fail "task $task completed twice"
    if [[ $state != JobState=COMPLETED ]]; then
      # Killed after its removal of the server's copy, before its end was seen.
      grep -q "not found on the server" "$S/out/${array}_${task}.out" || fail "task $task ended $state"
      gap=$((gap + 1))
    fi
    cmp -s "$WORK/orig/f$i.bin" "$WORK/got/f$i.bin" || fail "task $task: f$i.bin is not the original"
    [[ ! -e $WORK/ftp/f$i.bin ]] || fail "task $task: the server still has f$i.bin"
  done
  echo "engines_test: slurm: every copy whole, none run twice at once; $gap task(s) left by the killed node between removal and end"
}

for part in "${PARTS[@]}"; do
  case $part in
  podman | slurm) ;;
  *) fail "no part $part (podman, slurm)" ;;
  esac
done
for part in "${PARTS[@]}"; do "test_$part"; done
