#!/usr/bin/env bash
# Checks kelvara-plot on a hand-made run and on a real run of the example case.
# Usage: test_plot.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
kelvara=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/python_package.sh" "$1"
plot=$src/tools/kelvara-plot
check="/usr/bin/python3 $src/tests/scripts/image_check.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

header='ymd,time,gt-mal[hour-1],cl-mal[cells*m-2],bio-mal[uL*m-2],gt-XM[hour-1],cl-XM[cells*m-2],bio-XM[uL*m-2],gt-XMD[hour-1],cl-XMD[cells*m-2],bio-XMD[uL*m-2],gt-XMDF[hour-1],cl-XMDF[cells*m-2],bio-XMDF[uL*m-2]'

# --- A hand-made case: group files in mixed case with comments, a forcing
# directory whose name holds a blank, results with every number form.
case=$tmp/hand
mkdir -p "$case/in data" "$case/res"
cat > "$case/file_path.nml" <<'EOF'
! paths of the hand-made case
&fpath
  Fname = "k1"         ! base name
  INFILE = 'in data', OutFile = 'res' ! both relative
/
&FPATH FNAME = 'never-read' /
EOF
cat > "$case/model_param.nml" <<'EOF'
&MPARA DELT_T = 60, DTYPE = 60, CAL_STEP = 3600,
  INALG_S = 1000.0, GRALG_S = 1.0D-2, CAPALG_S = 1.0E6,
  VOLALG_S = 1.0E-6, ABSTMP = -0.5 /
EOF
cat > "$case/in data/k1_i.csv" <<'EOF'
date,time,swe,sst,swdown,snfall
yyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m/h
2019-06-01,12:00,100.0,0.0,200.0,0.0
2019-06-01,13:00,0.0,0.0,150.0,0.0001

2019-06-01,14:00,100.0,-1.0,0.0,0.0
2019-06-01,15:00,100.0,0.0,90.0,0.01
EOF
cat > "$case/res/k1_o.csv" <<EOF
$header
2019-06-01,12:00,1.000000,1010.050,1.010050,1.000000,1010.040,1.010040,1.000000,1010.040,1.010040,1.000000,1010.040,1.010040
2019-06-01,13:00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,0.0000000E+00,1000.000,1.000000
2019-06-01,14:00,3000.000,Infinity,Infinity,3000.000,1000000.,1000.000,2.000000,1.0000000E+07,1.0000000E+04,NaN,NaN,NaN
2019-06-01,15:00,3001.000,-Infinity,1234567.,3001.000,999999.9,999.9999,3.000000,1.0000000E+07,9.9999997E-06,0.0000000E+00,1000.000,1.000000
EOF

# Default name next to the results file; the group's first FPATH counts.
out=$("$plot" "$case") || fail "plot of the hand-made case failed"
[[ "$out" == *"res/k1_o.png"* ]] || fail "unexpected report: $out"
$check png "$case/res/k1_o.png" 1320 1440 || fail "default PNG"

# Named output, size and resolution; the format from the extension.
(cd "$tmp" && "$plot" hand -o small.png --dpi 50 --width 8 --height 10 >/dev/null) || fail "named PNG"
$check png "$tmp/small.png" 400 500 || fail "named PNG"
"$plot" "$case" -o "$tmp/pic.svg" >/dev/null || fail "SVG by extension"
$check svg "$tmp/pic.svg" || fail "SVG by extension"
"$plot" "$case" -o "$tmp/both" --format both --biomass-scale linear --dpi 50 >/dev/null || fail "both formats"
$check png "$tmp/both.png" 550 600 || fail "both formats: PNG"
$check svg "$tmp/both.svg" || fail "both formats: SVG"
# The same input gives the same image.
"$plot" "$case" -o "$tmp/again.svg" >/dev/null
cmp -s "$tmp/pic.svg" "$tmp/again.svg" || fail "two SVGs of the same run differ"

"$plot" --help | grep -q -- "--output" || fail "--help does not describe --output"

# PDF by its extension, the same bytes for the same run; standard output for "-".
out=$("$plot" "$case" -o "$tmp/run.pdf") || fail "PDF by extension"
[[ $out == "kelvara-plot: wrote $tmp/run.pdf" && $(head -c 5 "$tmp/run.pdf") == "%PDF-" ]] || fail "PDF by extension: $out"
[[ ! -e $tmp/run.pdf.png ]] || fail "-o run.pdf also wrote run.pdf.png"
"$plot" "$case" -o - -f pdf >"$tmp/stdout.pdf" || fail "PDF to standard output"
cmp -s "$tmp/run.pdf" "$tmp/stdout.pdf" || fail "the PDF on standard output differs from the file's"
(cd "$tmp" && "$plot" "$case" -o - --dpi 50 --width 8 --height 10 >stdout.png) || fail "PNG to standard output"
$check png "$tmp/stdout.png" 400 500 || fail "PNG to standard output"
[[ ! -e $tmp/-.png && ! -e $tmp/- ]] || fail "-o - wrote a file named -"
st=0
"$plot" "$case" -o - -f both >/dev/null 2>&1 || st=$?
[[ $st -eq 2 ]] || fail "-o - with --format both is not refused with exit status 2"
# Journal sizes: one column 85 mm by 200 mm, two columns 175 mm wide; 100 dpi gives
# 85 / 25.4 x 100 = 334.6, 200 / 25.4 x 100 = 787.4 and 175 / 25.4 x 100 = 689.0 pixels, cut to whole ones.
"$plot" "$case" --size column --dpi 100 -o "$tmp/column.png" -q >"$tmp/quiet" || fail "--size column"
$check png "$tmp/column.png" 334 787 || fail "--size column"
[[ ! -s $tmp/quiet ]] || fail "-q printed: $(cat "$tmp/quiet")"
"$plot" "$case" --size page --dpi 100 -o "$tmp/page.png" -q || fail "--size page"
$check png "$tmp/page.png" 688 787 || fail "--size page"
# The version is the project's.
version=$(sed -n 's/^__version__ = "\([0-9.]*\)"$/\1/p' "$src/python/kelvara/__init__.py")
[[ $("$plot" --version) == "kelvara-plot $version" ]] || fail "--version says '$("$plot" --version)', not kelvara-plot $version"

# Failures: a message on standard error and exit status 1, no image.
expect_failure() {  # expect_failure TEXT ARGS...
  local text=$1 status=0
  shift
  "$plot" "$@" >/dev/null 2>"$tmp/err" || status=$?
  [[ $status -eq 1 ]] || fail "exit status $status, not 1, for: $*"
  grep -q -- "$text" "$tmp/err" || fail "no message '$text' for: $*; got: $(cat "$tmp/err")"
}
cp -r "$case" "$tmp/broken"
sed -i '2s/,1.010050,/,1.01x,/' "$tmp/broken/res/k1_o.csv"
expect_failure "line 2" "$tmp/broken" -o "$tmp/broken.png"
[[ ! -e "$tmp/broken.png" ]] || fail "an image was written for a broken results file"
printf '%s\n' "$header" > "$tmp/broken/res/k1_o.csv"
expect_failure "no steps" "$tmp/broken" -o "$tmp/broken.png"
rm "$tmp/broken/res/k1_o.csv"
expect_failure "cannot read the results file" "$tmp/broken" -o "$tmp/broken.png"
printf '&FPATH FNAME = "k1", INFILE = "in data" /\n' > "$tmp/broken/file_path.nml"
expect_failure "OUTFILE is not set" "$tmp/broken" -o "$tmp/broken.png"
# A missing working directory is refused input, as in every tool.
st=0
"$plot" "$tmp/nowhere" -o "$tmp/broken.png" >/dev/null 2>"$tmp/err" || st=$?
[[ $st -eq 2 ]] || fail "a missing working directory: exit status $st, not 2"
grep -qx "kelvara-plot: $tmp/nowhere: the working directory: no such directory" "$tmp/err" \
  || fail "a missing working directory: $(cat "$tmp/err")"

# Outputs whole or not at all, never through a link: a link as the output is refused with
# status 2 and its target stays as it was; an image that replaces another keeps its mode
# and leaves no temporary file; a killed writer's temporary file is removed by the next.
mkdir "$tmp/out"
echo precious >"$tmp/target"
ln -s "$tmp/target" "$tmp/out/linked.png"
st=0
"$plot" "$case" -o "$tmp/out/linked.png" >/dev/null 2>"$tmp/err" || st=$?
[[ $st -eq 2 ]] || fail "an output that is a link: exit status $st, not 2"
grep -q "linked.png: the output is a link" "$tmp/err" || fail "an output that is a link: $(cat "$tmp/err")"
[[ $(cat "$tmp/target") == precious ]] || fail "the link's target was written"
echo old >"$tmp/out/kept.png"
chmod 640 "$tmp/out/kept.png"
touch "$tmp/out/.kelvara-plot-999999999-x.png" "$tmp/out/.kelvara-plot-$$-y.png"
"$plot" "$case" -o "$tmp/out/kept.png" -q || fail "an image over another"
$check png "$tmp/out/kept.png" 1320 1440 || fail "an image over another"
[[ $(stat -c %a "$tmp/out/kept.png") == 640 ]] || fail "the replaced image's mode is $(stat -c %a "$tmp/out/kept.png")"
[[ $(cd "$tmp/out" && echo .kelvara-plot-*) == ".kelvara-plot-$$-y.png" ]] \
  || fail "temporary files left: $(cd "$tmp/out" && echo .kelvara-plot-*)"

# --- The example case, run by kelvara in a scratch copy, then plotted.
run=$tmp/example
cp -r "$src/example" "$run"
records=$(($(grep -c . "$run/forcing/site_i.csv") - 2))
status=0
(cd "$run" && "$kelvara" >"$tmp/stdout" 2>"$tmp/stderr") || status=$?
[[ $status -eq 0 ]] || fail "kelvara ended with status $status on the example: $(cat "$tmp/stderr")"
results=$run/output/site_o.csv
[[ -s "$results" ]] || fail "kelvara wrote no results file for the example"
[[ "$(head -n 1 "$results")" == "$header" ]] || fail "results header"
[[ $(wc -l < "$results") -eq $((records + 1)) ]] || fail "results lines: $(wc -l < "$results"), expected $((records + 1))"
# Every step carries the date and time of its forcing record (one step per record).
diff <(tail -n +3 "$run/forcing/site_i.csv" | cut -d, -f1,2) <(tail -n +2 "$results" | cut -d, -f1,2) >/dev/null \
  || fail "results dates differ from the forcing dates"
(cd "$run" && "$plot" >/dev/null) || fail "plot of the example failed"
$check png "$run/output/site_o.png" 1320 1440 || fail "example PNG"
echo "test_plot: all checks passed"
