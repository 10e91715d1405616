"""Parameter sets given as a table: a CSV file with a column per parameter (and an optional site
column), or the kept posterior draws of a fit (its posterior.csv), for the members of a sweep.

Every row becomes one member per site (or of its own site, where the table has a site column);
a parameter that the table does not give comes from [fixed] of the sweep file."""

import csv
import json
import math
import os

import numpy as np

from ..fit.posterior import evenly_spaced
from .file import REAL_PARAMETERS, SweepError

__all__ = ["POSITIVE", "SetTable", "check_value", "evenly_spaced", "fit_sets", "read_table"]

# The parameters that the models need positive (the fit searches them in ln space).
POSITIVE = ("inalg_s", "gralg_s", "capalg_s", "volalg_s")
SITE_COLUMN = "site"


class SetTable:
    """Rows of parameter sets: `columns` (parameter names, lower case), `rows` (a dict each),
    `sites` (a site name or None each), `labels` (where each row came from, for messages) and
    `source` (what the table is, for the members list)."""

    def __init__(self, source, columns, rows, sites, labels):
        self.source, self.columns, self.rows, self.sites, self.labels = source, columns, rows, sites, labels


def _value(text, where):
    try:
        value = float(text)
    except ValueError:
        raise SweepError(f"{where}: not a number: {text!r}") from None
    return value


def check_value(name, value, where):
    """Refuses a NaN, an infinite value and a non-positive value of a parameter the models need
    positive, naming `where`."""
    if math.isnan(value):
        raise SweepError(f"{where}: NaN is not a value")
    if not math.isfinite(value):
        raise SweepError(f"{where}: not a finite number")
    if name in POSITIVE and not value > 0:
        raise SweepError(f"{where}: {value!r} is not positive; the models need {name.upper()} above 0")


def read_table(path):
    """The sets of the CSV file at `path`: a header of parameter names (any case) and optionally
    `site`, then a row a set. SweepError naming the line and column of what is refused."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            lines = list(csv.reader(f))
    except OSError as err:
        raise SweepError(f"{path}: {err.strerror}") from None
    except (UnicodeDecodeError, csv.Error) as err:
        raise SweepError(f"{path}: not a CSV table of parameter sets ({err})") from None
    lines = [(n, row) for n, row in enumerate(lines, start=1) if any(field.strip() for field in row)]
    if not lines:
        raise SweepError(f"{path}: empty; the first line names the parameters")
    _, header = lines[0]
    names = [h.strip().lower() for h in header]
    for k, name in enumerate(names):
        if name != SITE_COLUMN and name not in REAL_PARAMETERS:
            raise SweepError(f"{path}: line 1: column {k + 1} ({header[k].strip()!r}): not a parameter; the "
                             f"columns are {', '.join(n.upper() for n in REAL_PARAMETERS)} and {SITE_COLUMN}")
        if names.count(name) > 1:
            raise SweepError(f"{path}: line 1: column {name}: given twice")
    if not [n for n in names if n != SITE_COLUMN]:
        raise SweepError(f"{path}: line 1: no parameter column")
    rows, sites, labels = [], [], []
    for number, row in lines[1:]:
        if len(row) != len(names):
            raise SweepError(f"{path}: line {number}: {len(row)} fields, not {len(names)}")
        values, site = {}, None
        for name, text in zip(names, row):
            where = f"{path}: line {number}: column {name if name == SITE_COLUMN else name.upper()}"
            if name == SITE_COLUMN:
                site = text.strip()
                if not site:
                    raise SweepError(f"{where}: empty")
                continue
            values[name] = _value(text.strip(), where)
            check_value(name, values[name], where)
        rows.append(values)
        sites.append(site)
        labels.append(f"{path}: line {number}")
    if not rows:
        raise SweepError(f"{path}: no set below the header")
    return SetTable(path, [n for n in names if n != SITE_COLUMN], rows, sites, labels)


def fit_sets(directory, model=None, draws=None):
    """The sets of a fit's kept posterior draws in `directory` (posterior.csv and fit.json) for
    `model` (default: the fit's best), `draws` of them evenly spaced through the chain (default:
    all), the parameters the fit held at their values."""
    from ..fit import posterior

    try:
        with open(os.path.join(directory, "fit.json"), encoding="utf-8") as f:
            doc = json.load(f)
        table = posterior.read(directory)
    except OSError as err:
        raise SweepError(f"{directory}: {err.strerror}") from None
    except ValueError as err:
        raise SweepError(f"{directory}: {err}") from None
    try:
        model = model or doc["comparison"][0]["model"]
        held = {n: e["value"] for n, e in doc["models"][model]["parameters"].items()}
    except (KeyError, IndexError, TypeError):
        raise SweepError(f"{directory}/fit.json: no fit of model {model}") from None
    if model not in table:
        raise SweepError(f"{directory}/{posterior.FILE}: no draws of model {model} (run the fit with --mcmc)")
    draws_of = table[model]
    free = [n for n in REAL_PARAMETERS if n.upper() in draws_of and not np.isnan(draws_of[n.upper()]).all()]
    picked = evenly_spaced(len(draws_of["step"]), draws)
    rows, labels = [], []
    for i in picked:
        values = {n: float(held[n]) for n in REAL_PARAMETERS}
        values.update({n: float(draws_of[n.upper()][i]) for n in free})
        rows.append(values)
        labels.append(f"{directory}/{posterior.FILE}: draw of walker {draws_of['walker'][i]} at step "
                      f"{draws_of['step'][i]}")
    return SetTable(f"{directory} (model {model})", list(REAL_PARAMETERS), rows, [None] * len(rows), labels)
