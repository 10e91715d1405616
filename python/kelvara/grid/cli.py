"""kelvara-grid: run the growth models on every cell of a forcing grid and write CF maps of the
bloom metrics.

Each cell of the grid is converted exactly as `kelvara-forcing --index I,J` converts that point
(the same variable names, standard names, units, --map, --accumulated and filling rules, by the
same code), and the models run on it in the engine, in memory, as a run of that working directory
would: every map value is what that run's results file gives. DTYPE and CAL_STEP come from the
file's time step as kelvara-forcing sets them."""

import argparse
import copy
import os
import sys

import numpy as np

import kelvara
from .. import errors, options, whole_file
from ..forcing import cli as forcing_cli
from ..forcing import netcdf
from ..forcing.source import Refused

PROG = "kelvara-grid"
SCRATCH_PREFIX = ".kelvara-grid-"

DESCRIPTION = """\
Run kelvara's growth models on every cell of a forcing grid (a NetCDF-CF file:
reanalysis, regional model or snow model output) and write CF-1.8 NetCDF maps
of bloom metrics, one variable per metric and model (peak_cells_XMD,
onset_time_XMDF, ...), on the input's two spatial dimensions with its
coordinates and grid mapping."""

EPILOG = """\
Each cell is converted as `kelvara-forcing --index I,J FORCING.nc` converts
that point (same variables, units, --map, --accumulated, --fill), and the
models see exactly the numbers a run of that working directory would read:
every map value is that run's. The growth time counts steps while GRALG_S is
per hour in every example: a file whose step is not 60 minutes is refused
unless --any-step is given. A cell outside --mask, a cell whose values are all
missing and a cell that kelvara-forcing would refuse are missing in every map;
the byte variable cell_status says which, and the summary counts them. The
output appears whole or not at all. Exit status: 0 done, 2 refused input, 1
any other failure.
"""

# The cell statuses of cell_status: flag_values and flag_meanings.
STATUSES = ("ok", "outside_mask", "all_missing", "refused")
OK, MASKED, MISSING, REFUSED = range(4)

# cell_methods and long names of the metrics.
METRIC_TEXT = {
    "onset_time": ("time: minimum", "first time whose printed cells reach the onset level"),
    "peak_cells": ("time: maximum", "largest printed cell concentration"),
    "peak_time": ("time: maximum", "first time of the largest printed cell concentration"),
    "peak_biomass": ("time: maximum", "largest printed biomass"),
    "growth_steps": ("time: sum", "steps on which the growth time advances by the model's rule"),
    "last_cells": ("time: point", "printed cell concentration of the last step"),
    "last_biomass": ("time: point", "printed biomass of the last step"),
}
PARAMETER_UNITS = {"INALG_S": "m-2", "GRALG_S": "h-1", "CAPALG_S": "m-2", "VOLALG_S": "mL",
                   "ABSTMP": "degC"}
# Options that change no value: left out of the history attribute.
_QUIET_OPTIONS = {"--cores", "-q", "--quiet", "-v", "--verbose", "-o", "--output", "--tasks", "--task"}


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{PROG}: {message} (see --help)\n")


def _pair(text, option):
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"{option} needs NAME=VALUE, not {text!r}")
    return name, value


def _season(text):
    try:
        a, b = text.split(":")
        start = tuple(int(x) for x in a.split("-"))
        end = tuple(int(x) for x in b.split("-"))
        np.datetime64(f"2000-{start[0]:02d}-{start[1]:02d}")
        np.datetime64(f"2000-{end[0]:02d}-{end[1]:02d}")
        if len(start) != 2 or len(end) != 2:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(f"--season needs MM-DD:MM-DD, not {text!r}") from None
    return start, end


def parser():
    p = _Parser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source", metavar="FORCING.nc", help="the forcing grid: time and two spatial dimensions")
    p.add_argument("-o", "--output", required=True, metavar="MAPS.nc", help="the maps file to write")
    p.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                   type=lambda t: _pair(t, "--param"),
                   help=f"a model parameter ({', '.join(kelvara.PARAMETERS)}); repeatable; every one is needed "
                        "unless --params gives it")
    p.add_argument("--params", metavar="model_param.nml",
                   help="take the model parameters from this group file; - reads it from standard input")
    p.add_argument("--map", action="append", default=[], metavar="COLUMN=FIELD",
                   help="the variable of a column (swe, sst, swdown, snowfall), as kelvara-forcing takes it")
    p.add_argument("--units", action="append", default=[], metavar="FIELD=UNIT",
                   help="the unit of a variable, as kelvara-forcing takes it")
    p.add_argument("--accumulated", action="append", default=[], metavar="FIELD",
                   help="FIELD holds totals since a reference time; repeatable")
    p.add_argument("--phase", metavar="FIELD", help="the liquid fraction of the precipitation, as "
                                                    "kelvara-forcing takes it")
    p.add_argument("--fill", choices=("none", "interpolate"), default="none",
                   help="missing values: the cell is refused (none, the default) or filled cell by cell "
                        "by kelvara-forcing's rules")
    p.add_argument("--mask", metavar="VARIABLE",
                   help="a variable on the two spatial dimensions: cells where it is 0 or missing are left out")
    p.add_argument("--season", action="append", default=[], type=_season, metavar="MM-DD:MM-DD",
                   help="give each metric per season of each year (the models restart at the season's start); "
                        "repeatable; default: the whole file")
    p.add_argument("--fraction", type=float, metavar="THRESHOLD",
                   help="add the share of the area of the cells with values whose peak_cells reaches THRESHOLD "
                        "cells m-2, per model and season")
    p.add_argument("--onset-factor", type=float, default=10.0, metavar="FACTOR",
                   help="the onset level in multiples of INALG_S (default 10)")
    p.add_argument("--any-step", action="store_true",
                   help="take a time step other than 60 minutes (the growth time counts steps)")
    options.add_cores_option(p, "processes that convert and run the cells at once")
    p.add_argument("--tasks", type=options.cores, default=1, metavar="N",
                   help="split the cells into N blocks of whole chunks of the file, as many cells each as they "
                        "allow, each kept beside the output when done (a rerun does no work for them); the maps are "
                        "the same bytes for any N")
    p.add_argument("--task", type=options.cores, metavar="K",
                   help="with --tasks: run block K (1 to N) alone and keep its result, writing no maps; a run "
                        "without --task then writes the maps from the blocks")
    options.add_talk_options(p, quiet_help="print nothing but errors (no summary)",
                             verbose_help="also report progress on standard error")
    p.add_argument("--version", action="version", version=f"{PROG} {kelvara.__version__}")
    return p


def main(argv=None):
    """kelvara-grid's command line; its exit status."""
    return errors.main(PROG, _main, argv)


def _main(argv):
    args = parser().parse_args(argv)
    if not kelvara.HAS_ENGINE:
        raise errors.Failed("the Python package kelvara is built without its engine; build it with pybind11")
    args.history = " ".join([PROG] + _valued(argv))
    return run(args)


def _valued(argv):
    """The arguments that change values (for the history attribute)."""
    out, skip = [], False
    for a in argv:
        if skip:
            skip = False
            continue
        name = a.split("=", 1)[0]
        if name in _QUIET_OPTIONS:
            skip = "=" not in a and name not in ("-q", "--quiet", "-v", "--verbose")
            continue
        out.append(a)
    return out


def _say(args, text):
    if args.verbose:
        print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def parameters_of(args):
    """The five model parameters: --params' group file, then --param."""
    values = {}
    if args.params:
        from ..forcing import groupfile
        from ..forcing.source import SMALL_LIMIT, read_text
        shown = "standard input" if args.params == "-" else args.params
        if args.params == "-":
            text = _standard_input_text(SMALL_LIMIT)
        else:
            text = read_text(args.params, SMALL_LIMIT, "group file")
        group = groupfile.read(text, "MPARA")
        if group is None:
            raise Refused(f"{shown}: no group &MPARA")
        for name, value in group.items():
            if name.upper() in kelvara.PARAMETERS:
                try:
                    values[name.upper()] = float(groupfile.real_value(value))
                except (TypeError, ValueError):
                    raise Refused(f"{shown}: {name.upper()} = {value}: not a number") from None
    for name, value in args.param:
        upper = name.upper()
        if upper not in kelvara.PARAMETERS:
            raise Refused(f"--param {name}: not a model parameter ({', '.join(kelvara.PARAMETERS)})")
        try:
            values[upper] = float(value)
        except ValueError:
            raise Refused(f"--param {name}={value}: not a number") from None
    missing = [n for n in kelvara.PARAMETERS if n not in values]
    if missing:
        raise Refused(f"model parameters missing: {', '.join(missing)}; give --param NAME=VALUE or --params FILE")
    return values


def _standard_input_text(limit):
    """A group file read whole from standard input (--params -), at most `limit` bytes, as text."""
    data = sys.stdin.buffer.read(limit + 1)
    if len(data) > limit:
        raise Refused(f"standard input: larger than {limit // (1024 * 1024)} MiB, more than a group file can "
                      "sanely hold")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as err:
        raise Refused(f"standard input: not a text file ({err.reason} at byte {err.start})") from None


def _forcing_args(args, start=None, end=None):
    """kelvara-forcing's options for one point of the file, from the options both tools take."""
    argv = [args.source, "-", "--format", "netcdf", "--fill", args.fill, "--no-check", "-q"]
    for m in args.map:
        argv += ["--map", m]
    for u in args.units:
        argv += ["--units", u]
    for a in args.accumulated:
        argv += ["--accumulated", a]
    if args.phase:
        argv += ["--phase", args.phase]
    try:
        fargs = forcing_cli.parser().parse_args(argv)
    except SystemExit:
        raise Refused("the options given to kelvara-forcing's rules are refused (see kelvara-forcing --help)") \
            from None
    fargs.start, fargs.end = start, end
    return fargs


class Grid:
    """The file's spatial layout: the two dimensions of its variables besides time."""

    def __init__(self, path, ds, variable):
        var = ds.variables[variable]
        tvar = netcdf._time_variable(path, ds)
        tdim = tvar.dimensions[0]
        self.dims = [d for d in var.dimensions if d != tdim]
        if len(self.dims) != 2:
            raise Refused(f"{path}: variable {variable}: has {len(self.dims)} dimensions besides time "
                          f"({', '.join(self.dims) or 'none'}); a grid has two")
        self.shape = tuple(len(ds.dimensions[d]) for d in self.dims)
        self.grid_mapping = netcdf.text_attr(path, var, "grid_mapping")
        self.coordinates = netcdf.text_attr(path, var, "coordinates", "").split()
        self.calendar = netcdf.text_attr(path, tvar, "calendar", "standard")


def _resolved(path, ds, args):
    """The variable that feeds each column, by kelvara-forcing's rules."""
    mapping = dict(m.split("=", 1) for m in args.map if "=" in m)
    found = {}
    for col in ("swe", "sst", "swdown", "snowfall"):
        tries = [mapping[col]] if col in mapping else netcdf.DEFAULTS[col]
        name = None
        for t in tries:
            name = netcdf.resolve(path, t.split("+")[0], ds)
            if name:
                break
        if name is None:
            present = ", ".join(sorted(ds.variables)) or "none"
            raise Refused(f"{path}: no variable for the {col} column (looked for {', '.join(tries)}; the file "
                          f"has {present}); name it with --map {col}=VARIABLE")
        found[col] = name
    return found


def _mask(path, ds, args, grid):
    if not args.mask:
        return np.ones(grid.shape, dtype=bool)
    if args.mask not in ds.variables:
        raise Refused(f"{path}: --mask {args.mask}: no such variable")
    var = ds.variables[args.mask]
    if list(var.dimensions) != grid.dims:
        raise Refused(f"{path}: --mask {args.mask}: its dimensions are ({', '.join(var.dimensions)}), not the "
                      f"grid's ({', '.join(grid.dims)})")
    values = np.ma.filled(np.ma.asarray(var[:], dtype=np.float64), np.nan)
    return np.isfinite(values) & (values != 0)


COLUMNS = ("swe", "sst", "swdown", "snowfall")


def _convert_cells(job):
    """Converts the cells `indices` (flat): (statuses, times, values by column, first refusal, DTYPE).
    A block whose cells all take the plain road of the conversion (see _block) is converted at once;
    every other cell one by one, by kelvara-forcing's conversion of that point."""
    template, cells, shape = job
    whole = _block(template, cells, shape)
    if whole is not None:
        return whole
    return _one_by_one(template, cells, shape)


def _one_by_one(template, cells, shape):
    statuses, values, times, refusal = [], [], None, None
    for flat in cells:
        i, j = np.unravel_index(flat, shape)
        a = copy.copy(template)
        a.index = [int(i), int(j)]
        try:
            _, _, forcing, _, _, _ = forcing_cli.forcing_of(a, "netcdf", {})
        except Refused as err:
            statuses.append(REFUSED)
            values.append(None)
            refusal = refusal or f"{str(err).splitlines()[0]} (cell {i},{j}; every cell refused)"
            continue
        if times is None:
            times = forcing.times
        elif not np.array_equal(times, forcing.times):
            statuses.append(REFUSED)
            values.append(None)
            refusal = refusal or f"cell {i},{j}: its records differ from the other cells'"
            continue
        statuses.append(OK)
        values.append({c: forcing.values[c] for c in COLUMNS})
        dtype = forcing.dtype
    return statuses, times, values, refusal, locals().get("dtype")


def _decoded(var, keep, cells, dims):
    """The values of `var` at the records `keep` and the (flat) `cells`, cells x records, as the
    reader of kelvara-forcing decodes a point: NaN where missing, a float32 as the decimal its
    producer wrote."""
    from ..values import float32_decimals
    data, first = var.by_cell(dims)
    block = data[:, np.asarray(cells) - first][keep]
    values = np.ma.filled(np.ma.asarray(block, dtype=np.float64), np.nan)
    if np.ma.asarray(block).dtype == np.float32:
        values = float32_decimals(np.ma.filled(np.ma.asarray(block), np.nan).astype(np.float32))
    return values.T


def _block(template, cells, shape):
    """The plain road: each column from one variable, neither accumulated nor a depth, snowfall
    without a phase, records one a step with no gap, and no value missing or out of range. There
    the conversion of a point is, value by value, its variable's unit conversion and the rounding
    of forcing_values: done here for the whole block at once, with the units' plan of the first
    cell (converted by kelvara-forcing's own conversion). Cells off that road, and the whole block
    should the first cell come out otherwise than its own conversion, go one by one. None when the
    block does not take the road."""
    from ..forcing import columns as forcing_columns
    from ..forcing import units as forcing_units
    from ..values import forcing_values
    if len(cells) < 2:
        return None
    first = cells[0]
    i, j = np.unravel_index(first, shape)
    a = copy.copy(template)
    a.index = [int(i), int(j)]
    try:
        series, sources, forcing, _, _, _ = forcing_cli.forcing_of(a, "netcdf", {})
    except Refused:
        return None
    ds = template.dataset
    tvar = netcdf._time_variable(template.source, ds)
    stamps = series.times
    keep = np.ones(stamps.size, dtype=bool)
    if template.start is not None:
        keep &= stamps >= template.start
    if template.end is not None:
        keep &= stamps <= template.end
    if not np.array_equal(stamps[keep], forcing.times) or forcing.times.size < 2:
        return None
    if int(forcing.times[1] - forcing.times[0]) != forcing.dtype * 60:
        return None
    dims = [tvar.dimensions[0]] + [d for d in ds.variables[sources[0].terms[0]].dimensions
                                   if d != tvar.dimensions[0]] if sources[0].terms else None
    plans = {}
    for src in sources:
        if src.constant_text is not None or src.phase is not None or len(src.terms) != 1:
            return None
        field = src.terms[0]
        if field in series.accumulated or field in series.depths or field not in ds.variables:
            return None
        var = ds.variables[field]
        if sorted(var.dimensions) != sorted(dims):
            return None
        plan = forcing_units.plan(field, series.units[field], src.column, forcing.dtype)
        plans[src.column.name] = (var, plan, abs(float(plan.apply([0.0])[0])))
    converted, bad = {}, np.zeros(len(cells), dtype=bool)
    for name, (var, plan, terms) in plans.items():
        raw = _decoded(var, keep, np.asarray(cells), dims)
        bad |= np.isnan(raw).any(axis=1)
        values = forcing_values(plan.apply(raw), np.full(len(cells), terms))
        c = forcing_columns.column(name)
        bad |= ((values < c.low) | (values > c.high) | np.isnan(values)).any(axis=1)
        converted[name] = values
    if bad[0] or any(not np.array_equal(converted[n][0].view(np.uint64), forcing.values[n].view(np.uint64))
                     for n in converted):
        return None
    statuses, out, refusal, slow = [], [], None, {}
    rest = [cells[k] for k in np.flatnonzero(bad)]
    if rest:
        rest_statuses, rest_times, rest_values, refusal, _ = _one_by_one(template, rest, shape)
        for flat, status, value in zip(rest, rest_statuses, rest_values):
            if status == OK and not np.array_equal(rest_times, forcing.times):
                status, value = REFUSED, None
            slow[flat] = (status, value)
    for k, flat in enumerate(cells):
        if bad[k]:
            status, value = slow[flat]
            statuses.append(status)
            out.append(value)
            continue
        statuses.append(OK)
        out.append({n: converted[n][k] for n in COLUMNS})
    return statuses, forcing.times, out, refusal, forcing.dtype


_SHARED = {}


def _chunk(template, cells, shape, parameters, onset_factor):
    """The cells `cells` converted and run: (statuses, times, the metrics of the cells converted in
    their order, first refusal, DTYPE). Only the metrics leave a process, never the forcing."""
    statuses, times, values, refusal, dtype = _convert_cells((template, cells, shape))
    ok = [v for s, v in zip(statuses, values) if s == OK]
    if not ok:
        return cells, statuses, times, {}, refusal, dtype
    sim = kelvara.Simulation(kelvara.Forcing(times.astype("datetime64[s]"),
                                             *(np.array([v[c] for v in ok]) for c in COLUMNS), converted=True),
                             parameters=parameters, dtype=int(dtype), cal_step=int(dtype) * 60)
    got = sim.run_many({}, metrics=list(kelvara.METRICS), onset_factor=onset_factor, threads=1)
    return cells, statuses, times, {name: a[:, 0] for name, a in got.items()}, refusal, dtype


def _worker(cells):
    return _chunk(_SHARED["template"], cells, _SHARED["shape"], _SHARED["parameters"], _SHARED["onset_factor"])


def convert_cells(args, template, todo, shape, cores, parameters):
    """Every cell of `todo` converted and run, in blocks, on `cores` processes."""
    size = max(64, min(4096, -(-len(todo) // (4 * cores))))
    chunks = [todo[k:k + size] for k in range(0, len(todo), size)]
    if cores <= 1 or len(chunks) <= 1:
        return [_chunk(template, c, shape, parameters, args.onset_factor) for c in chunks]
    import multiprocessing
    _SHARED.update(template=template, shape=shape, parameters=parameters, onset_factor=args.onset_factor)
    with multiprocessing.get_context("fork").Pool(min(cores, len(chunks))) as pool:
        return pool.map(_worker, chunks)


def _periods(args, seconds):
    """(first, last) seconds of the records to take, and the season's bounds (its first day's start
    and the end of its last day), of each season of each year the file covers; [(None, None,
    None)] without --season."""
    if not args.season:
        return [(None, None, None)]
    years = np.arange(seconds[0], seconds[-1] + 1, 86400).astype("datetime64[s]").astype("datetime64[Y]")
    first, last = int(years.min().astype(int)) + 1970, int(years.max().astype(int)) + 1970
    out = []
    for year in range(first - 1, last + 1):
        for (sm, sd), (em, ed) in args.season:
            start = np.datetime64(f"{year:04d}-{sm:02d}-{sd:02d}T00:00", "s")
            end_year = year + (1 if (em, ed) < (sm, sd) else 0)
            end = np.datetime64(f"{end_year:04d}-{em:02d}-{ed:02d}T00:00", "s") + np.timedelta64(1, "D")
            s, e = int(start.astype(np.int64)), int(end.astype(np.int64))
            if e > seconds[0] and s <= seconds[-1]:
                out.append((max(s, int(seconds[0])), min(e - 60, int(seconds[-1])), (s, e)))
    out = sorted(set(out))
    if not out:
        raise Refused(f"{args.source}: no --season lies within the file's times")
    return out


def run(args):
    if not os.path.isfile(args.source):
        raise Refused(f"{args.source}: no such file" if not os.path.exists(args.source) else
                      f"{args.source}: not a regular file")
    _check_output(args.output)
    parameters = args.parameters = parameters_of(args)
    cores = args.cores
    lib = netcdf._library()
    try:
        raw = lib.Dataset(args.source, "r")
    except OSError as err:
        raise Refused(f"{args.source}: not a NetCDF file ({err})") from None
    with raw:
        ds = held_dataset(raw)
        fields = _resolved(args.source, ds, args)
        grid = Grid(args.source, ds, fields["swe"])
        if grid.calendar.lower() not in ("standard", "gregorian", "proleptic_gregorian"):
            raise Refused(f"{args.source}: calendar {grid.calendar!r} is not supported (the maps need dates "
                          "of the standard calendar)")
        inside = _mask(args.source, ds, args, grid)
        status = np.full(grid.shape, OK, dtype=np.int8)
        status[~inside] = MASKED
        todo = np.flatnonzero(status == OK).tolist()
        tvar = netcdf._time_variable(args.source, ds)
        stamps = netcdf._seconds(args.source, tvar.name, np.ma.filled(np.ma.asarray(tvar[:], dtype=float),
                                                                      np.nan), netcdf.text_attr(args.source, tvar,
                                                                                                "units"))
        periods = _periods(args, stamps)
        if args.tasks > 1 or args.task:
            by_period = _tasks(args, ds, grid, todo, periods, parameters, cores, fields)
            if by_period is None:
                return 0
        else:
            by_period = _in_bands(args, ds, grid, todo, periods, parameters, cores, fields)
        maps, refusals, season_times = [], [], []
        for parts in by_period:
            maps.append(_run_period(args, parts, todo, grid, status, parameters, cores, refusals, season_times))
        if not (status == OK).any():
            raise Refused(refusals[0] if refusals else f"{args.source}: no cell to run: every cell is outside the "
                          "mask or all missing")
        writer_input = dict(ds=ds, grid=grid, status=status, maps=maps, parameters=parameters,
                            periods=periods, season_times=season_times)
        try:
            with whole_file.replacing(args.output, SCRATCH_PREFIX, ".nc") as scratch:
                write_maps(scratch, args, **writer_input)
        except (OSError, RuntimeError) as err:
            raise errors.Failed(f"{args.output}: cannot be written ({_why(err, args.output)}); nothing written") \
                from None
        for k in range(args.tasks if args.tasks > 1 else 0):
            _remove(_part_path(args.output, k, args.tasks))
    if not args.quiet:
        counts = {name: int((status == i).sum()) for i, name in enumerate(STATUSES)}
        print(f"{PROG}: {args.output}: {grid.shape[0]} x {grid.shape[1]} cells ({', '.join(grid.dims)}): "
              + ", ".join(f"{n} {name.replace('_', ' ')}" for name, n in counts.items()), file=sys.stderr)
        for line in refusals[:3]:
            print(f"{PROG}: refused: {line.replace('; every cell refused', '')}", file=sys.stderr)
    return 0


def _block_parts(args, ds, grid, cells, periods, parameters, cores):
    """For each period, the converted and run blocks of `cells` (see _chunk)."""
    out = []
    for k, (start, end, _) in enumerate(periods):
        template = _forcing_args(args, start, end)
        template.dataset = ds
        _say(args, f"converting {len(cells)} cells" + (f", season {k + 1} of {len(periods)}" if args.season else ""))
        out.append(convert_cells(args, template, cells, grid.shape, cores, parameters))
    return out


# The most memory that the decoded values of a band of rows take (8 bytes a value).
BAND_BYTES = 1 << 30


def _in_bands(args, ds, grid, cells, periods, parameters, cores, fields):
    """For each period, the converted and run blocks of `cells`, read band by band of the grid's
    first spatial dimension so that at most BAND_BYTES of decoded values are held; the cells of a
    band whose values are all missing in a variable come as a block of their own, status all
    missing."""
    tdim = netcdf._time_variable(args.source, ds).dimensions[0]
    dims = [tdim] + grid.dims
    names = sorted(n for n in set(fields.values()) if sorted(ds.variables[n].dimensions) == sorted(dims))
    rows, columns = grid.shape
    records = len(ds.dimensions[tdim])
    band = max(1, BAND_BYTES // max(1, records * columns * 8 * max(1, len(names))))
    # Bands of whole chunks of the file along that dimension, so that no chunk is read twice.
    step = _chunk_rows(ds, names, grid.dims[0])
    band = max(step, band - band % step)
    cells = np.asarray(cells, dtype=np.int64)
    by_period = [[] for _ in periods]
    for start in range(0, rows, band):
        here = cells[(cells // columns >= start) & (cells // columns < start + band)]
        if not here.size:
            continue
        missing = np.zeros(here.size, dtype=bool)
        for name in names:
            # Read here, before the processes of convert_cells, which share what is read.
            ds.variables[name].hold(grid.dims[0], start, min(start + band, rows))
            data, first = ds.variables[name].by_cell(dims)
            missing |= np.ma.getmaskarray(data)[:, here - first].all(axis=0)
        parts = _block_parts(args, ds, grid, here[~missing].tolist(), periods, parameters, cores)
        for p in range(len(periods)):
            if missing.any():
                gone = here[missing].tolist()
                by_period[p].append((gone, [MISSING] * len(gone), None, {}, None, None))
            by_period[p] += parts[p]
    return by_period


def _chunk_rows(ds, names, dim):
    """The rows of a chunk along `dim` that every variable of `names` is stored in (their least
    common multiple; 1 for contiguous variables)."""
    import math
    rows = 1
    for name in names:
        var = ds.variables[name]
        try:
            chunks = var.chunking()
        except (AttributeError, RuntimeError):
            chunks = "contiguous"
        if isinstance(chunks, (list, tuple)):
            rows = math.lcm(rows, int(chunks[list(var.dimensions).index(dim)]))
    return max(1, rows)


def _part_path(output, k, tasks):
    """The file of task k (from 0) of `tasks` beside the maps file."""
    folder, name = os.path.split(os.path.abspath(output))
    return os.path.join(folder, f".{name}.task-{k + 1}-of-{tasks}.npz")


def _task_key(args, tasks):
    """What a task's file must have been made from to count: the options that change values, the
    model parameters they give (a group file of --params may change between runs under the same
    name, or come from standard input), the source file as it is now and the number of tasks."""
    import hashlib
    st = os.stat(args.source)
    values = ",".join(f"{name}={args.parameters[name]!r}" for name in sorted(args.parameters))
    text = f"{args.history}\0{values}\0{os.path.abspath(args.source)}\0{st.st_size}\0{st.st_mtime_ns}\0{tasks}"
    return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()


def _save_part(path, key, by_period):
    arrays = {"key": np.array(key), "chunks": np.array([len(parts) for parts in by_period], dtype=np.int64)}
    for p, parts in enumerate(by_period):
        for c, (cells, statuses, times, metrics, refusal, dtype) in enumerate(parts):
            at = f"p{p}c{c}_"
            arrays[at + "cells"] = np.asarray(cells, dtype=np.int64)
            arrays[at + "statuses"] = np.asarray(statuses, dtype=np.int8)
            arrays[at + "times"] = np.asarray([] if times is None else times, dtype=np.int64)
            arrays[at + "refusal"] = np.array(refusal or "")
            arrays[at + "dtype"] = np.array(-1 if dtype is None else dtype, dtype=np.int64)
            for name, values in metrics.items():
                arrays[at + "m_" + name] = values
    with whole_file.replacing(path, SCRATCH_PREFIX, ".npz") as scratch:
        with open(scratch, "wb") as f:
            np.savez(f, **arrays)


def _load_part(path, key):
    """The blocks of a task's file, or None when there is none made from `key`."""
    try:
        with np.load(path, allow_pickle=False) as data:
            if str(data["key"]) != key:
                return None
            by_period = []
            for p, count in enumerate(data["chunks"].tolist()):
                parts = []
                for c in range(count):
                    at = f"p{p}c{c}_"
                    times = data[at + "times"]
                    dtype = int(data[at + "dtype"])
                    metrics = {n[len(at) + 2:]: data[n] for n in data.files if n.startswith(at + "m_")}
                    parts.append((data[at + "cells"].tolist(), data[at + "statuses"].tolist(),
                                  times if times.size else None, metrics,
                                  str(data[at + "refusal"]) or None, None if dtype < 0 else dtype))
                by_period.append(parts)
            return by_period
    except (OSError, ValueError, KeyError):
        return None


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def task_blocks(args, ds, grid, todo, tasks, fields):
    """The cells of each of `tasks` blocks: whole chunks of the file along the grid's first spatial
    dimension, as many cells to run in each as the chunks allow (the grid's order kept)."""
    tdim = netcdf._time_variable(args.source, ds).dimensions[0]
    dims = [tdim] + grid.dims
    names = sorted(n for n in set(fields.values()) if sorted(ds.variables[n].dimensions) == sorted(dims))
    step = _chunk_rows(ds, names, grid.dims[0])
    cells = np.asarray(todo, dtype=np.int64)
    group = cells // grid.shape[1] // step
    # Block k ends where the count of cells before reaches k + 1 shares of them, at a chunk's end.
    counts = np.cumsum(np.bincount(group, minlength=int(group.max()) + 1 if group.size else 1))
    ends = [int(np.searchsorted(counts, cells.size * (k + 1) / tasks - 1e-9)) for k in range(tasks)]
    out, first = [], 0
    for k in range(tasks):
        last = ends[k] if k < tasks - 1 else len(counts) - 1
        chosen = (group >= first) & (group <= last)
        out.append(cells[chosen].tolist())
        first = max(first, last + 1)
    return out


def _tasks(args, ds, grid, todo, periods, parameters, cores, fields):
    """--tasks N: the cells to run split into N blocks (task_blocks), in the grid's order;
    each block's result kept in a file of its own beside the output, so that a rerun does no work
    for a block already done. With --task K only block K is run (None is returned); else every
    block not yet done is run and all of them are returned, in order, for the maps."""
    tasks = args.tasks
    if args.task and not 1 <= args.task <= tasks:
        raise Refused(f"--task {args.task}: the tasks are 1 to {tasks}")
    key = _task_key(args, tasks)
    blocks = task_blocks(args, ds, grid, todo, tasks, fields)
    wanted = [args.task - 1] if args.task else range(tasks)
    done = {}
    for k in wanted:
        path = _part_path(args.output, k, tasks)
        got = _load_part(path, key) if os.path.exists(path) else None
        if got is None:
            _say(args, f"task {k + 1} of {tasks}: {len(blocks[k])} cells")
            got = _in_bands(args, ds, grid, blocks[k], periods, parameters, cores, fields)
            _save_part(path, key, got)
        else:
            _say(args, f"task {k + 1} of {tasks}: done before")
        done[k] = got
    if args.task:
        if not args.quiet:
            print(f"{PROG}: task {args.task} of {tasks} done ({len(blocks[args.task - 1])} cells)", file=sys.stderr)
        return None
    return [sum((done[k][p] for k in range(tasks)), []) for p in range(len(periods))]


def _why(err, path):
    """The reason a write failed: the NetCDF library reports a full disk as some other error."""
    try:
        st = os.statvfs(os.path.dirname(os.path.abspath(path)))
        if st.f_bavail * st.f_frsize < 1 << 20:
            return "No space left on device"
    except OSError:
        pass
    return getattr(err, "strerror", None) or str(err)


def held_dataset(raw):
    from .held import HeldDataset
    return HeldDataset(raw)


def _check_output(path):
    if os.path.islink(path):
        raise Refused(f"{path}: the output is a symbolic link; it is not followed")
    if os.path.exists(path) and not os.path.isfile(path):
        raise Refused(f"{path}: the output is not a regular file (a directory, a FIFO or a device)")


def _run_period(args, parts, todo, grid, status, parameters, cores, refusals, season_times):
    """The metrics of one period, {name: values of the cells run} with the cells ("_cells") and
    the times of the steps ("_seconds"); cells refused here get status refused."""
    times, dtype, cells = None, None, []
    got = {name: [] for name in (f"{m}_{model}" for m in kelvara.METRICS for model in kelvara.MODELS)}
    flat_status = status.reshape(-1)
    for chunk, statuses, t, metrics, refusal, d in parts:
        if refusal:
            refusals.append(refusal)
        ok = [flat for flat, s in zip(chunk, statuses) if s == OK]
        for flat, s in zip(chunk, statuses):
            if s != OK:
                flat_status[flat] = s
        if not ok:
            continue
        if times is None:
            times, dtype = t, d
        elif not np.array_equal(times, t):
            flat_status[ok] = REFUSED
            refusals.append(f"cells from {np.unravel_index(ok[0], grid.shape)}: their records differ from the "
                            "other cells'")
            continue
        cells += ok
        for name in got:
            got[name].append(metrics[name])
    if times is None:
        season_times.append((None, None, None))
        return None
    if dtype != 60 and not args.any_step:
        raise Refused(f"{args.source}: the time step is {dtype} minutes, not 60: the growth time counts steps "
                      "while GRALG_S is per hour; give --any-step to run it all the same")
    season_times.append((times[0], times[-1], dtype))
    out = {"_cells": np.array(cells, dtype=np.int64), "_seconds": times}
    out.update({name: np.concatenate(parts_) for name, parts_ in got.items()})
    return out


def write_maps(path, args, ds, grid, status, maps, parameters, periods, season_times):
    """The maps file at `path` (see the tool's help)."""
    lib = netcdf._library()
    seasonal = bool(args.season)
    epoch = next((t[0] for t in season_times if t[0] is not None), None)
    time_units = "minutes since " + (str(np.datetime64(int(epoch), "s")).replace("T", " ") if epoch is not None
                                     else "1970-01-01 00:00:00")
    calendar = "proleptic_gregorian" if grid.calendar.lower() == "proleptic_gregorian" else "standard"
    with lib.Dataset(path, "w", format="NETCDF4") as nc:
        nc.Conventions = "CF-1.8"
        nc.title = "bloom metrics of kelvara's growth models"
        nc.source = f"{PROG} {kelvara.__version__} on {os.path.basename(args.source)}"
        nc.history = args.history
        for d, n in zip(grid.dims, grid.shape):
            nc.createDimension(d, n)
        copied = _copy_coordinates(ds, nc, grid)
        dims = tuple(grid.dims)
        if seasonal:
            nc.createDimension("season", len(periods))
            nc.createDimension("nv", 2)
            sv = nc.createVariable("season", "f8", ("season",))
            sv.standard_name = "time"
            sv.long_name = "start of the season"
            sv.units, sv.calendar, sv.bounds = time_units, calendar, "season_bounds"
            bv = nc.createVariable("season_bounds", "f8", ("season", "nv"))
            sv[:] = [(b[0] - epoch) / 60.0 for _, _, b in periods]
            bv[:] = [[(b[0] - epoch) / 60.0, (b[1] - epoch) / 60.0] for _, _, b in periods]
            dims = ("season",) + dims
        st = nc.createVariable("cell_status", "i1", tuple(grid.dims), zlib=True)
        st.long_name = "why a cell has no values"
        st.flag_values = np.arange(len(STATUSES), dtype=np.int8)
        st.flag_meanings = " ".join(STATUSES)
        st[:] = status
        coordinates = " ".join(copied)
        for metric in kelvara.METRICS:
            method, long_name = METRIC_TEXT[metric]
            is_time = metric.endswith("_time")
            integer = metric == "growth_steps"
            for model in kelvara.MODELS:
                name = f"{metric}_{model}"
                kind = "f8" if is_time else ("i4" if integer else "f4")
                fill = -1 if integer else np.nan
                v = nc.createVariable(name, kind, dims, zlib=True, complevel=4, shuffle=True, fill_value=fill)
                v.long_name = f"{long_name} of {model}"
                v.cell_methods = method
                if is_time:
                    v.standard_name = "time"
                    v.units, v.calendar = time_units, calendar
                elif integer:
                    v.units = "1"
                else:
                    v.units = "m-2" if metric.endswith("cells") else "uL m-2"
                if metric == "onset_time":
                    v.onset_level = f"{args.onset_factor:g} x INALG_S"
                if coordinates:
                    v.coordinates = coordinates
                if grid.grid_mapping:
                    v.grid_mapping = grid.grid_mapping
                data = np.full((len(periods),) + grid.shape, fill, dtype=kind)
                for k, m in enumerate(maps):
                    if m is None:
                        continue
                    values = m[name]
                    flat = data[k].reshape(-1)
                    if is_time:
                        ok = values >= 0
                        seconds = np.where(ok, m["_seconds"][np.maximum(values, 0)], 0)
                        flat[m["_cells"]] = np.where(ok, (seconds - epoch) / 60.0, np.nan)
                    else:
                        flat[m["_cells"]] = values
                    flat[status.reshape(-1) != OK] = fill
                v[:] = data if seasonal else data[0]
        for name, value in parameters.items():
            p = nc.createVariable(name, "f8", ())
            p.units = PARAMETER_UNITS[name]
            p.long_name = f"model parameter {name} of group MPARA"
            p[...] = value
        if args.fraction is not None:
            _fractions(nc, args, grid, status, maps, ds, seasonal)


def _copy_coordinates(ds, nc, grid):
    """Copies the coordinates on the grid's dimensions (1-D along one, 2-D latitude and longitude on
    both) and the grid mapping; returns the names of the auxiliary (2-D) coordinates."""
    auxiliary = []
    names = [n for n, v in ds.variables.items()
             if v.dimensions and all(d in grid.dims for d in v.dimensions)
             and (n in grid.dims or n in grid.coordinates or len(v.dimensions) == 2 and
                  netcdf.text_attr("", v, "standard_name", "") in ("latitude", "longitude"))]
    for n in names:
        src = ds.variables[n]
        attrs = {a: src.getncattr(a) for a in src.ncattrs() if a not in ("_FillValue", "scale_factor", "add_offset")}
        dst = nc.createVariable(n, "f8" if src.dtype.kind == "f" or "scale_factor" in src.ncattrs() else src.dtype,
                                src.dimensions, zlib=True)
        dst.setncatts(attrs)
        dst[:] = src[:]
        if len(src.dimensions) == 2:
            auxiliary.append(n)
    if grid.grid_mapping and grid.grid_mapping in ds.variables:
        src = ds.variables[grid.grid_mapping]
        dst = nc.createVariable(grid.grid_mapping, src.dtype if src.dtype != str else "i4", ())
        dst.setncatts({a: src.getncattr(a) for a in src.ncattrs()})
    return auxiliary


def cell_areas(ds, grid):
    """Relative areas of the cells: cos(latitude) where latitudes are known, else equal."""
    for n, v in ds.variables.items():
        if netcdf.text_attr("", v, "standard_name", "") != "latitude" and \
                netcdf.text_attr("", v, "units", "").lower() not in ("degrees_north", "degree_north"):
            continue
        if not all(d in grid.dims for d in v.dimensions):
            continue
        lat = np.ma.filled(np.ma.asarray(v[:], dtype=np.float64), np.nan)
        if v.dimensions == (grid.dims[0],):
            lat = lat[:, None]
        elif v.dimensions == (grid.dims[1],):
            lat = lat[None, :]
        elif list(v.dimensions) != grid.dims:
            continue
        return np.broadcast_to(np.cos(np.radians(lat)), grid.shape)
    return np.ones(grid.shape)


def _fractions(nc, args, grid, status, maps, ds, seasonal):
    area = cell_areas(ds, grid)
    valid = status == OK
    for model in kelvara.MODELS:
        dims = ("season",) if seasonal else ()
        v = nc.createVariable(f"bloom_fraction_{model}", "f8", dims)
        v.units = "1"
        v.long_name = (f"share of the area of the cells with values whose peak_cells of {model} reaches "
                       f"{args.fraction:g} m-2")
        v.cell_methods = "area: mean"
        shares = []
        for m in maps:
            if m is None:
                shares.append(np.nan)
                continue
            peak = np.full(grid.shape, np.nan).reshape(-1)
            peak[m["_cells"]] = m[f"peak_cells_{model}"]
            peak = peak.reshape(grid.shape)
            total = float(area[valid].sum())
            shares.append(float(area[valid & (peak >= args.fraction)].sum()) / total if total > 0 else np.nan)
        v[...] = shares if seasonal else shares[0]


if __name__ == "__main__":
    sys.exit(main())
