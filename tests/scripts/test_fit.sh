#!/usr/bin/env bash
# Runs the tests of kelvara-fit (tests/fit/test_fit.py and test_objective.py) against the
# given kelvara build; test_fit_statistics.sh and test_fit_outputs.sh run the others, so
# that CTest runs the three at once.
# Usage: test_fit.sh KELVARA_BINARY SOURCE_DIR [TEST_MODULE...]
set -euo pipefail
export KELVARA_BIN=$(realpath "$1")
export KELVARA_SOURCE_DIR=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
shift 2
cd "$KELVARA_SOURCE_DIR/tests/fit"
if [[ $# -eq 0 ]]; then
  set -- test_fit test_objective test_engines test_observation_rules
fi
exec /usr/bin/python3 -m unittest -v "$@"
