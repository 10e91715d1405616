#!/usr/bin/env bash
# kelvara-sweep on a test cluster of three nodes (tests/slurm/cluster --nodes 3): batches spread over the
# nodes and the sweep ending within 2 s of its last batch, a drained node left out of the plan, a node
# failing under a batch (run again elsewhere, or reported with the node's name), kill -9 of the sweep
# (its jobs end within seconds; killed with its watchdog, the next start cancels them first, and left
# alone, the batches end within about a minute by the sweep's counter), the
# user's association limit sizing the batches and a job that exceeds it refused, the association's and
# QOS limits of the jobs running at once and submitted (set with sacctmgr) and MaxArraySize kept to or
# refused at once with a hint that fits, a job beyond a limit of the jobs running at once reported, one
# waiting for a limit that is full said, nodes of 8 and 4 CPUs given batches of their own size, and the
# partition's MaxCPUsPerNode and MaxTime respected.
# Needs root for the nodes' network namespaces (skipped otherwise).
# Usage: bash test_sweep_slurm_nodes.sh KELVARA SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/sweep_common.sh"
cluster=$src/tests/slurm/cluster
dir=$tmp/c
user=$(id -un)
cleanup() {
  if [[ -f $dir/.kelvara-test-cluster ]]; then
    "$cluster" stop "$dir" >/dev/null 2>&1
  fi
}
trap 'exit 130' INT TERM
if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null; then
  echo "SKIP: a cluster of three nodes needs root and ip(8)"
  exit 77
fi
st=0
"$cluster" start "$dir" --nodes 3 >"$tmp/env" 2>"$tmp/start.err" || st=$?
if [[ $st -eq 4 ]]; then
  echo "SKIP: $(cat "$tmp/start.err")"
  exit 77
elif [[ $st -ne 0 ]]; then
  echo "FAIL: the test cluster did not start:" >&2
  cat "$tmp/start.err" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$tmp/env"

cp -r "$src/tools/sweep/slurm" "$tmp/prof"
sed -i 's/slurm_account=YOUR_ACCOUNT/slurm_account=kelvara/; s/slurm_partition=YOUR_PARTITION/slurm_partition=debug/' \
  "$tmp/prof/config.yaml"
bin=$tmp/bin
mkdir -p "$bin"
cat > "$bin/kelvara" <<EOF
#!/bin/sh
[ -e "$tmp/slow" ] && sleep 10
[ -e "$tmp/slower" ] && exec sleep 300
exec "$kelvara"
EOF
chmod +x "$bin/kelvara"
companions "$bin"
cp "$src/tests/data/sweep/siteA_i.csv" "$tmp/"
cat > "$tmp/sweep.toml" <<EOF
output = "out"
kelvara = "$bin/kelvara"
[sites.A]
forcing = "siteA_i.csv"
dtype = 60
cal_step = 3600
[fixed]
inalg_s = 1000.0
volalg_s = 1e-06
abstmp = 0.0
[vary]
gralg_s = [0.0005, 0.001, 0.002]
capalg_s = [1e6, 2e6, 3e6, 4e6, 5e6, 6e6, 7e6, 8e6]
EOF
out=$tmp/out
sweep() {  # sweep NAME [OPTIONS]: the sweep through the profile; status in $st, stderr in $tmp/NAME.err
  local name=$1; shift
  "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/prof" "$@" >/dev/null 2>"$tmp/$name.err"
  st=$?
}
our_jobs() { squeue -h -o '%i %j %T %N' | grep ' kelvara_'; }
all_ok() { [[ $(tail -n +2 "$out/summary.csv" | grep -c ',ok,0,') -eq 24 ]]; }
running_tasks() { [[ $(squeue -h -t RUNNING -o %i | wc -l) -ge $1 ]]; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
nodes_idle() { [[ $(sinfo -h -N -o %t | sort -u) == idle ]]; }
restore_nodes() {
  local n
  for n in node1 node2 node3; do scontrol update nodename=$n state=resume >/dev/null 2>&1; done
  wait_for 60 nodes_idle || fail "the nodes did not come back: $(sinfo -h -N -o '%N %t' | tr '\n' ' ')"
}

# --- Spread over the three nodes; the sweep ends within 2 s of its last batch. ---
sweep first
ended=$(date +%s.%N)
[[ $st -eq 0 ]] && grep -qF "24 to run in 3 batch(es)" "$tmp/first.err" || fail "first sweep: $st: $(cat "$tmp/first.err")"
all_ok || fail "not all 24 members ok"
wait_for 20 eval '[[ $(sacct -n -P -X -o JobName,NodeList,State | grep -c "^kelvara_.*|COMPLETED$") -eq 3 ]]'
nodes=$(sacct -n -P -X -o JobName,NodeList | grep '^kelvara_' | cut -d'|' -f2 | sort -u | tr '\n' ' ')
[[ $nodes == "node1 node2 node3 " ]] || fail "the batches ran on '$nodes', not on the three nodes"
"$py" - "$out/.sweep/batches" "$ended" <<'EOF' || fail "the sweep did not end within 2 s of its last batch"
import glob, os, sys
last = max(os.stat(p).st_mtime for p in glob.glob(os.path.join(sys.argv[1], "*.done")))
print(f"the sweep ended {float(sys.argv[2]) - last:.2f} s after its last batch")
sys.exit(float(sys.argv[2]) - last >= 2.0)
EOF

# --- A drained node is left out of the plan. ---
scontrol update nodename=node3 state=drain reason=kelvara-test
rm -rf "$out"
sweep drained
[[ $st -eq 0 ]] && grep -qF "nodes left out of the plan: node3 (drain" "$tmp/drained.err" &&
  grep -qF "24 to run in 2 batch(es)" "$tmp/drained.err" || fail "a drained node: $st: $(cat "$tmp/drained.err")"
# -n shows the plan on Slurm: two nodes of 4 CPUs, 12 members a batch; 300 MB and 100 MB per CPU; 12 members
# on 4 CPUs take 3 rounds of about 1 s, and 2 minutes for the start, 3 minutes.
rm -rf "$out"
"$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/prof" -n >"$tmp/plan.csv" 2>"$tmp/plan.err"
st=$?
[[ $st -eq 0 && $(wc -l <"$tmp/plan.csv") -eq 25 ]] && grep -qF "nodes left out of the plan: node3 (drain" "$tmp/plan.err" &&
  grep -qxF "kelvara-sweep: on Slurm: 2 batch(es) in partition debug, one job array" "$tmp/plan.err" &&
  grep -qxF "  2 batch(es) of 12 member(s), each asking for 4 CPUs, 700 MB and 3 minutes" "$tmp/plan.err" ||
  fail "-n on Slurm: $st: $(cat "$tmp/plan.err")"
# Nodes left out change the plan: said even with -q, and alone.
"$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/prof" -n -q >/dev/null 2>"$tmp/plan-q.err"
[[ $(cat "$tmp/plan-q.err") == "kelvara-sweep: nodes left out of the plan: node3 (drain)" ]] ||
  fail "-q hides the nodes left out, or says more: $(cat "$tmp/plan-q.err")"
restore_nodes

# --- A node fails under a batch: the batch runs again on another node, nothing is left. ---
# node_fail NAME [OPTIONS]: a slow sweep in the background whose node2 is set down under its batch.
node_fail() {
  local name=$1; shift
  touch "$tmp/slow"
  rm -rf "$out"
  "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/prof" "$@" >/dev/null 2>"$tmp/$name.err" &
  local pid=$!
  wait_for 60 running_tasks 3 || fail "$name: the three batches did not start: $(our_jobs)"
  scontrol update nodename=node2 state=down reason=kelvara-test
  rm "$tmp/slow"
  wait "$pid"
  st=$?
}
node_fail retried
[[ $st -eq 0 ]] && all_ok || fail "a failed node: exit status $st: $(cat "$tmp/retried.err")"
grep -q "NODE_FAIL on node node2; run again as job" "$out/.sweep/slurm.log" ||
  fail "no retry in the log: $(cat "$out/.sweep/slurm.log")"
grep -qE "^kelvara-sweep: batch [0-9]+: NODE_FAIL on node node2; run again as job [0-9]+ \(retry 1 of 2\)" \
  "$tmp/retried.err" || fail "the retry is not said on the terminal: $(cat "$tmp/retried.err")"
[[ -z $(our_jobs) ]] || fail "jobs left after a node failure: $(our_jobs)"
restore_nodes
node_fail reported --node-retries 0
[[ $st -eq 1 ]] && grep -qE "^  batch [0-9]+ \(Slurm job [0-9_]+\): node node2 failed under it; [0-9]+ member\(s\) not run: A-" \
  "$tmp/reported.err" || fail "a failed node not retried: exit status $st: $(cat "$tmp/reported.err")"
awk 'length > 200 { exit 1 }' "$tmp/reported.err" || fail "a report line longer than 200 characters"
[[ -z $(our_jobs) ]] || fail "jobs left after a node failure: $(our_jobs)"
restore_nodes

# --- kill -9 of the sweep: its jobs end within 5 s; an immediate rerun runs them alone. ---
touch "$tmp/slow"
rm -rf "$out"
"$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/prof" >/dev/null 2>"$tmp/kill.err" &
pid=$!
wait_for 60 running_tasks 3 || fail "kill -9: the batches did not start"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
no_jobs() { [[ -z $(our_jobs) ]]; }
wait_for 5 no_jobs || fail "kill -9: jobs still there 5 s later: $(our_jobs)"
rm "$tmp/slow"
sweep after_kill
[[ $st -eq 0 ]] && all_ok || fail "the sweep after kill -9: $st: $(cat "$tmp/after_kill.err")"

# --- kill -9 of the sweep and its watchdog: the next start cancels the jobs left before anything else. ---
touch "$tmp/slow"
rm -rf "$out"
"$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/prof" >/dev/null 2>"$tmp/kill2.err" &
pid=$!
wait_for 60 running_tasks 3 || fail "kill -9 of both: the batches did not start"
watchdog=$("$py" -c 'import json, sys; print(json.load(open(sys.argv[1]))["workflow"][0])' "$out/.sweep/lock")
kill -KILL "$pid" "$watchdog"
wait "$pid" 2>/dev/null
sleep 1
[[ -n $(our_jobs) ]] || fail "the jobs ended without their watchdog"
rm "$tmp/slow"
sweep left_jobs
[[ $st -eq 0 ]] && grep -qE "cancelling Slurm jobs [0-9_, ]+ \(kelvara_[^)]*\) that an earlier sweep of this directory left" \
  "$tmp/left_jobs.err" && all_ok || fail "jobs left by a killed sweep and watchdog: $st: $(cat "$tmp/left_jobs.err")"

# --- kill -9 of the sweep and its watchdog: the batch runners end by themselves within about a minute,
# their sweep's counter in the output directory no longer changing. ---
touch "$tmp/slower"
rm -rf "$out"
"$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/prof" >/dev/null 2>"$tmp/kill3.err" &
pid=$!
wait_for 60 running_tasks 3 || fail "kill -9 of both, left alone: the batches did not start"
watchdog=$("$py" -c 'import json, sys; print(json.load(open(sys.argv[1]))["workflow"][0])' "$out/.sweep/lock")
kill -KILL "$pid" "$watchdog"
wait "$pid" 2>/dev/null
SECONDS=0
wait_for 100 no_jobs || fail "the batches of a sweep that is gone still run after 100 s: $(our_jobs)"
((SECONDS >= 45)) || fail "the batches ended $SECONDS s after their sweep, before its counter had stood for a minute"
[[ $(find "$out/members" -name status.json | wc -l) -eq 0 ]] || fail "members stopped with their batch have a status"
rm "$tmp/slower"
sweep after_heartbeat
[[ $st -eq 0 ]] && all_ok || fail "the sweep after its batches ended by themselves: $st: $(cat "$tmp/after_heartbeat.err")"

# --- The association's limit sizes the batches; a job beyond it is refused, not waited on. ---
sacctmgr -i modify user where name="$user" set MaxTRES=cpu=2 >/dev/null
rm -rf "$out"
sweep limited
[[ $st -eq 0 ]] && grep -qF "batches sized to 2 CPUs by the association of user $user (MaxTRES cpu=2)" "$tmp/limited.err" ||
  fail "an association limit: $st: $(cat "$tmp/limited.err")"
name=$(grep -o -m 1 'kelvara_batch_[0-9a-f]*' "$out/.sweep/slurm.log")
wait_for 20 eval '[[ -n $(sacct -n -P -X --name "$name" -o State | grep -x COMPLETED) ]]'
cpus=$(sacct -n -P -X --name "$name" -o ReqCPUS | sort -u | tr '\n' ' ')
[[ $cpus == "2 " ]] || fail "the batch jobs under the association limit asked for $cpus CPUs"
cp -r "$tmp/prof" "$tmp/beyond"
printf '%s\n' "  - \"slurm_extra='--cpus-per-task=3'\"" >> "$tmp/beyond/config.yaml"
rm -rf "$out"
SECONDS=0
timeout 120 "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/beyond" >/dev/null 2>"$tmp/beyond.err"
st=$?
[[ $st -eq 1 && $SECONDS -lt 60 ]] && grep -qE "can never start: Reason=AssocMaxCpuPerJobLimit" "$tmp/beyond.err" ||
  fail "a job beyond the association limit: $st after $SECONDS s: $(cat "$tmp/beyond.err")"
[[ -z $(our_jobs) ]] || fail "the job beyond the limit is left: $(our_jobs)"
sacctmgr -i modify user where name="$user" set MaxTRES=cpu=-1 >/dev/null

# --- Limits of the jobs running at once and of the jobs submitted: the plan keeps to them. ---
# (limit set with sacctmgr, its reset, sweep options, batches planned, a line the sweep says)
# The nodes have 4 CPUs each; 24 members; 3 nodes make 3 batches where nothing else counts.
assoc="user where name=$user account=kelvara"
limit_cases=(
  "$assoc set GrpTRES=cpu=2|$assoc set GrpTRES=cpu=-1||1|at most 1 batch(es) at once by the association of user $user (GrpTRES cpu=2)"
  "account where name=kelvara set GrpTRES=cpu=2|account where name=kelvara set GrpTRES=cpu=-1||1|at most 1 batch(es) at once by the association of account kelvara (GrpTRES cpu=2)"
  "$assoc set MaxTRESPerNode=cpu=2|$assoc set MaxTRESPerNode=cpu=-1||3|batches sized to 2 CPUs by the association of user $user (MaxTRESPerNode cpu=2)"
  "qos normal set MaxTRESPerUser=cpu=2|qos normal set MaxTRESPerUser=cpu=-1||1|batches sized to 2 CPUs by QOS normal (MaxTRESPerUser cpu=2)"
  "qos normal set MaxJobsPerUser=2|qos normal set MaxJobsPerUser=-1||2|at most 2 batch(es) at once by QOS normal (MaxJobsPerUser=2)"
  "$assoc set MaxSubmitJobs=2|$assoc set MaxSubmitJobs=-1||2|at most 2 batch(es) by the association of user $user (MaxSubmitJobs=2)"
  "qos normal set MaxSubmitJobsPerUser=2|qos normal set MaxSubmitJobsPerUser=-1|--batch-size 6|0|--batch-size 6 makes 4 batches, and QOS normal (MaxSubmitJobsPerUser=2) allows 2: --batch-size 12 or more makes fewer, larger batches"
  "qos normal set MaxWall=2|qos normal set MaxWall=-1||3|24 members of 1 site(s)"
)
for case in "${limit_cases[@]}"; do
  IFS='|' read -r set reset opts batches said <<<"$case"
  # shellcheck disable=SC2086
  sacctmgr -i modify $set >/dev/null || fail "sacctmgr modify $set"
  rm -rf "$out"
  # shellcheck disable=SC2086
  sweep case $opts
  if ((batches > 0)); then
    [[ $st -eq 0 ]] && grep -qF "24 to run in $batches batch(es)" "$tmp/case.err" && grep -qF -- "$said" "$tmp/case.err" &&
      all_ok || fail "limit $set: $st: $(cat "$tmp/case.err")"
  else
    [[ $st -eq 1 ]] && grep -qF -- "$said" "$tmp/case.err" && [[ ! -e $out/.sweep/slurm.log ]] ||
      fail "limit $set: not refused at once: $st: $(cat "$tmp/case.err")"
  fi
  # shellcheck disable=SC2086
  sacctmgr -i modify $reset >/dev/null
done

# A job asking for more than a limit of the jobs running at once can never start: reported at once.
sacctmgr -i modify $assoc set GrpTRES=cpu=2 >/dev/null
rm -rf "$out"
SECONDS=0
timeout 120 "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/beyond" >/dev/null 2>"$tmp/grp.err"
st=$?
[[ $st -eq 1 && $SECONDS -lt 60 ]] &&
  grep -qF "can never start: Reason=AssocGrpCpuLimit; it asks for 3 CPUs" "$tmp/grp.err" &&
  grep -qF "beyond the association of user $user (GrpTRES cpu=2)" "$tmp/grp.err" ||
  fail "a job beyond a limit of the jobs running at once: $st after $SECONDS s: $(cat "$tmp/grp.err")"
[[ -z $(our_jobs) ]] || fail "the job beyond GrpTRES is left: $(our_jobs)"
# One that fits a limit that is full now waits, and says why.
sacctmgr -i modify $assoc set GrpTRES=cpu=4 >/dev/null
blocker=$(sbatch --parsable -A kelvara -c 4 -o /dev/null --wrap 'sleep 25')
wait_for 20 eval '[[ $(squeue -h -j "$blocker" -o %T) == RUNNING ]]' || fail "the job holding the limit did not start"
rm -rf "$out"
sweep full
[[ $st -eq 0 ]] && grep -qF "1 of 1 batch(es) pending: Reason=AssocGrpCpuLimit; a limit that is full now" "$tmp/full.err" &&
  all_ok || fail "a limit that is full for a while: $st: $(cat "$tmp/full.err")"
sacctmgr -i modify $assoc set GrpTRES=cpu=-1 >/dev/null

# The largest array (MaxArraySize in slurm.conf): at most MaxArraySize - 1 batches.
echo "MaxArraySize=3" >>"$SLURM_CONF"
"$cluster" restart "$dir" slurmctld 2>"$tmp/restart.err" || fail "restart of slurmctld: $(cat "$tmp/restart.err")"
rm -rf "$out"
sweep array
[[ $st -eq 0 ]] && grep -qF "24 to run in 2 batch(es)" "$tmp/array.err" &&
  grep -qF "at most 2 batch(es) by the cluster's MaxArraySize=3" "$tmp/array.err" && all_ok ||
  fail "MaxArraySize=3: $st: $(cat "$tmp/array.err")"
sed -i '/^MaxArraySize=3$/d' "$SLURM_CONF"
"$cluster" restart "$dir" slurmctld 2>"$tmp/restart.err" || fail "restart of slurmctld: $(cat "$tmp/restart.err")"
wait_for 60 nodes_idle || fail "the nodes did not come back after the restart"

# --- Nodes that differ (node1 set to 8 CPUs in slurm.conf): a class of batches for each shape of node. ---
# 8 + 4 + 4 CPUs: node1's batch takes half the members, each 4-CPU node's a quarter.
# node_cpus N: node1 given N CPUs, the controller and node1's slurmd restarted.
node_cpus() {
  local want=$1
  sed -i "s/^\(NodeName=node1 .*\) CPUs=[0-9]* \(.*\) CoresPerSocket=[0-9]* /\1 CPUs=$1 \2 CoresPerSocket=$1 /" "$SLURM_CONF"
  "$cluster" restart "$dir" slurmctld 2>"$tmp/restart.err" && "$cluster" restart "$dir" slurmd-node1 2>>"$tmp/restart.err" ||
    fail "restart of slurmctld and slurmd-node1: $(cat "$tmp/restart.err")"
  wait_for 60 eval '[[ $(sinfo -h -n node1 -o %c) == "$want" ]] && nodes_idle' ||
    fail "node1 is not up with $1 CPUs: $(sinfo -h -N -o '%N %c %t' | tr '\n' ' ')"
}
node_cpus 8
rm -rf "$out"
sweep classes
[[ $st -eq 0 ]] && grep -qF "24 to run in 3 batch(es)" "$tmp/classes.err" && all_ok ||
  fail "nodes of 8 and 4 CPUs: $st: $(cat "$tmp/classes.err")"
name=$(grep -o -m 1 'kelvara_batch_[0-9a-f]*' "$out/.sweep/slurm.log")
wait_for 20 eval '[[ $(sacct -n -P -X --name "$name" -o State | grep -c COMPLETED) -eq 3 ]]'
cpus=$(sacct -n -P -X --name "$name" -o ReqCPUS | sort -n | tr '\n' ' ')
[[ $cpus == "4 4 8 " ]] || fail "the batches on nodes of 8 and 4 CPUs asked for $cpus CPUs"
node_cpus 4


# --- The partition's MaxCPUsPerNode and MaxTime: smaller batches, and more of them. ---
scontrol update partitionname=debug MaxCPUsPerNode=2 MaxTime=3
sed -i '1a timeout = 60' "$tmp/sweep.toml"
rm -rf "$out"
sweep partition
# With 60 s per member and 45 s for the start (a quarter of the limit), a 3-minute batch holds two
# members per CPU: 4 members per batch of 2 CPUs.
[[ $st -eq 0 ]] && grep -qF "24 to run in 6 batch(es)" "$tmp/partition.err" &&
  grep -qF "batches sized to 2 CPUs by partition debug (MaxCPUsPerNode=2)" "$tmp/partition.err" && all_ok ||
  fail "MaxCPUsPerNode and MaxTime: $st: $(cat "$tmp/partition.err")"
sed -i '2d' "$tmp/sweep.toml"
scontrol update partitionname=debug MaxCPUsPerNode=UNLIMITED MaxTime=INFINITE

"$cluster" stop "$dir" 2>"$tmp/stop.err" || fail "stop: $(cat "$tmp/stop.err")"
finish "sweep on three Slurm nodes"
