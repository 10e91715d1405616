"""kelvara-plot: plot a kelvara run.

Reads the two group files of a working directory (file_path.nml and
model_param.nml), the forcing file and the results file they name, and
writes one image with five panels on a shared time axis:

  1. snow water equivalent, with the snowfall on a second axis;
  2. snow surface temperature, with the growth threshold ABSTMP;
  3. downward short-wave radiation;
  4. cell concentration of the four models (logarithmic axis);
  5. biomass of the four models.

The forcing panels use the date and time of each forcing record, the model
panels the ymd and time columns of the results file.
"""

import argparse
import datetime as dt
import io
import math
import os
import re
import sys

import numpy as np

from .. import errors, whole_file
from .. import results as results_columns
from ..workdir import Directory as Case, parse_real

PROG = "kelvara-plot"
VERSION = "1.0.0"  # the project's version (CMakeLists.txt); tests/scripts/test_plot.sh holds them equal

# The four models (mal, XM, XMD, XMDF): colours of the Okabe-Ito palette, which readers with the
# common colour-vision deficiencies tell apart, each with a line style of its own for grey print.
MODEL_COLOURS = ["#0072B2", "#E69F00", "#009E73", "#CC79A7"]
MODEL_STYLES = ["-", "--", "-.", ":"]
FORCING_COLOURS = {"swe": "#0072B2", "snowfall": "#56B4E9", "sst": "#D55E00", "swdown": "#E69F00"}

# Figure sizes in inches and their font sizes: a screen, one journal column (85 mm) and a
# full page width of two columns (175 mm).
SIZES = {"screen": (11.0, 12.0, 9.0), "column": (85 / 25.4, 200 / 25.4, 7.0), "page": (175 / 25.4, 200 / 25.4, 8.0)}
# Image formats by file extension.
FORMATS = ("png", "svg", "pdf")


class PlotError(errors.Failed):
    """A failure that ends the tool with a message and exit status 1."""


class PlotRefused(errors.Refused):
    """An output that the tool refuses (a link): a message and exit status 2."""


# The temporary name of an image being written: the prefix, the writer's process id, a dash.
SCRATCH_PREFIX = ".kelvara-plot-"


# The most a data file is read (a group file: workdir.GROUP_LIMIT): a forcing or results file
# of ten years of minute steps stays below DATA_LIMIT, and a line of either below
# LINE_LIMIT.  Beyond them the file is refused, not read on (/dev/zero, a runaway file).
DATA_LIMIT = 2 << 30
LINE_LIMIT = 1 << 16


def read_lines(path, what):
    """The lines of a data file as texts (each byte one Latin-1 character; any line end
    ends a line, as in a text read), each at most LINE_LIMIT bytes, the file at most
    DATA_LIMIT; PlotError naming the line otherwise."""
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
                    raise PlotError(f"{path}: line {len(lines) + 1}: longer than {LINE_LIMIT} bytes; "
                                    f"not {what}")
                if total > DATA_LIMIT:
                    raise PlotError(f"{path}: {what} is larger than {DATA_LIMIT >> 20} MiB; refused")
                lines.append(line)
    except OSError as err:
        raise PlotError(f"cannot read {what} {path}: {err.strerror}") from None
    return lines


# ---------------------------------------------------------------------------
# Data files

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
    """Return (names, units, stamps, values): the header texts and the data rows of a forcing file."""
    lines = [line for line in read_lines(path, "the forcing file") if line.strip(" \t\r\n")]
    if len(lines) < 2:
        raise PlotError(f"{path}: the forcing file has no header records")
    # Header texts are labels only: split at the commas, so that a unit such as
    # "mm w.e." stays whole.
    names, units = ([v.strip() for v in line.strip("\r\n").split(",")] for line in lines[:2])
    records = [split_record(line) for line in lines]
    stamps, values = [], []
    cache = {}
    for number, record in enumerate(records[2:], start=1):
        numbers = [parse_real(v) for v in record[2:6]]
        if len(record) < 6 or None in numbers:
            raise PlotError(f"{path}: data record {number} does not hold a date, a time and four numbers")
        stamps.append(parse_stamp(record[0], record[1], cache))
        values.append(numbers)
    return names, units, stamps, np.array(values, dtype=float).reshape(-1, 4)


def read_results(path):
    """Return (column names, stamps, values) of a results file: the model columns of each step."""
    lines = [line.rstrip("\n") for line in read_lines(path, "the results file")]
    if not lines:
        raise PlotError(f"{path}: the results file is empty")
    header = lines[0].split(",")
    if len(header) != results_columns.FIELDS:
        raise PlotError(f"{path}: the header line has {len(header)} fields, not {results_columns.FIELDS}")
    stamps, values = [], []
    cache = {}
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split(",")
        numbers = [parse_real(f) for f in fields[2:]]
        if len(fields) != results_columns.FIELDS or None in numbers:
            raise PlotError(f"{path}: line {number} does not hold ymd, time and {results_columns.FIELDS - 2} numbers")
        stamps.append(parse_stamp(fields[0], fields[1], cache))
        values.append(numbers)
    if not values:
        raise PlotError(f"{path}: the run has no steps; nothing to plot")
    return header[2:], stamps, np.array(values, dtype=float)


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


# ---------------------------------------------------------------------------
# Labels


def unit_label(unit):
    """Typeset a unit text such as cells*m-2, uL*m-2, W/m2 or degC for an axis label."""
    unit = unit.strip().replace("$", r"\$")
    if not unit:
        return ""
    words = []
    parts = re.split(r"(/)", unit)
    divide = False
    for part in parts:
        if part == "/":
            divide = True
            continue
        for word in re.split(r"[*\s]+", part):
            if not word:
                continue
            match = re.fullmatch(r"([A-Za-z]+)(-?\d+)", word)
            if word == "degC":
                base, power = "°C", None
            elif match:
                base, power = match.group(1), int(match.group(2))
            else:
                base, power = word, None
            if divide:
                power = -(power if power is not None else 1)
            if base in ("uL", "um", "ug"):
                base = "µ" + base[1:]
            words.append(base if power in (None, 1) else f"{base}$^{{{power}}}$")
        divide = False
    return " ".join(words)


def split_column(name):
    """('cl', 'mal', 'cells*m-2') from a results column name such as cl-mal[cells*m-2]."""
    match = re.fullmatch(r"([^-\[]*)-?([^\[]*)\[(.*)\]", name)
    if match:
        return match.group(1), match.group(2), match.group(3)
    return name, name, ""


def snowfall_beside_swe(values, unit):
    """Snowfall in the depth unit of the snow water equivalent: a rate of metres of water an hour
    ("m w.e./h", "m/h") becomes millimetres an hour; any other unit is left as it is."""
    if re.sub(r"\s+", " ", unit.strip().lower()) in ("m w.e./h", "m/h", "m w.e. h-1", "m h-1"):
        return np.asarray(values) * 1000.0, "mm w.e./h"
    return values, unit


def forcing_label(default, names, units, index):
    unit = units[index] if index < len(units) else ""
    return f"{default} [{unit_label(unit)}]" if unit else default


# ---------------------------------------------------------------------------
# Drawing


def finite_positive(values):
    return np.where(np.isfinite(values) & (values > 0), values, np.nan)


def bare_spans(times, swe, half):
    """The stretches of the time axis without snow, each widened by `half` on both sides."""
    bare = np.asarray(swe) <= 0
    if not bare.any():
        return []
    edges = np.flatnonzero(np.diff(np.concatenate(([0], bare.astype(np.int8), [0]))))
    return [(times[a] - half, times[b - 1] + half) for a, b in zip(edges[0::2], edges[1::2])]


def pyplot():
    """matplotlib's pyplot and dates, loaded only where a figure is drawn: the readers of this
    tool serve others (kelvara-fit) that draw nothing."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    return plt, mdates


def draw(case, forcing, results, args):
    plt, mdates = pyplot()
    f_names, f_units, f_stamps, fvalues = forcing
    columns, r_stamps, rvalues = results
    cal_step = case.params["CAL_STEP"]
    r_times = step_axis(r_stamps, cal_step)
    f_times = None if any(s is None for s in f_stamps) else f_stamps
    if r_times is None or f_times is None:
        # Dates that are no recognised forms: step numbers on the axis.
        r_times = np.arange(1, len(rvalues) + 1)
        dtype, step = case.params["DTYPE"], cal_step
        per_record = max(int(dtype * 60 // step), 1) if step > 0 else 1
        f_times = (np.arange(len(fvalues)) * per_record) + 1
        half_record = per_record / 2
        use_dates = False
    else:
        # Arrays of datetime64 draw much faster than lists of datetime objects.
        minutes = case.params["DTYPE"] if case.params["DTYPE"] > 0 else 60
        half_record = np.timedelta64(int(minutes * 30), "s")
        first_time, last_time = r_times[0], r_times[-1]
        r_times = np.array(r_times, dtype="datetime64[s]")
        f_times = np.array(f_times, dtype="datetime64[s]")
        use_dates = True

    font = args.font_size
    small = font - 1
    plt.rcParams.update({"svg.hashsalt": "kelvara", "font.size": font, "pdf.compression": 9})
    fig, axes = plt.subplots(5, 1, sharex=True, figsize=(args.width, args.height),
                             constrained_layout=True)
    swe, sst, swdown, snfall = fvalues.T if len(fvalues) else (np.array([]),) * 4
    snfall_unit = f_units[5] if len(f_units) > 5 else ""
    snfall, snfall_unit = snowfall_beside_swe(snfall, snfall_unit)
    lw = 1.0 if args.size == "screen" else 0.7
    letters = iter("abcde")

    def title(ax, text):
        ax.set_title(f"({next(letters)}) {text}", loc="left", fontsize=font)

    ax = axes[0]
    ax.plot(f_times, swe, color=FORCING_COLOURS["swe"], lw=1.2 * lw, label="snow water equivalent")
    ax.fill_between(f_times, 0, swe, color=FORCING_COLOURS["swe"], alpha=0.15, lw=0)
    ax.set_ylabel(forcing_label("SWE", f_names, f_units, 2))
    ax.set_ylim(bottom=0)
    title(ax, "Snowpack and snowfall")
    twin = ax.twinx()
    twin.plot(f_times, snfall, color=FORCING_COLOURS["snowfall"], lw=0.8 * lw, label="snowfall")
    twin.set_ylabel(f"Snowfall [{unit_label(snfall_unit)}]" if snfall_unit else "Snowfall")
    twin.set_ylim(bottom=0)
    handles = ax.get_legend_handles_labels()[0] + twin.get_legend_handles_labels()[0]
    ax.legend(handles=handles, loc="upper right", fontsize=small)

    ax = axes[1]
    abstmp = case.params["ABSTMP"]
    ax.plot(f_times, sst, color=FORCING_COLOURS["sst"], lw=0.8 * lw, label="snow surface temperature")
    ax.axhline(abstmp, color="black", ls="--", lw=lw, label=f"growth threshold ABSTMP = {abstmp:g}")
    ax.set_ylabel(forcing_label("Temperature", f_names, f_units, 3))
    title(ax, "Snow surface temperature")
    ax.legend(loc="lower right", fontsize=small)

    ax = axes[2]
    ax.plot(f_times, swdown, color=FORCING_COLOURS["swdown"], lw=0.6 * lw)
    ax.set_ylabel(forcing_label("Short-wave", f_names, f_units, 4))
    ax.set_ylim(bottom=0)
    title(ax, "Downward short-wave radiation")

    biomass_log = args.biomass_scale == "log"
    if args.biomass_scale == "auto":
        # A logarithmic axis once one model's peak dwarfs another's.
        peaks = [np.nanmax(finite_positive(rvalues[:, 2 + 3 * k]), initial=0.0) for k in range(4)]
        positive = [p for p in peaks if p > 0]
        biomass_log = bool(positive) and max(positive) > 50.0 * min(positive)
    for ax, first, quantity_name in ((axes[3], 1, "Cells"), (axes[4], 2, "Biomass")):
        unit = ""
        drawn = False
        logarithmic = first == 1 or biomass_log
        for k in range(4):
            index = first + 3 * k
            quantity, model, unit_text = split_column(columns[index])
            unit = unit or unit_text
            data = rvalues[:, index]
            shown = finite_positive(data) if logarithmic else np.where(np.isfinite(data), data, np.nan)
            hidden = int(np.sum(~np.isfinite(data)))
            label = model + (f" ({hidden} step{'s' if hidden > 1 else ''} not finite, not drawn)"
                             if hidden else "")
            ax.plot(r_times, shown, color=MODEL_COLOURS[k], ls=MODEL_STYLES[k], lw=1.1 * lw, label=label)
            drawn = drawn or bool(np.any(np.isfinite(shown)))
        if logarithmic and drawn:
            ax.set_yscale("log")
        # Zero concentrations on bare ground have no place on a logarithmic axis: shade them.
        for n, (left, right) in enumerate(bare_spans(f_times, swe, half_record)):
            ax.axvspan(left, right, color="0.8", alpha=0.5, lw=0,
                       label="bare ground (SWE 0)" if n == 0 else None)
        ax.set_ylabel(f"{quantity_name} [{unit_label(unit)}]" if unit else quantity_name)
        title(ax, ("Cell concentration" if first == 1 else "Biomass") + " of the four models")
        ax.legend(loc="upper left", fontsize=small)
    capacity = case.params["CAPALG_S"]
    if capacity > 0 and math.isfinite(capacity):
        ax = axes[3]
        ax.axhline(capacity, color="0.4", ls=(0, (1, 2)), lw=lw)
        # Room above the line for its label, inside the panel.
        low, high = ax.get_ylim()
        if ax.get_yscale() == "log" and high < capacity * 8:
            ax.set_ylim(top=capacity * 8)
        elif ax.get_yscale() != "log" and high < capacity * 1.15:
            ax.set_ylim(top=capacity * 1.15)
        ax.annotate(f"capacity K = {capacity:g}", xy=(0.99, capacity), xycoords=("axes fraction", "data"),
                    xytext=(0, 2), textcoords="offset points", ha="right", va="bottom", fontsize=small,
                    color="0.3")

    for ax in axes:
        ax.grid(True, color="0.9", lw=0.5)
    if use_dates:
        locator = mdates.AutoDateLocator()
        axes[-1].xaxis.set_major_locator(locator)
        axes[-1].xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    else:
        axes[-1].set_xlabel("step")
    title = args.title
    if title is None:
        title = f"Kelvara run: {case.fname}"
        if use_dates:
            title += f", {first_time:%Y-%m-%d %H:%M} to {last_time:%Y-%m-%d %H:%M}"
        title += f" ({len(rvalues)} steps)"
        if args.size == "column":
            title = title.replace(" to ", "\nto ", 1)
    fig.suptitle(title, fontsize=font + 2)
    return fig


# ---------------------------------------------------------------------------


def output_paths(args, case):
    """The files to write, each with its format; the path "-" is standard output."""
    base = args.output
    if base is None:
        base = os.path.splitext(case.results_path)[0] + ".png"
    if base == "-":
        return [("-", args.format or "png")]
    stem, ext = os.path.splitext(base)
    ext = ext.lower().lstrip(".")
    if ext not in FORMATS:
        stem, ext = base, ""
    fmt = args.format or ext or "png"
    if fmt == "both":
        return [(stem + ".png", "png"), (stem + ".svg", "svg")]
    if ext == fmt:
        return [(base, fmt)]
    return [(stem + "." + fmt, fmt)]


def save(fig, path, fmt, dpi):
    """Writes the figure whole or not at all (standard output in one write, a file under a
    temporary name renamed into place; never through a link); the same run gives the same bytes
    (no dates in SVG or PDF)."""
    metadata = {"Date": None} if fmt == "svg" else {"CreationDate": None} if fmt == "pdf" else None
    try:
        if path == "-":
            image = io.BytesIO()
            fig.savefig(image, format=fmt, dpi=dpi, metadata=metadata)
            sys.stdout.buffer.write(image.getvalue())
            sys.stdout.buffer.flush()
            return
        if os.path.islink(path):
            raise PlotRefused(f"{path}: the output is a link; it is not followed")
        with whole_file.replacing(path, SCRATCH_PREFIX, "." + fmt) as scratch:
            fig.savefig(scratch, format=fmt, dpi=dpi, metadata=metadata)
    except OSError as err:
        raise PlotError(f"cannot write {path}: {err.strerror}") from None


def main(argv=None):
    """kelvara-plot's command line; its exit status."""
    return errors.main(PROG, _main, argv)


def _main(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Plot the forcing and the four growth models (mal, XM, XMD, XMDF) of a kelvara "
                    "run. The working directory's file_path.nml names the forcing and the results "
                    "file; model_param.nml gives the growth threshold ABSTMP and the carrying "
                    "capacity CAPALG_S.",
        epilog="By default the image is written next to the results file, with its name ending "
               "in .png instead of .csv (for the example case: output/site_o.png). Exit status: "
               "0 written, 1 the run's files cannot be read or the image cannot be written, "
               "2 bad arguments or an output that is a link.")
    parser.add_argument("workdir", nargs="?", default=".",
                        help="working directory of the run (default: the current directory), or a maps "
                             "file of kelvara-grid (MAPS.nc: one panel per model of --metric)")
    parser.add_argument("--metric", default="peak_cells",
                        help="the metric of a maps file to draw (default peak_cells)")
    parser.add_argument("--season", type=int, default=0,
                        help="the season of a maps file to draw, from 0 (default 0)")
    parser.add_argument("-o", "--output", metavar="PATH",
                        help="image file to write; an extension .png, .svg or .pdf also sets the "
                             "format; - writes the image to standard output")
    parser.add_argument("-f", "--format", choices=FORMATS + ("both",),
                        help="image format (default png, or the extension of --output); "
                             "both writes PATH.png and PATH.svg")
    parser.add_argument("--size", choices=tuple(SIZES), default="screen",
                        help="figure size and type: screen (11 x 12 in, the default), column (one "
                             "journal column, 85 mm wide) or page (two columns, 175 mm wide)")
    parser.add_argument("--dpi", type=int, default=120,
                        help="resolution of a PNG (default 120; 300 or more for print)")
    parser.add_argument("--width", type=float, help="figure width in inches (default: from --size)")
    parser.add_argument("--height", type=float, help="figure height in inches (default: from --size)")
    parser.add_argument("--title", help="figure title (default: the run's name and period)")
    parser.add_argument("--biomass-scale", choices=("auto", "linear", "log"), default="auto",
                        help="biomass axis: linear, logarithmic, or auto (default): logarithmic "
                             "when one model's peak is more than 50 times another's")
    parser.add_argument("-q", "--quiet", action="store_true", help="do not name the files written")
    parser.add_argument("--version", action="version", version=f"{PROG} {VERSION}")
    args = parser.parse_args(argv)
    width, height, args.font_size = SIZES[args.size]
    args.width = width if args.width is None else args.width
    args.height = height if args.height is None else args.height
    if args.dpi <= 0 or args.width <= 0 or args.height <= 0:
        parser.error("--dpi, --width and --height must be positive")
    if args.output == "-" and args.format == "both":
        parser.error("standard output takes one image: --format png, svg or pdf with -o -")
    from . import maps
    if maps.is_maps_file(args.workdir):
        return _draw_maps(args, maps)
    try:
        case = Case(args.workdir)
        forcing = read_forcing(case.forcing_path)
        results = read_results(case.results_path)
        fig = draw(case, forcing, results, args)
        for path, fmt in output_paths(args, case):
            save(fig, path, fmt, args.dpi)
            if not args.quiet and path != "-":
                print(f"{PROG}: wrote {os.path.normpath(path)}")
        pyplot()[0].close(fig)
    except (PlotError, PlotRefused) as err:
        print(f"{PROG}: {err}", file=sys.stderr)
        return err.status
    return 0


def _draw_maps(args, maps):
    """kelvara-plot on a maps file: the figure of --metric, by default MAPS-METRIC.pdf beside it."""
    if args.output is None:
        args.output = os.path.splitext(args.workdir)[0] + f"-{args.metric}.pdf"
    try:
        fig = maps.draw_maps(args.workdir, args.metric, args.season, args)
        stem, ext = os.path.splitext(args.output)
        fmt = args.format or ext.lower().lstrip(".") or "pdf"
        if fmt not in FORMATS and fmt != "both":
            fmt = "pdf"
        targets = [(stem + ".png", "png"), (stem + ".svg", "svg")] if fmt == "both" else [(args.output, fmt)]
        for path, kind in targets:
            save(fig, path, kind, args.dpi)
            if not args.quiet and path != "-":
                print(f"{PROG}: wrote {os.path.normpath(path)}")
        pyplot()[0].close(fig)
    except maps.MapsRefused as err:
        print(f"{PROG}: {err}", file=sys.stderr)
        return 2
    except (PlotError, PlotRefused) as err:
        print(f"{PROG}: {err}", file=sys.stderr)
        return err.status
    return 0
