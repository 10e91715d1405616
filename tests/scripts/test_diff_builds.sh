#!/usr/bin/env bash
# Checks the differential harness: a build against itself agrees over a mix of endings, and a
# build whose run log differs in one byte is caught.
# Usage: test_diff_builds.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
harness=$src/scripts/diff-builds
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The same build twice: no difference, and the directories reach several endings.
status=0
"$harness" "$kelvara" "$kelvara" --count 100 --seed 11 --jobs 4 > "$tmp/same.txt" || status=$?
cat "$tmp/same.txt"
[[ $status -eq 0 ]] || fail "the same build twice ends with status $status, not 0"
grep -qx 'no differences' "$tmp/same.txt" || fail "the same build twice does not say 'no differences'"
endings=$(grep -cE '^ +[0-9]+  [0-9]+ ' "$tmp/same.txt" || true)
[[ $endings -ge 3 ]] || fail "only $endings different endings in 100 directories"
grep -qE '^ +[0-9]+  0 normal end$' "$tmp/same.txt" || fail "no normal end among the endings"

# A build that changes the first byte of a regular, non-empty run log is reported, with the file.
cat > "$tmp/altered" <<WRAPPER
#!/bin/sh
"$kelvara"
status=\$?
if [ -f log.txt ] && [ ! -L log.txt ] && [ -s log.txt ]; then
  printf '#' | dd of=log.txt bs=1 count=1 conv=notrunc 2>/dev/null
fi
exit \$status
WRAPPER
chmod +x "$tmp/altered"
status=0
"$harness" "$kelvara" "$tmp/altered" --count 12 --seed 11 --keep "$tmp/kept" > "$tmp/altered.txt" || status=$?
cat "$tmp/altered.txt"
[[ $status -eq 1 ]] || fail "an altered run log ends with status $status, not 1"
grep -qE '^  case[0-9]+: log.txt line 1$' "$tmp/altered.txt" || fail "the altered run log is not named"
grep -qE "^    new: '#" "$tmp/altered.txt" || fail "the altered line is not shown"
kept=$(ls "$tmp/kept" | head -n 1)
[[ -n $kept && -f $tmp/kept/$kept/new/log.txt && -f $tmp/kept/$kept/old/log.txt ]] \
  || fail "--keep does not keep both runs of a differing directory"
cmp -s "$tmp/kept/$kept/new/log.txt" "$tmp/kept/$kept/old/log.txt" && fail "the kept run logs agree"

# A build whose tracebacks name other frames agrees: of a fatal report only its line and the
# traceback's heading count. The same build whose report line differs does not.
# (The harness runs each build with a clean environment, so the wrappers carry their mode.)
for mode in frames report; do
  cat > "$tmp/$mode" <<WRAPPER
#!/bin/sh
"$kelvara" 2> .stderr
status=\$?
awk -v mode=$mode '
  /^forrtl: severe/ && mode == "report" { sub(/severe/, "Severe") }
  seen_heading { gsub(/[0-9A-F]/, "0") }
  /^Image / { seen_heading = 1 }
  { print }' .stderr >&2
rm -f .stderr
exit \$status
WRAPPER
  chmod +x "$tmp/$mode"
done
status=0
"$harness" "$kelvara" "$tmp/frames" --count 40 --seed 11 > "$tmp/frames.txt" || status=$?
[[ $status -eq 0 ]] || { cat "$tmp/frames.txt"; fail "other traceback frames are reported as a difference"; }
grep -qE '^ +[0-9]+  (17|18|19|24|59|64) fatal report$' "$tmp/frames.txt" || fail "no fatal report among 40 directories"
status=0
"$harness" "$kelvara" "$tmp/report" --count 40 --seed 11 > "$tmp/report.txt" || status=$?
[[ $status -eq 1 ]] || fail "another report line ends with status $status, not 1"
grep -qE '^  case[0-9]+: standard error line 1$' "$tmp/report.txt" || fail "the report line is not named"

# Bad arguments are refused with status 2.
for bad in "" "$kelvara" "$kelvara /nonexistent" "$kelvara $kelvara --count x" \
           "$kelvara $kelvara --jobs 0" "$kelvara $kelvara --checker-old $kelvara"; do
  status=0
  "$harness" $bad > /dev/null 2>&1 || status=$?
  [[ $status -eq 2 ]] || fail "'$bad' ends with status $status, not 2"
done
echo "diff-builds: all checks passed"
