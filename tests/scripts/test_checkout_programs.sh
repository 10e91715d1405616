#!/usr/bin/env bash
# From a checkout whose build/ holds the programs and no engine (a build without pybind11), the tools'
# commands in tools/ find kelvara, kelvara-check and kelvara-sweep-summary in build/ with no option
# and nothing of the project on PATH: the package's one search order, then a tool that runs each.
# Usage: bash test_checkout_programs.sh KELVARA SOURCE_DIR
set -uo pipefail
build=$(dirname "$(realpath "$1")")
src=$(realpath "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A checkout: its sources, and a build/ that holds the programs only.
top=$(realpath "$tmp")/checkout
mkdir -p "$top/src" "$top/build"
cp -r "$src/tools" "$src/python" "$src/example" "$src/CMakeLists.txt" "$top/"
cp "$src/src/results_columns.tsv" "$top/src/"
for program in kelvara kelvara-check kelvara-sweep-summary; do
  ln -s "$build/$program" "$top/build/$program"
done
alone() { env -i HOME="$tmp" TMPDIR="${TMPDIR:-/tmp}" LANG=C.UTF-8 MPLBACKEND=Agg PATH=/usr/bin:/bin "$@"; }

for program in kelvara kelvara-check kelvara-sweep-summary; do
  found=$(cd "$tmp" && alone env PYTHONPATH="$top/python" /usr/bin/python3 -c \
    "import sys, kelvara.programs as p; print(p.find(sys.argv[1]))" "$program")
  [[ $found == "$top/build/$program" ]] || fail "$program is found at '$found', not in the checkout's build/"
done
# The package without its engine: it imports, states the results columns (ymd, time, then three per model)
# from src/results_columns.tsv, and says what is missing where the engine is asked for.
said=$(cd "$tmp" && alone env PYTHONPATH="$top/python" /usr/bin/python3 -c "
import kelvara
print(kelvara.HAS_ENGINE, len(kelvara.COLUMNS), kelvara.COLUMNS[:3])
try:
    kelvara.Simulation('.')
except kelvara.EngineMissing as missing:
    print(missing)" 2>&1)
[[ $said == $'False 14 (\'ymd\', \'time\', \'gt-mal[hour-1]\')\nthe package kelvara was built without its engine'* ]] \
  || fail "the package without its engine: $said"
# The tools themselves, from elsewhere: kelvara-forcing runs kelvara-check, kelvara-fit runs kelvara.
cd "$tmp" || exit 1
alone "$top/tools/kelvara-forcing" --fill interpolate --param INALG_S=1000 --param GRALG_S=0.01 \
  --param CAPALG_S=1E6 --param VOLALG_S=1E-6 --param ABSTMP=0 "$top/example/station/site.smet" run1 >out.txt 2>&1
grep -qx "check: kelvara-check finds nothing to report" out.txt || fail "kelvara-forcing: $(tail -3 out.txt)"
alone "$top/tools/kelvara-fit" --model XMDF --free INALG_S --starts 1 --no-plot --output fit "$top/example" \
  "$top/example/observations.csv" >out.txt 2>&1 || fail "kelvara-fit: $(tail -3 out.txt)"
[[ -s fit/fit.json ]] || fail "kelvara-fit wrote no fit.json"
# The checker beside the other tools' commands: tools/kelvara-check runs the one of build/, status and all.
status=0
alone "$top/tools/kelvara-check" "$top/example" >out.txt 2>&1 || status=$?
[[ $status -eq 0 ]] && grep -q "a run would succeed" out.txt || fail "tools/kelvara-check: status $status: $(tail -2 out.txt)"
status=0
alone "$top/tools/kelvara-check" "$tmp/no-such-directory" >out.txt 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "tools/kelvara-check of a missing directory: status $status, not 2"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "checkout programs: all checks passed"
