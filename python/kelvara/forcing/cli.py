"""kelvara-forcing: a forcing file and its settings from station files,
snow-model output, NetCDF series and CSV tables."""

import argparse
import os
import re
import sys

import kelvara
from .. import errors, options, programs
from . import checking, columns, convert, provenance, settings as group_settings, sources as source_fields
from . import timezones, write
from .source import Failure, Refused, parse_one_time

PROG = "kelvara-forcing"
VERSION = kelvara.__version__  # the project's version, stated once

DESCRIPTION = """\
Write a kelvara forcing file from SOURCE (a SMET file, a NetCDF-CF point
series or a CSV table) into WORKDIR, with its file_path.nml and
model_param.nml.  Every field is converted to the unit the models assume
(swe mm w.e., sst degC, swdown W/m2, snowfall m w.e./h), the records are put
on a regular grid of DTYPE minutes, and the result is checked with
kelvara-check.  Exit status: 0 written, 2 input refused, 1 any other failure
(nothing is then left under the final names)."""

EPILOG = """\
The forcing file goes to WORKDIR/forcing/FNAME_i.csv, or to the INFILE of an
existing WORKDIR/file_path.nml; the other variables of existing group files
are kept.  Usual source fields are found without --map: SMET TSS, ISWR, SWE
and PSUM_S (or PSUM with its liquid fraction PSUM_PH); NetCDF by standard
name (surface_temperature, surface_downwelling_shortwave_flux_in_air,
surface_snow_amount, snowfall_amount, snowfall_flux, ...) and the usual
short names of reanalysis files (skt or tsn, ssrd, sd, sf).  Beside the
forcing file, FNAME_i.json tells where it came from and what was filled."""



def _pair(text, what):
    key, eq, value = text.partition("=")
    if not eq or not key.strip() or not value.strip():
        raise argparse.ArgumentTypeError(f"{what} must be given as NAME=VALUE, not {text!r}")
    return key.strip(), value.strip()


def _whole(unit, low, high):
    """An argument type: a whole number of `unit` from low to high."""
    def convert(text):
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number of {unit}: {text!r}") from None
        if not low <= v <= high:
            raise argparse.ArgumentTypeError(f"must be {low} to {high} {unit}, not {v}")
        return v
    return convert


# DTYPE * 60 must stay a 32-bit integer; a model step is 60 seconds or more.
_minutes = _whole("minutes", 1, 35791394)
_seconds = _whole("seconds", 60, 2147483647)


def _hours(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of hours east of UTC: {text!r}") from None
    if not -14 <= v <= 14 or (v * 60) % 1:
        raise argparse.ArgumentTypeError(f"must be whole minutes between -14 and 14 hours, not {text}")
    return v


def _zone(text):
    """Hours east of UTC, or the name of a time zone (its rules, summer time included)."""
    try:
        float(text)
    except ValueError:
        return timezones.zone(text, argparse.ArgumentTypeError)
    return _hours(text)


def _max_gap(text):
    """(column or None, seconds) of --max-gap [COLUMN=]DURATION."""
    col, eq, duration = text.rpartition("=")
    if eq and col.strip() not in columns.COLUMN_NAMES:
        raise argparse.ArgumentTypeError(f"{col.strip()!r} is not a column "
                                         f"(one of {', '.join(columns.COLUMN_NAMES)})")
    seconds = convert.duration_seconds(duration)
    if seconds is None:
        raise argparse.ArgumentTypeError(f"not a duration (such as 90min, 3h, 2d): {duration!r}")
    return (col.strip() or None), seconds


def _density(text):
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if not 10 <= v <= 1000:
        raise argparse.ArgumentTypeError(f"must be a density of snow from 10 to 1000 kg m-3, not {text!r}")
    return v


def _degrees(limit):
    def convert_(text):
        try:
            v = float(text)
        except ValueError:
            v = float("nan")
        if not -limit <= v <= limit:
            raise argparse.ArgumentTypeError(f"must be degrees from -{limit} to {limit}, not {text!r}")
        return v
    return convert_


def _longitude(text):
    """Degrees east, -180 to 360 (grids of 0 to 360 and of -180 to 180 alike)."""
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if not -180 <= v <= 360:
        raise argparse.ArgumentTypeError(f"must be degrees from -180 to 360, not {text!r}")
    return v


def _when(text):
    got = parse_one_time(text)
    if got is None or got[1] is not None:
        raise argparse.ArgumentTypeError(f"not a date (YYYY-MM-DD[THH:MM]): {text!r}")
    return got[0]


def _marker(text):
    """A missing-value marker: a number where the text is one, else the text itself."""
    try:
        return float(text)
    except ValueError:
        return text


def _index(text):
    try:
        return [int(p) for p in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an index or I,J: {text!r}") from None


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        """A usage fault: one line and exit status 2."""
        self.exit(2, f"{PROG}: {message} (see --help)\n")


def parser():
    p = _Parser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source", metavar="SOURCE", help="station file, snow-model output, NetCDF or CSV; - reads "
                                                    "it from standard input")
    p.add_argument("workdir", metavar="WORKDIR", help="the working directory of the run (made when missing)")
    p.add_argument("--format", choices=("smet", "netcdf", "csv"),
                   help="the source's format (default: from the file)")
    p.add_argument("--fname", help="FNAME of the run (default: the station id or the file's stem)")
    p.add_argument("--map", action="append", default=[], metavar="COLUMN=FIELD",
                   type=lambda t: _pair(t, "--map"),
                   help="the source field of a column (swe, sst, swdown, snowfall); repeatable")
    p.add_argument("--units", action="append", default=[], metavar="FIELD=UNIT",
                   type=lambda t: _pair(t, "--units"),
                   help="the unit of a field, for sources without units (or to correct them); repeatable")
    p.add_argument("--map-file", metavar="TOML",
                   help="a column map: [map], [units], time, time_format, nodata, delimiter, tz, ...; "
                        "- reads it from standard input")
    p.add_argument("--delimiter", metavar="CHAR",
                   help="CSV: the character between values (default \",\"; \"whitespace\" for runs of "
                        "blanks, \"tab\"); wins over the map file's")
    p.add_argument("--decimal", choices=(".", ","),
                   help="CSV: the decimal mark of the numbers (\",\" needs another delimiter)")
    p.add_argument("--time-format", metavar="FORMAT",
                   help="CSV: the strptime form of the time texts, such as \"%%d.%%m.%%Y %%H:%%M\" "
                        "(default ISO 8601)")
    p.add_argument("--fill", choices=("none", "interpolate"), default="none",
                   help="gaps and missing values: refused (none, the default) or filled: states "
                        "interpolated in time, short-wave by the sun, snowfall zero")
    p.add_argument("--max-gap", action="append", default=[], type=_max_gap, metavar="[COLUMN=]DURATION",
                   help=f"the longest gap --fill interpolate fills (default {convert.MAX_GAP_TEXT}), "
                        "for every column or one (swe=3d); repeatable")
    p.add_argument("--set", action="append", default=[], metavar="COLUMN=VALUE",
                   type=lambda t: _pair(t, "--set"),
                   help="a constant column, in the column's unit or with one (\"swe=1 m\"); "
                        "swdown=clearsky[:CLOUD]: the clear-sky model at the station, scaled by a cloud cover "
                        "field; repeatable")
    p.add_argument("--snow-density", type=_density, metavar="KG_M3",
                   help="the density of the snow that turns a snow depth mapped to swe into water equivalent")
    p.add_argument("--sst-from-longwave", action="store_true",
                   help="the field of sst is an outgoing long-wave flux (W m-2): sst is (OLWR / (0.99 sigma))^(1/4), "
                        "at most 0 degC while snow lies")
    p.add_argument("--depth", action="append", default=[], metavar="FIELD",
                   help="FIELD is a snow depth (as SMET HS is); repeatable")
    p.add_argument("--dtype", type=_minutes, metavar="MINUTES",
                   help="minutes between forcing records (default: the data's own interval)")
    p.add_argument("--cal-step", type=_seconds, metavar="SECONDS",
                   help="CAL_STEP to set (default: kept; DTYPE * 60 where none is set)")
    p.add_argument("--accumulated", action="append", default=[], metavar="FIELD",
                   help="FIELD holds totals since a reference time; repeatable")
    p.add_argument("--phase", metavar="FIELD",
                   help="the liquid fraction (0 snow, 1 rain) of the precipitation field that feeds "
                        "snowfall (default PSUM_PH beside PSUM; 'none' for none), or "
                        "temperature:FIELD[:LOW:HIGH]: from the air temperature FIELD, all snow at or "
                        f"below LOW, all rain at or above HIGH degC (default {convert.PHASE_LOW:g} and "
                        f"{convert.PHASE_HIGH:g}), or wetbulb:TA:RH[:P[:THRESHOLD]]: snow at or below a "
                        "wet-bulb temperature of THRESHOLD degC (default "
                        f"{convert.WET_BULB_THRESHOLD:g}) from the air temperature, relative humidity and "
                        "pressure (P - or none: the standard pressure at the altitude)")
    p.add_argument("--nodata", action="append", default=[], type=_marker, metavar="VALUE",
                   help="a missing-value marker of a CSV source, a number or a text (NA); repeatable")
    p.add_argument("--index", type=_index, metavar="I[,J]",
                   help="NetCDF: the station index, or the grid indices, of the point")
    p.add_argument("--lat", type=_degrees(90), help="latitude of the station (NetCDF: the nearest point)")
    p.add_argument("--lon", type=_longitude, help="longitude of the station, -180 to 360 (NetCDF: the nearest "
                                                  "point)")
    p.add_argument("--allow-far", action="store_true",
                   help="NetCDF: take the nearest grid point even when --lat/--lon lie outside the grid or "
                        "farther from it than the grid's spacing (with a warning)")
    p.add_argument("--start", type=_when, metavar="WHEN", help="first time to keep, YYYY-MM-DD[THH:MM]")
    p.add_argument("--end", type=_when, metavar="WHEN", help="last time to keep, YYYY-MM-DD[THH:MM]")
    p.add_argument("--source-tz", type=_zone, metavar="HOURS|ZONE",
                   help="hours east of UTC of the source's time stamps (overrides the file's), or a "
                        "time zone by name (Europe/Zurich: summer time included)")
    p.add_argument("--tz", type=_hours, metavar="HOURS",
                   help="write the dates in this time zone, hours east of UTC (default: the source's)")
    p.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                   type=lambda t: _pair(t, "--param"),
                   help=f"set a model parameter ({', '.join(group_settings.MODEL_PARAMETERS)}); repeatable")
    p.add_argument("--check", metavar="PATH",
                   help=f"the kelvara-check to run (default: {programs.search_order('kelvara-check')})")
    p.add_argument("--no-check", action="store_true", help="do not run kelvara-check on the result")
    p.add_argument("--recover", action="store_true",
                   help="only put WORKDIR back as it was before a conversion that was interrupted there "
                        "(or finish one that was marked done), then stop; SOURCE is not read")
    options.add_cores_option(p)
    options.add_talk_options(
        p,
        quiet_help="print nothing but errors (no summary; the files are written all the same)",
        verbose_help="also say on standard error what the conversion is doing, stage by stage")
    p.add_argument("--version", action="version", version=f"{PROG} {VERSION}")
    return p


def main(argv=None):
    """kelvara-forcing's command line; its exit status."""
    return errors.main(PROG, _main, argv)


def _main(argv):
    args = parser().parse_args(argv)
    args.command = [PROG] + argv
    try:
        return run(args)
    except (Refused, Failure):
        raise  # ended by errors.main
    except OSError as err:
        where = err.filename or ""
        print(f"{PROG}: {where}{': ' if where else ''}{err.strerror or err}; nothing written", file=sys.stderr)
        return 1
    except (MemoryError, RecursionError) as err:
        print(f"{PROG}: {args.source}: too large or too deeply nested to convert "
              f"({type(err).__name__}); nothing written", file=sys.stderr)
        return 2
    except Exception as err:  # never a traceback: a fault of this tool, said in one line
        print(f"{PROG}: internal error ({type(err).__name__}: {str(err)[:200]}); nothing written",
              file=sys.stderr)
        return 1


def source_format(path, given):
    if given:
        return given
    ext = os.path.splitext(path)[1].lower()
    if ext == ".smet":
        return "smet"
    if ext in (".nc", ".nc4", ".cdf", ".netcdf"):
        return "netcdf"
    head = _head(path)
    if head.startswith(b"SMET"):
        return "smet"
    if head.startswith(b"CDF") or head.startswith(b"\x89HDF"):
        return "netcdf"
    if ext in (".csv", ".txt", ".tsv", ".dat"):
        return "csv"
    raise Refused(f"{path}: cannot tell the format from the file; give --format smet|netcdf|csv")


def _head(path):
    """The first bytes of the file at `path` (a regular file: see run)."""
    try:
        with open(path, "rb") as f:
            return f.read(8)
    except OSError as err:
        raise Refused(f"{path}: {err.strerror}") from None


def run(args):
    """The whole conversion; returns the exit status or raises Refused or Failure.
    Every input is read and checked before anything is written; a commit
    that an earlier run left unfinished in WORKDIR is rolled back first, even
    when the conversion is then refused (a missing source, say)."""
    if args.source == "-":
        return _from_standard_input(args)
    if os.path.lexists(args.workdir) and not os.path.isdir(args.workdir):
        raise Refused(f"{args.workdir}: not a directory")
    if args.recover and not os.path.isdir(args.workdir):
        raise Refused(f"{args.workdir}: no such directory")
    commit = write.Commit(args.workdir)
    try:
        recovered = None
        if os.path.isdir(args.workdir):
            commit.lock()
            _say(args, f"{args.workdir}: locked ({commit.lock_kind() or 'without a lock'})")
            recovered = commit.recover()
        if args.recover:
            if not args.quiet:
                print(f"{args.workdir}: " + RECOVERED[recovered])
            return 0
        if not os.path.exists(args.source):
            raise Refused(f"{args.source}: no such file")
        if not os.path.isfile(args.source):
            raise Refused(f"{args.source}: not a file")
        return _convert(args, commit)
    finally:
        commit.release()


# What --recover says it did.
RECOVERED = {"rolled back": "the interrupted conversion was rolled back: the files from before it are back",
             "finished": "the interrupted conversion had been marked done: it was finished",
             None: "no interrupted conversion to recover"}


STANDARD_INPUT = "standard input"


def _from_standard_input(args):
    """SOURCE "-": the source read whole from standard input into a scratch file, converted from there,
    and named "standard input" in every message, the summary and the provenance file."""
    import tempfile
    from .source import SOURCE_LIMIT
    if args.map_file == "-":
        raise Refused("standard input cannot give both the source (SOURCE -) and the map file (--map-file -)")
    data = sys.stdin.buffer.read(SOURCE_LIMIT + 1)
    if len(data) > SOURCE_LIMIT:
        raise Refused(f"{STANDARD_INPUT}: larger than {SOURCE_LIMIT // (1024 * 1024)} MiB, more than a source "
                      "can sanely hold")
    with tempfile.TemporaryDirectory(prefix="kelvara-forcing-") as scratch:
        path = os.path.join(scratch, STANDARD_INPUT)
        with open(path, "xb") as f:
            f.write(data)
        args.source, args.shown_source = path, STANDARD_INPUT
        try:
            return run(args)
        except Refused as err:
            raise Refused(str(err).replace(path, STANDARD_INPUT)) from None
        except Failure as err:
            raise Failure(str(err).replace(path, STANDARD_INPUT)) from None


def _say(args, text):
    """A line of progress on standard error, with --verbose only."""
    if args.verbose:
        print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def _convert(args, commit):
    fmt = source_format(args.source, args.format)
    settings = map_settings(args)
    series, sources, forcing, out_tz, zone_note, position = forcing_of(args, fmt, settings)
    if forcing.times.size == 0:
        raise Refused(f"{series.path}: fewer records than one DTYPE of {forcing.dtype} minutes")
    if zone_note:
        forcing.notes.insert(0, zone_note)
    forcing.warnings[:0] = series.warnings
    if args.source_tz is None:
        forcing.notes[:0] = series.notes
    plan = group_settings.plan_files(args, source_fields.choose_fname(args, series), forcing)
    plan["provenance"] = os.path.splitext(plan["forcing"])[0] + ".json"
    forcing_text = write.forcing_text(forcing)
    plan["provenance_text"] = provenance.text(args, series, sources, forcing, forcing_text, position)
    _say(args, f"writing into {args.workdir}" + ("" if args.no_check else ", then checking with kelvara-check"))
    report = _write_and_check(args, commit, forcing_text, plan)
    if not args.quiet:
        summary(args, fmt, series, sources, forcing, plan, out_tz, report)
    return 0


def map_settings(args):
    """The settings of --map-file (empty without one), with --delimiter, --decimal and --time-format
    over them."""
    settings = {}
    if args.map_file:
        from . import csvsource
        settings = csvsource.read_map_file(args.map_file)
    delimiter = getattr(args, "delimiter", None)
    given = {"delimiter": "\t" if delimiter == "tab" else delimiter, "decimal": getattr(args, "decimal", None),
             "time_format": getattr(args, "time_format", None)}
    settings.update({k: v for k, v in given.items() if v is not None})
    if any(v is not None for v in given.values()):
        from . import csvsource
        csvsource.check_layout(settings, "", option=True)
    return settings


def forcing_of(args, fmt, settings):
    """The conversion of the source that `args` name (one point of it: --index, --lat/--lon) in
    format `fmt`: (series, sources, forcing, output time zone, its note, position). kelvara-grid
    converts every cell of a grid by this same function, with the options it shares. Raises
    Refused for what cannot be converted."""
    mapping = _mapping(args, settings)
    constants = _constants(args, settings, mapping)
    clear_sky_cloud = None
    if constants.get("swdown", "").startswith(convert.CLEAR_SKY + ":"):
        # the clear-sky model scaled by a cloud cover: the cloud field feeds the column
        clear_sky_cloud = constants.pop("swdown").split(":", 1)[1].strip()
        if not clear_sky_cloud:
            raise Refused(f"--set swdown={convert.CLEAR_SKY}:: name the cloud cover field after the colon, or "
                          f"give --set swdown={convert.CLEAR_SKY} for a clear sky")
        mapping["swdown"] = clear_sky_cloud
    _say(args, f"reading {getattr(args, 'shown_source', None) or args.source} ({fmt})")
    try:
        series, sources = source_fields.read_source(args, fmt, settings, mapping, constants)
    except Refused as err:
        if clear_sky_cloud is None:
            raise
        # the cloud cover was named with --set, not --map
        raise Refused(str(err).replace(f"--map swdown={clear_sky_cloud}:",
                                       f"--set swdown={convert.CLEAR_SKY}:{clear_sky_cloud}:")) from None
    if getattr(args, "shown_source", None):
        series.path = args.shown_source
    for src in sources:
        src.clearsky = src.column.name == "swdown" and clear_sky_cloud is not None
    _apply_user_fields(args, settings, series)
    shift, out_tz, zone_note = _time_zones(args, series)
    position = source_fields.position(args, settings, series)
    utc_shift = None if out_tz is None else -int(round(out_tz * 3600))
    _say(args, "converting to the forcing's columns, units and steps")
    forcing = convert.build(series, sources, dtype=args.dtype, fill=args.fill, start=args.start,
                            end=args.end, shift=shift, max_gap=convert.max_gaps(args.max_gap),
                            position=position, utc_shift=utc_shift, density=args.snow_density,
                            longwave=getattr(args, "sst_from_longwave", False))
    return series, sources, forcing, out_tz, zone_note, position


def _constants(args, settings, mapping):
    """column -> value text of the constant columns (--set, or [set] in the map file)."""
    given = dict(settings.get("set", {}))
    given.update(dict(args.set))
    for col, value in given.items():
        if col not in columns.COLUMN_NAMES:
            raise Refused(f"--set {col}={value}: {col} is not a column "
                          f"(one of {', '.join(columns.COLUMN_NAMES)})")
        if col in dict(args.set) and col in dict(args.map):
            raise Refused(f"--set {col}={value}: the column is also mapped with --map {col}={mapping[col]}")
        mapping.pop(col, None)
    return given


def _mapping(args, settings):
    """column -> source field from the map file and --map (which wins)."""
    mapping = dict(settings.get("map", {}))
    mapping.update(dict(args.map))
    for col in mapping:
        if col not in columns.COLUMN_NAMES:
            raise Refused(f"--map {col}={mapping[col]}: {col} is not a column "
                          f"(one of {', '.join(columns.COLUMN_NAMES)})")
    return mapping


def _apply_user_fields(args, settings, series):
    """Units and accumulated marks given by the user onto the series."""
    given = dict(args.units)
    units = dict(settings.get("units", {}))
    units.update(given)
    for field, unit in units.items():
        if field in series.fields:
            series.units[field] = unit
        elif field in given:
            raise Refused(f"--units {field}={unit}: {field} is not a field that feeds a column")
    accumulated = set(settings.get("accumulated", [])) | set(args.accumulated)
    for field in accumulated:
        if field not in series.fields:
            raise Refused(f"--accumulated {field}: {field} is not a field that feeds a column")
    series.accumulated |= accumulated


def _time_zones(args, series):
    """(seconds to add to the source's stamps, time zone of the dates written,
    a note for the summary or None).  A zone given by name moves the stamps
    from its local time (summer time included) to its standard time, or to
    --tz."""
    note = None
    source_tz = args.source_tz if args.source_tz is not None else series.tz
    if isinstance(source_tz, timezones.Zone):
        standard, note = timezones.to_standard(series, source_tz)
        source_tz = standard
        if args.tz is None:
            return 0, source_tz, note
    if args.tz is None:
        return 0, source_tz, note
    if source_tz is None:
        raise Refused(f"{series.path}: the source does not say its time zone; give --source-tz to "
                      "shift to --tz")
    return int(round((args.tz - source_tz) * 3600)), args.tz, note


def _write_and_check(args, commit, forcing_text, plan):
    """All files renamed into place, then checked; on any failure the
    working directory is put back as it was."""
    outputs = [plan["forcing"], plan["provenance"], plan["fpath"], plan["mpara"]]
    try:
        if not commit.locked():
            commit.lock()
            _say(args, f"{args.workdir}: locked ({commit.lock_kind() or 'without a lock'})")
        for d in plan["dirs"]:
            commit.make_dir(d)
        commit.plan(outputs)
        commit.add(plan["forcing"], forcing_text)
        commit.add(plan["provenance"], plan["provenance_text"])
        commit.add(plan["fpath"], plan["fpath_text"])
        commit.add(plan["mpara"], plan["mpara_text"])
        commit.install()
        report = checking.check(args)
    except Failure as failure:
        commit.undo()
        if plan.get("cal_step_hint"):
            raise Failure(f"{failure}\n{plan['cal_step_hint']}") from None
        raise
    except BaseException:
        commit.undo()
        raise
    commit.confirm()
    return report


def _tz_text(tz):
    if tz is None:
        return "time zone not stated"
    sign = "+" if tz >= 0 else "-"
    h, m = divmod(round(abs(tz) * 60), 60)
    return f"UTC{sign}{h:02d}:{m:02d}"


_FILLED_RUN = re.compile(r": note: \w+: \d+ values? made up by kelvara-forcing --fill \(")


def summary(args, fmt, series, sources, forcing, plan, out_tz, report):
    first, last = convert.label(forcing.times[0]), convert.label(forcing.times[-1])
    say = print
    station = f", station {series.station}" if series.station else ""
    say(f"source: {getattr(args, 'shown_source', None) or args.source} ({fmt}{station})")
    say(f"period: {first} to {last} ({_tz_text(out_tz)})")
    n = forcing.times.size
    say(f"steps: {n} record{'s' if n != 1 else ''} of {forcing.dtype} minutes (DTYPE = {forcing.dtype})")
    if series.point:
        say(f"point: {series.point}")
    feeds = []
    for s in sources:
        name = "snfall" if s.column.name == "snowfall" else s.column.name
        if s.constant is not None:
            feeds.append(f"{name} = {s.constant_text} (constant)")
            continue
        feeds.append(f"{name} <- {s.field}" + (f" x (1 - {s.phase_text()})" if s.phase else ""))
    say("columns: " + ", ".join(feeds))
    if forcing.conversions:
        for c in forcing.conversions:
            say(f"converted: {c}")
    else:
        say("converted: nothing (every field is in its column's unit)")
    for field, n in forcing.resets.items():
        if n:
            say(f"accumulated: {field} restarts its total {n} time{'s' if n > 1 else ''}")
    if forcing.gaps:
        n = forcing.filled_records
        say(f"gaps: {len(forcing.gaps)}, {n} record{'s' if n != 1 else ''} filled")
        for start, count in forcing.gaps[:10]:
            say(f"  gap from {convert.label(start)}: {count} record{'s' if count > 1 else ''}")
    else:
        say("gaps: none")
    total = sum(forcing.filled_values.values())
    if total:
        parts = ", ".join(f"{k} {v}" for k, v in forcing.filled_values.items() if v)
        say(f"missing values filled: {total} ({parts})")
    else:
        say("missing values filled: 0")
    for name, made in forcing.made_up.items():
        if made["values"]:
            say(f"  {name}: {made['values']} of {made['of']} values made up "
                f"({100 * made['share']:.1f} %), the longest gap filled {convert.duration_text(made['longest'])}"
                + (f", {made['how']}" if made.get("how") else ""))
    if forcing.dropped_first:
        say(f"dropped: the first {forcing.dropped_first} source records, short of a whole record of DTYPE")
    if forcing.dropped:
        say(f"dropped: the last {forcing.dropped} source records, short of a whole record of DTYPE")
    say(f"written: {plan['forcing']}, {plan['fpath']}, {plan['mpara']}")
    say(f"provenance: {plan['provenance']}")
    for note in forcing.notes + plan["notes"]:
        say(f"note: {note}")
    for warning in forcing.warnings:
        say(f"warning: {warning}")
    if report is not None:
        # the check's list of the runs made up restates the summary's own lines of them
        report = [line for line in report if not _FILLED_RUN.search(line)]
    if report is None:
        say("check: not run (--no-check)")
    elif not [l for l in report if not l.startswith("kelvara-check:")]:
        say("check: kelvara-check finds nothing to report")
    else:
        say("check: kelvara-check reports:")
        for line in report:
            say(f"  {line}")
