#!/usr/bin/env bash
# End-to-end test of kelvara-sweep: a sweep over four sites run in batches on 2 cores, its collected
# tables, reruns of changed members only, a site whose forcing file is broken, failed members grouped
# by cause, and sweep files that must be refused.
# Usage: bash test_sweep.sh KELVARA SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/sweep_common.sh"
fixtures=$src/tests/data/sweep

# Site B lives in a directory whose name holds an apostrophe and a blank, so
# that its INFILE text only reads back right when quoted correctly.
mkdir -p "$tmp/data" "$tmp/it's a site"
cp "$fixtures/siteA_i.csv" "$fixtures/siteC_i.csv" "$fixtures/broken_i.csv" "$tmp/data/"
cp "$fixtures/siteB_i.csv" "$tmp/it's a site/"

sweep_file "$tmp/sweep.toml" "${data_sites[@]}" "sites.B.forcing=\"it's a site/siteB_i.csv\"" \
  'sites.C.forcing="data/siteC_i.csv"' sites.C.dtype=60 sites.C.cal_step=3600 'vary.gralg_s=[0.0005, 0.001]' \
  'vary.capalg_s={ start = 1e6, stop = 2e6, step = 1e6 }'

# names FILE: the member names by site, gralg_s and capalg_s, from --list, as JSON.
names() {
  "$sweep_tool" "$tmp/sweep.toml" --list | "$py" -c '
import csv, json, sys
print(json.dumps({" ".join((r["site"], r["gralg_s"], r["capalg_s"])): r["member"] for r in csv.DictReader(sys.stdin)}))' >"$1"
}

run_sweep() {  # run_sweep NAME: runs the sweep with 2 cores; keeps stderr in $tmp/NAME.err, status in $status
  "$sweep_tool" "$tmp/sweep.toml" --cores 2 >"$tmp/$1.out" 2>"$tmp/$1.err"
  status=$?
}

mtimes_out() { mtimes "$tmp/out/members" "$1"; }

# check_tables GRALG2: long.csv holds every row of every good member's results file, in member order
# (sites in file order, the varied values slowest first), after the member's name, site and parameters;
# summary.csv agrees with the results files, and gives site C's melt-out and longest growth time.
check_tables() {
  names "$tmp/names.json"
  "$py" - "$tmp/out" "$1" "$tmp/names.json" <<'EOF' || fail "collected tables ($1)"
import csv, json, os, sys
out, gralg2 = sys.argv[1], sys.argv[2]
name = json.load(open(sys.argv[3]))
combos = [("0.0005", "1000000.0"), ("0.0005", "2000000.0"), (gralg2, "1000000.0"), (gralg2, "2000000.0")]
members = [(s, g, c, name[f"{s} {g} {c}"]) for s in ("A", "B", "broken", "C") for g, c in combos]
good = [m for m in members if m[0] != "broken"]
steps = {"A": ("60", "3600"), "B": ("60", "1800"), "C": ("60", "3600")}
with open(os.path.join(out, "long.csv"), newline="") as f:
    long_rows = list(csv.reader(f))
expected = []
problems = []
for site, g, c, m in good:
    with open(os.path.join(out, "members", m, f"site{site}_o.csv")) as f:
        lines = f.read().splitlines()
    if len(lines) < 2:
        problems.append(f"{m}: results file has no data rows")
    head = [m, site, *steps[site], "1000.0", g, c, "1e-06", "0.0"]
    expected += [head + line.split(",") for line in lines[1:]]
header = lines[0].split(",")
if long_rows[0] != ["member", "site", "dtype", "cal_step", "inalg_s", "gralg_s", "capalg_s",
                    "volalg_s", "abstmp"] + header:
    problems.append(f"long.csv header: {long_rows[0]}")
if long_rows[1:] != expected:
    problems.append(f"long.csv rows differ from the results files ({len(long_rows) - 1} rows, "
                    f"{len(expected)} expected)")
with open(os.path.join(out, "summary.csv"), newline="") as f:
    rows = list(csv.DictReader(f))
summary = {r["member"]: r for r in rows}
if [r["member"] for r in rows] != [m[3] for m in members]:
    problems.append(f"summary members: {[r['member'] for r in rows]}")
for site, g, c, m in good:
    rows = [r[9:] for r in expected if r[0] == m]
    s = summary[m]
    if s["status"] != "ok" or s["exit_status"] != "0" or s["steps"] != str(len(rows)):
        problems.append(f"{m}: summary status {s['status']} {s['exit_status']} {s['steps']}")
    for i, model in enumerate(("mal", "XM", "XMD", "XMDF")):
        gt, cl, bio = 2 + 3 * i, 3 + 3 * i, 4 + 3 * i
        top = max(rows, key=lambda r: float(r[cl]))  # first of the largest
        want = {f"peak_cl-{model}": top[cl], f"peak_ymd-{model}": top[0], f"peak_time-{model}": top[1],
                f"peak_bio-{model}": max((r[bio] for r in rows), key=float),
                f"final_gt-{model}": rows[-1][gt]}
        for key, value in want.items():
            if s[key] != value:
                problems.append(f"{m}: {key} = {s[key]}, expected {value}")
    # Site C: snow from 10:00 to 12:00, bare at 13:00, a brief snowfall at 14:00, bare again from
    # 15:00: the growth times read 1, 2, 3, 0, 1, 0, 0 (XMDF's snowfall of 0.002 m dilutes to the
    # floor, its growth time 0).  Sites A and B: the snow lies to the end, so no melt-out.
    want = {"melt_out_ymd": "", "melt_out_time": ""}
    if site == "C":
        want = {"melt_out_ymd": "2019-07-01", "melt_out_time": "13:00"}
        want.update({f"longest_gt-{x}": "3.000000" for x in ("mal", "XM", "XMD", "XMDF")})
        want.update({f"final_gt-{x}": "0.0000000E+00" for x in ("mal", "XM", "XMD", "XMDF")})
    for key, value in want.items():
        if s[key] != value:
            problems.append(f"{m}: {key} = {s[key]!r}, expected {value!r}")
for site, g, c, m in members:
    if site == "broken" and (summary[m]["status"] != "failed" or summary[m]["exit_status"] != ""):
        problems.append(f"{m}: summary {summary[m]['status']} {summary[m]['exit_status']}")
for p in problems:
    print(p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
}

# --- First run: 16 members over 4 sites.  Site "broken" fails its check: its 4 members are not run,
# and the site is reported once, with the checker's line (file, line, column, record, date, value). ---
run_sweep first
[[ $status -eq 3 ]] || { fail "first run: exit status $status, expected 3"; cat "$tmp/first.err" >&2; }
check_tables 0.001
finding="$tmp/data/broken_i.csv:4:24: error: data record 2 (2019-06-01 07:00): value 4 (sst) \"warm\" is not a number"
[[ $(grep -cF "$finding" "$tmp/first.err") -eq 2 ]] ||
  fail "the broken site is not reported once before the run and once at the end: $(cat "$tmp/first.err")"
[[ $(grep -cF "$finding" "$tmp/out/failures.txt") -eq 1 ]] || fail "failures.txt does not name the finding once"
grep -qxF "4 members not run: site broken: kelvara-check found its files would end a run" "$tmp/out/failures.txt" ||
  fail "failures.txt: $(cat "$tmp/out/failures.txt")"
for m in $("$sweep_tool" "$tmp/sweep.toml" --list | grep ',broken,' | cut -d, -f1); do
  [[ ! -e $tmp/out/members/$m/console.txt ]] || fail "$m of the broken site was run"
  grep -qF "$m" "$tmp/out/failures.txt" || fail "$m is not named in failures.txt"
done
[[ $(wc -l < "$tmp/first.err") -lt 20 ]] || fail "the run says more than it should: $(cat "$tmp/first.err")"
# Progress into a file: plain lines, the last one with every member that ran done.
grep -qxE "kelvara-sweep: 12 done, 0 failed, 0 left \([0-9]+ s so far\)" "$tmp/first.err" ||
  fail "no closing progress line: $(cat "$tmp/first.err")"
grep -q $'\r' "$tmp/first.err" && fail "progress into a file is written in place"

# The group files, byte for byte: reals in their shortest exact form, texts in
# apostrophes with the inner apostrophe doubled.
names "$tmp/n1.json"
b4=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["B 0.001 2000000.0"])' "$tmp/n1.json")
b1=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["B 0.0005 1000000.0"])' "$tmp/n1.json")
printf '%s\n' '&MPARA' ' DTYPE = 60' ' CAL_STEP = 1800' ' INALG_S = 1000.0' ' GRALG_S = 0.001' \
  ' CAPALG_S = 2000000.0' ' VOLALG_S = 1e-06' ' ABSTMP = 0.0' '/' > "$tmp/mpara.want"
cmp -s "$tmp/mpara.want" "$tmp/out/members/$b4/model_param.nml" || fail "$b4/model_param.nml"
infile_text=$(printf '%s' "$tmp/it's a site" | sed "s/'/''/g")
printf '%s\n' '&FPATH' " FNAME = 'siteB'" " INFILE = '$infile_text'" " OUTFILE = '.'" '/' > "$tmp/fpath.want"
cmp -s "$tmp/fpath.want" "$tmp/out/members/$b1/file_path.nml" || fail "$b1/file_path.nml"
grep -qF "input file path = $tmp/it's a site" "$tmp/out/members/$b1/log.txt" ||
  fail "$b1/log.txt does not show the forcing directory read back"
# A member's files are those of the same run started bare in a copy of its directory.
mkdir "$tmp/bare" && cp "$tmp/out/members/$b1/"*.nml "$tmp/bare/"
(cd "$tmp/bare" && "$kelvara" >/dev/null 2>&1)
for f in log.txt siteB_o.csv; do
  cmp -s "$tmp/bare/$f" "$tmp/out/members/$b1/$f" || fail "$b1/$f differs from a bare run's"
done

# rerun_is BEFORE AFTER SELECTOR: the members whose status file is new or changed are exactly
# those that SELECTOR (a Python expression in site and gralg_s of the names file) picks.
rerun_is() {
  names "$tmp/names.json"
  "$py" - "$1" "$2" "$tmp/names.json" "$3" <<'EOF'
import json, sys
before, after, name = (json.load(open(p)) for p in sys.argv[1:4])
rerun = sorted(m for m in after if after[m] != before.get(m))
want = sorted(m for key, m in name.items()
              if eval(sys.argv[4], {"site": key.split()[0], "gralg_s": key.split()[1]}))
if rerun != want:
    print("rerun:", rerun, "expected:", want, file=sys.stderr)
    sys.exit(1)
EOF
}

# Unchecked (--no-check), the broken site's members would run too.
"$sweep_tool" "$tmp/sweep.toml" -o "$tmp/unchecked" --no-check -n 2>/dev/null | grep -c ',broken,not run yet$' |
  grep -qx 4 || fail "--no-check -n does not list the broken site's members"

# --- Second run, nothing changed: no member runs again. ---
mtimes_out "$tmp/t1.json"
sleep 1
run_sweep second
[[ $status -eq 3 ]] || fail "second run: exit status $status, expected 3"
mtimes_out "$tmp/t2.json"
cmp -s "$tmp/t1.json" "$tmp/t2.json" || fail "an unchanged sweep ran members again"

# --- Third run, one varied value changed: only its members run; the members of the old value are
# reported as no longer in the sweep file, and --prune removes them. ---
sed -i 's/gralg_s = \[0.0005, 0.001\]/gralg_s = [0.0005, 0.002]/' "$tmp/sweep.toml"
run_sweep third
[[ $status -eq 3 ]] || fail "third run: exit status $status, expected 3"
mtimes_out "$tmp/t3.json"
rerun_is "$tmp/t2.json" "$tmp/t3.json" 'gralg_s == "0.002"' || fail "a changed growth rate did not run exactly its members"
check_tables 0.002
grep -qF "8 member directories are no longer in the sweep file" "$tmp/third.err" ||
  fail "the members of the old value are not reported: $(cat "$tmp/third.err")"
"$sweep_tool" "$tmp/sweep.toml" --cores 2 --prune >/dev/null 2>"$tmp/prune.err"
grep -qF "removed 8 member directories" "$tmp/prune.err" || fail "--prune: $(cat "$tmp/prune.err")"
[[ $(ls "$tmp/out/members" | wc -l) -eq 16 ]] || fail "--prune left $(ls "$tmp/out/members" | wc -l) members"
mtimes_out "$tmp/t3.json"

# --- A value put at the front of a list adds only its own members. ---
sed -i 's/gralg_s = \[0.0005, 0.002\]/gralg_s = [0.0001, 0.0005, 0.002]/' "$tmp/sweep.toml"
"$sweep_tool" "$tmp/sweep.toml" -n >"$tmp/dry.csv" 2>"$tmp/dry.err"
# -n names them (the broken site's new member is not run: its site fails the check).
names "$tmp/names.json"
"$py" - "$tmp/dry.csv" "$tmp/names.json" <<'EOF' || fail "-n does not list the 3 new members: $(cat "$tmp/dry.csv")"
import csv, json, sys
name = json.load(open(sys.argv[2]))
want = [[name[f"{s} 0.0001 {c}"], s, "not run yet"] for s in ("A", "B", "C") for c in ("1000000.0", "2000000.0")]
sys.exit(list(csv.reader(open(sys.argv[1]))) != [["member", "site", "reason"]] + want)
EOF
grep -qF "6 of 24 members would run; 6 of broken sites would not" "$tmp/dry.err" || fail "-n: $(cat "$tmp/dry.err")"
run_sweep front
mtimes_out "$tmp/t3f.json"
rerun_is "$tmp/t3.json" "$tmp/t3f.json" 'gralg_s == "0.0001"' || fail "a value at the front ran other members"
sed -i 's/gralg_s = \[0.0001, 0.0005, 0.002\]/gralg_s = [0.0005, 0.002]/' "$tmp/sweep.toml"
"$sweep_tool" "$tmp/sweep.toml" --cores 2 --prune >/dev/null 2>&1

# --- Fourth run, the broken forcing file mended: its members run and all succeed. ---
cp "$fixtures/siteA_i.csv" "$tmp/data/broken_i.csv"
run_sweep fourth
[[ $status -eq 0 ]] || { fail "fourth run: exit status $status, expected 0"; cat "$tmp/fourth.err" >&2; }
[[ ! -s $tmp/out/failures.txt ]] || fail "failures.txt not empty after all members succeeded"
mtimes_out "$tmp/t4.json"
rerun_is "$tmp/t3.json" "$tmp/t4.json" 'site == "broken"' || fail "the mended site did not rerun exactly its members"

# --- Ranges, Latin hypercube and YAML, seen through --list. ---
cat > "$tmp/lhs.yaml" <<EOF
sites:
  A: {forcing: data/siteA_i.csv, dtype: 60, cal_step: 3600}
fixed: {inalg_s: 1e-6, volalg_s: 2.5E+3}
vary:
  abstmp: {start: 0.1, stop: 0.3, step: 0.1}
latin_hypercube:
  size: 5
  seed: 7
  ranges: {gralg_s: [0.0, 1.0], capalg_s: [1000, 6000]}
EOF
"$sweep_tool" "$tmp/lhs.yaml" --list >"$tmp/lhs.csv" 2>"$tmp/lhs.err" || fail "--list of lhs.yaml: $(cat "$tmp/lhs.err")"
"$py" - "$tmp/lhs.csv" <<'EOF' || fail "Latin hypercube or range members"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
problems = []
if len(rows) != 15:
    problems.append(f"{len(rows)} members, expected 3 x 5")
if [r["abstmp"] for r in rows] != ["0.1"] * 5 + ["0.2"] * 5 + ["0.3"] * 5:
    problems.append("abstmp range: " + str([r["abstmp"] for r in rows]))
if {r["inalg_s"] for r in rows} != {"1e-06"} or {r["volalg_s"] for r in rows} != {"2500.0"}:
    problems.append("fixed values from YAML")
for block in (rows[0:5], rows[5:10], rows[10:15]):
    g = sorted(int(float(r["gralg_s"]) * 5) for r in block)
    c = sorted(int((float(r["capalg_s"]) - 1000) / 1000) for r in block)
    if g != [0, 1, 2, 3, 4] or c != [0, 1, 2, 3, 4]:
        problems.append(f"not one point per stratum: {g} {c}")
    if [r["gralg_s"] for r in block] != [r["gralg_s"] for r in rows[0:5]]:
        problems.append("the sample differs between grid points")
for p in problems:
    print(p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
"$sweep_tool" "$tmp/lhs.yaml" --list >"$tmp/lhs2.csv" 2>/dev/null
cmp -s "$tmp/lhs.csv" "$tmp/lhs2.csv" || fail "the Latin hypercube is not the same for the same seed"

# --- Sweep files that are refused, with the reason. ---
long_dir=$tmp/$(printf 'd%.0s' $(seq 1 200))
mkdir -p "$long_dir" && cp "$fixtures/siteA_i.csv" "$long_dir/"
base_sites='[sites.A]
forcing = "data/siteA_i.csv"
dtype = 60
cal_step = 3600'
all_fixed='[fixed]
inalg_s = 1000.0
gralg_s = 0.001
capalg_s = 1e6
volalg_s = 1e-6
abstmp = 0.0'
refused() {  # refused NAME MESSAGE-FRAGMENT TOML-TEXT
  printf '%s\n' "$3" > "$tmp/$1.toml"
  "$sweep_tool" "$tmp/$1.toml" --list >/dev/null 2>"$tmp/$1.err"
  local st=$?
  [[ $st -eq 2 ]] || fail "$1: exit status $st, expected 2"
  grep -qF -- "$2" "$tmp/$1.err" || fail "$1: message '$(cat "$tmp/$1.err")' lacks '$2'"
}
refused inf "refused: parameters must be finite" "$base_sites
${all_fixed/abstmp = 0.0/abstmp = inf}"
refused nan "refused: parameters must be finite" "$base_sites
${all_fixed/gralg_s = 0.001/gralg_s = nan}"
refused nan_list "vary.capalg_s[2]" "$base_sites
${all_fixed/capalg_s = 1e6/}
[vary]
capalg_s = [1e6, -inf]"
refused missing "no value for gralg_s" "$base_sites
${all_fixed/gralg_s = 0.001/}"
refused twice "gralg_s is given more than once" "$base_sites
$all_fixed
[vary]
gralg_s = [0.1, 0.2]"
refused typo "unknown setting 'gralg'" "$base_sites
$all_fixed
gralg = 1.0"
refused cal_step "cal_step = 30 is below 60 seconds" "${base_sites/3600/30}
$all_fixed"
refused dtype "shorter than the model step" "${base_sites/dtype = 60/dtype = 30}
$all_fixed"
refused name "must end in _i.csv" "${base_sites/siteA_i.csv/siteA.csv}
$all_fixed"
refused no_file "no forcing file" "${base_sites/siteA_i.csv/siteZ_i.csv}
$all_fixed"
refused long_path "the group file holds at most 200" "${base_sites/data\/siteA_i.csv/$long_dir/siteA_i.csv}
$all_fixed"
refused bad_range "step must be greater than 0" "$base_sites
${all_fixed/abstmp = 0.0/}
[vary]
abstmp = { start = 1.0, stop = 2.0, step = 0.0 }"

# --- A forcing directory too long for the group file runs when its file is linked in. ---
cat > "$tmp/link.toml" <<EOF
output = "link-out"
kelvara = "$kelvara"
forcing_mode = "link"
[sites.L]
forcing = "$long_dir/siteA_i.csv"
dtype = 60
cal_step = 3600
${all_fixed}
EOF
"$sweep_tool" "$tmp/link.toml" --cores 2 --run-logs drop >/dev/null 2>"$tmp/link.err" ||
  fail "link mode: $(tail -5 "$tmp/link.err")"
[[ ! -e $(echo "$tmp"/link-out/members/L-*)/log.txt ]] || fail "--run-logs drop kept the run log"
[[ $(readlink "$(echo "$tmp"/link-out/members/L-*)/siteA_i.csv") == "$long_dir/siteA_i.csv" ]] ||
  fail "link mode: forcing file not linked into the member's directory"
grep -qxF " INFILE = '.'" "$(echo "$tmp"/link-out/members/L-*)/file_path.nml" || fail "link mode: INFILE is not '.'"
cmp -s <(tail -n +2 "$(echo "$tmp"/link-out/members/L-*)/siteA_o.csv") <(tail -n +2 "$tmp/link-out/long.csv" | cut -d, -f10-) ||
  fail "link mode: long.csv does not hold the results"

# --- A member whose run hangs is stopped after the timeout and reported. ---
printf '#!/bin/sh\nexec sleep 60\n' > "$tmp/hang" && chmod +x "$tmp/hang"
cat > "$tmp/hang.toml" <<EOF
output = "hang-out"
kelvara = "$tmp/hang"
timeout = 1
$base_sites
${all_fixed}
EOF
"$sweep_tool" "$tmp/hang.toml" >/dev/null 2>"$tmp/hang.err"
st=$?
[[ $st -eq 3 ]] || fail "hanging member: exit status $st, expected 3"
grep -qxF "1 member failed: kelvara did not end within 1 seconds and was stopped" "$tmp/hang.err" ||
  fail "hanging member not reported: $(tail -3 "$tmp/hang.err")"

# --- Members that fail the same way are reported once, with one console output; asked to, the
# failed members run again and only they. ---
cat > "$tmp/flaky" <<EOF
#!/bin/sh
if grep -q 'GRALG_S = 0.002' model_param.nml; then
  echo 'forrtl: severe (59): list-directed I/O syntax error, unit -5, file Internal List-Directed Read' >&2
  exit 59
fi
exec "$kelvara"
EOF
chmod +x "$tmp/flaky"
all_fixed_rg=${all_fixed/gralg_s = 0.001/}
all_fixed_rg=${all_fixed_rg/capalg_s = 1e6/}
cat > "$tmp/flaky.toml" <<EOF
output = "flaky-out"
kelvara = "$tmp/flaky"
$base_sites
${all_fixed_rg}
[vary]
gralg_s = [0.001, 0.002]
capalg_s = [1e6, 2e6, 3e6]
EOF
flaky_run() {  # flaky_run NAME [OPTIONS]: the flaky sweep on 2 cores; status in $st
  local name=$1; shift
  "$sweep_tool" "$tmp/flaky.toml" --cores 2 "$@" >/dev/null 2>"$tmp/$name.err"
  st=$?
  mtimes "$tmp/flaky-out/members" "$tmp/$name.json"
}
flaky_run flaky1 --run-logs failed
[[ $st -eq 3 ]] || fail "flaky sweep: exit status $st, expected 3: $(cat "$tmp/flaky1.err")"
grep -qxF "3 members failed: kelvara ended with exit status 59" "$tmp/flaky-out/failures.txt" &&
  [[ $(grep -c 'forrtl: severe (59)' "$tmp/flaky-out/failures.txt") -eq 1 ]] &&
  [[ $(wc -l < "$tmp/flaky-out/failures.txt") -eq 5 ]] ||
  fail "failures of one cause are not reported once: $(cat "$tmp/flaky-out/failures.txt")"
sleep 1
flaky_run flaky2
cmp -s "$tmp/flaky1.json" "$tmp/flaky2.json" || fail "failed members ran again without --retry-failed"
flaky_run flaky3 --retry-failed
"$py" - "$tmp/flaky2.json" "$tmp/flaky3.json" "$tmp/flaky-out/summary.csv" <<'EOF' ||
import csv, json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
failed = sorted(r["member"] for r in csv.DictReader(open(sys.argv[3])) if r["gralg_s"] == "0.002")
sys.exit(sorted(m for m in after if after[m] != before[m]) != failed or len(failed) != 3)
EOF
  fail "--retry-failed did not rerun exactly the failed members"
# With --run-logs failed, the members that succeeded keep their results but not their run logs.
for d in "$tmp"/flaky-out/members/*/; do
  if grep -q '"ok": true' "$d/status.json"; then
    [[ -s $d/siteA_o.csv && ! -e $d/log.txt ]] || fail "--run-logs failed: $d keeps its log or lost its results"
  fi
done
# A kelvara that changed reruns every member when asked to, and none otherwise.
sleep 1
touch "$tmp/flaky"
flaky_run flaky4
cmp -s "$tmp/flaky3.json" "$tmp/flaky4.json" || fail "a changed kelvara reran members without --new-kelvara"
flaky_run flaky5 --new-kelvara
"$py" - "$tmp/flaky4.json" "$tmp/flaky5.json" <<'EOF' || fail "--new-kelvara did not rerun every member"
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
sys.exit(len(after) != 6 or any(after[m] == before[m] for m in after))
EOF

# --- Links planted among a member's files, or as a member directory: refused naming them, never followed. ---
planted=$tmp/planted
member=$("$sweep_tool" "$tmp/flaky.toml" --list | sed -n '2s/,.*//p')
mkdir -p "$planted/out/members/$member" "$planted/elsewhere"
echo keep > "$planted/victim"
ln -s "$planted/victim" "$planted/out/members/$member/file_path.nml.tmp"
"$sweep_tool" "$tmp/flaky.toml" -o "$planted/out" --cores 2 >/dev/null 2>"$planted/tmp.err"
st=$?
[[ $st -eq 2 ]] && grep -qxF "kelvara-sweep: $planted/out/members/$member/file_path.nml.tmp: refused: a link is in the way of a file to write; 6 of 6 members are left to run" "$planted/tmp.err" ||
  fail "a link planted as file_path.nml.tmp: exit status $st: $(cat "$planted/tmp.err")"
rm -r "$planted/out/members/$member"
ln -s "$planted/elsewhere" "$planted/out/members/$member"
"$sweep_tool" "$tmp/flaky.toml" -o "$planted/out" --cores 2 >/dev/null 2>"$planted/dir.err"
st=$?
[[ $st -eq 2 ]] && grep -qF "$planted/out/members/$member: refused: a member directory is a link" "$planted/dir.err" ||
  fail "a member directory that is a link: exit status $st: $(cat "$planted/dir.err")"
[[ -z $(ls "$planted/elsewhere") && $(cat "$planted/victim") == keep ]] || fail "a planted link was followed"

finish sweep
