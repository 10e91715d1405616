#!/usr/bin/env bash
# kill -9 of kelvara-sweep at random moments (8 tries, each within 3 s of its start), while the sweep
# file alternates between two member sets: after every kill summary.csv and long.csv are of one
# collection (the members of the one are those of the other), no temporary file is left among the
# outputs, nothing of the sweep runs on, the next sweep removes what the killed one left, and a last
# sweep completes every member.
# Usage: bash test_sweep_kill_loop.sh KELVARA SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/sweep_common.sh"
cleanup() {
  local pid
  for pid in $(pgrep -f -- "$tmp/" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
}
cp "$src/tests/data/sweep/siteA_i.csv" "$src/tests/data/sweep/siteC_i.csv" "$tmp/"
write_sweep() {  # write_sweep GRALG: the sweep file with its last gralg_s value
  sweep_file "$tmp/sweep.toml" defaults.dtype=60 defaults.cal_step=3600 sites.A.dtype= sites.A.cal_step= \
    'sites.C.forcing="siteC_i.csv"' fixed.abstmp= "vary.gralg_s=[0.0005, 0.001, $1]" \
    'vary.capalg_s={ start = 1e6, stop = 1e7, step = 1e6 }' 'vary.abstmp=[0.0, 0.5]'
}
out=$tmp/out
# consistent TRY: summary.csv and long.csv are of one collection, and no temporary file is left.
consistent() {
  "$py" - "$out" "$1" <<'EOF' || fail "after kill $1 the tables are not of one collection"
import csv, os, sys
out, attempt = sys.argv[1], sys.argv[2]
if not os.path.exists(os.path.join(out, "summary.csv")):
    sys.exit(0)
with open(os.path.join(out, "summary.csv"), newline="") as f:
    ok = {r["member"] for r in csv.DictReader(f) if r["status"] == "ok"}
with open(os.path.join(out, "long.csv"), newline="") as f:
    rows = {r["member"] for r in csv.DictReader(f)}
if ok != rows:
    print(f"kill {attempt}: {len(ok)} ok members in summary.csv, {len(rows)} in long.csv", file=sys.stderr)
    sys.exit(1)
EOF
  local left
  left=$(find "$out" -maxdepth 1 -name '*.tmp'; find "$out/.sweep/tables" -maxdepth 1 -name '*.new' 2>/dev/null)
  [[ -z $left ]] || fail "after kill $1 temporary files are left: $left"
}
gone() { ! pgrep -f -- "$out" >/dev/null; }

write_sweep 0.002
"$sweep_tool" "$tmp/sweep.toml" --cores 2 >/dev/null 2>"$tmp/first.err" || fail "first sweep: $(cat "$tmp/first.err")"
SECONDS=0
for attempt in 1 2 3 4 5 6 7 8; do
  ((attempt % 2)) && write_sweep 0.003 || write_sweep 0.002
  "$sweep_tool" "$tmp/sweep.toml" --cores 2 >/dev/null 2>"$tmp/kill$attempt.err" &
  pid=$!
  sleep "$("$py" -c 'import random; print(round(random.uniform(0.05, 3.0), 2))')"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  deadline=$((SECONDS + 10))
  until gone || ((SECONDS > deadline)); do sleep 0.1; done
  gone || fail "after kill $attempt processes of the sweep run on: $(pgrep -af -- "$out")"
  consistent "$attempt"
  ((SECONDS < 120)) || { fail "the kill loop took more than 120 s"; break; }
done
"$sweep_tool" "$tmp/sweep.toml" --cores 2 >/dev/null 2>"$tmp/last.err"
st=$?
[[ $st -eq 0 ]] || fail "the sweep after the kills: exit status $st: $(cat "$tmp/last.err")"
[[ $(tail -n +2 "$out/summary.csv" | grep -c ',ok,0,') -eq 120 ]] || fail "not all 120 members ok at the end"
consistent last
generations=$(ls "$out/.sweep/tables")
[[ $(wc -w <<<"$generations") -eq 2 ]] || fail "generations left beside the current one: $generations"
finish "sweep kill loop"
