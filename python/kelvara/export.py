"""kelvara-export: the results of a working directory as a CF-conventions NetCDF file.

The models run in-process on the directory's group files and forcing file (the numbers are the
program's, bit for bit); the file holds one variable per model and quantity, with units, the time
of each step as a CF time coordinate in UTC with the station clock's offset (which hold the
forcing's date and time texts; a step index and the texts themselves where those are no dates),
and the model parameters as scalar coordinates. xarray opens it:
``xarray.open_dataset("site_o.nc")``.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

import numpy as np

import kelvara

from . import cf_netcdf, errors, options, whole_file

PROGRAM = "kelvara-export"

# Refused input and other failures, as every tool of the project ends.
STATUS_REFUSED = errors.REFUSED
STATUS_FAILED = errors.FAILED


class Refused(errors.Refused):
    """Input that the export refuses: exit status 2."""


def _utc_offset(text):
    try:
        return cf_netcdf.parse_utc_offset(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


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
    p.add_argument("--utc-offset", metavar="OFFSET", type=_utc_offset,
                   help="the forcing clock's offset from UTC, such as +01:00 (default: the forcing's "
                        "provenance file FNAME_i.json; unknown without one)")
    options.add_cores_option(p)
    options.add_talk_options(
        p,
        quiet_help="print nothing but errors",
        verbose_help="say on standard error what was written, once it is (the default too)")
    p.add_argument("--version", action="version", version=f"{PROGRAM} {kelvara.__version__}")
    return p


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


def write_dataset(path, sim, res, parameters, station):
    """The file of one run's results at `path` (cf_netcdf says how it is laid out)."""
    cf_netcdf.write(path, lambda nc: _fill(nc, sim, res, parameters, station))


def _fill(nc, sim, res, parameters, station):
    cf_netcdf.describe(nc, PROGRAM, kelvara.__version__)
    chunks = cf_netcdf.write_time(nc, *sim._texts.blocks(), station.utc_offset_minutes)
    coordinates = cf_netcdf.station_variables(nc, station)
    site = nc.createVariable("station", str, ())
    site.long_name = "the forcing's name (FNAME of group FPATH)"
    site.cf_role = "timeseries_id"
    site[...] = np.array(str(sim.settings["FNAME"]), dtype=object)
    for name, value in parameters.items():
        cf_netcdf.parameter_variable(nc, name).assignValue(value)
        coordinates.append(name.lower())
    for column, v in cf_netcdf.result_variables(nc, kelvara.results_columns(), ("time",), coordinates,
                                                chunksizes=chunks):
        v[:] = res[column["name"]]


def station_for(workdir, sim, utc_offset, notes):
    """The forcing's station by its provenance file, with `utc_offset` (minutes, or None) in place
    of the file's offset where given; a note added to `notes` where the offset stays unknown."""
    s = sim.settings
    forcing = os.path.normpath(os.path.join(workdir, s["INFILE"], s["FNAME"] + "_i.csv"))
    station = cf_netcdf.station_of(forcing)
    if utc_offset is not None:
        station = station._replace(utc_offset_minutes=utc_offset)
    elif station.utc_offset_minutes is None:
        notes.append(f"note: the forcing's offset from UTC is unknown (no utc_offset_minutes in "
                     f"{cf_netcdf.provenance_path(forcing)}): its times are written as UTC, time_zone "
                     f"unknown; --utc-offset gives it")
    return station


def export(workdir, output, settings, utc_offset=None, notes=None):
    """Writes the results of `workdir` (with `settings`, NAME=VALUE texts, and `utc_offset`, the
    forcing clock's offset from UTC in minutes or None for the provenance file's) to `output`
    (None: beside the results file; "-": standard output); returns what was written. Notes for
    the user (an unknown offset) are added to the list `notes`."""
    notes = [] if notes is None else notes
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
    station = station_for(workdir, sim, utc_offset, notes)
    if output == STANDARD_OUTPUT:
        return _to_standard_output(sim, res, parameters, station)
    if output is None:
        s = sim.settings
        output = os.path.normpath(os.path.join(workdir, s["OUTFILE"], s["FNAME"] + "_o.nc"))
    if os.path.islink(output):
        raise Refused(f"{output}: the output is a link; it is not followed")
    if os.path.isdir(output):
        raise Refused(f"{output}: the output is a directory")
    whole_file.refuse_special(output)
    scratch = None
    try:
        with whole_file.replacing(output, SCRATCH_PREFIX, ".nc") as scratch:
            write_dataset(scratch, sim, res, parameters, station)
    except OSError as error:
        named = str(error.filename or "")
        ours = named == scratch or os.path.basename(named).startswith(SCRATCH_PREFIX)
        if not ours:
            raise
        raise OSError(error.errno, error.strerror, output) from None
    return output


# The output "-": the file goes to standard output.
STANDARD_OUTPUT = "-"


def _to_standard_output(sim, res, parameters, station):
    """Writes the file to a scratch file (NetCDF is written with seeks), then copies it to standard
    output in one piece once it is whole."""
    with tempfile.TemporaryDirectory(prefix=f"{PROGRAM}-") as scratch:
        path = os.path.join(scratch, "results.nc")
        write_dataset(path, sim, res, parameters, station)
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
        notes = []
        written = export(args.workdir, args.output, args.set, args.utc_offset, notes)
        if not args.quiet:
            for note in notes:
                print(f"{PROGRAM}: {note}", file=sys.stderr)
            if args.output != STANDARD_OUTPUT:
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
