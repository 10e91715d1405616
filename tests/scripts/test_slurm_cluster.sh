#!/usr/bin/env bash
# Smoke test of the single-node Slurm test cluster (tests/slurm/cluster): it comes up with
# the node idle and accounting in place, runs the example case as a batch job with the
# same files as a bare run, is refused a second start while it runs, stops with a job
# running and leaves nothing behind, comes up again in the same directory, and a start
# whose slurmd fails says why and leaves nothing behind either.  Where the daemons
# cannot start, the test fails with their reason; where the machine lacks what the
# cluster needs (cluster start exits 4), it is skipped with the missing facility.
# Usage: bash test_slurm_cluster.sh KELVARA SOURCE_DIR
set -uo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
cluster=$src/tests/slurm/cluster

tmp=$(mktemp -d)
dir=$tmp/c
cleanup() {
  local d
  for d in "$dir" "$tmp/f"; do
    [[ -f $d/.kelvara-test-cluster ]] && "$cluster" stop "$d" >/dev/null 2>&1
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# alive PID: the process runs (a zombie has exited).  Its stat is read once, so a process
# that ends between the look and the read counts as ended.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $stat && ${stat##*) } != Z* ]]
}

# start_cluster: starts the cluster in $dir and takes its environment; exits the test
# with the reason when it does not come up.
start_cluster() {
  "$cluster" start "$dir" >"$tmp/env" 2>"$tmp/start.err"
  local st=$?
  if [[ $st -eq 4 ]]; then
    echo "SKIP: $(cat "$tmp/start.err")" >&2
    exit 77
  elif [[ $st -ne 0 ]]; then
    echo "FAIL: the test cluster did not start:" >&2
    cat "$tmp/start.err" >&2
    exit 1
  fi
  # shellcheck disable=SC1091
  source "$tmp/env"
  [[ $SLURM_CONF == "$dir/etc/slurm.conf" ]] || fail "start printed '$(cat "$tmp/env")'"
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; fails after SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.3
  done
}

# leftovers DIR: processes of the cluster in DIR (daemons, job steps, jobs: all carry its
# SLURM_CONF) outside this test's own session.
leftovers() {
  local own file pid
  own=$(ps -o sid= -p $$)
  for file in $(grep -lzxF "SLURM_CONF=$1/etc/slurm.conf" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}; pid=${pid%/environ}
    [[ $(ps -o sid= -p "$pid") == "$own" ]] && continue
    alive "$pid" && echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}

queue_empty() { [[ -z $(squeue -h -o %i) ]]; }
job_completed() { sacct -n -P -X -j "$1" -o State,Account | grep -qx 'COMPLETED|kelvara'; }

start_cluster
user=$(id -un)

state=$(sinfo -h -N -o '%N %t')
[[ $state == "node1 idle" ]] || fail "sinfo shows '$state', not node1 idle"
[[ $(sinfo -h -N -o %c) == "$(nproc)" ]] || fail "the node has $(sinfo -h -N -o %c) CPUs, this machine $(nproc)"
sacctmgr -n -P show account format=account | grep -qx kelvara || fail "sacctmgr show account lacks kelvara"
# The account check a workflow manager makes before it submits.
sacctmgr -n -s list user "$user" format=account%20 | grep -qw kelvara \
  || fail "user $user is not in account kelvara"
[[ $(stat -c %a "$dir/etc/slurmdbd.conf") == 600 ]] || fail "slurmdbd.conf is not mode 600"

# The example case, bare and as a batch job: the same files.
cp -r "$src/example" "$tmp/bare"
cp -r "$src/example" "$tmp/job"
(cd "$tmp/bare" && "$kelvara" >"$tmp/bare.console" 2>&1) || fail "the bare run of the example failed"
if sbatch --wait --parsable -A kelvara -p debug -c 1 --mem=200M -t 5 -D "$tmp/job" \
    -o "$tmp/job.console" --wrap "exec '$kelvara'" >"$tmp/sbatch.out" 2>&1; then
  diff -r "$tmp/bare" "$tmp/job" >&2 || fail "the batch job's files differ from the bare run's"
  cmp -s "$tmp/bare.console" "$tmp/job.console" || fail "the batch job's console output differs"
else
  fail "sbatch --wait: $(cat "$tmp/sbatch.out")"
fi
wait_for 15 queue_empty || fail "squeue still lists: $(squeue -h)"
jobid=$(head -n 1 "$tmp/sbatch.out" | cut -d ';' -f 1)
wait_for 15 job_completed "$jobid" \
  || fail "sacct has job '$jobid' as '$(sacct -n -P -X -j "$jobid" -o State,Account)', not COMPLETED|kelvara"

# A second start while it runs is refused and leaves the cluster as it was.
"$cluster" start "$dir" >/dev/null 2>"$tmp/again.err"
[[ $? == 2 ]] || fail "a second start in a running cluster's directory did not exit 2"
grep -q 'a cluster runs there' "$tmp/again.err" || fail "second start said: $(cat "$tmp/again.err")"
"$cluster" status "$dir" >"$tmp/status" || fail "status after a refused start: $(cat "$tmp/status")"
pids=$(sed -n 's/.*running, pid \([0-9]*\)$/\1/p' "$tmp/status")
[[ $(wc -w <<<"$pids") == 5 ]] || fail "status names $(wc -w <<<"$pids") running daemons, not 5"
found=$(leftovers "$dir")
for pid in $pids; do
  grep -q "^$pid " <<<"$found" || fail "the search for leftovers misses daemon $pid"
done

# Jobs that ask for no memory share the node; stop takes every daemon and the jobs
# still running down before it returns; the directory starts again.
both_running() { [[ $(squeue -h -t RUNNING -o %i | wc -l) == 2 ]]; }
sbatch --parsable -c 1 -o /dev/null --wrap 'sleep 300' >/dev/null
sbatch --parsable -c 1 -o /dev/null --wrap 'sleep 300' >/dev/null
wait_for 15 both_running || fail "two one-core jobs do not run at once: $(squeue -h)"
"$cluster" stop "$dir" 2>"$tmp/stop.err" || fail "stop: $(cat "$tmp/stop.err")"
grep -q SIGKILL "$tmp/stop.err" && fail "a daemon did not stop on SIGTERM: $(cat "$tmp/stop.err")"
for pid in $pids; do
  alive "$pid" && fail "process $pid runs after stop"
done
left=$(leftovers "$dir")
[[ -z $left ]] || fail "still running after stop: $left"
"$cluster" status "$dir" >/dev/null
[[ $? == 3 ]] || fail "status of a stopped cluster did not exit 3"
start_cluster
state=$(sinfo -h -N -o %t)
[[ $state == idle ]] || fail "after a restart sinfo shows '$state'"
"$cluster" stop "$dir" 2>"$tmp/stop.err" || fail "second stop: $(cat "$tmp/stop.err")"

# A daemon that cannot start: start fails with its words, after taking down the
# daemons it had started.
mkdir "$tmp/bin"
cat >"$tmp/bin/slurmd" <<'EOF'
#!/bin/sh
[ "$1" = -C ] && exec /usr/sbin/slurmd "$@"
echo "slurmd: fatal: cannot start on this node" >&2
exit 1
EOF
chmod +x "$tmp/bin/slurmd"
PATH=$tmp/bin:$PATH "$cluster" start "$tmp/f" >"$tmp/f.out" 2>"$tmp/f.err"
[[ $? == 1 ]] || fail "a start whose slurmd fails did not exit 1"
grep -q 'slurmd exited before the node idle' "$tmp/f.err" && grep -q 'cannot start on this node' "$tmp/f.err" \
  || fail "a failed start said: $(cat "$tmp/f.err")"
[[ -s $tmp/f.out ]] && fail "a failed start printed '$(cat "$tmp/f.out")'"
left=$(leftovers "$tmp/f")
[[ -z $left ]] || fail "still running after a failed start: $left"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "slurm test cluster: all checks passed"
