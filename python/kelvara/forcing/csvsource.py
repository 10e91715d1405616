"""Reader of plain CSV tables: header lines, then one record per line.

The user tells what the file does not: the time column(s) and their format,
the nodata markers, the unit of each field used, and which field feeds each
column (on the command line or in a small TOML file, see `read_map_file`).
"""

import csv
import datetime as dt
import io
import re
import sys
import tomllib

import numpy as np

from .source import (SMALL_LIMIT, SOURCE_LIMIT, VALUE_LIMIT, Refused, Series, parse_numbers, parse_times,
                     read_bytes, read_text, zone_hours)

_TIME_NAMES = ("timestamp", "datetime", "date_time", "time")

# Each key of a map file and the kinds of value it takes.
_MAP_KEYS = {
    "format": (str,), "delimiter": (str,), "decimal": (str,), "time": (str, list),
    "time_format": (str,), "nodata": (int, float, str, list), "tz": (int, float),
    "map": (dict,), "units": (dict,), "accumulated": (list,), "units_row": (bool, int),
    "names_row": (int,), "header_rows": (int,), "set": (dict,), "lat": (int, float),
    "lon": (int, float), "altitude": (int, float),
}
_ROW_LIMIT = 1000  # the header lines a table can have

# A logger table with four header lines: the file's own description (its
# first field is this mark), the field names, their units, and how each
# value was taken (sample, average, ...); the logger writes "NAN" where it
# has no value.
LOGGER_MARK = "TOA5"
LOGGER_NODATA = "NAN"


def read_map_file(path):
    """The settings of a TOML column map, checked for unknown keys and for
    the kind of each value (a whole example is in docs/kelvara-forcing.md):

        delimiter = ";"                 # default ","; "whitespace" for blanks
        decimal = ","                   # default "."
        header_rows = 4                 # lines before the first record
        names_row = 2                   # the line of the field names (default 1)
        units_row = 3                   # the line of the units (true: the line after the names)
        time = ["date", "hour"]         # the time column, or date and time columns
        time_format = "%d.%m.%Y %H:%M"  # strptime form; default ISO 8601
        nodata = [-999, "NA"]           # markers of missing values: numbers or texts
        tz = 1.0                        # hours east of UTC of the time stamps
        accumulated = ["snow_total"]    # totals since a reference time
        lat = 46.8                      # the station's position (short-wave filling)
        lon = 9.8
        altitude = 2540                 # metres (the standard pressure of --phase wetbulb)
        [map]                           # column = field (or FIELD+FIELD)
        sst = "T_surface"
        [units]                         # field = unit
        T_surface = "degC"
        [set]                           # column = constant value
        swe = "1000"

    `path` "-" reads the map from standard input, named "standard input" in messages.
    """
    if path == "-":
        path = "standard input"
        data = sys.stdin.buffer.read(SMALL_LIMIT + 1)
        if len(data) > SMALL_LIMIT:
            raise Refused(f"{path}: larger than {SMALL_LIMIT // (1024 * 1024)} MiB, more than a map file "
                          "can sanely hold")
    else:
        data = read_bytes(path, SMALL_LIMIT, "map file")
    try:
        settings = tomllib.loads(data.decode("utf-8"))
    except UnicodeDecodeError as err:
        raise Refused(f"{path}: not a text file ({err.reason} at byte {err.start})") from None
    except tomllib.TOMLDecodeError as err:
        raise Refused(f"{path}: {err}") from None
    except RecursionError:
        raise Refused(f"{path}: arrays or tables nested too deeply") from None
    for key, value in settings.items():
        if key not in _MAP_KEYS:
            raise Refused(f"{path}: unknown key {key!r} (known: {', '.join(sorted(_MAP_KEYS))})")
        kinds = _MAP_KEYS[key]
        if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in kinds):
            raise Refused(f"{path}: {key}: {_shown(value)} is not {_kind_names(kinds)}")
    for key in ("map", "units", "set"):
        if key in settings and not all(isinstance(v, str) for v in settings[key].values()):
            raise Refused(f"{path}: [{key}]: every value must be a text")
    for key in ("time", "accumulated"):
        if isinstance(settings.get(key), list) and not all(isinstance(v, str) for v in settings[key]):
            raise Refused(f"{path}: {key}: every item must be a text")
    if settings.get("time") == []:
        raise Refused(f"{path}: time: an empty list names no time column")
    nodata = settings.get("nodata")
    if isinstance(nodata, list) and not all(isinstance(v, (int, float, str)) and not isinstance(v, bool)
                                            for v in nodata):
        raise Refused(f"{path}: nodata: every marker must be a number or a text")
    if "tz" in settings:
        settings["tz"] = zone_hours(settings["tz"], f"{path}: tz")
    if "altitude" in settings and not -500 <= settings["altitude"] <= 9000:
        raise Refused(f"{path}: altitude: {settings['altitude']!r} is not metres from -500 to 9000")
    for key, low, high in (("lat", -90, 90), ("lon", -180, 360)):
        if key in settings and not low <= settings[key] <= high:
            raise Refused(f"{path}: {key}: {settings[key]!r} is outside {low} to {high} degrees")
    check_layout(settings, path + ": ")
    for key in ("names_row", "header_rows", "units_row"):
        value = settings.get(key)
        if isinstance(value, int) and not isinstance(value, bool) and not \
                (0 if key == "header_rows" else 1) <= value <= _ROW_LIMIT:
            raise Refused(f"{path}: {key}: {value} is not a line from "
                          f"{0 if key == 'header_rows' else 1} to {_ROW_LIMIT}")
    return settings


def check_layout(settings, where, option=False):
    """Refused (after `where`) unless the delimiter and the decimal mark of `settings` can be read:
    one character or "whitespace", "." or ",", and not "," for both.  `option`: they were given as
    --delimiter and --decimal."""
    d_key, m_key = ("--delimiter ", "--decimal ") if option else ("delimiter: ", "decimal: ")
    delimiter = settings.get("delimiter", ",")
    if delimiter != "whitespace" and (len(delimiter) != 1 or delimiter in "\"\r\n"):
        raise Refused(f"{where}{d_key}{delimiter!r} must be one character or \"whitespace\"")
    if settings.get("decimal", ".") not in (".", ","):
        raise Refused(f"{where}{m_key}{settings['decimal']!r} must be \".\" or \",\"")
    if settings.get("decimal") == "," and delimiter == ",":
        raise Refused(f"{where}decimal \",\" needs another delimiter than \",\"")


def _shown(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _kind_names(kinds):
    names = {str: "a text", int: "a whole number", float: "a number", bool: "true or false",
             list: "a list", dict: "a table"}
    return " or ".join(names[k] for k in kinds if not (k is int and float in kinds))


def layout(path, settings, first_line):
    """(line of names, line of units or None, lines before the data), all
    numbered from 1, from the settings or, for a logger table, its own."""
    logger = first_line.lstrip("\ufeff").split(",")[0].strip().strip('"') == LOGGER_MARK
    names_row = settings.get("names_row", 2 if logger else 1)
    units_row = settings.get("units_row", 3 if logger else False)
    if units_row is True:
        units_row = names_row + 1
    elif units_row is False:
        units_row = None
    header_rows = settings.get("header_rows", 4 if logger else max(names_row, units_row or 0))
    if names_row > header_rows or (units_row or 0) > header_rows:
        raise Refused(f"{path}: header_rows {header_rows} must count the line of names ({names_row})"
                      + (f" and of units ({units_row})" if units_row else ""))
    return names_row, units_row, header_rows, logger


def read(path, settings):
    """The series of the CSV file at `path` read with `settings` (the keys of
    a column map; `fields` lists the fields needed, the others are not read)."""
    text = read_text(path, SOURCE_LIMIT, "source", encoding="utf-8-sig")
    first_line = text.split("\n", 1)[0]
    names_row, units_row, header_rows, logger = layout(path, settings, first_line)
    delimiter = settings.get("delimiter", ",")
    rows = _rows(path, text, delimiter)
    if len(rows) < names_row:
        raise Refused(f"{path}:{names_row}: no line of field names")
    names = [n.strip() for n in rows[names_row - 1]]
    index = {}
    for i, n in enumerate(names):
        if n in index:
            hint = "" if "names_row" in settings else \
                "; is it the line of names? give names_row and header_rows in --map-file"
            raise Refused(f"{path}:{names_row}: field {n}: named twice in the header{hint}")
        index[n] = i
    file_units = {}
    if units_row:
        if len(rows) < units_row:
            raise Refused(f"{path}:{units_row}: no units row")
        file_units = {n: u.strip() for n, u in zip(names, rows[units_row - 1]) if u.strip()}
    time_cols = _time_columns(path, settings.get("time"), names, index, names_row, delimiter)
    body, line_of = _body(path, rows, header_rows, len(names))
    needed = [index[t] for t in time_cols]
    times, offset = _times(path, _column(path, body, line_of, needed[0], names),
                           [_column(path, body, line_of, j, names) for j in needed[1:]],
                           line_of, time_cols, settings.get("time_format"))
    nodata = settings.get("nodata", [LOGGER_NODATA] if logger else [])
    nodata = list(nodata) if isinstance(nodata, list) else [nodata]
    numbers = [m for m in nodata if not isinstance(m, str)]
    texts = {m.strip() for m in nodata if isinstance(m, str)}
    comma = settings.get("decimal") == ","
    fields = {}
    for name in settings.get("fields", []):
        if name not in index:
            raise Refused(f"{path}:{names_row}: field {name}: not in the header"
                          f"{_delimiter_hint(delimiter, rows[names_row - 1])}")
        where = (lambda name: lambda i: f"{path}:{line_of[i]}: field {name}")(name)
        cells = _column(path, body, line_of, index[name], names)
        if texts:
            cells = np.where(np.isin(np.char.strip(cells), list(texts)), "", cells)
        if comma:
            cells = np.char.replace(cells, ",", ".")
        try:
            fields[name] = parse_numbers(cells, where, nodata=numbers)
        except Refused as err:
            if not comma and re.search(r"'-?\d+,\d+'", str(err)):
                raise Refused(f"{err}; the numbers look like a decimal-comma export: give --decimal , (with "
                              "--delimiter ; or another that is no comma)") from None
            raise
    units = {n: settings.get("units", {}).get(n, file_units.get(n)) for n in fields}
    shown = [str(m) for m in nodata]
    note = "missing value" + (f" (nodata {', '.join(shown)})" if nodata else "")
    return Series(path, "csv", times, fields, units, line_of, settings.get("tz", offset), None,
                  accumulated=settings.get("accumulated", ()), missing_note=note)


def _rows(path, text, delimiter):
    """The rows of the table, each a list of its cells (quotes removed)."""
    try:
        if delimiter == "whitespace":
            lines = (line.replace("\t", " ").strip() for line in io.StringIO(text, newline=None))
            rows = list(csv.reader(lines, delimiter=" ", skipinitialspace=True))
        else:
            rows = list(csv.reader(io.StringIO(text, newline=""), delimiter=delimiter))
    except csv.Error as err:
        raise Refused(f"{path}: {err}") from None
    if not rows:
        raise Refused(f"{path}:1: no header row")
    return rows


def _time_columns(path, given, names, index, names_row, settings_delimiter=","):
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
            raise Refused(f"{path}:{names_row}: no time column {t!r} in the header"
                          f"{_delimiter_hint(settings_delimiter, names)}")
    return cols


def _body(path, rows, first, width):
    """(the data rows, their line numbers); blank rows skipped."""
    body, lines = [], []
    for k in range(first, len(rows)):
        row = rows[k]
        if not row or all(not c.strip() for c in row):
            continue
        if len(row) != width:
            raise Refused(f"{path}:{k + 1}: the row has {len(row)} values, the header names {width}")
        body.append(row)
        lines.append(k + 1)
    return body, np.asarray(lines, dtype=np.int64)


def _column(path, body, line_of, j, names):
    """The texts of column j, refused at the first longer than any value."""
    cells = [row[j] for row in body]
    if cells:
        longest = max(range(len(cells)), key=lambda i: len(cells[i]))
        if len(cells[longest]) > VALUE_LIMIT:
            raise Refused(f"{path}:{line_of[longest]}: field {names[j]}: a value of {len(cells[longest])} "
                          f"characters, longer than any number or time stamp ({VALUE_LIMIT})")
    return np.asarray(cells, dtype=str)


def _delimiter_hint(delimiter, names):
    """A hint for a line of names read whole that holds semicolons: a semicolon export."""
    if delimiter == "," and len(names) == 1 and ";" in names[0]:
        return "; the file looks like a semicolon export: give --delimiter \";\" (and --decimal , for 1,5)"
    return ""


_DAY_FIRST = re.compile(r"^(\d{1,2})([./-])(\d{1,2})\2(\d{4})(?:[ T](\d{1,2}):(\d\d)(:\d\d)?)?$")


def _time_hint(stamp):
    """A hint for time texts that look like a day-first export (31.03.2019 12:00): the --time-format to give."""
    m = _DAY_FIRST.match(str(stamp[0]).strip()) if stamp.size else None
    if not m:
        return ""
    sep, clock = m.group(2), (" %H:%M" + (":%S" if m.group(7) else "") if m.group(5) else "")
    return (f"; the times look day-first: give --time-format \"%d{sep}%m{sep}%Y{clock}\" "
            f"(or %m{sep}%d{sep}%Y if the month comes first)")


def _times(path, stamp, more, line_of, names, fmt):
    """(seconds since 1970 of each row, the offset the stamps carry or None)."""
    for extra in more:
        stamp = np.char.add(np.char.add(stamp, " "), extra)
    stamp = np.char.strip(stamp)
    where = lambda i: f"{path}:{line_of[i]}: field {'+'.join(names)}"  # noqa: E731
    if not fmt:
        try:
            return parse_times(stamp, where)
        except Refused as err:
            raise Refused(str(err) + _time_hint(stamp)) from None
    times = np.empty(stamp.size, dtype=np.int64)
    epoch = dt.datetime(1970, 1, 1)
    for i, t in enumerate(stamp):
        try:
            when = dt.datetime.strptime(t, fmt)
        except ValueError:
            raise Refused(f"{where(i)}: {t!r} does not match the time format {fmt!r}") from None
        if when.tzinfo is not None:
            raise Refused(f"{where(i)}: the time format {fmt!r} reads a time zone; state it with tz")
        times[i] = (when - epoch) // dt.timedelta(seconds=1)
    return times, None
