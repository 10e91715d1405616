#!/usr/bin/env bash
# scripts/ensure-packages with apt-get and dpkg-query stood in for: it asks for exactly the
# missing packages of the purposes named (all purposes when none is), refuses an unknown
# purpose, prints one line with apt-get update and --no-install-recommends to an ordinary
# user, and a policy-rc.d it makes for an install (where PID 1 runs no services) is gone
# after it, also after a failed install, while one it did not make is left alone.
# Usage: bash test_ensure_packages.sh KELVARA SOURCE_DIR
set -uo pipefail
src=$(realpath "$2")
tmp=$(mktemp -d)
chmod 755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir "$tmp/scripts" "$tmp/bin"
cp "$src/scripts/ensure-packages" "$tmp/scripts/"
cat >"$tmp/scripts/packages.txt" <<'LIST'
# a list of two purposes
[build]
# a comment
g++
cmake

[cluster]
cmake
munge
LIST
: >"$tmp/installed"
cat >"$tmp/bin/dpkg-query" <<STUB
#!/bin/sh
pkg=\$(eval echo "\\\${\$#}")
grep -qxF "\$pkg" "$tmp/installed" && printf 'install ok installed' && exit 0
exit 1
STUB
cat >"$tmp/bin/apt-get" <<STUB
#!/bin/sh
if [ -e "$tmp/policy-rc.d" ]; then policy=\$(tail -n 1 "$tmp/policy-rc.d"); else policy=none; fi
echo "\$* | policy: \$policy" >>"$tmp/apt.log"
exit \${APT_STATUS:-0}
STUB
chmod 755 "$tmp/bin"/* && chmod -R a+rX "$tmp"
ensure() { PATH=$tmp/bin:$PATH KELVARA_POLICY_RC=$tmp/policy-rc.d "$tmp/scripts/ensure-packages" "$@"; }
case $(cat /proc/1/comm) in
  systemd|init|runit|runit-init|openrc-init|s6-svscan|busybox|upstart|sysvinit) policy_expected=none ;;
  *) policy_expected="exit 101" ;;
esac

# The packages asked for: those of the purposes named, each once, the installed ones left out.
echo g++ >"$tmp/installed"
ensure build 2>/dev/null || fail "ensure-packages build exited $?"
[[ $(cat "$tmp/apt.log") == "update -qq | policy: $policy_expected"$'\n'"install -y -qq --no-install-recommends cmake | policy: $policy_expected" ]] \
  || fail "build: apt-get was run as: $(cat "$tmp/apt.log")"
[[ -e $tmp/policy-rc.d ]] && fail "the policy-rc.d made for the install is left behind"
rm -f "$tmp/apt.log"
ensure 2>/dev/null || fail "ensure-packages (all) exited $?"
[[ $(tail -n 1 "$tmp/apt.log") == "install -y -qq --no-install-recommends cmake munge | policy: $policy_expected" ]] \
  || fail "all purposes: apt-get was run as: $(cat "$tmp/apt.log")"
rm -f "$tmp/apt.log"
printf 'g++\ncmake\n' >"$tmp/installed"
ensure build || fail "nothing missing: exited $?"
[[ -e $tmp/apt.log ]] && fail "nothing missing, yet apt-get ran: $(cat "$tmp/apt.log")"

# A failed install still takes the policy away; a policy that was there stays.
: >"$tmp/installed"
APT_STATUS=100 ensure build 2>/dev/null && fail "a failed install exited 0"
[[ -e $tmp/policy-rc.d ]] && fail "a failed install left its policy-rc.d behind"
printf '#!/bin/sh\n# the machine'"'"'s own\nexit 101\n' >"$tmp/policy-rc.d"
ensure build 2>/dev/null || fail "with a policy-rc.d of the machine's: exited $?"
[[ $(tail -n 1 "$tmp/policy-rc.d") == "exit 101" && $(sed -n 2p "$tmp/policy-rc.d") == "# the machine's own" ]] \
  || fail "the machine's own policy-rc.d was changed or removed"
rm -f "$tmp/policy-rc.d"

# An unknown purpose is refused with the known ones.
ensure build test 2>"$tmp/err"
[[ $? -eq 2 ]] || fail "an unknown purpose did not exit 2"
grep -qF "no purpose 'test'" "$tmp/err" && grep -qF "build cluster" "$tmp/err" || fail "unknown purpose: $(cat "$tmp/err")"

# An ordinary user is given one line that works on a fresh system.
# (Where an ordinary user cannot reach the scratch directory, under a TMPDIR of mode 700, this part
# is left out, and said so.)
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null && ! as_user test -x "$tmp/scripts/ensure-packages"; then
  echo "note: an ordinary user cannot reach $tmp: the line printed for one is not checked"
elif [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  rm -f "$tmp/apt.log"
  PATH=$tmp/bin:$PATH as_user "$tmp/scripts/ensure-packages" cluster \
    2>"$tmp/user.err"
  [[ $? -eq 1 ]] || fail "as an ordinary user: not exit status 1"
  [[ $(cat "$tmp/user.err") == "Missing packages; run as root:"$'\n'"  apt-get update && apt-get install -y --no-install-recommends cmake munge" ]] \
    || fail "as an ordinary user it printed: $(cat "$tmp/user.err")"
  [[ -e $tmp/apt.log ]] && fail "as an ordinary user apt-get ran"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ensure-packages: all checks passed"
