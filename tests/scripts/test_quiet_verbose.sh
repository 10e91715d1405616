#!/usr/bin/env bash
# -q, -v and - (standard input or output) of the Python tools (tests/scripts/quiet_verbose.py).
# Usage: test_quiet_verbose.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
export KELVARA_BIN=$(realpath "$1")
export KELVARA_SOURCE_DIR=$(realpath "$2")
exec /usr/bin/python3 -B "$KELVARA_SOURCE_DIR/tests/scripts/quiet_verbose.py" -v
