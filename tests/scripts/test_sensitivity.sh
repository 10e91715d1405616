#!/usr/bin/env bash
# Runs the tests of kelvara-sensitivity and kelvara.sensitivity: the estimators on known functions,
# a brute-force variance, the forcing factors, missing metrics, same bytes for the same seed,
# refusals and all-or-nothing outputs.
# Usage: test_sensitivity.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
if ! compgen -G "$python_package/kelvara/_engine*.so" >/dev/null; then
  echo "the Python package is not built in this build (KELVARA_PYTHON is off)"
  exit 77
fi
export KELVARA_BIN=$kelvara KELVARA_SOURCE_DIR=$src
cd "$src/tests/sensitivity"
exec /usr/bin/python3 -m unittest discover -s . -p 'test_*.py'
