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

Rows that are empty or whose first field begins with "#" are skipped.
"""

import csv
import datetime as dt
import io
import math
import sys

from . import InputError, finite_number

COLUMNS = ("date", "time", "cells", "sd", "factor", "site", "note")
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
    'factor' or None), and warnings about the file (repeated rows, very wide
    uncertainties)."""

    def __init__(self, path, rows, uncertainty, warnings=()):
        self.path, self.rows, self.uncertainty = path, rows, uncertainty
        self.warnings = list(warnings)

    def __len__(self):
        return len(self.rows)


def _number(text, where, field):
    return finite_number(text, f"{where}: field {field}")


def read(path, date_format=None, sample_time=None):
    """Read and check an observations file; every refusal names the file, line and field.

    `date_format` (a strptime format such as %d.%m.%Y) reads the date column in that form and
    gives it as the forcing's YYYY-MM-DD; `sample_time` (HH:MM) is the time of every sample of a
    file without a time column.  `path` "-" reads standard input, named "standard input" in
    messages."""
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
    try:
        lines = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
    except UnicodeDecodeError as err:
        line = data[:err.start].count(b"\n") + 1
        raise InputError(f"{path}:{line}: not UTF-8 text (byte {data[err.start]:#04x})") from None
    except csv.Error as err:
        raise InputError(f"{path}: not a readable CSV file: {err}") from None
    numbered = [(n, row) for n, row in enumerate(lines, 1)
                if any(f.strip() for f in row) and not row[0].lstrip().startswith("#")]
    if not numbered:
        raise InputError(f"{path}: the observations file is empty")
    header_line, header = numbered[0]
    names = [h.strip().lower() for h in header]
    for name in names:
        if name not in COLUMNS:
            raise InputError(f"{path}:{header_line}: unknown column {name!r}: the columns are "
                             "date, time, cells and optionally sd or factor, site, note")
    for name in REQUIRED:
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
    uncertainty = "sd" if "sd" in names else "factor" if "factor" in names else None
    index = {name: i for i, name in enumerate(names)}
    rows = []
    seen, repeated, wide = {}, [], []
    for line, row in numbered[1:]:
        where = f"{path}:{line}"
        if len(row) != len(names):
            raise InputError(f"{where}: {len(row)} fields, the header names {len(names)}")
        field = {name: row[i].strip() for name, i in index.items()}
        if sample_time is not None:
            field["time"] = sample_time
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
        cells = _number(field["cells"], where, "cells")
        if cells <= 0:
            raise InputError(f"{where}: field cells: {field['cells']} has no logarithm; leave out "
                             "the sample, or give a count at the detection limit with a wide factor")
        sigma = None
        if uncertainty == "sd":
            sd = _number(field["sd"], where, "sd")
            if sd <= 0:
                raise InputError(f"{where}: field sd: {field['sd']} must be more than 0")
            ratio = sd / cells
            if ratio > MOST_FACTOR:
                raise InputError(f"{where}: field sd: {field['sd']} is more than {MOST_FACTOR:g} times "
                                 f"the count: such a count tells nothing; leave it out")
            sigma = math.sqrt(math.log1p(ratio ** 2))
        elif uncertainty == "factor":
            factor = _number(field["factor"], where, "factor")
            if factor <= 1:
                raise InputError(f"{where}: field factor: {field['factor']} must be more than 1 "
                                 "(a multiplicative standard deviation)")
            if factor > MOST_FACTOR:
                raise InputError(f"{where}: field factor: {field['factor']} is more than "
                                 f"{MOST_FACTOR:g}: such a count tells nothing; leave it out")
            sigma = math.log(factor)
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
    warnings = []
    if wide:
        warnings.append(f"{path}: line{'s' if len(wide) > 1 else ''} {_lines(wide)}: an uncertainty "
                        f"wider than a factor of {WIDE_FACTOR:g}; such counts hardly weigh in the fit")
    if repeated:
        pairs = ", ".join(f"{a} and {b}" for a, b in repeated[:5]) + (", ..." if len(repeated) > 5 else "")
        warnings.append(f"{path}: lines {pairs}: the same sample (date, time, site, count) twice; "
                        f"each copy weighs as one more sample")
    return Observations(path, rows, uncertainty, warnings)


def _lines(numbers):
    shown = ", ".join(str(n) for n in numbers[:5])
    return shown + (", ..." if len(numbers) > 5 else "")
