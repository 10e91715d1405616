#!/usr/bin/env bash
# Runs the tests of kelvara-fit (tests/fit/test_*.py) against the given kelvara build.
# Usage: test_fit.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
export KELVARA_BIN=$(realpath "$1")
export KELVARA_SRC=$(realpath "$2")
cd "$KELVARA_SRC/tests/fit"
exec /usr/bin/python3 -m unittest discover -s . -p 'test_*.py' -v
