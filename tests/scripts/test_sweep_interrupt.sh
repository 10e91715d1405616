#!/usr/bin/env bash
# kelvara-sweep interrupted: SIGINT and SIGTERM are passed on to the workflow and waited for, the
# lock is released and the next run goes on with the members left; after SIGKILL the workflow does
# not outlive the tool; a second sweep of the same directory and --unlock are refused while one runs;
# a lock left behind is released; options the workflow refuses end in a message, not a traceback.
# Usage: bash test_sweep_interrupt.sh KELVARA SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/sweep_common.sh"
cleanup() {
  local pid
  for pid in $(pgrep -f -- "$tmp/" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
}

# A kelvara that takes a while, with its checker and summary helper beside it.
bin=$tmp/bin
mkdir -p "$bin"
printf '#!/bin/sh\nsleep 0.3\nexec %s\n' "$kelvara" > "$bin/kelvara" && chmod +x "$bin/kelvara"
companions "$bin"
cp "$src/tests/data/sweep/siteA_i.csv" "$tmp/"
sweep_file "$tmp/sweep.toml" "kelvara=\"$bin/kelvara\"" fixed.capalg_s=1e6 vary.capalg_s= \
  'vary.gralg_s={ start = 0.001, stop = 0.032, step = 0.001 }'
out=$tmp/out

# statuses: the number of members with a status file.
statuses() { find "$out/members" -name status.json 2>/dev/null | wc -l; }
# start_sweep: starts the sweep on 2 cores in the background ($pid) and waits for 2 members to end.
start_sweep() {
  "$sweep_tool" "$tmp/sweep.toml" --cores 2 >/dev/null 2>"$tmp/$1.err" &
  pid=$!
  local deadline=$((SECONDS + 60))
  until (($(statuses) >= 2)) || ((SECONDS > deadline)); do sleep 0.1; done
}
# leftovers: processes of this test's sweeps still alive, after a grace of a few seconds.
leftovers() {
  local deadline=$((SECONDS + 10))
  while pgrep -f -- "$tmp/" >/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  pgrep -af -- "$tmp/"
}
# check_resumable NAME [KILLED]: every status file is whole and says ok; no lock is left (after a
# kill, only the tool's own record of the process that is gone, which the next run takes over); -n names exactly
# the members without a status; the next run runs those and ends with all 32 members done.
check_resumable() {
  "$py" - "$out/members" <<'EOF' || fail "$1: a status file is not whole or not ok"
import json, os, sys
d = sys.argv[1]
for m in os.listdir(d):
    p = os.path.join(d, m, "status.json")
    if os.path.exists(p) and not json.load(open(p))["ok"]:
        sys.exit(1)
EOF
  [[ -z $(ls -A "$out/.snakemake/locks" 2>/dev/null) ]] || fail "$1: the workflow's lock is left"
  [[ ! -e $out/.sweep/lock || -n ${2:-} ]] || fail "$1: the sweep's lock is left"
  local left=$((32 - $(statuses)))
  ((left > 0)) || fail "$1: the sweep was not stopped early"
  "$sweep_tool" "$tmp/sweep.toml" -n 2>/dev/null | tail -n +2 | wc -l | grep -qx "$left" ||
    fail "$1: -n does not list the $left members left"
  "$sweep_tool" "$tmp/sweep.toml" --cores 2 >/dev/null 2>"$tmp/$1-resume.err" || fail "$1: the next run failed"
  grep -qF "32 members of 1 site(s) in $out: $left to run" "$tmp/$1-resume.err" ||
    fail "$1: the next run did not go on with the $left members left: $(cat "$tmp/$1-resume.err")"
  [[ $(tail -n +2 "$out/summary.csv" | grep -c ',ok,0,') -eq 32 ]] || fail "$1: not all members ok after resuming"
}

# --- SIGINT and SIGTERM: passed on, waited for, exit status 130, and the next run resumes. ---
for sig in INT TERM; do
  rm -rf "$out"
  start_sweep "$sig"
  kill -"$sig" "$pid"
  wait "$pid"
  st=$?
  [[ $st -eq 130 ]] || fail "SIG$sig: exit status $st, expected 130"
  grep -q Traceback "$tmp/$sig.err" && fail "SIG$sig: a traceback: $(cat "$tmp/$sig.err")"
  grep -qF "interrupted (SIG$sig); stopping the workflow and its jobs" "$tmp/$sig.err" ||
    fail "SIG$sig: not reported: $(cat "$tmp/$sig.err")"
  [[ -z $(leftovers) ]] || fail "SIG$sig: processes left: $(leftovers)"
  check_resumable "SIG$sig"
done

# --- SIGKILL of the tool: the workflow and its runs end too, and the next run takes over. ---
rm -rf "$out"
start_sweep KILL
kill -KILL "$pid"
wait "$pid" 2>/dev/null
[[ -z $(leftovers) ]] || fail "SIGKILL: the workflow outlived kelvara-sweep: $(leftovers)"
check_resumable KILL killed

# --- While a sweep runs, a second one and --unlock are refused. ---
rm -rf "$out"
start_sweep busy
"$sweep_tool" "$tmp/sweep.toml" --cores 2 >/dev/null 2>"$tmp/second.err"
st=$?
[[ $st -eq 1 ]] && grep -qF "refused: another kelvara-sweep (process $pid) is running the sweep in $out" "$tmp/second.err" ||
  fail "a second sweep of the same directory: exit status $st: $(cat "$tmp/second.err")"
"$sweep_tool" "$tmp/sweep.toml" --unlock >/dev/null 2>"$tmp/unlock.err"
st=$?
[[ $st -eq 1 ]] && grep -qF "refused: another kelvara-sweep (process $pid)" "$tmp/unlock.err" ||
  fail "--unlock while a sweep runs: exit status $st: $(cat "$tmp/unlock.err")"
wait "$pid" || fail "the sweep that was running failed: $(cat "$tmp/busy.err")"

# --- A workflow lock left by a sweep that is gone is released by --unlock, and then runs. ---
mkdir -p "$out/.snakemake/locks" && : > "$out/.snakemake/locks/0.input.lock"
"$sweep_tool" "$tmp/sweep.toml" --unlock >/dev/null 2>"$tmp/unlock2.err" || fail "--unlock: $(cat "$tmp/unlock2.err")"
grep -qxF "kelvara-sweep: released the lock of $out" "$tmp/unlock2.err" || fail "--unlock: $(cat "$tmp/unlock2.err")"
[[ -z $(ls -A "$out/.snakemake/locks") ]] || fail "--unlock left the workflow's lock"
"$sweep_tool" "$tmp/sweep.toml" --unlock >/dev/null 2>"$tmp/unlock3.err"
grep -qxF "kelvara-sweep: $out was not locked" "$tmp/unlock3.err" || fail "--unlock again: $(cat "$tmp/unlock3.err")"

# --- An interrupt before the workflow starts (here while a slow checker checks the site): a message,
# exit status 130, no lock left. ---
mkdir -p "$tmp/slowcheck"
printf '#!/bin/sh\nexec %s\n' "$kelvara" > "$tmp/slowcheck/kelvara"
# (The slow checker becomes a copy of sleep of its own, which the search for leftovers finds.)
cp "$(command -v sleep)" "$tmp/slowcheck/sleep"
printf '#!/bin/sh\nexec %s 30\n' "$tmp/slowcheck/sleep" > "$tmp/slowcheck/kelvara-check"
chmod +x "$tmp/slowcheck/kelvara" "$tmp/slowcheck/kelvara-check"
rm -rf "$out"
"$sweep_tool" "$tmp/sweep.toml" --kelvara "$tmp/slowcheck/kelvara" >/dev/null 2>"$tmp/early.err" &
pid=$!
deadline=$((SECONDS + 30))
until pgrep -f -- "$tmp/slowcheck/sleep" >/dev/null || ((SECONDS > deadline)); do sleep 0.1; done
kill -INT "$pid"
wait "$pid"
st=$?
[[ $st -eq 130 ]] && grep -qxF "kelvara-sweep: interrupted (SIGINT) before the workflow was started; nothing ran" "$tmp/early.err" &&
  ! grep -q Traceback "$tmp/early.err" || fail "an interrupt before the workflow: exit status $st: $(cat "$tmp/early.err")"
[[ ! -e $out/.sweep/lock ]] || fail "an interrupt before the workflow left the lock"
[[ -z $(leftovers) ]] || fail "an interrupt before the workflow left processes: $(leftovers)"

# --- --unlock given to the workflow instead of the tool is refused and says where it goes. ---
"$sweep_tool" "$tmp/sweep.toml" -- --unlock >/dev/null 2>"$tmp/unlock4.err"
st=$?
[[ $st -eq 2 ]] && grep -qF "give it before --, as in kelvara-sweep SWEEP_FILE --unlock" "$tmp/unlock4.err" ||
  fail "-- --unlock: exit status $st: $(cat "$tmp/unlock4.err")"

# --- Options that the workflow refuses: exit status 1 with the end of its log, no traceback. ---
"$sweep_tool" "$tmp/sweep.toml" --cores 2 -- --until run_member >/dev/null 2>"$tmp/until.err"
st=$?
[[ $st -eq 1 ]] && grep -qF "the workflow failed (snakemake exit status 1)" "$tmp/until.err" &&
  ! grep -q '^Traceback' "$tmp/until.err" || fail "-- --until run_member: exit status $st: $(cat "$tmp/until.err")"

finish interrupt
