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
import math

from . import InputError, finite_number

COLUMNS = ("date", "time", "cells", "sd", "factor", "site", "note")
REQUIRED = ("date", "time", "cells")


class Observation:
    """One sample: its line in the file, the date and time texts, the count, its
    standard deviation on the natural-log scale (None when the file gives none),
    the site label ('' when none)."""

    __slots__ = ("line", "date", "time", "cells", "sigma_ln", "site")

    def __init__(self, line, date, time, cells, sigma_ln, site):
        self.line, self.date, self.time = line, date, time
        self.cells, self.sigma_ln, self.site = cells, sigma_ln, site


class Observations:
    """The samples of one file, in file order, and the kind of uncertainty it gives:
    'sd', 'factor' or None."""

    def __init__(self, path, rows, uncertainty):
        self.path, self.rows, self.uncertainty = path, rows, uncertainty

    def __len__(self):
        return len(self.rows)


def _number(text, where, field):
    return finite_number(text, f"{where}: field {field}")


def read(path):
    """Read and check an observations file; every refusal names the file, line and field."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as handle:
            lines = list(csv.reader(handle))
    except OSError as err:
        raise InputError(f"{path}: cannot read the observations file: {err.strerror}") from None
    except (UnicodeDecodeError, csv.Error) as err:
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
        if name not in names:
            raise InputError(f"{path}:{header_line}: no column {name!r}: the columns are "
                             "date, time, cells and optionally sd or factor, site, note")
    if len(set(names)) != len(names):
        raise InputError(f"{path}:{header_line}: a column is named twice")
    if "sd" in names and "factor" in names:
        raise InputError(f"{path}:{header_line}: columns sd and factor: give the uncertainty one way only")
    uncertainty = "sd" if "sd" in names else "factor" if "factor" in names else None
    index = {name: i for i, name in enumerate(names)}
    rows = []
    for line, row in numbered[1:]:
        where = f"{path}:{line}"
        if len(row) != len(names):
            raise InputError(f"{where}: {len(row)} fields, the header names {len(names)}")
        field = {name: row[i].strip() for name, i in index.items()}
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
            sigma = math.sqrt(math.log1p((sd / cells) ** 2))
        elif uncertainty == "factor":
            factor = _number(field["factor"], where, "factor")
            if factor <= 1:
                raise InputError(f"{where}: field factor: {field['factor']} must be more than 1 "
                                 "(a multiplicative standard deviation)")
            sigma = math.log(factor)
        rows.append(Observation(line, field["date"], field["time"], cells, sigma,
                                field.get("site", "")))
    if not rows:
        raise InputError(f"{path}: no observations below the header")
    return Observations(path, rows, uncertainty)
