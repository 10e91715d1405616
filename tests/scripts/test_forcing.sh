#!/usr/bin/env bash
# Runs the tests of kelvara-forcing and its package: units, readers, the time grid,
# group files, and conversions of station, snow-model, NetCDF and CSV sources run by kelvara.
# Usage: test_forcing.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
export KELVARA_BIN=$kelvara
export KELVARA_CHECK_BIN=$(dirname "$kelvara")/kelvara-check
export KELVARA_SOURCE_DIR=$src
cd "$src/tests/forcing"
exec /usr/bin/python3 -m unittest discover -s . -p 'test_*.py'
