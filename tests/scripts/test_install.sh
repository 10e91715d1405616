#!/usr/bin/env bash
# The install that the Slurm recipe starts from: cmake --install of the build into a prefix puts
# the programs, the tools, their completions and the Slurm profile where the recipe takes them, and the recipe's copy
# and edit of the profile give a config.yaml with the account and the partition put in.
# Usage: bash test_install.sh KELVARA SOURCE_DIR
set -uo pipefail
build=$(dirname "$(realpath "$1")")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix=$tmp/opt/kelvara
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || fail "cmake --install: $(tail -5 "$tmp/install.log")"
for program in kelvara kelvara-check kelvara-sweep-summary kelvara-forcing kelvara-fit kelvara-plot kelvara-sweep make-forcing; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is not installed"
done
for tool in kelvara-check kelvara-forcing kelvara-fit kelvara-plot kelvara-sweep make-forcing; do
  [[ -s $prefix/share/bash-completion/completions/$tool ]] || fail "no bash completion for $tool"
done
if [[ -d $build/man ]]; then
  [[ -s $prefix/share/man/man1/kelvara-sweep.1 ]] || fail "the man pages are not installed"
fi
# The recipe, with this prefix for /opt/kelvara and a home of the test's.
HOME=$tmp/home && mkdir "$HOME"
cp -r "$prefix/share/kelvara/slurm" ~/kelvara-slurm || fail "the profile is not in share/kelvara/slurm"
sed -i 's/YOUR_ACCOUNT/myaccount/; s/YOUR_PARTITION/mypartition/' ~/kelvara-slurm/config.yaml
grep -qF "slurm_account=myaccount" ~/kelvara-slurm/config.yaml && grep -qF "slurm_partition=mypartition" ~/kelvara-slurm/config.yaml \
  || fail "the recipe's edit left config.yaml without the account and the partition: $(grep -n slurm_ ~/kelvara-slurm/config.yaml)"
"$prefix/bin/kelvara-sweep" --help >/dev/null || fail "the installed kelvara-sweep --help failed"
# The Python package, where the build has it: the installed kelvara-export finds the installed
# package, and so does the installed kelvara-fit its engine, from anywhere.
if [[ -f $build/python/kelvara/__init__.py ]]; then
  cp -r "$(realpath "$2")/example" "$tmp/example"
  (cd / && "$prefix/bin/kelvara-export" -o "$tmp/example.nc" "$tmp/example") || fail "the installed kelvara-export failed"
  [[ -s $tmp/example.nc ]] || fail "the installed kelvara-export wrote nothing"
  (cd / && /usr/bin/python3 -c "import sys; sys.path.insert(0, '$prefix/share/kelvara'); from fit.engine_forward import find_engine; sys.exit(find_engine('$prefix/bin/kelvara') is None)") \
    || fail "the installed kelvara-fit does not find the installed engine"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install: all checks passed"
