#!/usr/bin/env bash
# The documentation's worked examples run as printed (tests/scripts/docs_examples.py says how
# an example is marked and where it runs), and the sweep file shown is example/sweep.toml.
# Usage: bash test_docs_examples.sh KELVARA SOURCE_DIR
set -uo pipefail
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
status=0
if ! cmp -s <(sed -n '/^```toml$/,/^```$/p' "$src/docs/kelvara-sweep.md" | sed '1d;$d') "$src/example/sweep.toml"; then
  echo "FAIL: the sweep file in docs/kelvara-sweep.md is not example/sweep.toml" >&2
  status=1
fi
/usr/bin/python3 "$(dirname "$0")/docs_examples.py" "$1" "$src" || status=1
exit "$status"
