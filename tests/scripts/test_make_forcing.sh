#!/usr/bin/env bash
# Checks the forcing generator: record layout, hourly dates, determinism and plausible values.
# Usage: test_make_forcing.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
gen=$src/tools/make-forcing
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Same seed, same bytes; another seed, another series.
"$gen" --seed 7 --output "$tmp/a.csv"
"$gen" --seed 7 > "$tmp/b.csv"
cmp -s "$tmp/a.csv" "$tmp/b.csv" || fail "two files of seed 7 differ"
"$gen" --seed 8 --output "$tmp/c.csv"
! cmp -s "$tmp/a.csv" "$tmp/c.csv" || fail "seeds 7 and 8 give the same file"
# The example's forcing is the generator's default season.
"$gen" --records 3672 --start 2019-03-01 --seed 1 --output "$tmp/example.csv"
cmp -s "$tmp/example.csv" "$src/example/forcing/site_i.csv" || fail "example forcing is not the generator's output"

# Only the headers for no records; options out of range are refused.
"$gen" --records 0 --output "$tmp/none.csv"
[[ $(wc -l < "$tmp/none.csv") -eq 2 ]] || fail "--records 0 does not give the two headers alone"
for bad in "--records -1" "--start 2019-02-30" "--seed -3" "--records x"; do
  status=0
  "$gen" $bad --output "$tmp/bad.csv" 2>/dev/null || status=$?
  [[ $status -eq 2 ]] || fail "'$bad' ends with status $status, not 2"
done

# Layout and physics of a season, a run across a leap day that starts at 23:00,
# and a long series of several years.
"$gen" --records 50 --start "2020-02-27 23:00" --seed 3 --output "$tmp/leap.csv"
"$gen" --records 30000 --start 2018-10-01 --seed 5 --output "$tmp/long.csv"
/usr/bin/python3 - "$tmp/a.csv" "$tmp/leap.csv" "$tmp/long.csv" <<'EOF'
import datetime as dt
import re
import sys

def fail(message):
    sys.exit(f"FAIL: {message}")

NUMBER = r"-?\d+\.\d+"
RECORD = re.compile(rf"(\d{{4}}-\d\d-\d\d),(\d\d:\d\d),({NUMBER}),({NUMBER}),({NUMBER}),({NUMBER})")

def load(path):
    lines = open(path, encoding="ascii").read().split("\n")
    if lines[0] != "date,time,swe,sst,swdown,snfall":
        fail(f"{path}: first header {lines[0]!r}")
    if lines[1] != "yyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h":
        fail(f"{path}: second header {lines[1]!r}")
    if lines[-1] != "":
        fail(f"{path}: the last record has no line end")
    rows = []
    for number, line in enumerate(lines[2:-1], start=1):
        match = RECORD.fullmatch(line)
        if not match:
            fail(f"{path}: data record {number} is malformed: {line!r}")
        stamp = dt.datetime.strptime(match.group(1) + " " + match.group(2), "%Y-%m-%d %H:%M")
        values = [float(v) for v in match.groups()[2:]]
        if any(v.startswith("-0.") and float(v) == 0 for v in match.groups()[2:]):
            fail(f"{path}: record {number} writes a negative zero: {line!r}")
        rows.append((stamp, *values))
    return rows

def check(path, records, first, ends_bare):
    rows = load(path)
    if len(rows) != records:
        fail(f"{path}: {len(rows)} records, expected {records}")
    for k, row in enumerate(rows):
        stamp, swe, sst, swdown, snfall = row
        if stamp != first + dt.timedelta(hours=k):
            fail(f"{path}: record {k + 1} is dated {stamp}, expected {first + dt.timedelta(hours=k)}")
        if swe < 0:
            fail(f"{path}: record {k + 1}: negative snow water equivalent")
        if swe > 0 and sst > 0:
            fail(f"{path}: record {k + 1}: snow surface above 0 degC")
        if not -45.0 < sst < 40.0:
            fail(f"{path}: record {k + 1}: surface temperature {sst}")
        if not 0.0 <= swdown < 1361.0:
            fail(f"{path}: record {k + 1}: short-wave radiation {swdown}")
        # At 45 N the sun is down from 21:00 to 03:00 local solar time all year.
        if (stamp.hour >= 21 or stamp.hour <= 3) and swdown != 0.0:
            fail(f"{path}: record {k + 1}: sunlight at night")
        if snfall != 0.0 and not 0.0001 <= snfall < 0.01:
            fail(f"{path}: record {k + 1}: snowfall {snfall}")
        if snfall > 0 and k > 0 and swe <= rows[k - 1][1] and swe > 0 and swdown == 0.0 and sst < -2:
            fail(f"{path}: record {k + 1}: snowfall on a cold night does not add to the snowpack")
    if ends_bare and rows[-1][1] != 0.0:
        fail(f"{path}: the season does not end on bare ground")
    return rows

season = check(sys.argv[1], 3672, dt.datetime(2019, 3, 1), True)
swe = [r[1] for r in season]
if max(swe) <= swe[0]:
    fail("the snowpack never builds above its start")
storms = sum(1 for a, b in zip(season, season[1:]) if a[4] == 0 and b[4] > 0)
if not 3 <= storms <= 30:
    fail(f"{storms} snowfall events in a season")
if not any(r[2] == 0.0 and r[1] > 0 for r in season):
    fail("the snow surface never reaches melting")
if not any(r[2] < 0 and r[1] > 0 for r in season):
    fail("the snow surface is never below freezing")
noon = [r[3] for r in season if r[0].hour == 12]
if not (sum(noon[-30:]) > sum(noon[:30])):
    fail("midday radiation does not rise from March to July")
check(sys.argv[2], 50, dt.datetime(2020, 2, 27, 23), False)
long_rows = check(sys.argv[3], 30000, dt.datetime(2018, 10, 1), False)
winters = [r[1] for r in long_rows if r[0].month == 3]
summers = [r[1] for r in long_rows if r[0].month == 8]
if not (min(winters) > 0 and max(summers) < min(winters)):
    fail("the long series does not cycle between winter snow and summer bare ground")
EOF

# A file that cannot be written: exit status 1, one line, nothing left beside it; a file
# written is whole under its name with no partial one left; the version is the project's.
mkdir "$tmp/ro" && chmod 555 "$tmp/ro"
if [[ $(id -u) -ne 0 ]]; then
  status=0
  "$gen" -o "$tmp/ro/x.csv" 2>"$tmp/err" || status=$?
  [[ $status -eq 1 && $(wc -l < "$tmp/err") -eq 1 ]] || fail "an unwritable file: status $status, $(cat "$tmp/err")"
fi
status=0
"$gen" -o "$tmp/nowhere/x.csv" 2>"$tmp/err" || status=$?
[[ $status -eq 1 && $(wc -l < "$tmp/err") -eq 1 ]] || fail "a missing directory: status $status, $(cat "$tmp/err")"
"$gen" -o "$tmp/whole.csv" --records 10
[[ $(wc -l < "$tmp/whole.csv") -eq 12 && -z $(ls -A "$tmp" | grep make-forcing) ]] || fail "-o left a partial file or cut the file"
version=$(sed -n 's/^__version__ = "\([0-9.]*\)"$/\1/p' "$src/python/kelvara/__init__.py")
[[ $("$gen" --version) == "make-forcing $version" ]] || fail "--version says '$("$gen" --version)', not make-forcing $version"
echo "test_make_forcing: all checks passed"
