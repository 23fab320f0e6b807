#!/usr/bin/env bash
# The files operators hand to their engines, without the engines: the
# image's entry point and the Slurm array script run stub agents (a private
# 0600 copy of the job, the job file left as it was, the agent's status
# passed on, SIGTERM passed to the agent, exit 3 requeued through a stub
# scontrol); the Kubernetes Job is parsed and its failure policy applied to
# each exit status as Kubernetes applies it (the first rule that matches).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "deploy_test: $*" >&2; exit 1; }

# Ends as its job's first line says, after noting the copy's mode and path;
# "wait" ends with 3 at SIGTERM, as the agent does.
cat >"$WORK/agent" <<'AGENT'
#!/bin/sh
[ "$1" = --headless ] || exit 99
job=$2
stat -c %a "$job" >"$STUB/mode"
echo "$job" >"$STUB/path"
read -r how <"$job"
echo "Finished=0" >>"$job"
case $how in
wait) trap 'exit 3' TERM; : >"$STUB/waiting"; while :; do sleep 0.05; done ;;
*) rm -f "$job"; exit "$how" ;;
esac
AGENT
chmod 755 "$WORK/agent"
mkdir "$WORK/bin"
cat >"$WORK/bin/scontrol" <<'SCONTROL'
#!/bin/sh
echo "$*" >>"$STUB/scontrol"
SCONTROL
chmod 755 "$WORK/bin/scontrol"
export KOLBREX=$WORK/agent STUB=$WORK TMPDIR=$WORK PATH="$WORK/bin:$PATH"

# run COMMAND...: its exit status, after checking the copy and the job file.
run() {
  rm -f "$WORK/mode" "$WORK/path" "$WORK/scontrol"
  local status=0
  "$@" 2>"$WORK/stderr" || status=$?
  [[ $(cat "$WORK/mode") == 600 ]] || fail "$*: the copy was mode $(cat "$WORK/mode")"
  [[ ! -e $(dirname "$(cat "$WORK/path")") ]] || fail "$*: the private copy stayed"
  echo "$status"
}

entry=$ROOT/dist/container/kolbrex-entry
slurm=$ROOT/dist/slurm/kolbrex-array.sh
for how in 0 1 2 3 4; do
  echo "$how" >"$WORK/job$how.ini"
  chmod 444 "$WORK/job$how.ini"
  [[ $(run "$entry" "$WORK/job$how.ini") == "$how" ]] || fail "kolbrex-entry did not end with the agent's status $how"
  [[ $(cat "$WORK/job$how.ini") == "$how" ]] || fail "kolbrex-entry changed the job file"
done
[[ $(KOLBREX_JOB=$WORK/job1.ini run "$entry") == 1 ]] || fail "kolbrex-entry did not take KOLBREX_JOB"
status=0; "$entry" "$WORK/none.ini" 2>/dev/null || status=$?
((status == 2)) || fail "kolbrex-entry without a job ended $status, not 2"

# SIGTERM to the entry point (a stopped container) interrupts the agent.
echo wait >"$WORK/wait.ini"
rm -f "$WORK/waiting"
"$entry" "$WORK/wait.ini" & pid=$!
for _ in $(seq 600); do [[ -e $WORK/waiting ]] && break; sleep 0.05; done
[[ -e $WORK/waiting ]] || fail "the agent never started"
kill -TERM "$pid"
status=0; wait "$pid" || status=$?
((status == 3)) || fail "kolbrex-entry stopped by SIGTERM ended $status, not 3"

# The array: task N runs line N+1 of the list; 3 requeues the task.
printf '%s\n' "$WORK/job0.ini" "$WORK/job1.ini" "$WORK/job3.ini" >"$WORK/list"
for case in "0 0 -" "1 1 -" "2 0 77_2"; do
  read -r task want requeued <<<"$case"
  status=$(SLURM_ARRAY_JOB_ID=77 SLURM_ARRAY_TASK_ID=$task run "$slurm" "$WORK/list")
  ((status == want)) || fail "task $task ended $status, not $want"
  got=$(cat "$WORK/scontrol" 2>/dev/null || echo -)
  [[ $got == "-" && $requeued == "-" || $got == "requeue $requeued" ]] || fail "task $task: scontrol $got"
done
status=0; SLURM_ARRAY_JOB_ID=77 SLURM_ARRAY_TASK_ID=3 "$slurm" "$WORK/list" 2>/dev/null || status=$?
((status == 2)) || fail "a task past the list ended $status, not 2"
grep -q '^#SBATCH --requeue$' "$slurm" || fail "the array script does not ask for --requeue"

/usr/bin/python3 - "$ROOT/dist/kubernetes/kolbrex-jobs.yaml" "$ROOT/dist/container/Containerfile" <<'PY' || fail "the Kubernetes Job"
import sys, yaml
docs = {d["kind"]: d for d in yaml.safe_load_all(open(sys.argv[1]))}
assert set(docs) == {"PersistentVolumeClaim", "Job"}, docs.keys()
job = docs["Job"]["spec"]
assert job["completionMode"] == "Indexed"
pod = job["template"]["spec"]
assert pod["restartPolicy"] == "Never"  # podFailurePolicy demands it
(container,) = pod["containers"]
env = {e["name"]: e["value"] for e in container["env"]}
assert env["KOLBREX_JOB"] == "/jobs/job-$(JOB_COMPLETION_INDEX).ini", env
volumes = {v["name"]: v for v in pod["volumes"]}
mounts = {m["mountPath"]: m for m in container["volumeMounts"]}
secret = volumes[mounts["/jobs"]["name"]]["secret"]
assert secret["secretName"] == "kolbrex-jobs" and mounts["/jobs"]["readOnly"]
# Secret files are root's, of the group fsGroup: the user reads them through the group alone.
assert secret["defaultMode"] & 0o040 and not secret["defaultMode"] & 0o007, oct(secret["defaultMode"])
claim = volumes[mounts["/data"]["name"]]["persistentVolumeClaim"]["claimName"]
assert claim == docs["PersistentVolumeClaim"]["metadata"]["name"], claim

# The pod runs as the image's user, by number.
user = [l.split()[1] for l in open(sys.argv[2]) if l.startswith("USER ")][-1]
security = pod["securityContext"]
assert user == f'{security["runAsUser"]}:{security["runAsGroup"]}' and security["fsGroup"] == security["runAsGroup"], (user, security)

def action(code):
    for rule in job["podFailurePolicy"]["rules"]:
        codes = rule.get("onExitCodes")
        if codes and codes["containerName"] == container["name"]:
            if (code in codes["values"]) == (codes["operator"] == "In"):
                return rule["action"]
    return "Count"

want = {1: "FailIndex", 2: "FailIndex", 3: "Ignore", 4: "FailIndex", 137: "FailIndex"}
got = {code: action(code) for code in want}
assert got == want, got
PY
echo "deploy_test: entry point, array script and Kubernetes Job as the engines would run them"
