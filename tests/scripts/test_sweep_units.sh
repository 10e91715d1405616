#!/usr/bin/env bash
# The sweep tool's unit tests (tests/sweep/test_*.py): sweep files (also under generated input), results
# summaries by the portable reader and the compiled helper built beside kelvara, batches, tables, the lock,
# the members' parameter checks, progress.
# Usage: bash test_sweep_units.sh KELVARA SOURCE_DIR
set -euo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
export KELVARA_BIN=$kelvara
export KELVARA_SWEEP_SUMMARY=$(dirname "$kelvara")/kelvara-sweep-summary
export KELVARA_SWEEP_SUMMARY_REQUIRED=1
# What the generated-input test keeps between runs goes to a scratch directory, not the source tree.
HYPOTHESIS_STORAGE_DIRECTORY=$(mktemp -d)
export HYPOTHESIS_STORAGE_DIRECTORY
trap 'rm -rf "$HYPOTHESIS_STORAGE_DIRECTORY"' EXIT
cd "$src/tests/sweep"
/usr/bin/python3 -B -m unittest discover -s . -p 'test_*.py' -v
