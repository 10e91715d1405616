"""The columns of kelvara's results file, for the Python tools, and the readers of the file by them.

The one statement of them is the data file results_columns.tsv, which the program and its engine
build in: src/results_columns.tsv in the source tree, results_columns.tsv beside this module in a
build tree and where it is installed. Each column: its name in the header line, the model, the
quantity (date, time, grtime, cell, biomass), its unit as the name writes it, its CF unit, a
description.
"""

import os
from collections import namedtuple

import numpy as np

from .workdir import DataFileError, parse_real, parse_stamp, read_lines

Column = namedtuple("Column", "name model quantity unit cf_unit description")

_HERE = os.path.dirname(os.path.realpath(__file__))
_PLACES = (os.path.join(_HERE, "results_columns.tsv"), os.path.join(_HERE, "..", "..", "src", "results_columns.tsv"))


def statement_text():
    """The text of the statement of the results columns."""
    for path in _PLACES:
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return f.read()
    raise RuntimeError("the statement of the results columns is not found beside " + _HERE)


def _read():
    rows = [line.split("\t") for line in statement_text().splitlines() if line.strip() and not line.startswith("#")]
    fields = rows[0]
    return [Column(**{k: v for k, v in zip(fields, row) if k in Column._fields}) for row in rows[1:]]


#: Every column in file order: ymd, time, then three per model.
COLUMNS = tuple(_read())
#: The fields of a results line.
FIELDS = len(COLUMNS)
#: The header line of a results file, as bytes.
HEADER = ",".join(c.name for c in COLUMNS).encode()
#: The models, in the order of their columns.
MODELS = tuple(dict.fromkeys(c.model for c in COLUMNS if c.model != "-"))


def in_words(count):
    """A small count as the tools' texts write it ("four"); larger ones in digits."""
    words = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten")
    return words[count] if 0 <= count < len(words) else str(count)


#: The models as the tools' texts list them: "mal, XM, XMD or XMDF", and their count in words.
MODELS_TEXT = " or ".join(", ".join(MODELS).rsplit(", ", 1))
MODELS_COUNT = in_words(len(MODELS))


def rows(data):
    """The data lines of a results file (bytes) as lists of FIELDS texts, after the header line
    of these columns.

    Raises ValueError naming the first line that is not a results line."""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    if not lines or lines[0] != HEADER:
        raise ValueError("its header line is not the results header")
    found = []
    for number, line in enumerate(lines[1:], 2):
        fields = line.decode("utf-8", "surrogateescape").split(",")
        if len(fields) != FIELDS:
            raise ValueError(f"line {number} has {len(fields)} fields, not {FIELDS}")
        found.append(fields)
    return found


def field(model, quantity):
    """The index in a results line of `model`'s `quantity` (grtime, cell or biomass)."""
    for i, c in enumerate(COLUMNS):
        if c.model == model and c.quantity == quantity:
            return i
    raise KeyError(f"no results column of {quantity} for {model}")


def read_results(path):
    """Return (column names, stamps, values) of a results file: the names after ymd and time,
    the datetime of each step (None where its texts are no date and time), and an array of
    the model columns of each step; DataFileError where the file is no results file of these
    columns or holds no step."""
    lines = [line.rstrip("\n") for line in read_lines(path, "the results file")]
    if not lines:
        raise DataFileError(f"{path}: the results file is empty")
    header = lines[0].split(",")
    if len(header) != FIELDS:
        raise DataFileError(f"{path}: the header line has {len(header)} fields, not {FIELDS}")
    stamps, values = [], []
    cache = {}
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split(",")
        numbers = [parse_real(f) for f in fields[2:]]
        if len(fields) != FIELDS or None in numbers:
            raise DataFileError(f"{path}: line {number} does not hold ymd, time and {FIELDS - 2} numbers")
        stamps.append(parse_stamp(fields[0], fields[1], cache))
        values.append(numbers)
    if not values:
        raise DataFileError(f"{path}: the run has no steps; nothing to plot")
    return header[2:], stamps, np.array(values, dtype=float)
