#!/usr/bin/env bash
# kelvara-sweep on a full disk (a small tmpfs in a mount namespace of its own): the file that could not
# be written is named in one line with the members left to run, no temporary file is left, a member
# whose run met the full disk counts as not run, and a sweep on a disk with room runs exactly those.
# Needs root or user namespaces for the mount (skipped otherwise).
# Usage: bash test_sweep_full_disk.sh KELVARA SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/sweep_common.sh"
if [[ $(id -u) == 0 ]]; then unshare=(unshare -m); else unshare=(unshare -rm); fi
if ! "${unshare[@]}" true 2>/dev/null; then
  echo "SKIP: no mount namespace for a small disk"
  exit 77
fi
mkdir "$tmp/disk"
cp "$src/tests/data/sweep/siteA_i.csv" "$tmp/"
sweep_file "$tmp/sweep.toml" "output=\"$tmp/disk/out\"" 'vary.capalg_s={ start = 1e6, stop = 2e7, step = 1e6 }'
export sweep_tool tmp py
"${unshare[@]}" bash -s <<'EOF' >"$tmp/log" 2>&1
out=$tmp/disk/out
sweep() { "$sweep_tool" "$tmp/sweep.toml" --cores 2 --no-check >/dev/null 2>"$tmp/$1.err"; echo "$1: $?"; }
temporary() { find "$tmp/disk" \( -name '*.tmp' -o -name '*.new' \) | sed "s|^|$1: left: |"; }
# Too small for the group files: nothing runs.
mount -t tmpfs -o size=400k tmpfs "$tmp/disk" || exit 1
sweep tiny
temporary tiny
umount "$tmp/disk"
# Room for some members only.
mount -t tmpfs -o size=1m tmpfs "$tmp/disk"
sweep small
temporary small
"$py" - "$out" <<'PYEOF'
import glob, json, os, sys
statuses = [json.load(open(p)) for p in glob.glob(os.path.join(sys.argv[1], "members", "*", "status.json"))]
print("small: not run:", sum(1 for s in statuses if s.get("not_run")),
      "ran:", sum(1 for s in statuses if not s.get("not_run")))
PYEOF
# Room again: the members left run, and only they.
mount -o remount,size=8m "$tmp/disk"
sweep roomy
tail -n +2 "$out/summary.csv" | grep -c ',ok,0,' | sed 's/^/roomy: ok: /'
EOF
cat "$tmp/log" >&2
grep -qx "tiny: 1" "$tmp/log" || fail "a disk too small for the group files did not end with exit status 1"
grep -qE "^kelvara-sweep: $tmp/disk/out/members/A-[0-9a-f]{10}/[a-z_]+\.nml: No space left on device; 60 of 60 members are left to run$" \
  "$tmp/tiny.err" || fail "full disk while planning: $(cat "$tmp/tiny.err")"
grep -q ": left: " "$tmp/log" && fail "temporary files left on a full disk"
grep -qx "small: 1" "$tmp/log" || fail "a disk that fills during the runs did not end with exit status 1"
grep -qE "^kelvara-sweep: the tables could not be written: $tmp/disk/out/\.sweep/tables/g1/[a-z.]+: No space left on device; the tables are left as they were; [1-9][0-9]* of 60 members are left to run$" \
  "$tmp/small.err" || fail "full disk during the runs: $(cat "$tmp/small.err")"
left=$(sed -n 's/.* \([0-9]*\) of 60 members are left to run$/\1/p' "$tmp/small.err")
ran=$(sed -n 's/^small: not run: [0-9]* ran: \([0-9]*\)$/\1/p' "$tmp/log")
[[ -n $ran && $left -eq $((60 - ran)) ]] ||
  fail "members left ($left) are not those without a status of a run that went through (60 - $ran)"
grep -qx "roomy: 0" "$tmp/log" && grep -qx "roomy: ok: 60" "$tmp/log" || fail "the sweep with room again did not complete"
grep -qF "60 members of 1 site(s) in $tmp/disk/out: $left to run" "$tmp/roomy.err" ||
  fail "the sweep with room again did not run the $left members left: $(cat "$tmp/roomy.err")"
finish "sweep on a full disk"
