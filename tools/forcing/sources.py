"""Which source fields feed the four columns, and the run's FNAME."""

import os
import re

from . import columns, convert
from .source import Refused


def read_source(args, fmt, settings, mapping):
    """The series of the source and the Source of each column."""
    if fmt == "smet":
        return _smet(args, mapping)
    if fmt == "netcdf":
        return _netcdf(args, mapping)
    return _csv(args, settings, mapping)


def _smet(args, mapping):
    from . import smet
    series = smet.read(args.source)
    return series, resolve_sources(series, mapping, smet.DEFAULTS, args.phase, smet.PHASE_FIELD)


def _netcdf(args, mapping):
    from . import netcdf
    wanted, chosen = [], {}
    for col in columns.COLUMN_NAMES:
        tries = [mapping[col]] if col in mapping else netcdf.DEFAULTS[col]
        name = next((n for n in (netcdf.resolve(args.source, t) for t in tries) if n), None)
        if name is None:
            raise Refused(missing_field_message(args.source, col, col in mapping, tries))
        chosen[col] = name
        wanted.append(name)
    phase = None
    if args.phase and args.phase != "none":
        phase = netcdf.resolve(args.source, args.phase)
        if phase is None:
            raise Refused(f"{args.source}: --phase {args.phase}: no such variable")
        wanted.append(phase)
    if (args.lat is None) != (args.lon is None):
        raise Refused("--lat and --lon go together")
    series = netcdf.read(args.source, list(dict.fromkeys(wanted)), args.index, args.lat, args.lon)
    return series, [convert.Source(col, chosen[col], phase if col == "snowfall" else None)
                    for col in columns.COLUMN_NAMES]


def _csv(args, settings, mapping):
    from . import csvsource
    settings = dict(settings)
    if args.nodata:
        settings["nodata"] = list(settings.get("nodata", [])) + args.nodata
    missing = [c for c in columns.COLUMN_NAMES if c not in mapping]
    if missing:
        raise Refused(f"{args.source}: a CSV source needs the field of every column: "
                      f"give --map {missing[0]}=FIELD (or a [map] in --map-file)")
    phase = args.phase if args.phase and args.phase != "none" else None
    settings["fields"] = list(dict.fromkeys(list(mapping.values()) + ([phase] if phase else [])))
    series = csvsource.read(args.source, settings)
    return series, [convert.Source(c, mapping[c], phase if c == "snowfall" else None)
                    for c in columns.COLUMN_NAMES]


def missing_field_message(path, col, mapped, tries):
    if mapped:
        return f"{path}: --map {col}={tries[0]}: the file has no field {tries[0]}"
    return (f"{path}: no field for the {col} column (looked for {', '.join(tries)}); "
            f"name it with --map {col}=FIELD")


def _default_field(series, names):
    """The first of `names` that the series holds, letter case aside (snow
    models write TSS_mod where stations write TSS_MOD)."""
    by_upper = {f.upper(): f for f in series.fields}
    return next((by_upper[n.upper()] for n in names if n.upper() in by_upper), None)


def resolve_sources(series, mapping, defaults, phase_opt, phase_default):
    """The Source of each column: the mapped field, or the first default the
    series holds; snowfall from PSUM takes its liquid fraction along."""
    sources = []
    for col in columns.COLUMN_NAMES:
        if col in mapping:
            field = mapping[col]
            if field not in series.fields:
                raise Refused(missing_field_message(series.path, col, True, [field]))
        else:
            field = _default_field(series, defaults[col])
            if field is None:
                raise Refused(missing_field_message(series.path, col, False, list(defaults[col])))
        phase = None
        if col == "snowfall":
            if phase_opt and phase_opt != "none":
                phase = phase_opt
                if phase not in series.fields:
                    raise Refused(f"{series.path}: --phase {phase}: the file has no field {phase}")
            elif phase_opt is None and field.upper() == "PSUM":
                phase = _default_field(series, [phase_default])
                if phase is None:
                    raise Refused(f"{series.path}: snowfall from PSUM needs its liquid fraction "
                                  f"{phase_default}, which the file lacks; give --phase none to take "
                                  "all precipitation as snow, or --map snowfall=FIELD")
        sources.append(convert.Source(col, field, phase))
    return sources


_FNAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*")


def choose_fname(args, series):
    name = args.fname or series.station or os.path.splitext(os.path.basename(args.source))[0]
    if not _FNAME.fullmatch(name) or len(name) > 60:
        what = "--fname" if args.fname else "the station id or file stem"
        raise Refused(f"{what} {name!r} cannot be FNAME: use letters, digits and _ . + - "
                      "(at most 60); give --fname NAME")
    return name
