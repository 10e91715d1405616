#!/usr/bin/env bash
# Runs the tests of kelvara-grid: every cell of generated grids against kelvara-forcing --index and
# a run, the layouts, seasons, area fractions and the refusals.
# Usage: test_grid.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
if ! compgen -G "$python_package/kelvara/_engine*.so" >/dev/null; then
  echo "the Python package is not built in this build (KELVARA_PYTHON is off)"
  exit 77
fi
export KELVARA_BIN=$kelvara KELVARA_SOURCE_DIR=$src
cd "$src/tests/grid"
exec /usr/bin/python3 -m unittest discover -s . -p 'test_*.py'
