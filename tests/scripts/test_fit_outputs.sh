#!/usr/bin/env bash
# Runs the checks of kelvara-fit's outputs (tests/fit/test_outputs.py): all or nothing
# under kill -9, signals and a full disk, planted links refused, leftovers removed.
# Usage: test_fit_outputs.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
exec bash "$(dirname "$0")/test_fit.sh" "$1" "$2" test_outputs
