"""Which source fields feed the four columns, and the run's FNAME."""

import os
import re

from . import columns, convert
from .source import DEPTH_FIELD_NAMES, Refused


def read_source(args, fmt, settings, mapping, constants=None):
    """The series of the source and the Source of each column; `constants`
    maps the constant columns to their value texts (those need no field)."""
    constants = constants or {}
    phase = parse_phase(args.phase)
    if (args.lat is None) != (args.lon is None):
        raise Refused("--lat and --lon go together")
    if fmt == "smet":
        series, sources = _smet(args, mapping, constants, phase)
    elif fmt == "netcdf":
        series, sources = _netcdf(args, mapping, constants, phase)
    else:
        series, sources = _csv(args, settings, mapping, constants, phase)
    series.depths |= set(args.depth) | {f for f in series.fields if f in DEPTH_FIELD_NAMES}
    series.depths_given |= set(args.depth)
    for field in args.depth:
        if field not in series.fields:
            raise Refused(f"--depth {field}: {field} is not a field that feeds a column")
    return series, sources


def parse_phase(text):
    """(kind, field, low, high) of --phase: kind "fraction" (a liquid-fraction
    field), "temperature" (from an air temperature, all snow at or below low,
    all rain at or above high degC), "none", or None when not given."""
    if text is None:
        return None
    if text == "none":
        return ("none", None, None, None)
    if text.startswith("wetbulb:"):
        return _wet_bulb_phase(text)
    if not text.startswith("temperature:"):
        return ("fraction", text, None, None)
    parts = text.split(":")[1:]
    if len(parts) not in (1, 3) or not parts[0]:
        raise Refused(f"--phase {text}: give temperature:FIELD or temperature:FIELD:LOW:HIGH")
    low, high = convert.PHASE_LOW, convert.PHASE_HIGH
    if len(parts) == 3:
        try:
            low, high = float(parts[1]), float(parts[2])
        except ValueError:
            low = high = float("nan")
        if not (-20 <= low < high <= 20):
            raise Refused(f"--phase {text}: LOW and HIGH must be degrees C with -20 <= LOW < HIGH <= 20")
    return ("temperature", parts[0], low, high)


def _wet_bulb_phase(text):
    """("wetbulb", TA, (RH, P or None), threshold degC) of --phase wetbulb:TA:RH[:P[:THRESHOLD]]."""
    parts = text.split(":")[1:]
    if len(parts) not in (2, 3, 4) or not parts[0] or not parts[1]:
        raise Refused(f"--phase {text}: give wetbulb:TA:RH, wetbulb:TA:RH:P or wetbulb:TA:RH:P:THRESHOLD "
                      "(P - for the standard pressure at the station's altitude)")
    pressure = parts[2] if len(parts) > 2 and parts[2] not in ("", "-") else None
    threshold = convert.WET_BULB_THRESHOLD
    if len(parts) == 4:
        try:
            threshold = float(parts[3])
        except ValueError:
            threshold = float("nan")
        if not -10 <= threshold <= 10:
            raise Refused(f"--phase {text}: THRESHOLD must be degrees C from -10 to 10")
    return ("wetbulb", parts[0], (parts[1], pressure), threshold)


def phase_fields(phase):
    """The fields a --phase reads."""
    if not phase or phase[0] == "none":
        return []
    if phase[0] == "wetbulb":
        return [phase[1], phase[2][0]] + ([phase[2][1]] if phase[2][1] else [])
    return [phase[1]]


def terms(field):
    """The fields summed for a mapped field text (FIELD or FIELD+FIELD...)."""
    return [t.strip() for t in field.split("+")]


def _smet(args, mapping, constants, phase):
    from . import smet
    series = smet.read(args.source)
    return series, resolve_sources(series, mapping, smet.DEFAULTS, phase, smet.PHASE_FIELD, constants)


def _netcdf(args, mapping, constants, phase):
    from . import netcdf
    # kelvara-grid hands over the file it holds open (args.dataset).
    held = getattr(args, "dataset", None)
    wanted, chosen, faults = [], {}, []
    for col in columns.COLUMN_NAMES:
        if col in constants:
            continue
        try:
            wanted += _netcdf_column(args, col, mapping, chosen, held)
        except Refused as err:
            faults.append(str(err))  # every column's fault in one refusal
    if faults:
        raise Refused("\n".join(faults))
    if phase and phase[0] != "none":
        names = []
        for field in phase_fields(phase):
            name = netcdf.resolve(args.source, field, held)
            if name is None:
                raise Refused(f"{args.source}: --phase {args.phase}: no variable {field}")
            names.append(name)
        wanted += names
        if phase[0] == "wetbulb":
            phase = (phase[0], names[0], (names[1], names[2] if len(names) > 2 else None), phase[3])
        else:
            phase = (phase[0], names[0], phase[2], phase[3])
    series = netcdf.read(args.source, list(dict.fromkeys(wanted)), args.index, args.lat, args.lon,
                         allow_far=getattr(args, "allow_far", False), dataset=held)
    return series, [_source(col, chosen.get(col), phase if col == "snowfall" else None, constants)
                    for col in columns.COLUMN_NAMES]


def _netcdf_column(args, col, mapping, chosen, held=None):
    """The variables that feed column `col` of a NetCDF source (its name goes into `chosen`); Refused
    naming what the file lacks. `held`: the file already open (kelvara-grid's), or None."""
    from . import netcdf
    if col in mapping and "+" in mapping[col] and not netcdf.resolve(args.source, mapping[col], held):
        names = []
        for t in terms(mapping[col]):
            name = netcdf.resolve(args.source, t, held)
            if name is None:
                raise Refused(missing_field_message(args.source, col, True, [t]))
            names.append(name)
        chosen[col] = "+".join(names)
        return names
    tries = [mapping[col]] if col in mapping else netcdf.DEFAULTS[col]
    name = next((n for n in (netcdf.resolve(args.source, t, held) for t in tries) if n), None)
    if name is None:
        raise Refused(missing_field_message(args.source, col, col in mapping, tries))
    chosen[col] = name
    return [name]


def _csv(args, settings, mapping, constants, phase):
    from . import csvsource
    settings = dict(settings)
    if args.nodata:
        given = settings.get("nodata", [])
        settings["nodata"] = (list(given) if isinstance(given, list) else [given]) + args.nodata
    missing = [c for c in columns.COLUMN_NAMES if c not in mapping and c not in constants]
    if missing:
        raise Refused(f"{args.source}: a CSV source needs the field of every column: "
                      f"give --map {missing[0]}=FIELD or --set {missing[0]}=VALUE "
                      "(or a [map] in --map-file)")
    phase = phase if phase and phase[0] != "none" else None
    needed = [t for c in columns.COLUMN_NAMES if c in mapping for t in terms(mapping[c])]
    settings["fields"] = list(dict.fromkeys(needed + phase_fields(phase)))
    series = csvsource.read(args.source, settings)
    if "lat" in settings and "lon" in settings:
        series.position = (float(settings["lat"]), float(settings["lon"]))
    if "altitude" in settings:
        series.altitude = float(settings["altitude"])
    return series, [_source(c, mapping.get(c), phase if c == "snowfall" else None, constants)
                    for c in columns.COLUMN_NAMES]


def _source(col, field, phase, constants):
    if col in constants:
        return convert.Source(col, None, constant=constants[col])
    return convert.Source(col, field, phase)


def position(args, settings, series):
    """(latitude, longitude) of the station: --lat/--lon, else the map file's,
    else the source's own; None when nothing says."""
    if args.lat is not None:
        return args.lat, args.lon
    if "lat" in settings and "lon" in settings:
        return float(settings["lat"]), float(settings["lon"])
    return series.position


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


def resolve_sources(series, mapping, defaults, phase_opt, phase_default, constants=None):
    """The Source of each column: a constant, the mapped field (or sum of
    fields), or the first default the series holds; snowfall from PSUM found
    by default takes its liquid fraction along (one named with --map is
    taken as given: all of it snow, unless --phase says otherwise)."""
    constants = constants or {}
    sources, faults = [], []
    for col in columns.COLUMN_NAMES:
        if col in constants:
            sources.append(convert.Source(col, None, constant=constants[col]))
            continue
        try:
            sources.append(_resolve_one(series, col, mapping, defaults, phase_opt, phase_default))
        except Refused as err:
            faults.append(str(err))  # every column's fault in one refusal
    if faults:
        raise Refused("\n".join(faults))
    return sources


def _resolve_one(series, col, mapping, defaults, phase_opt, phase_default):
    """The Source of column `col` (not a constant) of resolve_sources; Refused naming what is missing."""
    if col in mapping:
        field = mapping[col]
        if field not in series.fields:
            for t in terms(field):
                if t not in series.fields:
                    raise Refused(missing_field_message(series.path, col, True, [t]))
    else:
        field = _default_field(series, defaults[col])
        if field is None:
            raise Refused(missing_field_message(series.path, col, False, list(defaults[col])))
    phase = None
    if col == "snowfall":
        if phase_opt and phase_opt[0] != "none":
            phase = phase_opt
            for needed in phase_fields(phase):
                if needed not in series.fields:
                    raise Refused(f"{series.path}: --phase {needed}: the file has no field {needed}")
        elif phase_opt is None and field.upper() == "PSUM" and col not in mapping:
            found = _default_field(series, [phase_default])
            if found is None:
                raise Refused(f"{series.path}: snowfall from PSUM needs its liquid fraction "
                              f"{phase_default}, which the file lacks; give --phase none to take "
                              "all precipitation as snow, --phase temperature:TA to tell rain from "
                              "snow by the air temperature, or --map snowfall=FIELD")
            phase = ("fraction", found, None, None)
    src = convert.Source(col, field, phase)
    if col == "snowfall" and col in mapping and phase is None and phase_opt is None and \
            field.upper() == "PSUM":
        src.note = (f"snowfall from {field} as named with --map: all of the total precipitation "
                    "is taken as snow (no liquid fraction given)")
    return src


_FNAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*")


def choose_fname(args, series):
    name = args.fname or series.station or os.path.splitext(os.path.basename(args.source))[0]
    if not _FNAME.fullmatch(name) or len(name) > 60:
        what = "--fname" if args.fname else "the station id or file stem"
        raise Refused(f"{what} {name!r} cannot be FNAME: use letters, digits and _ . + - "
                      "(at most 60); give --fname NAME")
    return name
