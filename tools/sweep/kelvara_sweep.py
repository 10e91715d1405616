# Sweep files, member expansion, group-file writing, member runs and the collected tables of kelvara-sweep.
"""Helpers shared by the kelvara-sweep command and its workflow (Snakefile).

A sweep file names the sites (forcing file, dtype, cal_step), the fixed
parameters and the varied ones.  `load_sweep` reads and checks it and expands
it into members; every member is one kelvara run in its own working
directory.  `run_member` runs one member and records its exit status and
console output; `collect` gathers all members into the long table, the
summary table and the failure report.
"""

import csv
import decimal
import io
import itertools
import json
import math
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tomllib

# The five real parameters of group MPARA, in the order of the group.
REAL_PARAMETERS = ("inalg_s", "gralg_s", "capalg_s", "volalg_s", "abstmp")
# Integer parameter of group MPARA that may be fixed (kelvara keeps it but does not use it).
FIXED_INTEGERS = ("delt_t",)
SITE_KEYS = ("forcing", "dtype", "cal_step")
TOP_KEYS = ("output", "kelvara", "forcing_mode", "timeout", "sites", "fixed", "vary", "latin_hypercube")

# Longest text that a group-file variable of file_path.nml holds.
PATH_TEXT_LIMIT = 200
INT32_MIN = -2147483648
INT32_MAX = 2147483647

MODELS = ("mal", "XM", "XMD", "XMDF")
RESULT_COLUMNS = tuple(
    name
    for model in MODELS
    for name in (f"gt-{model}[hour-1]", f"cl-{model}[cells*m-2]", f"bio-{model}[uL*m-2]")
)
RESULTS_HEADER = ("ymd", "time") + RESULT_COLUMNS
LONG_HEADER = ("member", "site", "dtype", "cal_step") + REAL_PARAMETERS + RESULTS_HEADER

SITE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*\Z")
# Number texts accepted in a sweep file given as strings (YAML reads 1e-6 as a string).
NUMBER_TEXT = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\Z")
# What repr() of a finite float looks like; the group reader takes every such text back exactly.
REAL_TEXT = re.compile(r"-?\d+(\.\d+)?(e[+-]\d+)?\Z")


class SweepError(Exception):
    """A sweep file that cannot be run; the message says where and why."""


# ---------------------------------------------------------------- reading

def _read_document(path):
    """Reads a TOML (.toml) or YAML (.yaml, .yml) sweep file into a dict."""
    ext = os.path.splitext(path)[1].lower()
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise SweepError(f"cannot read sweep file {path}: {e.strerror}") from None
    if ext == ".toml":
        try:
            doc = tomllib.loads(data.decode("utf-8"))
        except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
            raise SweepError(f"{path}: not a valid TOML file: {e}") from None
    elif ext in (".yaml", ".yml"):
        import yaml
        try:
            doc = yaml.safe_load(data.decode("utf-8"))
        except (yaml.YAMLError, UnicodeDecodeError) as e:
            raise SweepError(f"{path}: not a valid YAML file: {e}") from None
    else:
        raise SweepError(f"{path}: a sweep file must end in .toml, .yaml or .yml")
    if not isinstance(doc, dict):
        raise SweepError(f"{path}: the sweep file must be a table of settings")
    return doc


def _check_keys(table, allowed, where):
    for key in table:
        if key not in allowed:
            raise SweepError(f"{where}: unknown setting '{key}' (known: {', '.join(allowed)})")


def _real(value, where):
    """A finite real from a sweep-file value: a number, or a text in number form."""
    if isinstance(value, bool):
        raise SweepError(f"{where}: {value!r} is not a number")
    if isinstance(value, str):
        if not NUMBER_TEXT.match(value.strip()):
            raise SweepError(f"{where}: '{value}' is not a number")
        value = float(value.strip())
    if isinstance(value, int):
        value = float(value)
        if math.isinf(value):
            raise SweepError(f"{where}: {value!r} is too large")
    if not isinstance(value, float):
        raise SweepError(f"{where}: {value!r} is not a number")
    if not math.isfinite(value):
        raise SweepError(f"{where}: {value!r} is refused: parameters must be finite numbers")
    return value


def _decimal(value):
    """The decimal number that a sweep-file value was written as (0.1 stays 0.1)."""
    if isinstance(value, str):
        return decimal.Decimal(value.strip())
    if isinstance(value, int):
        return decimal.Decimal(value)
    return decimal.Decimal(repr(value))


def _integer(value, where, low=INT32_MIN, high=INT32_MAX):
    if isinstance(value, bool) or not isinstance(value, int):
        raise SweepError(f"{where}: {value!r} is not a whole number")
    if not low <= value <= high:
        raise SweepError(f"{where}: {value} is outside {low} ... {high}")
    return value


def _check_steps(dtype, cal_step, where):
    """Refuses dtype and cal_step that make kelvara divide by zero or overflow."""
    step_minutes = cal_step // 60
    if step_minutes == 0:
        raise SweepError(f"{where}: cal_step = {cal_step} is below 60 seconds")
    if dtype * 60 > INT32_MAX:
        raise SweepError(f"{where}: dtype = {dtype} is too large (dtype * 60 overflows)")
    if dtype // step_minutes == 0 or (dtype * 60) // cal_step == 0:
        raise SweepError(f"{where}: dtype = {dtype} minutes is shorter than the model step "
                         f"cal_step = {cal_step} seconds")


def _range_values(entry, where):
    """The values of a range {start, stop, step}: start, start + step, ... up to and including stop.

    The values are computed in decimal arithmetic from the numbers as written,
    so that start 0.1, step 0.1 gives 0.1, 0.2, 0.3 and not 0.30000000000000004.
    """
    _check_keys(entry, ("start", "stop", "step"), where)
    for key in ("start", "stop", "step"):
        if key not in entry:
            raise SweepError(f"{where}: a range needs start, stop and step ('{key}' is missing)")
        _real(entry[key], f"{where}.{key}")
    start, stop, step = (_decimal(entry[k]) for k in ("start", "stop", "step"))
    if step <= 0:
        raise SweepError(f"{where}: step must be greater than 0")
    if stop < start:
        raise SweepError(f"{where}: stop is below start")
    count = int((stop - start) / step) + 1
    if count > 1_000_000:
        raise SweepError(f"{where}: the range has more than 1000000 values")
    values = [_real(float(start + i * step), where) for i in range(count)]
    return values


def _vary_values(entry, where):
    if isinstance(entry, list):
        if not entry:
            raise SweepError(f"{where}: the list of values is empty")
        return [_real(v, f"{where}[{i + 1}]") for i, v in enumerate(entry)]
    if isinstance(entry, dict):
        return _range_values(entry, where)
    raise SweepError(f"{where}: give a list of values or a range {{start, stop, step}}")


def latin_hypercube(ranges, size, seed):
    """A Latin hypercube sample: `size` points; for every parameter each of the
    `size` equal strata of its [low, high] holds exactly one point.

    `ranges` is a list of (name, low, high).  The sample depends only on the
    ranges in their order, `size` and `seed`.
    """
    rng = random.Random(seed)
    columns = []
    for _name, low, high in ranges:
        strata = list(range(size))
        rng.shuffle(strata)
        columns.append([low + (strata[i] + rng.random()) / size * (high - low) for i in range(size)])
    return [tuple(col[i] for col in columns) for i in range(size)]


class Site:
    """One site: its forcing file and the time settings that go with it."""

    def __init__(self, name, forcing, dtype, cal_step):
        self.name = name
        self.forcing = forcing          # absolute path of the forcing file
        self.dtype = dtype
        self.cal_step = cal_step
        # FNAME: the base name without "_i.csv"; INFILE: the directory.
        self.fname = os.path.basename(forcing)[: -len("_i.csv")]
        self.infile = os.path.dirname(forcing)


class Member:
    """One kelvara run: a site and one set of parameters, in members/<id>/ of the output directory."""

    def __init__(self, member_id, site, params, sweep):
        self.id = member_id
        self.site = site
        self.params = params            # dict of the five reals (and delt_t when fixed)
        self.directory = os.path.join("members", member_id)
        self.link_mode = sweep.forcing_mode == "link"
        self.results_name = site.fname + "_o.csv"

    def infile_text(self):
        return "." if self.link_mode else self.site.infile

    def file_path_text(self):
        """The text of file_path.nml (group FPATH)."""
        return ("&FPATH\n"
                f" FNAME = {quote_text(self.site.fname)}\n"
                f" INFILE = {quote_text(self.infile_text())}\n"
                f" OUTFILE = {quote_text('.')}\n"
                "/\n")

    def model_param_text(self):
        """The text of model_param.nml (group MPARA)."""
        lines = ["&MPARA"]
        if "delt_t" in self.params:
            lines.append(f" DELT_T = {self.params['delt_t']}")
        lines.append(f" DTYPE = {self.site.dtype}")
        lines.append(f" CAL_STEP = {self.site.cal_step}")
        for name in REAL_PARAMETERS:
            lines.append(f" {name.upper()} = {real_text(self.params[name])}")
        lines.append("/")
        return "\n".join(lines) + "\n"

    def link_arguments(self):
        """Options of the run-member job that link the forcing file into the member's directory."""
        if not self.link_mode:
            return ""
        return f"--link {shlex.quote(self.site.forcing)} {shlex.quote(self.site.fname + '_i.csv')}"

    def parameter_fields(self):
        return [str(self.site.dtype), str(self.site.cal_step)] + [
            real_text(self.params[n]) for n in REAL_PARAMETERS]


class Sweep:
    """A checked sweep file and its members, sites in file order, parameter sets within each site."""

    def __init__(self):
        self.path = None
        self.output = None
        self.kelvara = None
        self.forcing_mode = "absolute"
        self.timeout = None
        self.sites = []
        self.members = []


def quote_text(value):
    """A text value for a group file: in apostrophes, each apostrophe doubled."""
    return "'" + value.replace("'", "''") + "'"


def real_text(value):
    """A 64-bit real for a group file: the shortest text that reads back as the same value."""
    text = repr(float(value))
    if not REAL_TEXT.match(text):
        raise SweepError(f"{text} cannot be written to a group file")
    return text


def check_path_text(text, what):
    """Refuses a text that the group file cannot carry back unchanged as a file name."""
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise SweepError(f"{what} is not valid UTF-8: {text!r}") from None
    if size > PATH_TEXT_LIMIT:
        raise SweepError(f"{what} has {size} characters; the group file holds at most "
                         f"{PATH_TEXT_LIMIT}: {text}")
    if text != text.strip(" "):
        raise SweepError(f"{what} begins or ends with a blank, which kelvara drops: '{text}'")
    if any(ord(c) < 32 or ord(c) == 127 for c in text):
        raise SweepError(f"{what} holds a control character: {text!r}")
    if not text:
        raise SweepError(f"{what} is empty")


def load_sweep(path, output=None):
    """Reads, checks and expands a sweep file.  Relative paths in it are taken
    from the directory of the sweep file; `output` (if given) overrides its output setting."""
    doc = _read_document(path)
    base = os.path.dirname(os.path.abspath(path))
    sweep = Sweep()
    sweep.path = os.path.abspath(path)
    _check_keys(doc, TOP_KEYS, path)

    out = output if output is not None else doc.get("output")
    if out is None:
        out = os.path.join(base, os.path.splitext(os.path.basename(path))[0] + "-sweep")
    elif not isinstance(out, str) or not out:
        raise SweepError(f"{path}: output must be a directory name")
    elif output is None:
        out = os.path.join(base, out)
    sweep.output = os.path.abspath(out)

    if "kelvara" in doc:
        if not isinstance(doc["kelvara"], str):
            raise SweepError(f"{path}: kelvara must be the path of the kelvara program")
        sweep.kelvara = os.path.join(base, os.path.expanduser(doc["kelvara"]))
    mode = doc.get("forcing_mode", "absolute")
    if mode not in ("absolute", "link"):
        raise SweepError(f"{path}: forcing_mode must be 'absolute' or 'link', not {mode!r}")
    sweep.forcing_mode = mode
    if "timeout" in doc:
        sweep.timeout = _real(doc["timeout"], f"{path}: timeout")
        if sweep.timeout <= 0:
            raise SweepError(f"{path}: timeout must be a number of seconds above 0")

    # Sites.
    sites = doc.get("sites")
    if not isinstance(sites, dict) or not sites:
        raise SweepError(f"{path}: [sites] must name at least one site")
    for name, entry in sites.items():
        where = f"{path}: site '{name}'"
        if not SITE_NAME.match(str(name)):
            raise SweepError(f"{where}: a site name holds letters, digits, '_', '.' and '-' only")
        if not isinstance(entry, dict):
            raise SweepError(f"{where}: give forcing, dtype and cal_step")
        _check_keys(entry, SITE_KEYS, where)
        for key in SITE_KEYS:
            if key not in entry:
                raise SweepError(f"{where}: '{key}' is missing")
        forcing = entry["forcing"]
        if not isinstance(forcing, str) or not forcing:
            raise SweepError(f"{where}: forcing must be the path of the forcing file")
        forcing = os.path.abspath(os.path.join(base, os.path.expanduser(forcing)))
        if not os.path.basename(forcing).endswith("_i.csv") or os.path.basename(forcing) == "_i.csv":
            raise SweepError(f"{where}: the forcing file name must end in _i.csv: {forcing}")
        if not os.path.isfile(forcing):
            raise SweepError(f"{where}: no forcing file {forcing}")
        dtype = _integer(entry["dtype"], f"{where}: dtype", 1)
        cal_step = _integer(entry["cal_step"], f"{where}: cal_step", 1)
        _check_steps(dtype, cal_step, where)
        site = Site(str(name), forcing, dtype, cal_step)
        check_path_text(site.fname, f"{where}: FNAME")
        if mode == "absolute":
            check_path_text(site.infile, f"{where}: INFILE (the forcing file's directory)")
        sweep.sites.append(site)

    # Parameters: fixed, varied (full factorial) and Latin hypercube.
    fixed = doc.get("fixed", {})
    vary = doc.get("vary", {})
    lhs = doc.get("latin_hypercube")
    for table, name in ((fixed, "fixed"), (vary, "vary")):
        if not isinstance(table, dict):
            raise SweepError(f"{path}: [{name}] must be a table of parameters")
    _check_keys(fixed, REAL_PARAMETERS + FIXED_INTEGERS, f"{path}: [fixed]")
    _check_keys(vary, REAL_PARAMETERS, f"{path}: [vary]")
    fixed_values = {}
    for name, value in fixed.items():
        if name in FIXED_INTEGERS:
            fixed_values[name] = _integer(value, f"{path}: fixed.{name}")
        else:
            fixed_values[name] = _real(value, f"{path}: fixed.{name}")
    grid = [(name, _vary_values(entry, f"{path}: vary.{name}")) for name, entry in vary.items()]

    lhs_ranges, lhs_size, lhs_seed = [], 1, 0
    if lhs is not None:
        where = f"{path}: [latin_hypercube]"
        if not isinstance(lhs, dict):
            raise SweepError(f"{where}: give size, seed and ranges")
        _check_keys(lhs, ("size", "seed", "ranges"), where)
        for key in ("size", "seed", "ranges"):
            if key not in lhs:
                raise SweepError(f"{where}: '{key}' is missing")
        lhs_size = _integer(lhs["size"], f"{where}: size", 1, 1_000_000)
        lhs_seed = _integer(lhs["seed"], f"{where}: seed", 0, 2**63 - 1)
        if not isinstance(lhs["ranges"], dict) or not lhs["ranges"]:
            raise SweepError(f"{where}: ranges must give [low, high] for at least one parameter")
        _check_keys(lhs["ranges"], REAL_PARAMETERS, f"{where}.ranges")
        for name, bounds in lhs["ranges"].items():
            if not isinstance(bounds, list) or len(bounds) != 2:
                raise SweepError(f"{where}: ranges.{name} must be [low, high]")
            low, high = (_real(b, f"{where}: ranges.{name}") for b in bounds)
            if not low < high:
                raise SweepError(f"{where}: ranges.{name}: low must be below high")
            lhs_ranges.append((name, low, high))

    seen = {}
    for name in itertools.chain(fixed_values, (n for n, _ in grid), (n for n, _, _ in lhs_ranges)):
        if name in seen:
            raise SweepError(f"{path}: parameter {name} is given more than once")
        seen[name] = True
    missing = [n for n in REAL_PARAMETERS if n not in seen]
    if missing:
        raise SweepError(f"{path}: no value for {', '.join(missing)} "
                         "(give each parameter in [fixed], [vary] or [latin_hypercube])")

    samples = latin_hypercube(lhs_ranges, lhs_size, lhs_seed) if lhs_ranges else [()]
    combos = []
    for point in itertools.product(*(values for _, values in grid)):
        for sample in samples:
            params = dict(fixed_values)
            params.update(zip((n for n, _ in grid), point))
            params.update(zip((n for n, _, _ in lhs_ranges), sample))
            combos.append(params)
    width = max(4, len(str(len(combos))))
    for site in sweep.sites:
        for k, params in enumerate(combos, 1):
            member = Member(f"{site.name}-{k:0{width}d}", site, params, sweep)
            check_path_text(member.results_name, f"{path}: results file name of site '{site.name}'")
            sweep.members.append(member)
    return sweep


def find_kelvara(explicit, sweep, near=None):
    """The kelvara program to run: the explicit path (taken from the current
    directory), else the sweep file's setting, else a kelvara in the directory
    `near` (beside the installed tool), else the one on PATH."""
    for given in (explicit, sweep.kelvara):
        if given:
            program = os.path.abspath(os.path.expanduser(given))
            if os.path.isfile(program) and os.access(program, os.X_OK):
                return program
            raise SweepError(f"kelvara program {program} is missing or not executable")
    if near:
        program = os.path.join(os.path.abspath(near), "kelvara")
        if os.path.isfile(program) and os.access(program, os.X_OK):
            return program
    found = shutil.which("kelvara")
    if not found:
        raise SweepError("no kelvara program: give --kelvara PATH or 'kelvara' in the sweep file")
    return os.path.abspath(found)


# ---------------------------------------------------------------- running

def write_if_changed(path, text):
    """Writes `text` to `path` unless the file already holds exactly that text."""
    data = text.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def run_member(directory, kelvara, results_name, status_out, link=None, timeout=None):
    """Runs kelvara with no arguments in `directory` and writes its status file.

    With `link` (the forcing file and the name to link it under) the forcing
    file is first linked into the directory.  Old run logs and results files
    are removed first, so nothing of an earlier run survives a failed one.
    The run's console output (standard output and standard error, in the
    order written) is kept in console.txt.  A member succeeds when kelvara
    exits with status 0 and its results file exists; any other outcome is
    recorded as a failure and never raised."""
    for stale in ("log.txt", results_name, "console.txt"):
        try:
            os.remove(os.path.join(directory, stale))
        except FileNotFoundError:
            pass
    if link:
        forcing, name = link
        target = os.path.join(directory, name)
        if os.path.lexists(target):
            os.remove(target)
        os.symlink(forcing, target)
    status = {"directory": os.path.abspath(directory), "exit_status": None}
    with open(os.path.join(directory, "console.txt"), "wb") as console:
        try:
            done = subprocess.run([kelvara], cwd=directory, stdin=subprocess.DEVNULL,
                                  stdout=console, stderr=subprocess.STDOUT, timeout=timeout)
        except subprocess.TimeoutExpired:
            status["problem"] = f"kelvara did not end within {timeout:g} seconds and was stopped"
        except OSError as e:
            status["problem"] = f"kelvara could not be started ({kelvara}): {e.strerror}"
        else:
            code = done.returncode
            if code < 0:
                status["problem"] = f"kelvara was ended by signal {-code}"
            else:
                status["exit_status"] = code
                if code != 0:
                    status["problem"] = f"kelvara ended with exit status {code}"
                elif not os.path.isfile(os.path.join(directory, results_name)):
                    status["problem"] = f"kelvara ended with exit status 0 but wrote no {results_name}"
    status["ok"] = "problem" not in status
    write_if_changed(status_out, json.dumps(status, indent=1) + "\n")


# ---------------------------------------------------------------- collecting

def _read_results(path):
    """The data rows of a results file as lists of 14 texts, checked against the header."""
    rows = []
    with open(path, "r", encoding="utf-8", errors="surrogateescape", newline="") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0].split(",") != list(RESULTS_HEADER):
        raise ValueError("its header line is not the results header")
    for number, line in enumerate(lines[1:], 2):
        fields = line.split(",")
        if len(fields) != len(RESULTS_HEADER):
            raise ValueError(f"line {number} has {len(fields)} fields, not {len(RESULTS_HEADER)}")
        rows.append(fields)
    return rows


def _number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def summarize(rows):
    """Per model: peak cell concentration (first row of the largest value) with
    its date and time, peak biomass, and the growth time of the last row.
    Values are the texts of the results file."""
    out = []
    for m in range(len(MODELS)):
        gt, cl, bio = 2 + 3 * m, 3 + 3 * m, 4 + 3 * m
        if not rows:
            out += ["", "", "", "", ""]
            continue

        def peak(column):
            best = None
            for r in rows:
                v = _number(r[column])
                if not math.isnan(v) and (best is None or v > _number(best[column])):
                    best = r
            return best

        pc, pb = peak(cl), peak(bio)
        out += [pc[cl] if pc else "NaN", pc[0] if pc else "", pc[1] if pc else "",
                pb[bio] if pb else "NaN", rows[-1][gt]]
    return out


SUMMARY_HEADER = (("member", "site", "dtype", "cal_step") + REAL_PARAMETERS
                  + ("status", "exit_status", "steps")
                  + tuple(f"{kind}-{m}" for m in MODELS
                          for kind in ("peak_cl", "peak_ymd", "peak_time", "peak_bio", "final_gt")))


def collect(sweep, long_out, summary_out, failures_out):
    """Writes the long table, the summary table and the failure report of all
    members, in member order.  Returns the number of failed members."""
    failures = []
    with open(long_out + ".tmp", "w", encoding="utf-8", errors="surrogateescape", newline="") as lf, \
            open(summary_out + ".tmp", "w", encoding="utf-8", errors="surrogateescape", newline="") as sf:
        long_csv = csv.writer(lf, lineterminator="\n")
        summary_csv = csv.writer(sf, lineterminator="\n")
        long_csv.writerow(LONG_HEADER)
        summary_csv.writerow(SUMMARY_HEADER)
        for member in sweep.members:
            directory = os.path.abspath(member.directory)
            with open(os.path.join(member.directory, "status.json"), encoding="utf-8") as f:
                status = json.load(f)
            rows = []
            problem = status.get("problem")
            if status.get("ok"):
                try:
                    rows = _read_results(os.path.join(member.directory, member.results_name))
                except (OSError, ValueError) as e:
                    problem = f"results file {member.results_name} cannot be collected: {e}"
            head = [member.id, member.site.name] + member.parameter_fields()
            exit_status = "" if status.get("exit_status") is None else str(status["exit_status"])
            if problem:
                rows = []
                failures.append((member, directory, problem))
                summary_csv.writerow(head + ["failed", exit_status, ""] + [""] * (5 * len(MODELS)))
                continue
            for r in rows:
                long_csv.writerow(head + r)
            summary_csv.writerow(head + ["ok", exit_status, str(len(rows))] + summarize(rows))
    report = io.StringIO()
    for member, directory, problem in failures:
        report.write(f"member {member.id} (site {member.site.name}) failed: {problem}\n")
        report.write(f"  directory: {directory}\n")
        try:
            with open(os.path.join(member.directory, "console.txt"), "rb") as f:
                console = f.read().decode("utf-8", "replace")
        except OSError:
            console = ""
        if console:
            report.write("  console output:\n")
            for line in console.splitlines():
                report.write(f"    {line}\n")
        else:
            report.write("  console output: (none)\n")
    with open(failures_out + ".tmp", "w", encoding="utf-8") as f:
        f.write(report.getvalue())
    for path in (long_out, summary_out, failures_out):
        os.replace(path + ".tmp", path)
    return len(failures)


# ---------------------------------------------------------------- jobs of the workflow

def _main(argv):
    import argparse
    p = argparse.ArgumentParser(prog="kelvara_sweep.py", description="Jobs of the kelvara sweep workflow.")
    sub = p.add_subparsers(dest="job", required=True)
    r = sub.add_parser("run-member", help="run kelvara in one member's directory")
    r.add_argument("--directory", required=True)
    r.add_argument("--kelvara", required=True)
    r.add_argument("--results", required=True, help="name of the results file kelvara writes")
    r.add_argument("--status", required=True, help="status file to write")
    r.add_argument("--link", nargs=2, metavar=("FORCING", "NAME"))
    r.add_argument("--timeout", type=float)
    c = sub.add_parser("collect", help="collect all members of a sweep")
    c.add_argument("--sweep", required=True)
    c.add_argument("--long", required=True)
    c.add_argument("--summary", required=True)
    c.add_argument("--failures", required=True)
    args = p.parse_args(argv)
    if args.job == "run-member":
        run_member(args.directory, args.kelvara, args.results, args.status, args.link, args.timeout)
        return 0
    sweep = load_sweep(args.sweep, output=os.getcwd())
    failed = collect(sweep, args.long, args.summary, args.failures)
    if failed:
        print(f"kelvara-sweep: {failed} of {len(sweep.members)} members failed; see {args.failures}",
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
