#!/usr/bin/env bash
# Each tool's page shows the options exactly as the tool's --help prints them (scripts/docs-help
# writes them there), and each man page made from --help (build option KELVARA_MAN, on wherever help2man is) names every
# option of it.
# Usage: bash test_docs_help.sh KELVARA SOURCE_DIR
set -uo pipefail
build=$(dirname "$(realpath "$1")")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Each Python tool's --version names the project's version.
version=$(sed -n 's/^__version__ = "\([0-9.]*\)"$/\1/p' "$src/python/kelvara/__init__.py")
for tool in kelvara-fit kelvara-forcing kelvara-grid kelvara-plot kelvara-sensitivity kelvara-sweep make-forcing make-forcing-grid; do
  [[ $("$src/tools/$tool" --version 2>&1) == "$tool $version" ]] || fail "$tool --version does not print '$tool $version'"
done

/usr/bin/python3 "$src/scripts/docs-help" --check "$build" \
  || fail "a page's options or range table differ from its tool's --help or the columns statement: run scripts/docs-help"

if [[ -d $build/man ]]; then
  for tool in kelvara kelvara-check kelvara-export kelvara-forcing kelvara-fit kelvara-grid kelvara-plot kelvara-sensitivity kelvara-sweep make-forcing make-forcing-grid; do
    page=$build/man/$tool.1
    [[ -s $page ]] || { fail "no man page $tool.1"; continue; }
    if [[ $tool == kelvara || $tool == kelvara-check ]]; then program=$build/$tool; else program=$src/tools/$tool; fi
    for option in $(COLUMNS=80 "$program" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
      grep -qF -- "${option//-/\\-}" "$page" || fail "$tool.1 lacks $option"
    done
  done
else
  echo "no man pages in $build/man (configure with -DKELVARA_MAN=ON): only the pages checked"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "docs help: all checks passed"
