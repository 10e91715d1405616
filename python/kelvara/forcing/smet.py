"""Reader of SMET files: station series and snow-model output.

A SMET file starts with the signature line "SMET 1.1 ASCII" (or 1.0), then a
[HEADER] section of "key = value" lines (fields, nodata, tz, units_offset,
units_multiplier, station metadata) and a [DATA] section with one record per
line, its values separated by blanks in the order of `fields`.  Comments run
from "#" (or ";") to the end of the line.  Values are in SI units once each
field's value is multiplied by its units_multiplier and its units_offset is
added; the nodata marker is compared with the value as written.
"""

import numpy as np

from .source import (SOURCE_LIMIT, VALUE_LIMIT, Refused, Series, parse_numbers, parse_times, read_text,
                     zone_hours)

# SI units of the usual SMET fields (the values after offset and multiplier).
SI_UNITS = {
    "TA": "K", "TSS": "K", "TSG": "K", "TSS_MOD": "K", "TSS_MEAS": "K", "TD": "K",
    "RH": "1", "VW": "m/s", "DW": "degree", "VW_MAX": "m/s",
    "ISWR": "W m-2", "RSWR": "W m-2", "ILWR": "W m-2", "OLWR": "W m-2",
    "HS": "m", "HS_MOD": "m", "HS_MEAS": "m", "SWE": "kg m-2",
    "PSUM": "kg m-2", "PSUM_S": "kg m-2", "PSUM_L": "kg m-2", "PSUM_PH": "1",
    "HNW": "kg m-2", "P": "Pa",
}

# Snow depths: a swe from one of them needs a density of the snow.
DEPTH_FIELDS = {"HS", "HS_MOD", "HS_MEAS"}

# Source fields tried in turn for each column when the user names none.
DEFAULTS = {
    "sst": ("TSS", "TSS_MOD", "TSS_MEAS"),
    "swdown": ("ISWR",),
    "swe": ("SWE",),
    "snowfall": ("PSUM_S", "PSUM"),
}
JULIAN_FIRST, JULIAN_LAST = 1721425.5, 5373484.5  # 0001-01-01 and 10000-01-01 00:00
PHASE_FIELD = "PSUM_PH"   # liquid fraction of PSUM: 0 all snow, 1 all rain


def _hours_east(text):
    """Hours east of UTC of a tz text: a number of hours (1, -3.5) or an offset +HH:MM; None for neither."""
    t = text.strip()
    try:
        return float(t)
    except ValueError:
        pass
    if len(t) == 6 and t[0] in "+-" and t[3] == ":" and t[1:3].isdigit() and t[4:].isdigit() and int(t[4:]) < 60:
        return (-1 if t[0] == "-" else 1) * (int(t[1:3]) + int(t[4:]) / 60)
    return None


def _strip_comment(line):
    for mark in ("#", ";"):
        at = line.find(mark)
        if at >= 0:
            line = line[:at]
    return line


def read(path, text=None):
    """The series of the SMET file at `path` (its text may be given)."""
    if text is None:
        text = read_text(path, SOURCE_LIMIT, "source", encoding="utf-8-sig")
        text = text.replace("\r\n", "\n").replace("\r", "\n")
    lines = text.split("\n")
    first = lines[0].strip().split() if lines else []
    if len(first) < 2 or first[0] != "SMET" or first[1] not in ("1.0", "1.1"):
        raise Refused(f"{path}:1: not a SMET file (the first line must be \"SMET 1.1 ASCII\")")
    header, data_at = _read_header(path, lines)
    fields = header["fields"].split()
    n = len(fields)
    if len(set(fields)) != n:
        dup = next(f for f in fields if fields.count(f) > 1)
        raise Refused(f"{path}:{header['@fields']}: field {dup}: named twice in fields")
    time_field = "timestamp" if "timestamp" in fields else "julian" if "julian" in fields else None
    if time_field is None:
        raise Refused(f"{path}:{header['@fields']}: fields name neither timestamp nor julian")
    try:
        nodata = float(header.get("nodata", "-999"))
    except ValueError:
        raise Refused(f"{path}:{header['@nodata']}: nodata {header['nodata']!r} is not a number") from None
    offsets = _per_field(path, header, "units_offset", n, 0.0)
    multipliers = _per_field(path, header, "units_multiplier", n, 1.0)
    tz = None
    if "tz" in header:
        tz = _hours_east(header["tz"])
        if tz is None:
            raise Refused(f"{path}:{header['@tz']}: tz {header['tz']!r} is not a number of hours") from None
        tz = zone_hours(tz, f"{path}:{header['@tz']}: tz")

    has_comments = "#" in text or ";" in text
    try:
        table, line_of = _records_at_once(lines, data_at, n, has_comments or time_field != "timestamp")
        return _series(path, header, fields, table, line_of, tz, nodata, offsets, multipliers)
    except Refused:
        # Read again record by record, which names the line of the fault.
        table, line_of = _records(path, lines, data_at, fields, has_comments)
        return _series(path, header, fields, table, line_of, tz, nodata, offsets, multipliers)


def _records_at_once(lines, data_at, n, not_now):
    """The columns of the data records, cut in one pass when no comment and
    no empty line lies among them (and not `not_now`); else raises Refused
    (the caller then reads record by record).  A record with a value too
    many or too few shifts a time stamp out of its column, which its
    reading refuses."""
    body = lines[data_at:]
    while body and not body[-1].strip():
        body.pop()
    if not_now or not all(body):
        raise Refused("")
    tokens = " ".join(body).split()
    if len(tokens) != n * len(body) or (tokens and max(map(len, tokens)) > VALUE_LIMIT):
        raise Refused("")
    table = [tokens[j::n] for j in range(n)]
    return table, np.arange(data_at + 1, data_at + 1 + len(body), dtype=np.int64)


def _records(path, lines, data_at, fields, has_comments):
    """The columns of the data records and their line numbers, record by record."""
    rows, numbers = [], []
    n = len(fields)
    for k in range(data_at, len(lines)):
        line = lines[k]
        if has_comments:
            line = _strip_comment(line)
        parts = line.split()
        if not parts:
            continue
        if len(parts) != n:
            raise Refused(f"{path}:{k + 1}: the record has {len(parts)} values, fields names {n}")
        for j, p in enumerate(parts):
            if len(p) > VALUE_LIMIT:
                raise Refused(f"{path}:{k + 1}: field {fields[j]}: a value of {len(p)} characters, "
                              f"longer than any number or time stamp ({VALUE_LIMIT})")
        rows.append(parts)
        numbers.append(k + 1)
    table = [list(col) for col in zip(*rows)] if rows else [[] for _ in range(n)]
    return table, np.asarray(numbers, dtype=np.int64)


def _series(path, header, fields, table, line_of, tz, nodata, offsets, multipliers):
    """The series from the columns of the data records."""
    values = {}
    times = None
    for j, name in enumerate(fields):
        column = np.asarray(table[j], dtype=str)
        where = (lambda name: lambda i: f"{path}:{line_of[i]}: field {name}")(name)
        if name == "timestamp":
            times, offset = parse_times(column, where)
            if offset is not None:
                # Stamps that carry their own offset are moved onto the header's clock.
                target = tz if tz is not None else offset
                times = times + int(round((target - offset) * 3600))
                tz = target
            continue
        v = parse_numbers(column, where, nodata=(nodata,))
        if name == "julian":
            if np.isnan(v).any():
                raise Refused(f"{where(int(np.argmax(np.isnan(v))))}: no time")
            out = (v < JULIAN_FIRST) | (v > JULIAN_LAST)
            if out.any():
                raise Refused(f"{where(int(np.argmax(out)))}: julian date {column[int(np.argmax(out))]} "
                              "is not in the years 1 to 9999")
            times = np.round((v - 2440587.5) * 86400.0).astype(np.int64)
            continue
        if multipliers[j] != 1.0:
            v = v * multipliers[j]
        if offsets[j] != 0.0:
            v = v + offsets[j]
        values[name] = v
    units = {name: SI_UNITS.get(name.upper()) for name in values}
    station = header.get("station_id") or None
    depths = {name for name in values if name.upper() in DEPTH_FIELDS}
    series = Series(path, "smet", times, values, units, line_of, tz, station,
                    missing_note=f"nodata {header.get('nodata', '-999')}",
                    position=_position(path, header), depths=depths)
    # the station's altitude, where the header gives one that can be (only --phase wetbulb uses it)
    try:
        altitude = float(header.get("altitude", "nan"))
    except ValueError:
        altitude = float("nan")
    series.altitude = altitude if -500 <= altitude <= 9000 else None
    return series


def _position(path, header):
    """(latitude, longitude) of the header, None when it gives none."""
    if "latitude" not in header or "longitude" not in header:
        return None
    try:
        lat, lon = float(header["latitude"]), float(header["longitude"])
    except ValueError:
        raise Refused(f"{path}:{header['@latitude']}: latitude and longitude must be numbers") from None
    if not (-90 <= lat <= 90 and -180 <= lon <= 360):
        raise Refused(f"{path}:{header['@latitude']}: latitude {lat!r} or longitude {lon!r} is out of range")
    return lat, lon


def _read_header(path, lines):
    """The header's keys (lower case) with their values, each key's line number
    under "@key", and the index of the first line after [DATA]."""
    header = {}
    section = None
    for k in range(1, len(lines)):
        line = _strip_comment(lines[k]).strip()
        if not line:
            continue
        if line.startswith("["):
            section = line.upper()
            if section == "[DATA]":
                if "fields" not in header:
                    raise Refused(f"{path}:{k + 1}: the header has no fields line")
                return header, k + 1
            if section != "[HEADER]":
                raise Refused(f"{path}:{k + 1}: unknown section {line}")
            continue
        if section != "[HEADER]":
            raise Refused(f"{path}:{k + 1}: a line outside the [HEADER] and [DATA] sections")
        key, eq, value = line.partition("=")
        if not eq:
            raise Refused(f"{path}:{k + 1}: a header line without \"=\"")
        key = key.strip().lower()
        header[key] = value.strip()
        header["@" + key] = k + 1
    raise Refused(f"{path}: no [DATA] section")


def _per_field(path, header, key, n, default):
    if key not in header:
        return [default] * n
    parts = header[key].split()
    if len(parts) != n:
        raise Refused(f"{path}:{header['@' + key]}: {key} has {len(parts)} values, fields names {n}")
    try:
        return [float(p) for p in parts]
    except ValueError:
        raise Refused(f"{path}:{header['@' + key]}: {key} holds a value that is not a number") from None
