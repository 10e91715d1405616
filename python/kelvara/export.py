"""kelvara-export: the results of a working directory as a CF-conventions NetCDF file.

The models run in-process on the directory's group files and forcing file (the numbers are the
program's, bit for bit); the file holds one variable per model and quantity, with units, the time
of each step as a CF time coordinate (or a step index where the forcing's date and time texts are
no dates), the texts themselves, and the model parameters as scalar coordinates. xarray opens it:
``xarray.open_dataset("site_o.nc")``.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import sys
import tempfile

import numpy as np

import kelvara

from . import errors, options, results, whole_file

PROGRAM = "kelvara-export"

# Refused input and other failures, as every tool of the project ends.
STATUS_REFUSED = errors.REFUSED
STATUS_FAILED = errors.FAILED


class Refused(errors.Refused):
    """Input that the export refuses: exit status 2."""


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROGRAM, description=__doc__.split("\n\n")[0],
        epilog="Exit status: 0 written, 2 refused input (the run would end abnormally, or the "
               "output path is a link or a directory), 1 any other failure.")
    p.add_argument("workdir", nargs="?", default=".", metavar="WORKDIR",
                   help="the working directory (default: the current one)")
    p.add_argument("-o", "--output", metavar="FILE",
                   help="the NetCDF file to write (default: the results file's path with .nc for .csv); "
                        "- writes it to standard output")
    p.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                   help="a model parameter for this export in place of the directory's (repeatable)")
    options.add_talk_options(
        p,
        quiet_help="print nothing but errors (the default too)",
        verbose_help="say on standard error what was written, once it is")
    p.add_argument("--version", action="version", version=f"{PROGRAM} {kelvara.__version__}")
    return p


def step_times(dates, times):
    """Hours since the first step for each step, and the first step's time; None when any date
    or time text is no date and time of day."""
    moments = []
    for d, t in zip(dates, times):
        try:
            day = dt.date.fromisoformat(str(d))
            hour, _, minute = str(t).partition(":")
            moments.append(dt.datetime(day.year, day.month, day.day) +
                           dt.timedelta(hours=int(hour), minutes=int(minute or 0)))
        except ValueError:
            return None
    if not moments:
        return None
    first = moments[0]
    return np.array([(m - first).total_seconds() / 3600.0 for m in moments]), first


def overrides(settings):
    out = {}
    for item in settings:
        name, sep, value = item.partition("=")
        if not sep:
            raise Refused(f"--set {item}: expected NAME=VALUE")
        try:
            out[name.strip()] = float(value)
        except ValueError:
            raise Refused(f"--set {item}: field VALUE: {value!r} is not a number") from None
    return out


# The temporary name of a file being written: the prefix, the writer's process id, a dash.
SCRATCH_PREFIX = ".kelvara-export-"


def describe(nc, program):
    """The global attributes of a file of the tools: the conventions, what it holds, who wrote it."""
    nc.Conventions = "CF-1.8"
    nc.title = f"Snow-algae growth by {results.MODELS_COUNT} models side by side"
    nc.source = f"kelvara {kelvara.__version__}"
    nc.history = f"{dt.datetime.now(dt.timezone.utc):%Y-%m-%dT%H:%M:%SZ} {program}"


def write_time(nc, dates, times):
    """The coordinate of dimension time (made here, one step a place): the time of each step as
    a CF time, or the step number where the date and time texts are no dates; and the texts
    themselves."""
    nc.createDimension("time", len(dates))
    timing = step_times(dates, times)
    if timing is not None:
        hours, first = timing
        t = nc.createVariable("time", "f8", ("time",))
        t.standard_name = "time"
        t.units = time_units(first)
        t.calendar = "standard"
        t[:] = hours
    else:
        t = nc.createVariable("step", "i4", ("time",))
        t.long_name = "step number (the forcing's date and time texts are no dates)"
        t[:] = np.arange(1, len(dates) + 1, dtype=np.int32)
    for name, texts in (("date_text", dates), ("time_text", times)):
        v = text_variable(nc, name, ("time",))
        v[:] = np.array(texts, dtype=object)


def time_units(first):
    """The CF units of times counted in hours from the moment `first`."""
    return f"hours since {first:%Y-%m-%d %H:%M:%S}"


def text_variable(nc, name, dimensions):
    """The variable of the step's date texts (date_text) or time texts (time_text)."""
    v = nc.createVariable(name, str, dimensions)
    v.long_name = f"{name.split('_')[0]} text of the step's forcing record"
    return v


def parameter_variable(nc, name, dimensions=()):
    """The variable of model parameter `name` of group MPARA (its name in lower case): a
    coordinate of the results."""
    v = nc.createVariable(name.lower(), "f8", dimensions)
    v.long_name = f"model parameter {name.upper()} of group MPARA"
    return v


def result_variables(nc, dimensions, coordinates, chunksizes=None, fill_value=None):
    """One variable per model and quantity, named QUANTITY_MODEL, over `dimensions`, with its
    unit and description from the statement of the results columns, compressed; returns
    (column, variable) pairs in the order of the results file's columns."""
    out = []
    for column in kelvara.results_columns():
        if column["model"] == "-":
            continue
        v = nc.createVariable(f"{column['quantity']}_{column['model']}", "f4", dimensions,
                              zlib=True, complevel=4, shuffle=True, chunksizes=chunksizes,
                              fill_value=fill_value)
        v.units = column["cf_unit"]
        v.long_name = column["description"]
        v.model = column["model"]
        v.results_column = column["name"]
        v.coordinates = " ".join(coordinates)
        out.append((column, v))
    return out


def write_dataset(path, sim, res, parameters):
    import netCDF4

    with netCDF4.Dataset(path, "w", format="NETCDF4") as nc:
        describe(nc, PROGRAM)
        write_time(nc, sim.dates, sim.times)
        coordinates = []
        for name, value in parameters.items():
            parameter_variable(nc, name).assignValue(value)
            coordinates.append(name.lower())
        for column, v in result_variables(nc, ("time",), coordinates):
            v[:] = res[column["name"]]


def export(workdir, output, settings):
    values = overrides(settings)
    if output not in (None, STANDARD_OUTPUT) and not os.path.isdir(output):
        whole_file.refuse_special(output)      # at once, before the run
    try:
        sim = kelvara.Simulation(workdir)
    except kelvara.RunError as error:
        first = (error.report or error.output or f"exit status {error.status}").strip().splitlines()
        raise Refused(f"{workdir}: a run would end with exit status {error.status}: {first[0] if first else ''}")
    try:
        res = sim.run(**values)
    except ValueError as error:
        raise Refused(f"--set: {error}") from None
    parameters = dict(sim.parameters, **{k.upper(): v for k, v in values.items()})
    if output == STANDARD_OUTPUT:
        return _to_standard_output(sim, res, parameters)
    if output is None:
        s = sim.settings
        output = os.path.join(workdir, s["OUTFILE"], s["FNAME"] + "_o.nc")
    if os.path.islink(output):
        raise Refused(f"{output}: the output is a link; it is not followed")
    if os.path.isdir(output):
        raise Refused(f"{output}: the output is a directory")
    whole_file.refuse_special(output)
    with whole_file.replacing(output, SCRATCH_PREFIX, ".nc") as scratch:
        write_dataset(scratch, sim, res, parameters)
    return output


# The output "-": the file goes to standard output.
STANDARD_OUTPUT = "-"


def _to_standard_output(sim, res, parameters):
    """Writes the file to a scratch file (NetCDF is written with seeks), then copies it to standard
    output in one piece once it is whole."""
    with tempfile.TemporaryDirectory(prefix=f"{PROGRAM}-") as scratch:
        path = os.path.join(scratch, "results.nc")
        write_dataset(path, sim, res, parameters)
        with open(path, "rb") as f:
            data = f.read()
    out = sys.stdout.buffer
    out.write(data)
    out.flush()
    return "standard output"


def main(argv=None) -> int:
    """kelvara-export's command line; its exit status."""
    return errors.main(PROGRAM, _main, argv)


def _main(argv) -> int:
    args = parser().parse_args(argv)
    if not kelvara.HAS_ENGINE:
        raise errors.Failed("the Python package kelvara is not found; build it (scripts/run-tests) or install it")
    try:
        written = export(args.workdir, args.output, args.set)
        if args.verbose:
            print(f"{PROGRAM}: results of {args.workdir} written to {written}", file=sys.stderr)
    except OSError as error:
        where = error.filename or args.output or args.workdir
        print(f"{PROGRAM}: {where}: {error.strerror or error}", file=sys.stderr)
        return STATUS_FAILED
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
