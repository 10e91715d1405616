"""Reader of plain CSV tables: one header row of field names, one record per row.

The user tells what the file does not: the time column(s) and their format,
the nodata markers, the unit of each field used, and which field feeds each
column (on the command line or in a small TOML file, see `read_map_file`).
"""

import csv
import datetime as dt
import tomllib

import numpy as np

from .source import Refused, Series, parse_numbers, parse_times

_TIME_NAMES = ("timestamp", "datetime", "date_time", "time")
_MAP_KEYS = {"format", "delimiter", "time", "time_format", "nodata", "tz", "map", "units",
             "accumulated", "units_row"}


def read_map_file(path):
    """The settings of a TOML column map, checked for unknown keys:

        delimiter = ";"                 # default ","
        time = ["date", "hour"]         # the time column, or date and time columns
        time_format = "%d.%m.%Y %H:%M"  # strptime form; default ISO 8601
        nodata = [-999, -9999]          # markers of missing values
        tz = 1.0                        # hours east of UTC of the time stamps
        units_row = true                # the row after the header holds the units
        accumulated = ["snow_total"]    # totals since a reference time
        [map]                           # column = field
        sst = "T_surface"
        [units]                         # field = unit
        T_surface = "degC"
    """
    try:
        with open(path, "rb") as f:
            settings = tomllib.load(f)
    except OSError as err:
        raise Refused(f"{path}: {err.strerror}") from None
    except tomllib.TOMLDecodeError as err:
        raise Refused(f"{path}: {err}") from None
    for key in settings:
        if key not in _MAP_KEYS:
            raise Refused(f"{path}: unknown key {key!r} (known: {', '.join(sorted(_MAP_KEYS))})")
    for key in ("map", "units"):
        if key in settings and not all(isinstance(v, str) for v in settings[key].values()):
            raise Refused(f"{path}: [{key}]: every value must be a text")
    return settings


def read(path, settings):
    """The series of the CSV file at `path` read with `settings` (the keys of
    a column map; `fields` lists the fields needed, the others are not read)."""
    rows = _rows(path, settings.get("delimiter", ","))
    names = [n.strip() for n in rows[0]]
    index = {}
    for i, n in enumerate(names):
        if n in index:
            raise Refused(f"{path}:1: field {n}: named twice in the header")
        index[n] = i
    first_data, file_units = 1, {}
    if settings.get("units_row"):
        if len(rows) < 2:
            raise Refused(f"{path}:2: no units row")
        file_units = {n: u.strip() for n, u in zip(names, rows[1]) if u.strip()}
        first_data = 2
    time_cols = _time_columns(path, settings.get("time"), names, index)
    table, line_of = _body(path, rows, first_data, len(names))
    times, offset = _times(path, table, line_of, [index[t] for t in time_cols], time_cols,
                           settings.get("time_format"))
    nodata = settings.get("nodata", [])
    nodata = [nodata] if isinstance(nodata, (int, float)) else list(nodata)
    fields = {}
    for name in settings.get("fields", []):
        if name not in index:
            raise Refused(f"{path}:1: field {name}: not in the header")
        where = (lambda name: lambda i: f"{path}:{line_of[i]}: field {name}")(name)
        fields[name] = parse_numbers(table[:, index[name]], where, nodata=nodata)
    units = {n: settings.get("units", {}).get(n, file_units.get(n)) for n in fields}
    note = "missing value" + (f" (nodata {', '.join(map(str, nodata))})" if nodata else "")
    return Series(path, "csv", times, fields, units, line_of, settings.get("tz", offset), None,
                  accumulated=settings.get("accumulated", ()), missing_note=note)


def _rows(path, delimiter):
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            rows = list(csv.reader(f, delimiter=delimiter))
    except UnicodeDecodeError as err:
        raise Refused(f"{path}: not a text file ({err.reason} at byte {err.start})") from None
    except csv.Error as err:
        raise Refused(f"{path}: {err}") from None
    if not rows:
        raise Refused(f"{path}:1: no header row")
    return rows


def _time_columns(path, given, names, index):
    """The time column, or the date and time columns: as given, else a
    date and a time column, else one named like a time, else the first."""
    if given is None:
        lower = {n.lower(): n for n in names}
        if "date" in lower and "time" in lower:
            given = [lower["date"], lower["time"]]
        else:
            given = next((lower[t] for t in _TIME_NAMES if t in lower), names[0])
    cols = [given] if isinstance(given, str) else list(given)
    for t in cols:
        if t not in index:
            raise Refused(f"{path}:1: no time column {t!r} in the header")
    return cols


def _body(path, rows, first, width):
    """(the data rows as a table of texts, their line numbers); blank rows skipped."""
    body, lines = [], []
    for k in range(first, len(rows)):
        row = rows[k]
        if not row or all(not c.strip() for c in row):
            continue
        if len(row) != width:
            raise Refused(f"{path}:{k + 1}: the row has {len(row)} values, the header names {width}")
        body.append(row)
        lines.append(k + 1)
    return np.asarray(body, dtype=str).reshape(len(body), width), np.asarray(lines, dtype=np.int64)


def _times(path, table, line_of, columns, names, fmt):
    """(seconds since 1970 of each row, the offset the stamps carry or None)."""
    stamp = table[:, columns[0]]
    for j in columns[1:]:
        stamp = np.char.add(np.char.add(stamp, " "), table[:, j])
    stamp = np.char.strip(stamp)
    where = lambda i: f"{path}:{line_of[i]}: field {'+'.join(names)}"  # noqa: E731
    if not fmt:
        return parse_times(stamp, where)
    times = np.empty(stamp.size, dtype=np.int64)
    epoch = dt.datetime(1970, 1, 1)
    for i, t in enumerate(stamp):
        try:
            when = dt.datetime.strptime(t, fmt)
        except ValueError:
            raise Refused(f"{where(i)}: {t!r} does not match the time format {fmt!r}") from None
        times[i] = (when - epoch) // dt.timedelta(seconds=1)
    return times, None
