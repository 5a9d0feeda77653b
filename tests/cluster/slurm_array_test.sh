#!/usr/bin/env bash
# Starts a one-node Slurm cluster on the loopback address (munge with a key of its own, slurmctld
# and slurmd with a configuration of their own, all in one temporary folder) and runs
# kestrova-split on it as a job array of 4 tasks over 40 pictures with --shard auto. One task is
# killed half-way and run again in its place (scontrol requeue), now with --resume. The test checks
# that the union of the pieces equals, byte for byte, what one local run writes, and that the
# resumed task split only the pictures the killed one had not finished. Everything it starts is
# stopped on the way out, whatever happens.
#
# Usage: slurm_array_test.sh KESTROVA_SPLIT PICTURE_GENERATOR
#   PICTURE_GENERATOR is the split bench's tool ("generate photo WIDTH HEIGHT OUT.png").
# Exits 0 when everything held, 1 on a failure, 77 (CTest's skip code) when this machine cannot
# run the cluster (not root, or Slurm and munge not installed).
set -euo pipefail

readonly kSkip=77
# Every wait below is bounded; the whole script has a deadline of its own as well.
readonly kDeadlineSeconds=${KESTROVA_SLURM_DEADLINE:-420}
readonly kStartSeconds=$SECONDS

skip() {
  echo "SKIP: $*"
  exit "$kSkip"
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "-- $*"; }

[ $# -eq 2 ] || {
  echo "usage: $0 KESTROVA_SPLIT PICTURE_GENERATOR" >&2
  exit 2
}
readonly kestrova_split=$1 generator=$2

[ "$(id -u)" -eq 0 ] || skip "the test cluster runs its daemons as root; run as root (./test.sh does)"
for program in munged mungekey slurmctld slurmd sbatch squeue scontrol scancel sinfo; do
  command -v "$program" >/dev/null ||
    skip "$program is not installed (./test.sh installs slurm-wlm and munge when run as root)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-slurm.XXXXXX")
daemon_pids=()
stopping=0

# --- clean-up -----------------------------------------------------------------------------------

print_logs() {
  local log
  for log in "$work"/log/*.log; do
    [ -f "$log" ] || continue
    echo "----- last lines of $(basename "$log") -----"
    tail -n 25 "$log"
  done
}

stop_cluster() {
  local status=$?
  set +e
  stopping=1
  trap - EXIT INT TERM
  if ((status != 0 && status != kSkip)); then print_logs; fi
  if [ -n "${SLURM_CONF:-}" ] && [ -f "$SLURM_CONF" ]; then
    # Jobs first, so no job step outlives its node daemon.
    timeout 10 scancel --quiet --user="$(id -un)" >/dev/null 2>&1
    wait_until 20 no_jobs_left
  fi
  # The node daemon, then the controller, then munge: each one still needs the next.
  local i pid
  for ((i = ${#daemon_pids[@]} - 1; i >= 0; i--)); do
    pid=${daemon_pids[i]}
    kill -TERM "$pid" 2>/dev/null
    if ! wait_for_exit "$pid" 15; then kill -KILL "$pid" 2>/dev/null; fi
  done
  rm -rf "$work"
  exit "$status"
}
trap stop_cluster EXIT
trap 'exit 130' INT TERM

# --- bounded waits ------------------------------------------------------------------------------

# wait_until SECONDS COMMAND...: polls COMMAND every fifth of a second until it succeeds.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    if ((SECONDS >= end)); then return 1; fi
    # Past the deadline the test fails, except while it stops the cluster (bounded on its own).
    if ((!stopping && SECONDS - kStartSeconds >= kDeadlineSeconds)); then
      fail "the test ran past its deadline of $kDeadlineSeconds s"
    fi
    sleep 0.2
  done
}

wait_for_exit() {
  local pid=$1 limit=$2
  wait_until "$limit" eval "! kill -0 $pid 2>/dev/null"
}

# --- the cluster --------------------------------------------------------------------------------

# A free TCP port on the loopback address, picked at random so that two test runs at once (or a
# real Slurm on this machine) do not collide.
free_port() {
  local port tries
  for tries in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  fail "no free TCP port found on 127.0.0.1"
}

start_munge() {
  # The key stays private; the socket's folder must be open to every user for munged to accept it.
  mkdir -m 0700 "$work/munge"
  mkdir -m 0755 "$work/munge-socket"
  mungekey --create --keyfile="$work/munge/munge.key" >/dev/null
  chmod 0400 "$work/munge/munge.key"
  # --force: the daemon runs as root here, which munged refuses without it.
  munged --force --foreground \
    --socket="$work/munge-socket/munge.socket" \
    --key-file="$work/munge/munge.key" \
    --pid-file="$work/munge/munged.pid" \
    --seed-file="$work/munge/munged.seed" \
    --log-file="$work/log/munged.log" >>"$work/log/munged.log" 2>&1 &
  daemon_pids+=($!)
  wait_until 15 test -S "$work/munge-socket/munge.socket" || fail "munged did not open its socket"
}

write_slurm_conf() {
  local host cpus memory
  host=$(hostname -s)
  cpus=$(nproc)
  # A little less memory than the machine has, so the node never registers as short of it.
  memory=$(($(awk '/MemTotal/ { print int($2 / 1024) }' /proc/meminfo) / 2))
  mkdir -p "$work/state" "$work/spool" "$work/run"
  : >"$work/plugstack.conf"
  cat >"$work/slurm.conf" <<EOF
ClusterName=kestrova-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge-socket/munge.socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
PlugStackConfig=$work/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
KillWait=2
InactiveLimit=0
MinJobAge=600
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=kestrova Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF="$work/slurm.conf"
}

node_is_idle() {
  [ "$(sinfo --noheader --format=%t 2>/dev/null)" = idle ]
}

start_slurm() {
  write_slurm_conf
  # -c: no state from an earlier run (there is none in a new folder, but a stale file must not
  # bring back jobs of another test); -D: stay in the foreground so the pid is ours to stop.
  slurmctld -D -c -f "$SLURM_CONF" >>"$work/log/slurmctld.log" 2>&1 &
  daemon_pids+=($!)
  wait_until 30 scontrol ping >/dev/null 2>&1 || fail "slurmctld did not answer"
  slurmd -D -f "$SLURM_CONF" >>"$work/log/slurmd.log" 2>&1 &
  daemon_pids+=($!)
  wait_until 60 node_is_idle || fail "the node did not become idle: $(sinfo --noheader 2>&1)"
}

no_jobs_left() {
  [ -z "$(squeue --noheader --format=%A 2>/dev/null)" ]
}

# --- jobs ---------------------------------------------------------------------------------------

# submit ARGS...: sbatch with the given arguments; prints the job id.
submit() {
  sbatch --parsable --chdir="$work" --output="$work/log/job-%A_%a.out" "$@"
}

# array_state JOB: one "task-id state" line per task of the array.
array_states() {
  squeue --noheader --array --jobs="$1" --states=all --format='%K %T' 2>/dev/null
}

array_finished() {
  local job=$1
  local states
  states=$(array_states "$job")
  [ -n "$states" ] && ! grep -qvE ' (COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY)$' <<<"$states"
}

mkdir -p "$work/log"
start_munge
note "munged is up"
start_slurm
note "slurmctld and slurmd are up: $(sinfo --noheader --format='%P %D %t %c')"

# A trivial array first: the cluster runs arrays and sets the variables --shard auto reads.
cat >"$work/hello.sh" <<'END_OF_SCRIPT'
#!/bin/sh
echo "$SLURM_ARRAY_TASK_ID $SLURM_ARRAY_TASK_MIN $SLURM_ARRAY_TASK_COUNT"
END_OF_SCRIPT
job=$(submit --array=0-3 "$work/hello.sh")
wait_until 60 array_finished "$job" || fail "a trivial array did not finish: $(array_states "$job")"
for task in 0 1 2 3; do
  [ "$(cat "$work/log/job-${job}_$task.out")" = "$task 0 4" ] ||
    fail "array task $task saw other variables: $(cat "$work/log/job-${job}_$task.out")"
done
note "a trivial array ran with the array variables set"

# --- kestrova-split over 40 pictures ------------------------------------------------------------

readonly shares=4 killed_task=2 grid=3x3
readonly per_share=$((40 / shares))
shared=$work/shared
mkdir -p "$shared/pictures" "$shared/tiles" "$shared/manifests"
# Copies of five photographs of a few sizes, and larger ones for the share that is killed, so
# its task is surely still at work when the test has seen half of its pictures finished. Sorted,
# photo_03, photo_07, ... photo_39 are the share of array task 2 (share 3 of 4).
for size in 1200x900 1360x1020 1520x900 1680x1020 1840x1140 3000x2250; do
  timeout 120 "$generator" generate photo "${size%x*}" "${size#*x}" "$work/photo-$size.png" \
    >/dev/null
done
for i in $(seq -w 1 40); do
  size=$(echo 1200x900 1360x1020 1520x900 1680x1020 1840x1140 | cut -d' ' -f$((10#$i % 5 + 1)))
  if [ $((10#$i % shares)) = $((killed_task + 1)) ]; then size=3000x2250; fi
  cp "$work/photo-$size.png" "$shared/pictures/photo_$i.png"
done
note "40 pictures made"

# The reference: one local run over all of them.
timeout 120 "$kestrova_split" --grid "$grid" --quiet --output "$shared/reference" \
  "$shared/pictures" ||
  fail "the local run failed"

# Each task splits its share one picture at a time. A run that Slurm restarts (a requeued task)
# resumes; the first run of every task does not.
cat >"$work/split.sh" <<END_OF_SCRIPT
#!/bin/sh
resume=
if [ "\${SLURM_RESTART_COUNT:-0}" -gt 0 ]; then resume=--resume; fi
exec "$kestrova_split" --shard auto \$resume --jobs 1 --grid $grid --quiet \\
  --output "$shared/tiles" --manifest "$shared/manifests/share-\$SLURM_ARRAY_TASK_ID.jsonl" \\
  "$shared/pictures"
END_OF_SCRIPT
chmod +x "$work/split.sh"

lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
killed_manifest=$shared/manifests/share-$killed_task.jsonl
half_way() { [ "$(lines_of "$killed_manifest")" -ge $((per_share / 2)) ]; }
task_state() { array_states "$job" | awk -v task="$1" '$1 == task { print $2 }'; }

job=$(submit --array=0-$((shares - 1)) --cpus-per-task=1 "$work/split.sh")
wait_until 120 half_way || fail "task $killed_task did not get half-way: $(array_states "$job")"
# SIGKILL to every process of the task at once: no chance to tidy up, as when a node dies.
scancel --full --signal=KILL "${job}_$killed_task"
wait_until 180 array_finished "$job" || fail "the array did not finish: $(array_states "$job")"
for task in $(seq 0 $((shares - 1))); do
  state=$(task_state "$task")
  if [ "$task" = "$killed_task" ]; then
    [ "$state" != COMPLETED ] || fail "task $killed_task finished before it was killed"
  else
    [ "$state" = COMPLETED ] ||
      fail "task $task ended $state: $(cat "$work/log/job-${job}_$task.out")"
  fi
done
finished_before=$(grep -c '"status":"ok"' "$killed_manifest" || true)
note "task $killed_task killed after $finished_before of $per_share pictures"
((finished_before < per_share)) || fail "task $killed_task had finished its share when killed"

# Every piece as it is before the task runs again: name, inode and modification time.
pieces_state() {
  (cd "$shared/tiles" && find . -name '.?*' -prune -o -type f -printf '%P %i %T@\n' | sort)
}
pieces_state >"$work/before.txt"

scontrol requeue "${job}_$killed_task" >/dev/null
# A requeued job waits a while before it may start again; it may start now.
scontrol update JobId="${job}_$killed_task" StartTime=now >/dev/null
task_done() { [ "$(task_state "$killed_task")" = COMPLETED ]; }
wait_until 120 task_done ||
  fail "the requeued task ended $(task_state "$killed_task"): $(cat "$work/log/job-${job}_$killed_task.out")"
pieces_state >"$work/after.txt"

# The pieces together are exactly the local run's (the hidden record folder and any temporary
# file a killed writer left are not pieces).
diff -r --exclude='.?*' "$shared/reference" "$shared/tiles" >"$work/diff.txt" ||
  fail "the array's pieces differ from one local run's: $(head -n 20 "$work/diff.txt")"
note "the union of the pieces equals one local run, byte for byte"

# The resumed run lists every picture of its share: those finished before as resumed, the others
# split. Only the pieces of those others may have been written again.
resumed=$(grep -c '"resumed":true' "$killed_manifest" || true)
split_again=$(grep -v '"resumed":true' "$killed_manifest" | grep -c '"status":"ok"' || true)
((resumed + split_again == per_share)) ||
  fail "the resumed task reported $resumed resumed and $split_again split pictures"
((resumed >= finished_before)) ||
  fail "the resumed task split $((finished_before - resumed)) finished pictures again"
grep -v '"resumed":true' "$killed_manifest" | grep -o '"file":"[^"]*"' |
  sed -e 's/^"file":"//' -e 's/"$//' -e 's|.*/||' | sort -u >"$work/allowed.txt"
comm -13 "$work/before.txt" "$work/after.txt" | cut -d' ' -f1 | sort -u >"$work/rewritten.txt"
unexpected=$(comm -23 "$work/rewritten.txt" "$work/allowed.txt")
[ -z "$unexpected" ] || fail "pieces of finished pictures were written again: $unexpected"
note "resumed $resumed pictures and split $split_again; no finished picture was split again"
leftovers=$(find "$shared/tiles" -maxdepth 1 -name '.kestrova-*.part' | wc -l)
note "temporary files left by the killed task: $leftovers"
echo "PASS"
