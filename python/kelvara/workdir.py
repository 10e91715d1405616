"""A working directory: its two group files (file_path.nml, group FPATH; model_param.nml, group
MPARA) read as a run reads them, the forcing and results files they name, the variables a run
takes from them, the value texts the tools write into them, the group files a fit writes, and
the reader of the forcing file that the tools draw and fit from (the results file's reader is
kelvara.results').

forcing/groupfile.py updates a group file in place, keeping everything else of it.
"""

import datetime as dt
import math
import os
import re
import shutil

import numpy as np

from . import errors
from .errors import InputError

#: The group files of a working directory and their groups.
FILE_PATH, FILE_PATH_GROUP = "file_path.nml", "FPATH"
MODEL_PARAM, MODEL_PARAM_GROUP = "model_param.nml", "MPARA"
#: The variables of group FPATH: the base name of the files, the forcing's and the results' directories.
FILE_VARIABLES = ("FNAME", "INFILE", "OUTFILE")
#: The five algal parameters of the MPARA group, in the group's order.
PARAMETERS = ("INALG_S", "GRALG_S", "CAPALG_S", "VOLALG_S", "ABSTMP")
#: The step settings, kept with the text the user gave them.
STEP_SETTINGS = ("DELT_T", "DTYPE", "CAL_STEP")
#: The settings of MPARA that a run takes as numbers, absent ones as 0.
RUN_SETTINGS = ("DTYPE", "CAL_STEP") + PARAMETERS

# The most of a group file that is read: a group file is a few lines.
GROUP_LIMIT = 1 << 20

# What repr() of a finite float looks like; the group reader takes every such text back exactly.
REAL_TEXT = re.compile(r"-?\d+(\.\d+)?(e[+-]\d+)?\Z")


class WorkdirError(errors.Failed):
    """A group file that cannot be read, or a working directory without what a run needs."""


class DataFileError(WorkdirError):
    """A forcing or results file that cannot be read as one (status 1, like every WorkdirError)."""


def real_text(value):
    """A 64-bit real for a group file: the shortest text that reads back as the same value;
    ValueError for a value that has none (not finite)."""
    text = repr(float(value))
    if not REAL_TEXT.match(text):
        raise ValueError(f"{text} cannot be written to a group file")
    return text


def quote_text(value):
    """A text value for a group file: in apostrophes, each apostrophe doubled."""
    return "'" + value.replace("'", "''") + "'"


def read_bounded(path, limit, what):
    """The bytes of a file of at most `limit` bytes; WorkdirError beyond, or when it cannot be read."""
    try:
        with open(path, "rb") as handle:
            data = handle.read(limit + 1)
    except OSError as err:
        raise WorkdirError(f"cannot read {what} {path}: {err.strerror}") from None
    if len(data) > limit:
        raise WorkdirError(f"{path}: {what} is larger than {limit >> 20} MiB; refused")
    return data


def read_group(path, group):
    """Return the assignments of the first group `group` in the file at `path`.

    The reader understands the simple forms the two group files use: a group
    that starts with "&NAME" (or "$NAME") and ends with "/", "&" or "$";
    assignments NAME = value, where a value is a text in apostrophes or
    quotation marks (a doubled mark stands for one; a line end inside adds
    nothing) or an unquoted word; "!" comments; separating commas.  The result
    maps upper-case names to (value text, quoted) pairs; a later assignment
    of the same name wins.
    """
    # Decoded as the file system names files, so that a text that names a file (FNAME,
    # INFILE, OUTFILE) gives back its bytes as the program uses them.
    text = os.fsdecode(read_bounded(path, GROUP_LIMIT, "the group file"))
    text = text.replace("\r\n", "\n")
    n = len(text)
    i = 0
    # Find the start of the group: a delimiter followed by the group's name.
    start = re.compile(r"[&$]\s*([A-Za-z][A-Za-z0-9_$]*)")
    while True:
        match = start.search(text, i)
        if match is None:
            raise WorkdirError(f"{path}: no group {group}")
        line_start = text.rfind("\n", 0, match.start()) + 1
        if "!" in text[line_start:match.start()]:
            i = match.end()
            continue
        if match.group(1).upper() == group:
            i = match.end()
            break
        i = match.end()
    values = {}
    name = None
    while i < n:
        c = text[i]
        if c in " \t\n,":
            i += 1
        elif c == "!":
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif c in "/&$":
            return values
        elif c == "=":
            i += 1
            while i < n and text[i] in " \t\n":
                i += 1
            if name is None:
                raise WorkdirError(f"{path}: '=' without a name in group {group}")
            if i < n and text[i] in "'\"":
                mark = text[i]
                i += 1
                chars = []
                while True:
                    if i >= n:
                        raise WorkdirError(f"{path}: unclosed text in group {group}")
                    if text[i] == mark:
                        if i + 1 < n and text[i + 1] == mark:
                            chars.append(mark)
                            i += 2
                            continue
                        i += 1
                        break
                    if text[i] != "\n":
                        chars.append(text[i])
                    i += 1
                values[name] = ("".join(chars), True)
            else:
                match = re.compile(r"[^\s,/!&$]*").match(text, i)
                if match.group(0):
                    values[name] = (match.group(0), False)
                i = match.end()
            name = None
        elif c.isalpha():
            match = re.compile(r"[A-Za-z][A-Za-z0-9_$]*").match(text, i)
            name = match.group(0).upper()
            i = match.end()
        else:
            raise WorkdirError(f"{path}: cannot read group {group} near {text[i:i + 20]!r}")
    raise WorkdirError(f"{path}: group {group} is not closed with '/'")


_REAL = re.compile(r"([+-]?)(\d+\.?\d*|\.\d+)(?:[DEQdeq]([+-]?\d+)|([+-]\d+))?")


def parse_real(text):
    """Convert a number in the program's forms (1.5, 1E6, 1.0D-6, 1.5+3, Inf, NaN); None if not one."""
    try:
        return float(text)
    except ValueError:
        pass
    text = text.strip()
    match = _REAL.fullmatch(text)
    if match:
        sign, digits, exp1, exp2 = match.groups()
        exponent = exp1 if exp1 is not None else exp2
        value = float(digits + (f"e{exponent}" if exponent is not None else ""))
        return -value if sign == "-" else value
    low = text.lower().lstrip("+-")
    if low in ("inf", "infinity"):
        return -math.inf if text.startswith("-") else math.inf
    if low.startswith("nan"):
        return math.nan
    return None


def full_name(name, workdir):
    """The path of a data file as the program opens it: trimmed, ~/ expanded, relative to workdir."""
    name = name.lstrip(" ").rstrip(" \0")
    if name.startswith("~/"):
        name = os.environ.get("HOME", "") + name[1:]
    if not name.startswith("/"):
        name = os.path.join(workdir, name)
    return name


class Case:
    """The files and parameters of one working directory, as a run takes them from its group files.

    `workdir` the directory as given; `fname`, `forcing_path` and `results_path` from FPATH (the
    paths as kelvara opens them); `mpara` the assignments of MPARA (as read_group gives them),
    `params` the numbers of RUN_SETTINGS (0.0 where not assigned, as in a run) and `cal_step`
    that of CAL_STEP; `settings` maps the step settings present in MPARA to their texts; `texts`
    and `values` map each algal parameter present in MPARA to its text and each of them to its
    number. WorkdirError where a group file cannot be read or lacks a variable of FPATH.
    """

    def __init__(self, workdir):
        self.workdir = workdir
        fpath = read_group(os.path.join(workdir, FILE_PATH), FILE_PATH_GROUP)
        self.mpara = mpara = read_group(os.path.join(workdir, MODEL_PARAM), MODEL_PARAM_GROUP)
        for key in FILE_VARIABLES:
            if key not in fpath:
                raise WorkdirError(f"{os.path.join(workdir, FILE_PATH)}: {key} is not set")
        self.fname = fpath["FNAME"][0].rstrip(" ")
        infile = fpath["INFILE"][0].rstrip(" ")
        outfile = fpath["OUTFILE"][0].rstrip(" ")
        self.forcing_path = full_name(f"{infile}/{self.fname}_i.csv", workdir)
        self.results_path = full_name(f"{outfile}/{self.fname}_o.csv", workdir)
        self.params = {}
        for key in RUN_SETTINGS:
            value = parse_real(mpara[key][0]) if key in mpara else 0.0
            if value is None:
                raise WorkdirError(f"{os.path.join(workdir, MODEL_PARAM)}: "
                                   f"{key} is not a number: {mpara[key][0]!r}")
            self.params[key] = value
        self.settings = {k: mpara[k][0] for k in STEP_SETTINGS if k in mpara}
        self.texts = {k: mpara[k][0] for k in PARAMETERS if k in mpara}
        self.values = {k: self.params[k] for k in PARAMETERS}
        self.cal_step = self.params["CAL_STEP"]

    @classmethod
    def runnable(cls, workdir):
        """The case of `workdir` (made absolute) whose forcing file exists, as a tool that runs
        kelvara there needs it; InputError where the directory or the forcing file is missing or
        a group file cannot be read."""
        absolute = os.path.abspath(workdir)
        if not os.path.isdir(absolute):
            raise InputError(f"{workdir}: not a directory")
        try:
            case = cls(absolute)
        except WorkdirError as err:
            raise InputError(str(err)) from None
        if not os.path.isfile(case.forcing_path):
            raise InputError(f"{case.forcing_path}: the forcing file named by "
                             f"{os.path.join(workdir, FILE_PATH)} does not exist")
        return case


def model_param_text(case, values, changed, comment=None, remarks=None):
    """The MPARA group for a run: the step settings as the user wrote them, the
    parameters named in `changed` as `values` gives them (exactly), the others
    as the user wrote them (or absent, as in the user's file).  `remarks` maps a
    parameter to a one-line text written beside its value as a "!" comment (the
    group-file reader skips the rest of a line from "!")."""
    remarks = remarks or {}
    lines = []
    if comment:
        lines.append(f"! {comment}")
    lines.append("&MPARA")
    for name in STEP_SETTINGS:
        if name in case.settings:
            lines.append(f"  {name:<9}= {case.settings[name]}")
    for name in PARAMETERS:
        if name in changed:
            line = f"  {name:<9}= {real_text(values[name])}"
            if name in remarks:
                line += " ! " + " ".join(remarks[name].split())
            lines.append(line)
        elif name in case.texts:
            lines.append(f"  {name:<9}= {case.texts[name]}")
    lines.append("/")
    return "\n".join(lines) + "\n"


def file_path_text(fname, infile, outfile):
    return (f"&FPATH\n  FNAME   = {quote_text(fname)}\n  INFILE  = {quote_text(infile)}\n"
            f"  OUTFILE = {quote_text(outfile)}\n/\n")


def write_ready_directory(case, directory, values, changed, comment, remarks=None):
    """A working directory that runs as is, made fresh at `directory` (which must not
    exist): its own copy of the forcing file in forcing/, an empty output/, and the
    group files with the given parameters (and `remarks` beside them, as
    model_param_text writes them).  Every file is created anew, never through an
    existing name.

    Returns the path of the results file a run there writes."""
    os.mkdir(directory)
    os.mkdir(os.path.join(directory, "forcing"))
    os.mkdir(os.path.join(directory, "output"))
    name = case.fname if _plain_name(case.fname) else "site"
    with open(case.forcing_path, "rb") as source, \
            open(os.path.join(directory, "forcing", f"{name}_i.csv"), "xb") as copy:
        shutil.copyfileobj(source, copy)
    _write_new(os.path.join(directory, "file_path.nml"), file_path_text(name, "./forcing", "./output"))
    _write_new(os.path.join(directory, "model_param.nml"), model_param_text(case, values, changed, comment, remarks))
    return os.path.join(directory, "output", f"{name}_o.csv")


def _write_new(path, text):
    """A new file holding `text`; the user's texts go back byte for byte."""
    with open(path, "x", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)


def _plain_name(name):
    """True for a base name that a group file carries back unchanged and that keeps the paths short."""
    return bool(name) and len(name) <= 60 and re.fullmatch(r"[A-Za-z0-9_.+-]+", name) is not None


# ---------------------------------------------------------------------------
# The forcing file, as the tools that draw and fit a run read it

# The most a data file is read (a group file: GROUP_LIMIT): a forcing or results file of ten
# years of minute steps stays below DATA_LIMIT, and a line of either below LINE_LIMIT.  Beyond
# them the file is refused, not read on (/dev/zero, a runaway file).
DATA_LIMIT = 2 << 30
LINE_LIMIT = 1 << 16


def read_lines(path, what):
    """The lines of a data file as texts (each byte one Latin-1 character; any line end
    ends a line, as in a text read), each at most LINE_LIMIT bytes, the file at most
    DATA_LIMIT; DataFileError naming the line otherwise."""
    lines = []
    total = 0
    try:
        with open(path, encoding="latin-1") as handle:
            while True:
                line = handle.readline(LINE_LIMIT + 1)
                if not line:
                    break
                total += len(line)
                if len(line) > LINE_LIMIT and not line.endswith("\n"):
                    raise DataFileError(f"{path}: line {len(lines) + 1}: longer than {LINE_LIMIT} bytes; "
                                        f"not {what}")
                if total > DATA_LIMIT:
                    raise DataFileError(f"{path}: {what} is larger than {DATA_LIMIT >> 20} MiB; refused")
                lines.append(line)
    except OSError as err:
        raise DataFileError(f"cannot read {what} {path}: {err.strerror}") from None
    return lines


_VALUE = re.compile(r"""\s*(?:'((?:[^']|'')*)'|"((?:[^"]|"")*)"|([^\s,/]*))\s*(,|/|$)?""")


def split_record(line):
    """Split one forcing record into its values: comma- or blank-separated, quotes allowed, "/" ends it."""
    values = []
    pos = 0
    line = line.rstrip("\r\n")
    while pos < len(line):
        match = _VALUE.match(line, pos)
        if match is None or match.end() == pos:
            break
        quoted1, quoted2, bare, sep = match.groups()
        if quoted1 is not None:
            values.append(quoted1.replace("''", "'"))
        elif quoted2 is not None:
            values.append(quoted2.replace('""', '"'))
        elif bare or sep == ",":
            values.append(bare)
        pos = match.end()
        if sep == "/":
            break
    return values


def _parse_text(text, forms):
    for form in forms:
        try:
            return dt.datetime.strptime(text, form)
        except ValueError:
            pass
    return None


def parse_stamp(date_text, time_text, cache):
    """A datetime from a date and a time text, or None when they are no recognised forms.

    `cache` keeps the dates and the times already converted.
    """
    day = cache.get(("date", date_text), False)
    if day is False:
        day = cache[("date", date_text)] = _parse_text(date_text, ("%Y-%m-%d", "%Y%m%d", "%Y/%m/%d"))
    clock = cache.get(("time", time_text), False)
    if clock is False:
        clock = _parse_text(time_text, ("%H:%M", "%H:%M:%S", "%H%M", "%H"))
        if clock is not None:
            clock = dt.timedelta(hours=clock.hour, minutes=clock.minute, seconds=clock.second)
        cache[("time", time_text)] = clock
    if day is None or clock is None:
        return None
    return day + clock


def read_forcing(path):
    """Return (names, units, stamps, values): the header texts and the data rows of a forcing
    file, the rows as an array of four numbers each; DataFileError where it is not one."""
    lines = [line for line in read_lines(path, "the forcing file") if line.strip(" \t\r\n")]
    if len(lines) < 2:
        raise DataFileError(f"{path}: the forcing file has no header records")
    # Header texts are labels only: split at the commas, so that a unit such as
    # "mm w.e." stays whole.
    names, units = ([v.strip() for v in line.strip("\r\n").split(",")] for line in lines[:2])
    records = [split_record(line) for line in lines]
    stamps, values = [], []
    cache = {}
    for number, record in enumerate(records[2:], start=1):
        numbers = [parse_real(v) for v in record[2:6]]
        if len(record) < 6 or None in numbers:
            raise DataFileError(f"{path}: data record {number} does not hold a date, a time and four numbers")
        stamps.append(parse_stamp(record[0], record[1], cache))
        values.append(numbers)
    return names, units, stamps, np.array(values, dtype=float).reshape(-1, 4)


def step_axis(stamps, cal_step):
    """Times of the steps; steps that share one forcing record are spread by the step length.

    Returns None when a stamp is missing, so that the caller falls back to step numbers.
    """
    if any(s is None for s in stamps):
        return None
    step = dt.timedelta(seconds=cal_step if cal_step > 0 else 0)
    times = []
    repeat = 0
    for i, stamp in enumerate(stamps):
        repeat = repeat + 1 if i and stamp == stamps[i - 1] else 0
        times.append(stamp + repeat * step)
    return times
