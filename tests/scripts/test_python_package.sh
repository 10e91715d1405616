#!/usr/bin/env bash
# The Python package kelvara from the build tree and installed with pip into a scratch prefix.
# Usage: test_python_package.sh KELVARA_BIN SOURCE_DIR
set -euo pipefail
bin=$1
src=$2
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$bin"
if ! compgen -G "$python_package/kelvara/_engine*.so" >/dev/null; then
  echo "the Python package is not built in this build (KELVARA_PYTHON is off)"
  exit 77
fi
export KELVARA_BIN=$bin KELVARA_SOURCE_DIR=$src
cd "$src/tests/python"
/usr/bin/python3 -m unittest discover -s . -p 'test_*.py' -v
