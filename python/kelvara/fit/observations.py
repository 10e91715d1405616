"""The observations file: one sample of the snow surface per row.

A CSV file with a header row naming its columns (in any order, any case):

  date    the date text of the sample, as it stands in the forcing file
  time    the time text of the sample, as it stands in the forcing file
  cells   the cell concentration counted, cells m-2 (more than 0)
  sd      optional: the standard deviation of the count, cells m-2
  factor  optional, instead of sd: the multiplicative standard deviation,
          more than 1 (1.3 means the count is good to x/÷ 1.3)
  site    optional: a site or plot label
  note    optional: free text, ignored

A single column datetime (as pandas writes a DatetimeIndex: "2019-04-02 12:00",
"2019-04-02T12:00:00") may stand for date and time. Fields are separated by
`delimiter` (default ",") and numbers take `decimal` (default ".") as their decimal
mark. Counts in cells per mL of meltwater are converted to cells m-2 by the water
equivalent of the sampled layer (`count_unit` "cells/mL" with `sample_depth_mm`):
1 mm w.e. over 1 m2 is 1000 mL. A file that looks like a semicolon-separated,
decimal-comma or day-first export is refused with the option that reads it.

Rows that are empty or whose first field begins with "#" are skipped.
"""

import csv
import datetime as dt
import hashlib
import io
import math
import sys

from . import InputError, finite_number

COLUMNS = ("date", "time", "cells", "sd", "factor", "site", "note", "datetime")
#: The units a count may be given in: cells m-2 (the models'), or cells per mL of meltwater.
COUNT_UNITS = ("cells/m2", "cells/mL")
# Dates written day first (02.04.2019, 02/04/2019): the form to give --date-format.
_DAY_FIRST = __import__("re").compile(r"^(\d{1,2})([./-])(\d{1,2})\2(\d{4})$")
# The observations file "-" is standard input, and is named so in messages and the report.
STANDARD_INPUT = "-"
STANDARD_INPUT_NAME = "standard input"
REQUIRED = ("date", "time", "cells")
# The largest observations file read: far more samples than any fit needs.
SIZE_LIMIT = 16 << 20
# A count's multiplicative standard deviation: above WIDE_FACTOR the report says so,
# above MOST_FACTOR it is refused (such a count tells nothing; leave it out).  An sd
# column is held to the same limits on the log scale.
WIDE_FACTOR = 10.0
MOST_FACTOR = 1000.0


class Observation:
    """One sample: its line in the file, the date and time texts, the count, its
    standard deviation on the natural-log scale (None when the file gives none),
    the site label ('' when none)."""

    __slots__ = ("line", "date", "time", "cells", "sigma_ln", "site")

    def __init__(self, line, date, time, cells, sigma_ln, site):
        self.line, self.date, self.time = line, date, time
        self.cells, self.sigma_ln, self.site = cells, sigma_ln, site


class Observations:
    """The samples of one file, in file order, the kind of uncertainty it gives ('sd',
    'factor' or None), warnings about the file (repeated rows, very wide
    uncertainties), and the SHA-256 of its bytes as read (None where not read from bytes)."""

    def __init__(self, path, rows, uncertainty, warnings=()):
        self.path, self.rows, self.uncertainty = path, rows, uncertainty
        self.warnings = list(warnings)
        self.sha256 = None

    def __len__(self):
        return len(self.rows)


def _number(text, where, field):
    return finite_number(text, f"{where}: field {field}")


def date_hint(text):
    """The option that reads a day-first date such as 02.04.2019, or "" for other texts."""
    m = _DAY_FIRST.match(text.strip())
    if not m:
        return ""
    return f"; a day-first date: give --date-format %d{m.group(2)}%m{m.group(2)}%Y"


def _split_datetime(text, where):
    """The date and time texts of a datetime field ("2019-04-02 12:00", "2019-04-02T12:00:00")."""
    date, sep, clock = text.strip().replace("T", " ", 1).partition(" ")
    clock = clock.strip()
    if not sep or not clock:
        raise InputError(f"{where}: field datetime: {text!r} is no date and time (YYYY-MM-DD HH:MM)")
    if clock.count(":") == 2 and clock.endswith(":00"):
        clock = clock[:-3]
    return date, clock


def _numbers_hint(text, delimiter, decimal):
    """The option that reads a number written with a decimal comma, or ""."""
    if decimal == "." and "," in text and text.replace(",", "", 1).replace(".", "").lstrip("+-").isdigit():
        return "; a decimal comma: give --decimal ," + (" (and --delimiter ';')" if delimiter == "," else "")
    return ""


def read(path, date_format=None, sample_time=None, delimiter=",", decimal=".", count_unit="cells/m2",
         sample_depth_mm=None):
    """Read and check an observations file; every refusal names the file, line and field.

    `date_format` (a strptime format such as %d.%m.%Y) reads the date column in that form and
    gives it as the forcing's YYYY-MM-DD; `sample_time` (HH:MM) is the time of every sample of a
    file without a time column.  `delimiter` separates the fields, `decimal` is the numbers'
    decimal mark; `count_unit` "cells/mL" takes the counts (and sd) per mL of meltwater of a
    sampled layer of `sample_depth_mm` mm w.e.  `path` "-" reads standard input, named
    "standard input" in messages."""
    per_cell = _cells_per_count(count_unit, sample_depth_mm)
    path, data = _contents(path)
    numbered = _records(path, data, delimiter)
    header_line, header = numbered[0]
    names = _column_names(path, header_line, header, delimiter, sample_time)
    uncertainty = "sd" if "sd" in names else "factor" if "factor" in names else None
    index = {name: i for i, name in enumerate(names)}
    rows = []
    seen, repeated, wide = {}, [], []
    for line, row in numbered[1:]:
        where = f"{path}:{line}"
        field = _fields(row, names, index, where, date_format, sample_time, delimiter, decimal)
        try:
            cells = _number(field["cells"], where, "cells") * per_cell
        except InputError as err:
            raise InputError(f"{err}{_numbers_hint(field['cells'], delimiter, decimal)}") from None
        if cells <= 0:
            raise InputError(f"{where}: field cells: {field['cells']} has no logarithm; leave out "
                             "the sample, or give a count at the detection limit with a wide factor")
        sigma = _sigma_ln(field, where, uncertainty, cells, per_cell)
        if sigma is not None and sigma > math.log(WIDE_FACTOR):
            wide.append(line)
        key = (field["date"], field["time"], field.get("site", ""), row[index["cells"]].strip(),
               row[index[uncertainty]].strip() if uncertainty else "")
        if key in seen:
            repeated.append((seen[key], line))
        else:
            seen[key] = line
        rows.append(Observation(line, field["date"], field["time"], cells, sigma,
                                field.get("site", "")))
    if not rows:
        raise InputError(f"{path}: no observations below the header")
    out = Observations(path, rows, uncertainty, _warnings(path, wide, repeated))
    out.sha256 = hashlib.sha256(data).hexdigest()
    return out


def _cells_per_count(count_unit, sample_depth_mm):
    """The cells m-2 of one counted unit: 1 for counts in cells m-2, the mL of meltwater a square
    metre of the sampled layer holds for counts per mL; the two options checked together."""
    if count_unit not in COUNT_UNITS:
        raise InputError(f"--count-unit {count_unit}: give one of {', '.join(COUNT_UNITS)}")
    if (count_unit == "cells/mL") != (sample_depth_mm is not None):
        raise InputError("--count-unit cells/mL and --sample-depth go together: counts per mL of meltwater "
                         "become cells m-2 by the water equivalent of the sampled layer")
    if sample_depth_mm is not None and not (math.isfinite(sample_depth_mm) and sample_depth_mm > 0):
        raise InputError(f"--sample-depth {sample_depth_mm!r}: must be more than 0 mm w.e.")
    return 1.0 if sample_depth_mm is None else sample_depth_mm * 1000.0


def _contents(path):
    """The name of the file in messages and its bytes, at most SIZE_LIMIT of them."""
    try:
        if path == STANDARD_INPUT:
            path = STANDARD_INPUT_NAME
            data = sys.stdin.buffer.read(SIZE_LIMIT + 1)
        else:
            with open(path, "rb") as handle:
                data = handle.read(SIZE_LIMIT + 1)
    except OSError as err:
        raise InputError(f"{path}: cannot read the observations file: {err.strerror}") from None
    if len(data) > SIZE_LIMIT:
        raise InputError(f"{path}: the observations file is larger than {SIZE_LIMIT >> 20} MiB; "
                         f"not an observations file")
    return path, data


def _records(path, data, delimiter):
    """The rows of the file that are neither empty nor comments, each with its line number; the
    first is the header."""
    try:
        lines = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline=""), delimiter=delimiter))
    except UnicodeDecodeError as err:
        line = data[:err.start].count(b"\n") + 1
        raise InputError(f"{path}:{line}: not UTF-8 text (byte {data[err.start]:#04x})") from None
    except csv.Error as err:
        raise InputError(f"{path}: not a readable CSV file: {err}") from None
    numbered = [(n, row) for n, row in enumerate(lines, 1)
                if any(f.strip() for f in row) and not row[0].lstrip().startswith("#")]
    if not numbered:
        raise InputError(f"{path}: the observations file is empty")
    return numbered


def _column_names(path, header_line, header, delimiter, sample_time):
    """The header's column names, lower case, checked: known, each once, the required ones there
    (date and time, or datetime, or date with --sample-time), one way of uncertainty."""
    names = [h.strip().lower() for h in header]
    for name in names:
        if name not in COLUMNS:
            hint = ""
            if delimiter == "," and ";" in name:
                hint = "; the header looks semicolon-separated: give --delimiter ';'"
            elif delimiter == "," and "\t" in name:
                hint = "; the header looks tab-separated: give --delimiter tab"
            raise InputError(f"{path}:{header_line}: unknown column {name!r}: the columns are "
                             f"date, time, cells (or datetime for date and time) and optionally sd or factor, "
                             f"site, note{hint}")
    if "datetime" in names:
        if "date" in names or "time" in names or sample_time is not None:
            raise InputError(f"{path}:{header_line}: column datetime: give the date and time as datetime "
                             "or as date and time, not both")
    for name in REQUIRED:
        if name in ("date", "time") and "datetime" in names:
            continue
        if name == "time" and name not in names and sample_time is not None:
            continue
        if name not in names:
            hint = "; for counts without a time of day give --sample-time HH:MM" if name == "time" else ""
            raise InputError(f"{path}:{header_line}: no column {name!r}: the columns are "
                             f"date, time, cells and optionally sd or factor, site, note{hint}")
    if sample_time is not None and "time" in names:
        raise InputError(f"{path}:{header_line}: column time: --sample-time is for a file without one")
    if len(set(names)) != len(names):
        raise InputError(f"{path}:{header_line}: a column is named twice")
    if "sd" in names and "factor" in names:
        raise InputError(f"{path}:{header_line}: columns sd and factor: give the uncertainty one way only")
    return names


def _fields(row, names, index, where, date_format, sample_time, delimiter, decimal):
    """The fields of a row by column name, stripped: the date and time as a results line has them
    (from datetime, --sample-time and --date-format), the numbers with a decimal point."""
    if len(row) != len(names):
        hint = ""
        if delimiter == "," and len(row) > len(names) and decimal == ".":
            hint = "; numbers with a decimal comma? give --decimal , with --delimiter ';'"
        raise InputError(f"{where}: {len(row)} fields, the header names {len(names)}{hint}")
    field = {name: row[i].strip() for name, i in index.items()}
    if "datetime" in field:
        field["date"], field["time"] = _split_datetime(field["datetime"], where)
    if sample_time is not None:
        field["time"] = sample_time
    if decimal != ".":
        for name in ("cells", "sd", "factor"):
            if name in field:
                field[name] = field[name].replace(decimal, ".")
    if date_format is not None and field["date"]:
        try:
            field["date"] = dt.datetime.strptime(field["date"], date_format).strftime("%Y-%m-%d")
        except ValueError:
            raise InputError(f"{where}: field date: {field['date']!r} is not a date of --date-format "
                             f"{date_format!r}") from None
    for name in ("date", "time"):
        if not field[name]:
            raise InputError(f"{where}: field {name}: empty")
    if len(field["date"]) > 10 or len(field["time"]) > 8:
        name = "date" if len(field["date"]) > 10 else "time"
        raise InputError(f"{where}: field {name}: {field[name]!r} is longer than the "
                         f"{10 if name == 'date' else 8} characters a results line keeps")
    if date_format is None:
        hint = date_hint(field["date"])
        if hint:
            raise InputError(f"{where}: field date: {field['date']!r} is no date of the forcing's form "
                             f"YYYY-MM-DD{hint}")
    return field


def _sigma_ln(field, where, uncertainty, cells, per_cell):
    """The standard deviation of the count's logarithm from its sd or factor, or None without."""
    if uncertainty == "sd":
        sd = _number(field["sd"], where, "sd") * per_cell
        if sd <= 0:
            raise InputError(f"{where}: field sd: {field['sd']} must be more than 0")
        ratio = sd / cells
        if ratio > MOST_FACTOR:
            raise InputError(f"{where}: field sd: {field['sd']} is more than {MOST_FACTOR:g} times "
                             f"the count: such a count tells nothing; leave it out")
        return math.sqrt(math.log1p(ratio ** 2))
    if uncertainty == "factor":
        factor = _number(field["factor"], where, "factor")
        if factor <= 1:
            raise InputError(f"{where}: field factor: {field['factor']} must be more than 1 "
                             "(a multiplicative standard deviation)")
        if factor > MOST_FACTOR:
            raise InputError(f"{where}: field factor: {field['factor']} is more than "
                             f"{MOST_FACTOR:g}: such a count tells nothing; leave it out")
        return math.log(factor)
    return None


def _warnings(path, wide, repeated):
    """The warnings of the file: the lines of very wide uncertainties, the samples given twice."""
    warnings = []
    if wide:
        warnings.append(f"{path}: line{'s' if len(wide) > 1 else ''} {_lines(wide)}: an uncertainty "
                        f"wider than a factor of {WIDE_FACTOR:g}; such counts hardly weigh in the fit")
    if repeated:
        pairs = ", ".join(f"{a} and {b}" for a, b in repeated[:5]) + (", ..." if len(repeated) > 5 else "")
        warnings.append(f"{path}: lines {pairs}: the same sample (date, time, site, count) twice; "
                        f"each copy weighs as one more sample")
    return warnings


def _lines(numbers):
    shown = ", ".join(str(n) for n in numbers[:5])
    return shown + (", ..." if len(numbers) > 5 else "")
