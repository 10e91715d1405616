#!/usr/bin/env bash
# The map of the code holds (tests/scripts/code_map.py).
# Usage: test_code_map.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
exec /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/code_map.py" "$2"
