#!/usr/bin/env bash
# kelvara-sweep's members run in-process by the engine (the default) and one program each
# (--engine process) leave the same files, byte for byte, the broken site's failures included.
# Usage: bash test_sweep_engines.sh KELVARA SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/sweep_common.sh"
fixtures=$src/tests/data/sweep
if [[ ! -f $(dirname "$kelvara")/python/kelvara/__init__.py ]]; then
  echo "no Python package kelvara beside $kelvara: the engine cannot be compared"
  exit 77
fi
mkdir -p "$tmp/data"
cp "$fixtures/siteA_i.csv" "$fixtures/siteB_i.csv" "$fixtures/broken_i.csv" "$tmp/data/"
for engine in auto process; do
  sweep_file "$tmp/$engine.toml" "output=\"out-$engine\"" "${data_sites[@]}"
  "$sweep_tool" "$tmp/$engine.toml" --cores 3 --no-check --engine "$engine" >"$tmp/$engine.out" 2>"$tmp/$engine.err"
  echo "$?" >"$tmp/$engine.status"
done
[[ $(cat "$tmp/auto.status") == "$(cat "$tmp/process.status")" ]] ||
  fail "exit status $(cat "$tmp/auto.status") in-process, $(cat "$tmp/process.status") with a program per member"
# Every member's files: log.txt, results and the group files byte for byte; console.txt too but
# for the frames of a fatal report's traceback (names and addresses of each build and run);
# status.json only differs in its run time.
frames() { sed '/^Image  /,$d' "$1"; }
count=0
while IFS= read -r -d '' file; do
  rel=${file#"$tmp/out-process/"}
  case $rel in
    */status.json) continue ;;
    */console.txt) cmp -s <(frames "$file") <(frames "$tmp/out-auto/$rel") || fail "$rel differs between the engines" ;;
    *) cmp -s "$file" "$tmp/out-auto/$rel" || fail "$rel differs between the engines" ;;
  esac
  count=$((count + 1))
done < <(find "$tmp/out-process/members" -type f -print0)
((count > 40)) || fail "only $count member files compared"
"$py" - "$tmp" <<'PY' || fail "status.json differs between the engines beyond its seconds"
import glob, json, os, sys
tmp = sys.argv[1]
paths = glob.glob(os.path.join(tmp, "out-process", "members", "*", "status.json"))
assert paths
for path in paths:
    a = json.load(open(path))
    b = json.load(open(path.replace("out-process", "out-auto")))
    for s in (a, b):
        s.pop("seconds", None)
        s["directory"] = os.path.basename(s["directory"])
    assert a == b, (a, b)
PY
finish "sweep engine"
