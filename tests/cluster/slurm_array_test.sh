#!/usr/bin/env bash
# Starts a one-node Slurm cluster on the loopback address (munge with a key of its own, slurmctld
# and slurmd with a configuration of their own, all in one temporary folder) and runs a job array
# on it. Everything it starts is stopped on the way out, whatever happens.
#
# Usage: slurm_array_test.sh
# Exits 0 when the array ran as expected, 1 on a failure, 77 (CTest's skip code) when this machine
# cannot run the cluster (not root, or Slurm and munge not installed).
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

[ "$(id -u)" -eq 0 ] || skip "the test cluster runs its daemons as root; run as root (./test.sh does)"
for program in munged mungekey slurmctld slurmd sbatch squeue scontrol scancel sinfo; do
  command -v "$program" >/dev/null ||
    skip "$program is not installed (./test.sh installs slurm-wlm and munge when run as root)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-slurm.XXXXXX")
daemon_pids=()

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
    if ((SECONDS - kStartSeconds >= kDeadlineSeconds)); then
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

# A trivial array first: proves the cluster runs arrays and sets the array variables.
cat >"$work/hello.sh" <<'EOF'
#!/bin/sh
echo "task=$SLURM_ARRAY_TASK_ID min=$SLURM_ARRAY_TASK_MIN count=$SLURM_ARRAY_TASK_COUNT"
EOF
job=$(submit --array=0-3 "$work/hello.sh")
wait_until 60 array_finished "$job" || fail "the trivial array did not finish: $(array_states "$job")"
array_states "$job"
cat "$work"/log/job-"$job"_*.out
