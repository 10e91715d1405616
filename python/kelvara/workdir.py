"""The user's working directory: its forcing file, its parameters, and the group files a fit writes."""

import os
import re
import shutil

from .fit import InputError, plot_tool

# The five algal parameters of the MPARA group, in the group's order.
PARAMETERS = ("INALG_S", "GRALG_S", "CAPALG_S", "VOLALG_S", "ABSTMP")
# The step settings, kept with the text the user gave them.
STEP_SETTINGS = ("DELT_T", "DTYPE", "CAL_STEP")

_REAL_TEXT = re.compile(r"-?\d+(\.\d+)?(e[+-]\d+)?\Z")


def real_text(value):
    """A 64-bit real for a group file: the shortest text that reads back as the same value."""
    text = repr(float(value))
    if not _REAL_TEXT.match(text):
        raise ValueError(f"{text} cannot be written to a group file")
    return text


def quote_text(value):
    """A text value for a group file: in apostrophes, each apostrophe doubled."""
    return "'" + value.replace("'", "''") + "'"


class Case:
    """What a fit takes from a working directory.

    `forcing_path` is the forcing file as kelvara opens it; `fname` the base
    name; `settings` maps the step settings present in MPARA to their texts;
    `texts` and `values` map each algal parameter present in MPARA to its
    text and its number (absent ones are 0.0 in a run, as in the user's)."""

    def __init__(self, workdir):
        tool = plot_tool()
        self.workdir = os.path.abspath(workdir)
        if not os.path.isdir(self.workdir):
            raise InputError(f"{workdir}: not a directory")
        try:
            case = tool.Case(self.workdir)
            mpara = tool.read_group(os.path.join(self.workdir, "model_param.nml"), "MPARA")
        except tool.PlotError as err:
            raise InputError(str(err)) from None
        self.fname = case.fname
        self.forcing_path = case.forcing_path
        if not os.path.isfile(self.forcing_path):
            raise InputError(f"{self.forcing_path}: the forcing file named by "
                             f"{os.path.join(workdir, 'file_path.nml')} does not exist")
        self.settings = {k: mpara[k][0] for k in STEP_SETTINGS if k in mpara}
        self.texts = {k: mpara[k][0] for k in PARAMETERS if k in mpara}
        self.values = {k: case.params[k] for k in PARAMETERS}
        self.cal_step = case.params["CAL_STEP"]


def model_param_text(case, values, changed, comment=None):
    """The MPARA group for a run: the step settings as the user wrote them, the
    parameters named in `changed` as `values` gives them (exactly), the others
    as the user wrote them (or absent, as in the user's file)."""
    lines = []
    if comment:
        lines.append(f"! {comment}")
    lines.append("&MPARA")
    for name in STEP_SETTINGS:
        if name in case.settings:
            lines.append(f"  {name:<9}= {case.settings[name]}")
    for name in PARAMETERS:
        if name in changed:
            lines.append(f"  {name:<9}= {real_text(values[name])}")
        elif name in case.texts:
            lines.append(f"  {name:<9}= {case.texts[name]}")
    lines.append("/")
    return "\n".join(lines) + "\n"


def file_path_text(fname, infile, outfile):
    return (f"&FPATH\n  FNAME   = {quote_text(fname)}\n  INFILE  = {quote_text(infile)}\n"
            f"  OUTFILE = {quote_text(outfile)}\n/\n")


def write_ready_directory(case, directory, values, changed, comment):
    """A working directory that runs as is, made fresh at `directory` (which must not
    exist): its own copy of the forcing file in forcing/, an empty output/, and the
    group files with the given parameters.  Every file is created anew, never through
    an existing name.

    Returns the path of the results file a run there writes."""
    os.mkdir(directory)
    os.mkdir(os.path.join(directory, "forcing"))
    os.mkdir(os.path.join(directory, "output"))
    name = case.fname if _plain_name(case.fname) else "site"
    with open(case.forcing_path, "rb") as source, \
            open(os.path.join(directory, "forcing", f"{name}_i.csv"), "xb") as copy:
        shutil.copyfileobj(source, copy)
    _write_new(os.path.join(directory, "file_path.nml"), file_path_text(name, "./forcing", "./output"))
    _write_new(os.path.join(directory, "model_param.nml"), model_param_text(case, values, changed, comment))
    return os.path.join(directory, "output", f"{name}_o.csv")


def _write_new(path, text):
    """A new file holding `text`; the user's texts go back byte for byte."""
    with open(path, "x", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)


def _plain_name(name):
    """True for a base name that a group file carries back unchanged and that keeps the paths short."""
    return bool(name) and len(name) <= 60 and re.fullmatch(r"[A-Za-z0-9_.+-]+", name) is not None
