"""kelvara-plot: plot a kelvara run.

Reads the two group files of a working directory (file_path.nml and
model_param.nml), the forcing file and the results file they name, and
writes one image with five panels on a shared time axis:

  1. snow water equivalent, with the snowfall on a second axis;
  2. snow surface temperature, with the growth threshold ABSTMP;
  3. downward short-wave radiation;
  4. cell concentration of each model (logarithmic axis);
  5. biomass of each model.

The forcing panels use the date and time of each forcing record, the model
panels the ymd and time columns of the results file.
"""

import argparse
import io
import math
import os
import re
import sys

import numpy as np

import kelvara
from .. import cf_netcdf, errors, options, style, whole_file
from .. import results as results_columns
from ..results import read_results
from ..workdir import Case, DataFileError, read_forcing, step_axis

PROG = "kelvara-plot"
VERSION = kelvara.__version__  # the project's version, stated once

# The four models' colours and line styles, and the forcing's colours: the figure style of every
# tool (kelvara.style).
MODEL_COLOURS = [style.MODEL_COLOURS[m] for m in results_columns.MODELS]
MODEL_STYLES = [style.MODEL_STYLES[m] for m in results_columns.MODELS]
FORCING_COLOURS = style.FORCING_COLOURS

# Figure sizes in inches and their font sizes: a screen, one journal column (85 mm) and a
# full page width of two columns (175 mm).
SIZES = {"screen": (11.0, 12.0, 9.0), "column": (85 / 25.4, 200 / 25.4, 7.0), "page": (175 / 25.4, 200 / 25.4, 8.0)}
# Image formats by file extension.
FORMATS = style.FORMATS


class PlotError(errors.Failed):
    """A failure that ends the tool with a message and exit status 1."""


class PlotRefused(errors.Refused):
    """An output that the tool refuses (a link): a message and exit status 2."""


# The temporary name of an image being written: the prefix, the writer's process id, a dash.
SCRATCH_PREFIX = ".kelvara-plot-"


# ---------------------------------------------------------------------------
# Labels


unit_label = style.unit_label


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
    """matplotlib's pyplot (with the tools' style) and dates, loaded only where a figure is drawn:
    the readers of this tool serve others (kelvara-fit) that draw nothing."""
    plt = style.pyplot()
    import matplotlib.dates as mdates
    return plt, mdates


class TimeAxis:
    """The times of the forcing records and of the results steps on the figure's axis: datetime64
    values where every stamp is a recognised date, step numbers otherwise; `half_record` is half a
    forcing record in the same measure, and `first`/`last` the first and last results times (dates
    only)."""

    def __init__(self, case, f_stamps, r_stamps, steps, records):
        cal_step = case.params["CAL_STEP"]
        r_times = step_axis(r_stamps, cal_step)
        f_times = None if any(s is None for s in f_stamps) else f_stamps
        self.first = self.last = None
        if r_times is None or f_times is None:
            # Dates that are no recognised forms: step numbers on the axis.
            self.results = np.arange(1, steps + 1)
            dtype, step = case.params["DTYPE"], cal_step
            per_record = max(int(dtype * 60 // step), 1) if step > 0 else 1
            self.forcing = (np.arange(records) * per_record) + 1
            self.half_record = per_record / 2
            self.dates = False
        else:
            # Arrays of datetime64 draw much faster than lists of datetime objects.
            minutes = case.params["DTYPE"] if case.params["DTYPE"] > 0 else 60
            self.half_record = np.timedelta64(int(minutes * 30), "s")
            self.first, self.last = r_times[0], r_times[-1]
            self.results = np.array(r_times, dtype="datetime64[s]")
            self.forcing = np.array(f_times, dtype="datetime64[s]")
            self.dates = True


def draw_forcing_panels(axes, title, case, forcing, times, lw, small):
    """Panels (a) to (c): the snowpack with snowfall, the snow surface temperature against the growth
    threshold, and the short-wave radiation. Returns the snow water equivalent."""
    f_names, f_units, _, fvalues = forcing
    swe, sst, swdown, snfall = fvalues.T if len(fvalues) else (np.array([]),) * 4
    snfall_unit = f_units[5] if len(f_units) > 5 else ""
    snfall, snfall_unit = snowfall_beside_swe(snfall, snfall_unit)
    f_times = times.forcing

    ax = axes[0]
    ax.plot(f_times, swe, color=FORCING_COLOURS["swe"], lw=1.2 * lw, label="snow water equivalent")
    ax.set_ylabel(forcing_label("SWE", f_names, f_units, 2))
    ax.set_ylim(bottom=0)
    title(ax, "Snowpack and snowfall")
    twin = ax.twinx()
    twin.plot(f_times, snfall, color=FORCING_COLOURS["snowfall"], lw=0.8 * lw, label="snowfall")
    twin.set_ylabel(f"Snowfall [{unit_label(snfall_unit)}]" if snfall_unit else "Snowfall")
    twin.set_ylim(bottom=0)
    handles = ax.get_legend_handles_labels()[0] + twin.get_legend_handles_labels()[0]
    ax.legend(handles=handles, loc="best", fontsize=small, framealpha=0.8)

    ax = axes[1]
    abstmp = case.params["ABSTMP"]
    ax.plot(f_times, sst, color=FORCING_COLOURS["sst"], lw=0.8 * lw, label="snow surface temperature")
    ax.axhline(abstmp, color="black", ls="--", lw=lw, label=f"growth threshold ABSTMP = {abstmp:g}")
    ax.set_ylabel(forcing_label("Temperature", f_names, f_units, 3))
    title(ax, "Snow surface temperature")
    ax.legend(loc="best", fontsize=small, framealpha=0.8)

    ax = axes[2]
    ax.plot(f_times, swdown, color=FORCING_COLOURS["swdown"], lw=0.6 * lw)
    ax.set_ylabel(forcing_label("Short-wave", f_names, f_units, 4))
    ax.set_ylim(bottom=0)
    title(ax, "Downward short-wave radiation")
    return swe


def biomass_is_logarithmic(rvalues, scale):
    """Whether the biomass panel has a logarithmic axis: as asked, or ("auto") once one model's peak
    dwarfs another's."""
    if scale != "auto":
        return scale == "log"
    peaks = [np.nanmax(finite_positive(rvalues[:, results_columns.field(m, "biomass") - 2]), initial=0.0)
             for m in results_columns.MODELS]
    positive = [p for p in peaks if p > 0]
    return bool(positive) and max(positive) > 50.0 * min(positive)


def draw_model_panels(axes, title, results, times, swe, args, lw, small):
    """Panels (d) and (e): each model's cell concentration and biomass, one line a model in its own
    look, with the stretches of bare ground shaded."""
    columns, _, rvalues = results
    biomass_log = biomass_is_logarithmic(rvalues, args.biomass_scale)
    for ax, first, quantity_name in ((axes[3], 1, "Concentration"), (axes[4], 2, "Biomass")):
        unit = ""
        drawn = False
        logarithmic = first == 1 or biomass_log
        for k, name in enumerate(results_columns.MODELS):
            if k >= len(MODEL_COLOURS):
                raise PlotError(f"no colour is left for the model {name}")
            index = results_columns.field(name, "cell" if first == 1 else "biomass") - 2
            quantity, model, unit_text = split_column(columns[index])
            unit = unit or unit_text
            data = rvalues[:, index]
            shown = finite_positive(data) if logarithmic else np.where(np.isfinite(data), data, np.nan)
            hidden = int(np.sum(~np.isfinite(data)))
            label = model + (f" ({hidden} step{'s' if hidden > 1 else ''} not finite, not drawn)"
                             if hidden else "")
            ax.plot(times.results, shown, color=MODEL_COLOURS[k], ls=MODEL_STYLES[k % len(MODEL_STYLES)],
                    lw=1.1 * lw, label=label)
            drawn = drawn or bool(np.any(np.isfinite(shown)))
        if logarithmic and drawn:
            ax.set_yscale("log")
        # Zero concentrations on bare ground have no place on a logarithmic axis: shade them.
        for n, (left, right) in enumerate(bare_spans(times.forcing, swe, times.half_record)):
            ax.axvspan(left, right, color="0.8", alpha=0.5, lw=0,
                       label="bare ground (SWE 0)" if n == 0 else None)
        ax.set_ylabel(f"{quantity_name} [{unit_label(unit)}]" if unit else quantity_name)
        title(ax, ("Cell concentration" if first == 1 else "Biomass")
              + f" of the {results_columns.MODELS_COUNT} models")
        ax.legend(loc="best", fontsize=small, framealpha=0.8, ncol=2 if args.size == "screen" else 1)


def mark_capacity(ax, capacity, lw, small):
    """The carrying capacity as a dotted line with its label, where it is a positive number, with
    room above the line for the label inside the panel."""
    if not (capacity > 0 and math.isfinite(capacity)):
        return
    ax.axhline(capacity, color="0.4", ls=(0, (1, 2)), lw=lw)
    low, high = ax.get_ylim()
    if ax.get_yscale() == "log" and high < capacity * 8:
        ax.set_ylim(top=capacity * 8)
    elif ax.get_yscale() != "log" and high < capacity * 1.15:
        ax.set_ylim(top=capacity * 1.15)
    ax.annotate(f"capacity K = {capacity:g}", xy=(0.99, capacity), xycoords=("axes fraction", "data"),
                xytext=(0, 2), textcoords="offset points", ha="right", va="bottom", fontsize=small,
                color="0.3")


def figure_title(args, case, times, steps):
    """The title asked for, or the run's file name, its span of dates and its count of steps."""
    if args.title is not None:
        return args.title
    title = f"Kelvara run: {case.fname}"
    if times.dates:
        title += f", {times.first:%Y-%m-%d %H:%M} to {times.last:%Y-%m-%d %H:%M}"
    title += f" ({steps} steps)"
    if args.size == "column":
        title = title.replace(" to ", "\nto ", 1)
    return title


def draw(case, forcing, results, args):
    """The figure of a run: three panels of the forcing and two of the models' results on one time
    axis."""
    plt, mdates = pyplot()
    rvalues = results[2]
    times = TimeAxis(case, forcing[2], results[1], len(rvalues), len(forcing[3]))

    font = args.font_size
    small = font - 1
    plt.rcParams.update({"font.size": font})
    fig, axes = plt.subplots(5, 1, sharex=True, figsize=(args.width, args.height),
                             constrained_layout=True)
    lw = 1.0 if args.size == "screen" else 0.7
    letters = iter("abcde")

    def title(ax, text):
        ax.set_title(f"({next(letters)}) {text}", loc="left", fontsize=font)

    swe = draw_forcing_panels(axes, title, case, forcing, times, lw, small)
    draw_model_panels(axes, title, results, times, swe, args, lw, small)
    mark_capacity(axes[3], case.params["CAPALG_S"], lw, small)

    for ax in axes:
        ax.grid(True, color="0.9", lw=0.5)
    if times.dates:
        locator = mdates.AutoDateLocator(maxticks=5 if args.size == "column" else 8)
        axes[-1].xaxis.set_major_locator(locator)
        axes[-1].xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, show_offset=False))
        axes[-1].set_xlabel(style.time_label(cf_netcdf.zone_text(case_clock(case))))
    else:
        axes[-1].set_xlabel("step")
    fig.suptitle(figure_title(args, case, times, len(rvalues)), fontsize=font + 2)
    style.thin_crowded_ticks(fig)
    return fig


def case_clock(case):
    """The offset from UTC in minutes of the forcing's clock by its provenance file, or None."""
    return cf_netcdf.station_of(case.forcing_path).utc_offset_minutes


# ---------------------------------------------------------------------------


def output_paths(args, case):
    """The files to write, each with its format; the path "-" is standard output. An extension
    that names no image format is refused (style.UnknownFormat)."""
    base = args.output
    if base is None:
        base = os.path.splitext(case.results_path)[0] + ".png"
    if base == "-":
        return [("-", args.format or "png")]
    stem, ext = os.path.splitext(base)
    ext = ext.lower().lstrip(".")
    if ext:
        style.format_of(base)
    fmt = args.format or ext or "png"
    if fmt == "tiff":
        fmt = "tif"
    if fmt == "both":
        return [(stem + ".png", "png"), (stem + ".svg", "svg")]
    if style.format_of(base) == fmt and ext:
        return [(base, fmt)]
    return [(stem + "." + fmt, fmt)]


def save(fig, path, fmt, dpi):
    """Writes the figure whole or not at all (standard output in one write, a file under a
    temporary name renamed into place; never through a link); the same run gives the same bytes
    (no dates in SVG, PDF or EPS)."""
    try:
        if path == "-":
            image = io.BytesIO()
            style.save(fig, image, fmt, dpi)
            sys.stdout.buffer.write(image.getvalue())
            sys.stdout.buffer.flush()
            return
        if os.path.islink(path):
            raise PlotRefused(f"{path}: the output is a link; it is not followed")
        with whole_file.replacing(path, SCRATCH_PREFIX, "." + fmt) as scratch:
            style.save(fig, scratch, fmt, dpi)
    except OSError as err:
        raise PlotError(f"cannot write {path}: {err.strerror}") from None


def main(argv=None):
    """kelvara-plot's command line; its exit status."""
    return errors.main(PROG, _main, argv)


def _main(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=f"Plot the forcing and the {results_columns.MODELS_COUNT} growth models "
                    f"({', '.join(results_columns.MODELS)}) of a kelvara "
                    "run. The working directory's file_path.nml names the forcing and the results "
                    "file; model_param.nml gives the growth threshold ABSTMP and the carrying "
                    "capacity CAPALG_S.",
        epilog="By default the image is written next to the results file, with its name ending "
               "in .png instead of .csv (for the example case: output/site_o.png). Exit status: "
               "0 written, 1 the run's files cannot be read or the image cannot be written, "
               "2 bad arguments, a missing working directory, an output of an unknown format, a link "
               "or one that is there and not a regular file (a FIFO, a device, a directory).")
    parser.add_argument("workdir", nargs="?", default=".",
                        help="working directory of the run (default: the current directory), or a maps "
                             "file of kelvara-grid (MAPS.nc: one panel per model of --metric)")
    parser.add_argument("--metric", default="peak_cells",
                        help="the metric of a maps file to draw (default peak_cells)")
    parser.add_argument("--season", type=int, default=0,
                        help="the season of a maps file to draw, from 0 (default 0)")
    parser.add_argument("-o", "--output", metavar="PATH",
                        help="image file to write; an extension .png, .pdf, .svg, .eps or .tif also "
                             "sets the format (another extension is refused); - writes the image to "
                             "standard output")
    parser.add_argument("-f", "--format", choices=FORMATS + ("both",), type=lambda f: "tif" if f == "tiff" else f,
                        help="image format (default png, or the extension of --output); "
                             "both writes PATH.png and PATH.svg")
    parser.add_argument("--size", choices=tuple(SIZES), default="screen",
                        help="figure size and type: screen (11 x 12 in, the default), column (one "
                             "journal column, 85 mm wide) or page (two columns, 175 mm wide)")
    parser.add_argument("--dpi", type=int, default=120,
                        help="resolution of a PNG or TIF (default 120; 300 or more for print)")
    parser.add_argument("--width", type=float, help="figure width in inches (default: from --size)")
    parser.add_argument("--height", type=float, help="figure height in inches (default: from --size)")
    parser.add_argument("--title", help="figure title (default: the run's name and period)")
    parser.add_argument("--biomass-scale", choices=("auto", "linear", "log"), default="auto",
                        help="biomass axis: linear, logarithmic, or auto (default): logarithmic "
                             "when one model's peak is more than 50 times another's")
    options.add_cores_option(parser)
    parser.add_argument("-q", "--quiet", action="store_true", help="do not name the files written")
    parser.add_argument("--version", action="version", version=f"{PROG} {VERSION}")
    args = parser.parse_args(argv)
    width, height, args.font_size = SIZES[args.size]
    args.width = width if args.width is None else args.width
    args.height = height if args.height is None else args.height
    if args.dpi <= 0 or args.width <= 0 or args.height <= 0:
        parser.error("--dpi, --width and --height must be positive")
    if args.output == "-" and args.format == "both":
        parser.error("standard output takes one image: --format png, pdf, svg, eps or tif with -o -")
    from . import maps
    if maps.is_maps_file(args.workdir):
        return _draw_maps(args, maps)
    try:
        if args.output not in (None, "-"):
            style.format_of(args.output)
        errors.require_directory(args.workdir)
        case = Case(args.workdir)
        outputs = output_paths(args, case)
        for path, _ in outputs:
            if path != "-":
                whole_file.refuse_special(path)     # at once, before anything is drawn
        forcing = read_forcing(case.forcing_path)
        results = read_results(case.results_path)
        fig = draw(case, forcing, results, args)
        for path, fmt in outputs:
            save(fig, path, fmt, args.dpi)
            if not args.quiet and path != "-":
                print(f"{PROG}: wrote {os.path.normpath(path)}")
        pyplot()[0].close(fig)
    except (PlotError, errors.Refused, DataFileError) as err:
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
