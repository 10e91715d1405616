# Helpers shared by the sweep tests (sourced, not a test of its own).
# Sets kelvara, src, sweep_tool, py, tmp (a scratch directory) and failures from the test's arguments
# KELVARA SOURCE_DIR; the test's cleanup function runs on exit, and then the scratch directory goes.
kelvara=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
sweep_tool=$src/tools/kelvara-sweep
py=/usr/bin/python3
tmp=$(mktemp -d)
cleanup() { :; }
trap 'cleanup; rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# mtimes MEMBERS_DIR FILE: the modification time of every member's status file, as JSON.
mtimes() {
  "$py" - "$1" >"$2" <<'PYEOF'
import json, os, sys
d = sys.argv[1]
print(json.dumps({m: os.stat(os.path.join(d, m, "status.json")).st_mtime_ns for m in sorted(os.listdir(d))}))
PYEOF
}

# companions DIR: links kelvara's checker and summary helper into DIR, beside a stand-in kelvara there.
companions() {
  local helper
  for helper in kelvara-check kelvara-sweep-summary; do
    [[ -x $(dirname "$kelvara")/$helper ]] && ln -s "$(dirname "$kelvara")/$helper" "$1/$helper"
  done
}

# sweep_file FILE [OVERRIDE...]: the tests' base sweep file (tests/scripts/case_files.py: site A of
# siteA_i.csv, three growth rates and capacities) naming the kelvara under test, with the test's
# overrides PATH=TOML-VALUE ("vary.abstmp=[0.0, 0.5]"; an empty value removes the key or table).
sweep_file() { "$py" "$src/tests/scripts/case_files.py" sweep "$1" "$kelvara" "${@:2}"; }
# The sites of the fixtures copied into data/: A, B (half-hour steps) and broken (a forcing file
# that would end a run), as overrides of the base sweep file.
data_sites=('sites.A.forcing="data/siteA_i.csv"' 'sites.B.forcing="data/siteB_i.csv"' sites.B.dtype=60
  sites.B.cal_step=1800 'sites.broken.forcing="data/broken_i.csv"' sites.broken.dtype=60 sites.broken.cal_step=3600)

# finish NAME: the test's closing line and exit status.
finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all $1 checks passed"
}
