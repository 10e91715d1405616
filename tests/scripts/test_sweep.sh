#!/usr/bin/env bash
# End-to-end test of kelvara-sweep: a sweep over three sites run with 2 cores, its collected tables,
# reruns of changed members only, a broken forcing file, and sweep files that must be refused.
# Usage: bash test_sweep.sh KELVARA SOURCE_DIR
set -uo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
sweep_tool=$src/tools/kelvara-sweep
fixtures=$src/tests/data/sweep
py=/usr/bin/python3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Site B lives in a directory whose name holds an apostrophe and a blank, so
# that its INFILE text only reads back right when quoted correctly.
mkdir -p "$tmp/data" "$tmp/it's a site"
cp "$fixtures/siteA_i.csv" "$tmp/data/"
cp "$fixtures/broken_i.csv" "$tmp/data/"
cp "$fixtures/siteB_i.csv" "$tmp/it's a site/"

cat > "$tmp/sweep.toml" <<EOF
output = "out"
kelvara = "$kelvara"

[sites.A]
forcing = "data/siteA_i.csv"
dtype = 60
cal_step = 3600

[sites.B]
forcing = "it's a site/siteB_i.csv"
dtype = 60
cal_step = 1800

[sites.broken]
forcing = "data/broken_i.csv"
dtype = 60
cal_step = 3600

[fixed]
inalg_s = 1000.0
volalg_s = 1e-06
abstmp = 0.0

[vary]
gralg_s = [0.0005, 0.001]
capalg_s = { start = 1e6, stop = 2e6, step = 1e6 }
EOF

run_sweep() {  # run_sweep NAME: runs the sweep with 2 cores; keeps stderr in $tmp/NAME.err, status in $status
  "$sweep_tool" "$tmp/sweep.toml" --cores 2 >"$tmp/$1.out" 2>"$tmp/$1.err"
  status=$?
}

# mtimes FILE: the modification times of every member's status file, as JSON.
mtimes() {
  "$py" - "$tmp/out/members" >"$1" <<'EOF'
import json, os, sys
d = sys.argv[1]
print(json.dumps({m: os.stat(os.path.join(d, m, "status.json")).st_mtime_ns for m in sorted(os.listdir(d))}))
EOF
}

# check_tables: long.csv holds every row of every good member's results file, in member order,
# after the member's id, site and parameters; summary.csv agrees with the results files.
check_tables() {
  "$py" - "$tmp/out" "$1" <<'EOF' || fail "collected tables ($1)"
import csv, math, os, sys
out, gralg2 = sys.argv[1], sys.argv[2]
members = [f"{s}-{k:04d}" for s in ("A", "B", "broken") for k in (1, 2, 3, 4)]
good = [m for m in members if not m.startswith("broken")]
params = {1: ("0.0005", "1000000.0"), 2: ("0.0005", "2000000.0"),
          3: (gralg2, "1000000.0"), 4: (gralg2, "2000000.0")}
steps = {"A": ("60", "3600"), "B": ("60", "1800")}
with open(os.path.join(out, "long.csv"), newline="") as f:
    long_rows = list(csv.reader(f))
expected = []
problems = []
for m in good:
    site, k = m.split("-")[0], int(m.split("-")[1])
    with open(os.path.join(out, "members", m, f"site{site}_o.csv")) as f:
        lines = f.read().splitlines()
    if len(lines) < 2:
        problems.append(f"{m}: results file has no data rows")
    head = [m, site, *steps[site], "1000.0", params[k][0], params[k][1], "1e-06", "0.0"]
    expected += [head + line.split(",") for line in lines[1:]]
header = lines[0].split(",")
if long_rows[0] != ["member", "site", "dtype", "cal_step", "inalg_s", "gralg_s", "capalg_s",
                    "volalg_s", "abstmp"] + header:
    problems.append(f"long.csv header: {long_rows[0]}")
if long_rows[1:] != expected:
    problems.append(f"long.csv rows differ from the results files ({len(long_rows) - 1} rows, "
                    f"{len(expected)} expected)")
with open(os.path.join(out, "summary.csv"), newline="") as f:
    summary = {r["member"]: r for r in csv.DictReader(f)}
if sorted(summary) != sorted(members):
    problems.append(f"summary members: {sorted(summary)}")
for m in good:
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
for m in members[8:]:
    if summary[m]["status"] != "failed" or summary[m]["exit_status"] in ("", "0"):
        problems.append(f"{m}: summary {summary[m]['status']} {summary[m]['exit_status']}")
for p in problems:
    print(p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
}

# --- First run: 12 members over 3 sites, the 4 of site "broken" fail. ---
run_sweep first
[[ $status -eq 3 ]] || { fail "first run: exit status $status, expected 3"; cat "$tmp/first.err" >&2; }
check_tables 0.001
for k in 1 2 3 4; do
  dir=$tmp/out/members/broken-000$k
  grep -q "^member broken-000$k (site broken) failed: kelvara ended with exit status" "$tmp/first.err" ||
    fail "broken-000$k is not reported as failed"
  grep -qxF "  directory: $dir" "$tmp/first.err" || fail "broken-000$k: directory not reported"
  [[ -s $dir/console.txt ]] || fail "broken-000$k: no console output kept"
  # The report carries the member's console output, indented.
  sed 's/^/    /' "$dir/console.txt" > "$tmp/console.want"
  grep -qF -f "$tmp/console.want" "$tmp/first.err" || fail "broken-000$k: console output not reported"
done
grep -c '^member .* failed' "$tmp/out/failures.txt" | grep -qx 4 || fail "failures.txt does not list 4 members"

# The group files, byte for byte: reals in their shortest exact form, texts in
# apostrophes with the inner apostrophe doubled.
printf '%s\n' '&MPARA' ' DTYPE = 60' ' CAL_STEP = 1800' ' INALG_S = 1000.0' ' GRALG_S = 0.001' \
  ' CAPALG_S = 2000000.0' ' VOLALG_S = 1e-06' ' ABSTMP = 0.0' '/' > "$tmp/mpara.want"
cmp -s "$tmp/mpara.want" "$tmp/out/members/B-0004/model_param.nml" || fail "B-0004/model_param.nml"
infile_text=$(printf '%s' "$tmp/it's a site" | sed "s/'/''/g")
printf '%s\n' '&FPATH' " FNAME = 'siteB'" " INFILE = '$infile_text'" " OUTFILE = '.'" '/' > "$tmp/fpath.want"
cmp -s "$tmp/fpath.want" "$tmp/out/members/B-0001/file_path.nml" || fail "B-0001/file_path.nml"
grep -qF "input file path = $tmp/it's a site" "$tmp/out/members/B-0001/log.txt" ||
  fail "B-0001/log.txt does not show the forcing directory read back"

# --- Second run, nothing changed: no member runs again. ---
mtimes "$tmp/t1.json"
sleep 1
run_sweep second
[[ $status -eq 3 ]] || fail "second run: exit status $status, expected 3"
mtimes "$tmp/t2.json"
cmp -s "$tmp/t1.json" "$tmp/t2.json" || fail "an unchanged sweep ran members again"

# --- Third run, one varied value changed: only its members run again. ---
sed -i 's/gralg_s = \[0.0005, 0.001\]/gralg_s = [0.0005, 0.002]/' "$tmp/sweep.toml"
run_sweep third
[[ $status -eq 3 ]] || fail "third run: exit status $status, expected 3"
mtimes "$tmp/t3.json"
"$py" - "$tmp/t2.json" "$tmp/t3.json" <<'EOF' || fail "a changed growth rate did not rerun exactly its members"
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:])
rerun = sorted(m for m in after if after[m] != before[m])
want = sorted(f"{s}-000{k}" for s in ("A", "B", "broken") for k in (3, 4))
if rerun != want:
    print("rerun:", rerun, "expected:", want, file=sys.stderr)
    sys.exit(1)
EOF
check_tables 0.002

# --- Asked to, the failed members run again and only they. ---
"$sweep_tool" "$tmp/sweep.toml" --cores 2 --retry-failed >/dev/null 2>"$tmp/retry.err"
[[ $? -eq 3 ]] || fail "retry run: exit status not 3"
mtimes "$tmp/t3r.json"
"$py" - "$tmp/t3.json" "$tmp/t3r.json" <<'EOF' || fail "--retry-failed did not rerun exactly the failed members"
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:])
rerun = sorted(m for m in after if after[m] != before[m])
if rerun != [f"broken-000{k}" for k in (1, 2, 3, 4)]:
    print("rerun:", rerun, file=sys.stderr)
    sys.exit(1)
EOF
cp "$tmp/t3r.json" "$tmp/t3.json"

# --- Fourth run, the broken forcing file mended: its members run and all succeed. ---
cp "$fixtures/siteA_i.csv" "$tmp/data/broken_i.csv"
run_sweep fourth
[[ $status -eq 0 ]] || { fail "fourth run: exit status $status, expected 0"; cat "$tmp/fourth.err" >&2; }
[[ ! -s $tmp/out/failures.txt ]] || fail "failures.txt not empty after all members succeeded"
mtimes "$tmp/t4.json"
"$py" - "$tmp/t3.json" "$tmp/t4.json" <<'EOF' || fail "the mended site did not rerun exactly its members"
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:])
rerun = sorted(m for m in after if after[m] != before[m])
if rerun != [f"broken-000{k}" for k in (1, 2, 3, 4)]:
    print("rerun:", rerun, file=sys.stderr)
    sys.exit(1)
EOF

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
"$sweep_tool" "$tmp/link.toml" --cores 2 >/dev/null 2>"$tmp/link.err" || fail "link mode: $(tail -5 "$tmp/link.err")"
[[ $(readlink "$tmp/link-out/members/L-0001/siteA_i.csv") == "$long_dir/siteA_i.csv" ]] ||
  fail "link mode: forcing file not linked into the member's directory"
grep -qxF " INFILE = '.'" "$tmp/link-out/members/L-0001/file_path.nml" || fail "link mode: INFILE is not '.'"
cmp -s <(tail -n +2 "$tmp/link-out/members/L-0001/siteA_o.csv") <(tail -n +2 "$tmp/link-out/long.csv" | cut -d, -f10-) ||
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
grep -qF "member A-0001 (site A) failed: kelvara did not end within 1 seconds" "$tmp/hang.err" ||
  fail "hanging member not reported: $(tail -3 "$tmp/hang.err")"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all sweep checks passed"
