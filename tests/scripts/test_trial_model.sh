#!/usr/bin/env bash
# A fifth model through every tool: the trial build (tests/trial/) adds XMlag, XM with its growth two
# hours behind, to the model list and its three columns to the statement of the results columns;
# the program, the checker, the sweep's summary helper, kelvara-sweep, kelvara-plot, kelvara-fit and
# kelvara-export, each run once on it, name it in what they write.
# Usage: test_trial_model.sh KELVARA_BINARY SOURCE_DIR
set -uo pipefail
build=$(dirname "$(realpath "$1")")
src=$(realpath "$2")
trial=$build/trial
if [[ ! -x $trial/kelvara || ! -f $trial/python/kelvara/results_columns.tsv ]]; then
  echo "the trial build is not in $trial (configured with -DKELVARA_TRIAL_MODEL=OFF)"
  exit 77
fi
export PYTHONPATH=$trial/python
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Eight warm hours on snow: the growth time of XM is the step's number, XMlag's curve is two behind.
# The working directories: N0 1000, r 0.5, K 1E4 (tests/scripts/case_files.py).
{
  printf 'date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m/h\n'
  for h in 10 11 12 13 14 15 16 17; do printf '2019-06-01,%s:00,100,1.0,300,0\n' "$h"; done
} >"$tmp/forcing.csv"
case_dir() { "$py" "$src/tests/scripts/case_files.py" workdir "$1" "$tmp/forcing.csv" "${@:2}"; }
case_dir "$tmp/run"
results=$tmp/run/output/site_o.csv

# --- The program: three columns more, XMlag's cells those of XM two steps before.
(cd "$tmp/run" && "$trial/kelvara" >/dev/null 2>&1) || fail "the trial kelvara failed"
header=$(head -n 1 "$results")
[[ $header == *",bio-XMDF[uL*m-2],gt-XMlag[hour-1],cl-XMlag[cells*m-2],bio-XMlag[uL*m-2]" ]] ||
  fail "results header: $header"
"$py" - "$results" <<'EOF' || fail "XMlag's cells are not the logistic curve two hours behind, nor XM's two steps before"
import math, sys
lines = open(sys.argv[1]).read().splitlines()
head, rows = lines[0].split(","), [line.split(",") for line in lines[1:]]
xm, lag = head.index("cl-XM[cells*m-2]"), head.index("cl-XMlag[cells*m-2]")
# K / (((K - N0) / N0) exp(-r g) + 1) at g = 0, 0, 1, ..., 6 hours: 1000, 1000, 1548.3, 2319.7, ...
want = [1e4 / (9 * math.exp(-0.5 * max(k - 2, 0)) + 1) for k in range(1, 9)]
sys.exit(not (len(rows) == 8 and all(math.isclose(float(r[lag]), w, rel_tol=1e-6) for r, w in zip(rows, want))
              and [r[lag] for r in rows[2:]] == [r[xm] for r in rows[:6]]))
EOF

# --- The sweep's summary helper: six texts more, those of XMlag's columns.
"$trial/kelvara-sweep-summary" "$results" >"$tmp/summary.txt" || fail "kelvara-sweep-summary failed"
"$py" - "$results" "$tmp/summary.txt" <<'EOF' || fail "the summary helper's texts of XMlag: $(tr '\n' ' ' <"$tmp/summary.txt")"
import sys
lines = open(sys.argv[1]).read().splitlines()
head, rows = lines[0].split(","), [line.split(",") for line in lines[1:]]
out = open(sys.argv[2]).read().split("\n")
cl, bio, gt = (head.index(f"{q}-XMlag[{u}]") for q, u in (("cl", "cells*m-2"), ("bio", "uL*m-2"), ("gt", "hour-1")))
# 8 lines; 5 models x 6 texts + melt-out (none: snow to the end); XMlag's peak on the last line.
want = rows[-1][cl], rows[-1][0], rows[-1][1], rows[-1][bio], rows[-1][gt], rows[-1][gt]
sys.exit(not (out[0] == "8" and len(out) == 1 + 32 + 1 and tuple(out[25:31]) == want and out[31:33] == ["", ""]))
EOF

# --- The checker: with no initial cells every model's columns stay zero, and it names XMlag's.
case_dir "$tmp/zero" INALG_S=0
(cd "$tmp/zero" && "$trial/kelvara-check" >"$tmp/check.txt" 2>&1)
grep -qF "INALG_S = 0: the results columns cl-mal, bio-mal, cl-XM, bio-XM, cl-XMD, bio-XMD, cl-XMDF, bio-XMDF, cl-XMlag, bio-XMlag are zero from the first step with snow on" \
  "$tmp/check.txt" || fail "the checker does not name XMlag's columns: $(cat "$tmp/check.txt")"

# --- kelvara-sweep: one member, its summary row with XMlag's columns from the helper beside kelvara.
"$py" "$src/tests/scripts/case_files.py" sweep "$tmp/sweep.toml" "$trial/kelvara" 'sites.A.forcing="run/forcing/site_i.csv"' \
  fixed.gralg_s=0.5 fixed.capalg_s=1.0E4 fixed.volalg_s=1.0E-6 vary=
"$src/tools/kelvara-sweep" "$tmp/sweep.toml" --cores 1 -q >"$tmp/sweep.out" 2>&1 ||
  fail "kelvara-sweep on the trial build: $(cat "$tmp/sweep.out")"
"$py" - "$tmp/out/summary.csv" "$tmp/summary.txt" <<'EOF' || fail "summary.csv: $(cat "$tmp/out/summary.csv")"
import csv, sys
row = list(csv.DictReader(open(sys.argv[1])))[0]
helper = open(sys.argv[2]).read().split("\n")
kinds = ("peak_cl", "peak_ymd", "peak_time", "peak_bio", "final_gt", "longest_gt")
sys.exit([row.get(f"{k}-XMlag") for k in kinds] != helper[25:31])
EOF

# --- kelvara-plot: a fifth line in each model panel, in a colour of its own.
"$src/tools/kelvara-plot" "$tmp/run" -o "$tmp/run.png" -q || fail "kelvara-plot on the trial build"
"$py" - "$tmp/run" <<'EOF' || fail "the plot's model panels do not draw XMlag in a colour of its own"
import sys
import types
from kelvara.plot import cli
from kelvara.results import read_results
from kelvara.workdir import Case, read_forcing
case = Case(sys.argv[1])
args = types.SimpleNamespace(font_size=9, width=11.0, height=12.0, size="screen", biomass_scale="auto", title=None)
fig = cli.draw(case, read_forcing(case.forcing_path), read_results(case.results_path), args)
panels = [ax for ax in fig.axes if ax.get_title(loc="left")[:3] in ("(d)", "(e)")]
ok = len(panels) == 2
for ax in panels:
    lines = [line for line in ax.get_lines() if not line.get_label().startswith("_")]
    ok = ok and [line.get_label() for line in lines] == ["mal", "XM", "XMD", "XMDF", "XMlag"]
    ok = ok and len({line.get_color() for line in lines}) == 5 and "five models" in ax.get_title(loc="left")
sys.exit(not ok)
EOF

# --- kelvara-fit: XMlag fitted by runs of the program.
printf '%s\n' date,time,cells,factor 2019-06-01,12:00,1000,1.3 2019-06-01,13:00,1548,1.3 2019-06-01,14:00,2320,1.3 \
  2019-06-01,15:00,3324,1.3 2019-06-01,16:00,4508,1.3 2019-06-01,17:00,5751,1.3 >"$tmp/obs.csv"
"$src/tools/kelvara-fit" "$tmp/run" "$tmp/obs.csv" --model xmlag --engine process --kelvara "$trial/kelvara" \
  --output "$tmp/fit" --no-plot -q >"$tmp/fit.out" 2>&1 || fail "kelvara-fit of XMlag: $(cat "$tmp/fit.out")"
"$py" -c 'import json, sys; sys.exit(list(json.load(open(sys.argv[1]))["models"]) != ["XMlag"])' \
  "$tmp/fit/fit.json" 2>/dev/null || fail "fit.json does not hold the fit of XMlag"
[[ -f $tmp/fit/XMlag/model_param.nml ]] || fail "no fitted working directory XMlag"

# --- kelvara-export (where the trial build has the engine): XMlag's three variables.
if compgen -G "$trial/python/kelvara/_engine*.so" >/dev/null; then
  "$src/tools/kelvara-export" "$tmp/run" -o "$tmp/run.nc" >/dev/null 2>&1 || fail "kelvara-export on the trial build"
  "$py" -c 'import netCDF4, sys; v = netCDF4.Dataset(sys.argv[1]).variables
sys.exit(not all(f"{q}_XMlag" in v for q in ("grtime", "cell", "biomass")))' "$tmp/run.nc" ||
    fail "the NetCDF file has no variables of XMlag"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "test_trial_model: all checks passed"
