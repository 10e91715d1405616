#!/usr/bin/env bash
# The sweep tool's unit tests (tests/sweep/test_*.py): sweep files, results summaries by the
# portable reader and the compiled helper built beside kelvara, batches, tables, progress.
# Usage: bash test_sweep_units.sh KELVARA SOURCE_DIR
set -euo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
export PYTHONPATH=$src/tools/sweep
export KELVARA_SWEEP_SUMMARY=$(dirname "$kelvara")/kelvara-sweep-summary
export KELVARA_SWEEP_SUMMARY_REQUIRED=1
cd "$src/tests/sweep"
exec /usr/bin/python3 -m unittest discover -s . -p 'test_*.py' -v
