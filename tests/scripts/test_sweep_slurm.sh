#!/usr/bin/env bash
# kelvara-sweep on a real Slurm cluster (the single-node test cluster of tests/slurm): a sweep through
# the project's Slurm profile set up as the README tells users, its members' files equal to bare runs,
# batches sized to the node, a rerun with nothing to run ending 0 with the tables as they were, a changed
# parameter rerunning only its members, an interrupt and a SIGKILL of the tool cancelling the jobs and
# the next run resuming, a SIGKILL while sbatch is still being answered leaving no job to run, --detach
# leaving the batches to run and the next run collecting them, a sweep with slurmdbd down saying that
# the limits could not be read, a sweep right after a restart of slurmctld waiting for the node's state,
# members that hang stopped after their timeout, and a job that the cluster can never start reported, not
# waited on; no process of the test outlives it.  Where the daemons cannot start, the test fails with their reason; where the machine
# lacks what the cluster needs (cluster start exits 4), it is skipped with the missing facility.
# Usage: bash test_sweep_slurm.sh KELVARA SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/sweep_common.sh"
cluster=$src/tests/slurm/cluster
dir=$tmp/c
cleanup() {
  [[ -f $dir/.kelvara-test-cluster ]] && "$cluster" stop "$dir" >/dev/null 2>&1
  local pid
  for pid in $(pgrep -f -- "$tmp/bin/stand-in-sleep"); do kill -KILL "$pid" 2>/dev/null; done
}
trap 'exit 130' INT TERM

"$cluster" start "$dir" >"$tmp/env" 2>"$tmp/start.err"
st=$?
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

# The profile, as the README says: a copy with the account and the partition put in.
cp -r "$src/tools/sweep/slurm" "$tmp/kelvara-slurm"
sed -i 's/slurm_account=YOUR_ACCOUNT/slurm_account=kelvara/; s/slurm_partition=YOUR_PARTITION/slurm_partition=debug/' \
  "$tmp/kelvara-slurm/config.yaml"

# A kelvara that is slow for the members with GRALG_S = 0.002 while $tmp/slow exists, with its
# checker and summary helper beside it. The slow one becomes its own copy of sleep, which a stop of
# the run stops, and which the search for leftovers finds by its path.
bin=$tmp/bin
mkdir -p "$bin"
cp "$(command -v sleep)" "$bin/stand-in-sleep"
cat > "$bin/kelvara" <<EOF
#!/bin/sh
[ -e "$tmp/slow" ] && grep -q 'GRALG_S = 0.002' model_param.nml && exec "$bin/stand-in-sleep" 60
[ -e "$tmp/delay" ] && grep -q 'GRALG_S = 0.002' model_param.nml && "$bin/stand-in-sleep" "\$(cat "$tmp/delay")"
exec "$kelvara"
EOF
chmod +x "$bin/kelvara"
companions "$bin"
cp "$src/tests/data/sweep/siteA_i.csv" "$src/tests/data/sweep/siteC_i.csv" "$tmp/"
cat > "$tmp/sweep.toml" <<EOF
output = "out"
kelvara = "$bin/kelvara"
[sites.A]
forcing = "siteA_i.csv"
dtype = 60
cal_step = 3600
[sites.C]
forcing = "siteC_i.csv"
dtype = 60
cal_step = 3600
[fixed]
inalg_s = 1000.0
volalg_s = 1e-06
abstmp = 0.0
[vary]
gralg_s = [0.0005, 0.001, 0.002]
capalg_s = [1e6, 2e6, 3e6, 4e6]
EOF
out=$tmp/out
sweep() {  # sweep NAME [OPTIONS]: the sweep through the profile, without USER; status in $st
  local name=$1; shift
  env -u USER "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/kelvara-slurm" "$@" >/dev/null 2>"$tmp/$name.err"
  st=$?
}
our_jobs() { squeue -h -o '%i %j %T' | grep ' kelvara_'; }

# --- The sweep: one batch job on the node's cores, every member's files those of a bare run. ---
sweep first
[[ $st -eq 0 ]] || fail "first sweep: exit status $st: $(cat "$tmp/first.err")"
grep -qF "24 members of 2 site(s) in $out: 24 to run in 1 batch(es)" "$tmp/first.err" ||
  fail "first sweep: $(cat "$tmp/first.err")"
# All 24 members in one job that asks for no more CPUs than the node has (15 on a 15-CPU node).
cpus=$(sinfo -h -N -o %c)
want=$((cpus < 24 ? cpus : 24))
# (Accounting records a job a moment after it ends.)
batch_jobs() { sacct -n -P -X -o JobName,ReqCPUS,State | grep '^kelvara_' >"$tmp/jobs"; }
deadline=$((SECONDS + 30))
until batch_jobs && [[ $(cat "$tmp/jobs") == *"|COMPLETED" ]] || ((SECONDS > deadline)); do sleep 0.5; done
[[ $(cat "$tmp/jobs") == *"|$want|COMPLETED" && $(wc -l < "$tmp/jobs") -eq 1 ]] ||
  fail "the batch job is not one job of $want CPUs: $(cat "$tmp/jobs")"
for d in "$out"/members/*/; do
  m=$(basename "$d")
  mkdir "$tmp/bare-$m" && cp "$d"/*.nml "$tmp/bare-$m/"
  (cd "$tmp/bare-$m" && "$kelvara" >/dev/null 2>&1)
  for f in log.txt "$(ls "$tmp/bare-$m" | grep '_o.csv$')"; do
    cmp -s "$tmp/bare-$m/$f" "$d/$f" || fail "$m/$f differs from the bare run's"
  done
done
[[ $(tail -n +2 "$out/summary.csv" | grep -c ',ok,0,') -eq 24 ]] || fail "not all 24 members ok in summary.csv"

# --- A rerun with nothing to run ends 0, submits nothing and leaves the tables as they are. ---
cp "$out/summary.csv" "$out/long.csv" "$out/failures.txt" "$tmp/"
submitted=$(sacct -n -P -X -o JobName | grep -c '^kelvara_')
sweep rerun
[[ $st -eq 0 ]] && grep -qF "24 members of 2 site(s) in $out: 0 to run in 0 batch(es)" "$tmp/rerun.err" &&
  grep -qF "24 of 24 members succeeded; tables in $out" "$tmp/rerun.err" ||
  fail "a rerun with nothing to run: exit status $st: $(cat "$tmp/rerun.err")"
for f in summary.csv long.csv failures.txt; do cmp -s "$tmp/$f" "$out/$f" || fail "the rerun changed $f"; done
[[ $(sacct -n -P -X -o JobName | grep -c '^kelvara_') -eq $submitted ]] || fail "the rerun submitted a job"

# --- One varied value changed: only its members run, on Slurm. ---
mtimes "$out/members" "$tmp/t1.json"
sed -i 's/gralg_s = \[0.0005, 0.001, 0.002\]/gralg_s = [0.0005, 0.003, 0.002]/' "$tmp/sweep.toml"
sweep second --prune
[[ $st -eq 0 ]] || fail "second sweep: exit status $st: $(cat "$tmp/second.err")"
mtimes "$out/members" "$tmp/t2.json"
"$sweep_tool" "$tmp/sweep.toml" --list >"$tmp/list.csv"
"$py" - "$tmp/t1.json" "$tmp/t2.json" "$tmp/list.csv" <<'EOF' || fail "a changed value did not run exactly its members"
import csv, json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
new = sorted(r["member"] for r in csv.DictReader(open(sys.argv[3])) if r["gralg_s"] == "0.003")
sys.exit(sorted(m for m in after if after[m] != before.get(m)) != new or len(new) != 8)
EOF

# --- An interrupt: the jobs are cancelled, the lock released, and the next run resumes. ---
touch "$tmp/slow"
rm -rf "$out"
env -u USER "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/kelvara-slurm" >/dev/null 2>"$tmp/int.err" &
pid=$!
deadline=$((SECONDS + 60))
until (($(find "$out/members" -name status.json 2>/dev/null | wc -l) >= 16)) || ((SECONDS > deadline)); do
  sleep 0.3
done
kill -INT "$pid"
wait "$pid"
st=$?
[[ $st -eq 130 ]] || fail "interrupt: exit status $st, expected 130: $(cat "$tmp/int.err")"
grep -q Traceback "$tmp/int.err" && fail "interrupt: a traceback: $(cat "$tmp/int.err")"
[[ -z $(our_jobs) ]] || fail "interrupt: jobs left on the cluster: $(our_jobs)"
[[ ! -e $out/.sweep/lock && -z $(ls -A "$out/.snakemake/locks" 2>/dev/null) ]] || fail "interrupt: a lock is left"
rm "$tmp/slow"
sweep resume
[[ $st -eq 0 ]] || fail "resumed sweep: exit status $st: $(cat "$tmp/resume.err")"
grep -qF "24 members of 2 site(s) in $out: 8 to run" "$tmp/resume.err" ||
  fail "the resumed sweep did not go on with the 8 members stopped: $(cat "$tmp/resume.err")"
[[ $(tail -n +2 "$out/summary.csv" | grep -c ',ok,0,') -eq 24 ]] || fail "not all 24 members ok after resuming"

# --- SIGKILL of the tool: its workflow cancels the jobs and ends; the next run takes over and resumes. ---
touch "$tmp/slow"
rm -rf "$out"
env -u USER "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/kelvara-slurm" >/dev/null 2>"$tmp/kill.err" &
pid=$!
deadline=$((SECONDS + 60))
until (($(find "$out/members" -name status.json 2>/dev/null | wc -l) >= 16)) || ((SECONDS > deadline)); do
  sleep 0.3
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null
deadline=$((SECONDS + 60))
while { [[ -n $(our_jobs) ]] || pgrep -f -- "--directory $out" >/dev/null; } && ((SECONDS < deadline)); do sleep 0.5; done
[[ -z $(our_jobs) ]] || fail "SIGKILL: jobs left on the cluster: $(our_jobs)"
pgrep -af -- "--directory $out" && fail "SIGKILL: the workflow outlived kelvara-sweep"
rm "$tmp/slow"
sweep killed
[[ $st -eq 0 ]] && grep -qF "24 members of 2 site(s) in $out: 8 to run" "$tmp/killed.err" ||
  fail "the sweep after SIGKILL did not resume with the 8 members stopped: $(cat "$tmp/killed.err")"

# --- kill -9 while sbatch is still being answered: the job that lands afterwards never runs. ---
# An sbatch of a busy controller: the request is on its way at once and lands 3 s later, whatever
# becomes of the process that asked.
mkdir -p "$tmp/slow-sbatch"
cat > "$tmp/slow-sbatch/sbatch" <<EOF
#!/bin/sh
touch "$tmp/sbatch-asked"
( sleep 3; exec $(command -v sbatch) "\$@" >"$tmp/sbatch.out" 2>&1 ) &
wait \$!
st=\$?
cat "$tmp/sbatch.out"
exit \$st
EOF
chmod +x "$tmp/slow-sbatch/sbatch"
rm -rf "$out" "$tmp/sbatch-asked" "$tmp/sbatch.out"
PATH=$tmp/slow-sbatch:$PATH env -u USER "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/kelvara-slurm" \
  >/dev/null 2>"$tmp/slow-sbatch.err" &
pid=$!
deadline=$((SECONDS + 60))
until [[ -e $tmp/sbatch-asked ]] || ((SECONDS > deadline)); do sleep 0.1; done
[[ -e $tmp/sbatch-asked ]] || fail "slow sbatch: sbatch was never asked: $(cat "$tmp/slow-sbatch.err")"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
sleep 1
[[ -f $out/.sweep/slurm-jobs.json ]] || fail "slow sbatch: the record of the jobs is gone before they showed up"
# The job shows up 3 s after it was asked for, held; the watchdog cancels it, then removes the record.
landed() { [[ $(cat "$tmp/sbatch.out" 2>/dev/null) =~ ^[0-9]+$ ]]; }
cancelled() { [[ $(sacct -n -P -X -j "$(cat "$tmp/sbatch.out")" -o State) == CANCELLED* ]]; }
deadline=$((SECONDS + 30))
until landed && cancelled && [[ ! -e $out/.sweep/slurm-jobs.json ]] || ((SECONDS > deadline)); do sleep 0.3; done
landed || fail "slow sbatch: the job did not land: $(cat "$tmp/sbatch.out")"
landed && cancelled || fail "slow sbatch: the job that landed was not cancelled:" \
  "$(sacct -n -P -X -j "$(cat "$tmp/sbatch.out")" -o JobID,State)"
[[ ! -e $out/.sweep/slurm-jobs.json ]] || fail "slow sbatch: the record is kept after its job was cancelled"
[[ -z $(our_jobs) ]] || fail "slow sbatch: jobs left on the cluster: $(our_jobs)"
ran=$(find "$out/members" -name status.json | wc -l)
[[ $ran -eq 0 ]] || fail "slow sbatch: $ran members ran after the sweep was killed"
sweep after_slow
[[ $st -eq 0 && $(tail -n +2 "$out/summary.csv" | grep -c ',ok,0,') -eq 24 ]] ||
  fail "the sweep after a kill during sbatch: $st: $(cat "$tmp/after_slow.err")"

# --- Members that hang are stopped after the timeout in their Slurm job, and reported. ---
touch "$tmp/slow"
rm -rf "$out"
sed -i '1a timeout = 2' "$tmp/sweep.toml"
sweep timeout
[[ $st -eq 3 ]] && grep -qxF "8 members failed: kelvara did not end within 2 seconds and was stopped" "$tmp/timeout.err" ||
  fail "hanging members on Slurm: exit status $st: $(cat "$tmp/timeout.err")"
[[ $(tail -n +2 "$out/summary.csv" | grep -c ',ok,0,') -eq 16 ]] || fail "the other 16 members are not ok"
sed -i '2d' "$tmp/sweep.toml"
rm "$tmp/slow"

# --- --detach: the batches are submitted and left to run; the next run follows them, collects and reports. ---
rm -rf "$out"
echo 6 >"$tmp/delay"
sweep detached --detach
[[ $st -eq 0 ]] && grep -qE "submitted 1 batch\(es\) as Slurm job array [0-9]+ \(kelvara_[^)]*\) and left them to run" \
  "$tmp/detached.err" || fail "--detach: $st: $(cat "$tmp/detached.err")"
[[ -n $(our_jobs) ]] || fail "--detach: no job runs after the sweep ended"
[[ ! -e $out/summary.csv ]] || fail "--detach: tables written before the batches ran"
# An interrupt while a run follows them leaves them running.
env -u USER "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/kelvara-slurm" >/dev/null 2>"$tmp/follow.err" &
pid=$!
deadline=$((SECONDS + 20))
until grep -q "following them until they end" "$tmp/follow.err" || ((SECONDS > deadline)); do sleep 0.1; done
kill -INT "$pid"
wait "$pid"
st=$?
[[ $st -eq 130 ]] && grep -qF "while following the batches submitted with --detach; they run on" "$tmp/follow.err" &&
  [[ -n $(our_jobs) ]] || fail "an interrupt while following detached batches: $st: $(cat "$tmp/follow.err") $(our_jobs)"
sweep collect
[[ $st -eq 0 ]] && grep -qF "are still running: following them until they end" "$tmp/collect.err" &&
  grep -qF "24 members of 2 site(s) in $out: 0 to run in 0 batch(es)" "$tmp/collect.err" &&
  grep -qF "24 of 24 members succeeded" "$tmp/collect.err" || fail "collecting a detached sweep: $st: $(cat "$tmp/collect.err")"
[[ -z $(our_jobs) && ! -e $out/.sweep/slurm-jobs.json ]] || fail "collecting a detached sweep: jobs or their record left"
rm "$tmp/delay"

# --- Accounting down at the start: the sweep runs, and says that the limits could not be read. ---
read -r dbd _ <"$dir/run/slurmdbd.pid"
kill "$dbd"
deadline=$((SECONDS + 20))
while kill -0 "$dbd" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
rm -rf "$out"
sweep no_dbd
[[ $st -eq 0 ]] && grep -qF "the limits of the account and its QOS could not be read (sacctmgr did not answer)" \
  "$tmp/no_dbd.err" && [[ $(tail -n +2 "$out/summary.csv" | grep -c ',ok,0,') -eq 24 ]] ||
  fail "a sweep with slurmdbd down: $st: $(cat "$tmp/no_dbd.err")"
"$cluster" restart "$dir" slurmdbd 2>"$tmp/restart.err" || fail "restart of slurmdbd: $(cat "$tmp/restart.err")"

# --- Right after a restart of the controller the node's state is unknown: the sweep waits for it. ---
rm -rf "$out"
"$cluster" restart "$dir" slurmctld 2>"$tmp/restart.err" || fail "restart of slurmctld: $(cat "$tmp/restart.err")"
state=$(sinfo -h -N -o %t)
sweep restarted
[[ $st -eq 0 ]] && grep -qF "24 to run in 1 batch(es)" "$tmp/restarted.err" ||
  fail "a sweep right after a restart of slurmctld (node $state): $st: $(cat "$tmp/restarted.err")"
if [[ $state == unk* ]]; then
  grep -qF "waiting up to 60 s for nodes that Slurm does not know the state of yet: node1 (unk" "$tmp/restarted.err" ||
    fail "no word of the wait for the node: $(cat "$tmp/restarted.err")"
fi

# --- A batch that the cluster can never start is reported and cancelled, not waited on. ---
cp -r "$tmp/kelvara-slurm" "$tmp/too-big"
printf '%s\n' "  - \"slurm_extra='--nodes 2 --ntasks 2'\"" >> "$tmp/too-big/config.yaml"
rm -rf "$out"
SECONDS=0
env -u USER timeout 120 "$sweep_tool" "$tmp/sweep.toml" --profile "$tmp/too-big" >/dev/null 2>"$tmp/big.err"
st=$?
[[ $st -eq 1 ]] && grep -qE "Slurm job [0-9_]+ \(kelvara_[^)]*\) can never start: Reason=Partition" "$tmp/big.err" ||
  fail "a job that can never start: exit status $st after $SECONDS s: $(cat "$tmp/big.err")"
[[ -z $(our_jobs) ]] || fail "the job that could never start is left: $(our_jobs)"

"$cluster" stop "$dir" 2>"$tmp/stop.err" || fail "stop: $(cat "$tmp/stop.err")"
left=$(pgrep -f -- "$bin/stand-in-sleep")
[[ -z $left ]] || fail "stand-in runs left behind: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
finish "sweep on Slurm"
