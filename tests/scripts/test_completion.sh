#!/usr/bin/env bash
# The bash completion of the tools offers each tool's options as its --help names them, and
# no word of the help's prose.
# Usage: bash test_completion.sh KELVARA SOURCE_DIR
set -uo pipefail
build=$(dirname "$(realpath "$1")")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# shellcheck disable=SC1091
source "$src/tools/completion/kelvara-tools.bash"

# complete PROGRAM WORD: the completions of WORD after PROGRAM, one a line.
complete_word() {
  COMP_WORDS=("$1" "$2")
  COMP_CWORD=1
  _kelvara_tool
  printf '%s\n' "${COMPREPLY[@]}"
}
[[ $(complete_word "$src/tools/kelvara-fit" --mc) == $'--mcmc\n--mcmc-steps\n--mcmc-walkers' ]] \
  || fail "kelvara-fit --mc completes to: $(complete_word "$src/tools/kelvara-fit" --mc | tr '\n' ' ')"
[[ $(complete_word "$src/tools/kelvara-plot" -) == *$'\n-o\n'* ]] || fail "kelvara-plot - does not offer -o"
complete_word "$src/tools/kelvara-plot" - | grep -qx -- '-interlaced' && fail "a word of the help's prose is offered"
[[ $(complete_word "$build/kelvara-check" --v) == --version ]] || fail "kelvara-check --v completes to: $(complete_word "$build/kelvara-check" --v)"
[[ $(complete_word "$src/tools/make-forcing" "$src/example/obs") == "$src/example/observations.csv" ]] \
  || fail "a file name is not completed"
# After an option whose help lists its values: those values; after one that takes a file: file names.
complete_after() {
  COMP_WORDS=("$1" "$2" "$3")
  COMP_CWORD=2
  _kelvara_tool
  printf '%s\n' "${COMPREPLY[@]}"
}
[[ $(complete_after "$src/tools/kelvara-sweep" --long-table "") == $'csv\ngzip\nper-site\nnetcdf' ]] \
  || fail "kelvara-sweep --long-table completes to: $(complete_after "$src/tools/kelvara-sweep" --long-table "" | tr '\n' ' ')"
[[ $(complete_after "$src/tools/kelvara-fit" --error-model s) == scaled ]] \
  || fail "kelvara-fit --error-model s completes to: $(complete_after "$src/tools/kelvara-fit" --error-model s)"
[[ $(complete_after "$src/tools/make-forcing" -o "$src/example/obs") == "$src/example/observations.csv" ]] \
  || fail "a file name after -o is not completed"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "completion: all checks passed"
