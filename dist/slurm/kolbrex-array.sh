#!/bin/bash
# A Slurm job array of kolbrex job files: task N runs the Nth line of the
# list file (one job file path a line, counted from 0), on a fresh private
# copy, with the headless agent. Exit status 3 (interrupted: the node went
# down, the task was preempted) requeues the task, which then resumes its
# downloads from their .kolbrex-part files (keep the jobs' Dest folders on
# a file system the nodes share); 1, 2, 4, 5 and any other status fail the task.
#
#   ls /srv/jobs/*.ini > /srv/jobs/list
#   sbatch --array=0-$(($(wc -l < /srv/jobs/list) - 1)) kolbrex-array.sh /srv/jobs/list
#
#SBATCH --job-name=kolbrex
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --ntasks=1
#SBATCH --signal=B:TERM@60
set -euo pipefail
list=${1:?usage: kolbrex-array.sh LISTFILE}
task=${SLURM_ARRAY_TASK_ID:?not a task of a job array}
job=$(sed -n "$((task + 1))p" "$list")
[[ -n $job && -r $job ]] || { echo "kolbrex-array: task $task: no job file on line $((task + 1)) of $list" >&2; exit 2; }

# The agent writes into its job file and deletes it at the end: the list's
# file stays as it is for a run again.
umask 077
private=$(mktemp -d "${TMPDIR:-/tmp}/kolbrex-task.XXXXXX")
trap 'rm -rf "$private"' EXIT
cat "$job" >"$private/job.ini" # 0600 under the umask, whatever the mode of the original
trap 'kill -TERM "$agent" 2>/dev/null' TERM INT
"${KOLBREX:-kolbrex}" --headless "$private/job.ini" &
agent=$!
status=0
wait "$agent" || status=$?
if kill -0 "$agent" 2>/dev/null; then # a signal interrupted the wait
  status=0
  wait "$agent" || status=$?
fi
if ((status == 3)); then
  echo "kolbrex-array: task $task ($job) interrupted: requeued" >&2
  scontrol requeue "${SLURM_ARRAY_JOB_ID}_${task}"
  exit 0
fi
exit "$status"
