#!/usr/bin/env bash
# cmake --install of the build into a scratch prefix: the programs, the tools with their package, the
# completions, the man pages, the example case and the Slurm profile where the recipe takes them (its
# copy and edit of the profile give a config.yaml with the account and the partition put in); then,
# with nothing on PATH but the prefix's bin/ and the system's, every command's --help and the
# installed example through every tool, each finding the programs it runs.
# Usage: bash test_install.sh KELVARA SOURCE_DIR
set -uo pipefail
build=$(dirname "$(realpath "$1")")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix=$tmp/opt/kelvara
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || fail "cmake --install: $(tail -5 "$tmp/install.log")"
for program in kelvara kelvara-check kelvara-sweep-summary kelvara-forcing kelvara-fit kelvara-plot kelvara-sweep \
               make-forcing; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is not installed"
done
for tool in kelvara-check kelvara-forcing kelvara-fit kelvara-plot kelvara-sweep make-forcing; do
  [[ -s $prefix/share/bash-completion/completions/$tool ]] || fail "no bash completion for $tool"
done
if [[ -d $build/man ]]; then
  for page in kelvara kelvara-sweep; do
    [[ -s $prefix/share/man/man1/$page.1 ]] || fail "the man page $page.1 is not installed"
  done
fi
# The recipe, with this prefix for /opt/kelvara and a home of the test's.
HOME=$tmp/home && mkdir "$HOME"
cp -r "$prefix/share/kelvara/slurm" ~/kelvara-slurm || fail "the profile is not in share/kelvara/slurm"
sed -i 's/YOUR_ACCOUNT/myaccount/; s/YOUR_PARTITION/mypartition/' ~/kelvara-slurm/config.yaml
grep -qF "slurm_account=myaccount" ~/kelvara-slurm/config.yaml && grep -qF "slurm_partition=mypartition" ~/kelvara-slurm/config.yaml \
  || fail "the recipe's edit left config.yaml without the account and the partition: $(grep -n slurm_ ~/kelvara-slurm/config.yaml)"

# From the prefix alone: nothing on PATH but its bin/ and the system's, no PYTHONPATH, run from
# elsewhere. Every command's --help, then the installed example through every tool, none told where the
# programs are.
tools=(kelvara-check kelvara-forcing kelvara-fit kelvara-plot kelvara-sweep make-forcing)
engine=0
if compgen -G "$build/python/kelvara/_engine*.so" >/dev/null; then
  engine=1
  tools+=(kelvara-export)
fi
alone() { env -i HOME="$HOME" TMPDIR="${TMPDIR:-/tmp}" LANG=C.UTF-8 MPLBACKEND=Agg PATH="$prefix/bin:/usr/bin:/bin" "$@"; }
for tool in "${tools[@]}"; do
  alone "$tool" --help >"$tmp/help.txt" 2>&1 || fail "$tool --help from the prefix: $(tail -3 "$tmp/help.txt")"
  grep -q "^usage: $tool\|^Usage: $tool" "$tmp/help.txt" || fail "$tool --help from the prefix prints no usage line"
done
# The package finds the programs beside it, in the prefix's bin/, with that not on PATH.
packages=$(ls -d "$prefix"/lib/python3*/dist-packages)
for program in kelvara kelvara-check kelvara-sweep-summary; do
  found=$(cd / && env -i PATH=/usr/bin:/bin PYTHONPATH="$packages" /usr/bin/python3 -c \
    "import sys, kelvara.programs as p; print(p.find(sys.argv[1]))" "$program")
  [[ $found == "$(realpath "$prefix")/bin/$program" ]] || fail "the installed package finds $program at '$found', not in $prefix/bin"
done
[[ -s $prefix/share/kelvara/example/model_param.nml ]] || fail "the example is not in share/kelvara/example"
work=$tmp/work && mkdir "$work" && cp -r "$prefix/share/kelvara/example" "$work/case"
step() {  # step WHAT COMMAND...: runs the command in $work, from the prefix alone
  (cd "$work" && alone "${@:2}") >"$tmp/step.txt" 2>&1 || fail "$1: $(tail -3 "$tmp/step.txt")"
}
step "kelvara in the example" sh -c 'cd case && kelvara'
[[ -s $work/case/output/site_o.csv ]] || fail "kelvara wrote no results in the example"
step "kelvara-check of the example" kelvara-check case
step "kelvara-plot of the example" kelvara-plot case
[[ -s $work/case/output/site_o.png ]] || fail "kelvara-plot drew nothing"
step "kelvara-forcing from the station file" kelvara-forcing --fill interpolate --param INALG_S=1000 \
  --param GRALG_S=0.01 --param CAPALG_S=1E6 --param VOLALG_S=1E-6 --param ABSTMP=0 case/station/site.smet run1
grep -qx "check: kelvara-check finds nothing to report" "$tmp/step.txt" || fail "kelvara-forcing did not run kelvara-check"
step "kelvara-fit of the example" kelvara-fit --model XMDF --free INALG_S --starts 1 --no-plot --output fit case \
  case/observations.csv
[[ -s $work/fit/fit.json ]] || fail "kelvara-fit wrote no fit.json"
mkdir -p "$work/sweep/forcing" && cp "$work/case/sweep.toml" "$work/sweep/"
step "make-forcing of site A" make-forcing --seed 1 --output sweep/forcing/glacierA_2019_i.csv
step "make-forcing of site B" make-forcing --seed 2 --output sweep/forcing/glacierB_2019_i.csv
step "kelvara-sweep of the example sweep" kelvara-sweep --cores 2 sweep/sweep.toml
[[ -s $work/sweep/runs/summary.csv ]] || fail "kelvara-sweep wrote no summary.csv"
if ((engine)); then
  step "kelvara-export of the example" kelvara-export -o case.nc case
  [[ -s $work/case.nc ]] || fail "kelvara-export wrote nothing"
  # The fit above ran in-process: the installed package's engine belongs to the installed kelvara.
  (cd / && alone env PYTHONPATH="$packages" /usr/bin/python3 -c \
    "import kelvara.programs as p, sys; sys.exit(p.engine_of_program('$prefix/bin/kelvara') is None)") \
    || fail "the installed package's engine does not belong to the installed kelvara"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install: all checks passed"
