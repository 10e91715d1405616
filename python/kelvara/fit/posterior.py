"""What a fit keeps of its uncertainty: the scale of every figure of fit.json, and the kept
posterior draws in posterior.csv.

fit.json's `format` is FORMAT. Each free parameter's `stderr` is in the parameter's own unit (for
a parameter searched in ln space, by the delta method: the value times the standard error of
its logarithm) and `stderr_ln` the standard error of its natural logarithm (null for ABSTMP,
searched on its own scale); `correlation.scale` says, name by name, the scale of the correlation
matrix: "ln" for the parameters searched in ln space (INALG_S, GRALG_S, CAPALG_S, VOLALG_S),
"linear" for ABSTMP.

posterior.csv holds the draws kept after burn-in, a line a draw, in the order of the chain: model,
walker, step (counted from the chain's first step, burn-in included), each free parameter of
the fit's models in its own unit (empty where the model does not fit it) and the draw's
log-probability (up to a constant). Numbers are written in their shortest exact form, so that a
reader gets the very draws, and fit.json's posterior percentiles are np.percentile of its columns.
"""

import csv
import io
import math
import os

import numpy as np

from ..workdir import PARAMETERS
from .objective import LOG_SCALE, from_x

#: The version of the layout of fit.json.
FORMAT = 1
#: The name of the file of the draws.
FILE = "posterior.csv"
#: posterior.csv's columns besides the parameters'.
FIRST_COLUMNS = ("model", "walker", "step")
LAST_COLUMN = "log_prob"


def evenly_spaced(count, wanted):
    """Indices of `wanted` draws evenly spaced through `count` (all of them for None), the first
    and the last among them; deterministic."""
    if wanted is None or wanted >= count:
        return np.arange(count)
    if wanted == 1:
        return np.array([count // 2])
    return np.floor(np.arange(wanted) * (count - 1) / (wanted - 1) + 0.5).astype(int)


def scale_of(name):
    """The scale a free parameter is searched on: "ln" or "linear"."""
    return "ln" if name.upper() in LOG_SCALE else "linear"


def complete(doc, fits):
    """fit.json's document `doc` with the format, each free parameter's stderr_ln and the
    correlation's scale (see the module)."""
    doc = dict(doc, format=FORMAT)
    for fit in fits:
        model = doc["models"][fit["model"]]
        corr = fit["correlation"]
        sd_ln = {}
        if corr is not None:
            sd = np.sqrt(np.diag(np.asarray(corr["cov"], dtype=float)))
            sd_ln = {name: float(v) for name, v in zip(corr["names"], sd)}
        for name, entry in model["parameters"].items():
            upper = name.upper()
            if upper in fit["problem"].free:
                entry["stderr_ln"] = sd_ln.get(upper) if scale_of(upper) == "ln" and entry.get("stderr") is not None \
                    else None
        if model.get("correlation") is not None:
            model["correlation"]["scale"] = [scale_of(n) for n in model["correlation"]["names"]]
    return doc


def columns(fits):
    """The parameter columns of posterior.csv: every parameter free in some fit, in the
    parameters' order."""
    free = {n for fit in fits for n in fit["problem"].free}
    return [n for n in PARAMETERS if n in free]


def _number(value):
    return repr(float(value)) if math.isfinite(value) else ""


def text(fits):
    """The content of posterior.csv for the fits that have a posterior."""
    names = columns(fits)
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(list(FIRST_COLUMNS) + names + [LAST_COLUMN])
    for fit in fits:
        m = fit.get("mcmc")
        if not m:
            continue
        problem = fit["problem"]
        chain, log_prob = m["samples"], m["log_prob"]
        walkers, discard = m["walkers"], m["discard"]
        units = {name: [from_x(name, x) for x in chain[:, j]] for j, name in enumerate(problem.free)}
        for i in range(len(chain)):
            row = [fit["model"], i % walkers, discard + i // walkers]
            row += [_number(units[n][i]) if n in units else "" for n in names]
            row.append(_number(log_prob[i]))
            w.writerow(row)
    return out.getvalue()


def write(path, fits):
    """Writes posterior.csv at `path` (a new file)."""
    with open(path, "x", encoding="utf-8") as f:
        f.write(text(fits))


class PosteriorError(ValueError):
    """A posterior.csv that cannot be read, with the file, line and field."""


def read(path):
    """{model: {"walker": int array, "step": int array, parameter: float array, ..., "log_prob":
    float array}} of a posterior.csv (a directory is taken as a fit's output); PosteriorError
    naming the line and field of what cannot be read."""
    if os.path.isdir(path):
        path = os.path.join(path, FILE)
    try:
        with open(path, encoding="utf-8", newline="") as f:
            lines = list(csv.reader(f))
    except OSError as err:
        raise PosteriorError(f"{path}: {err.strerror}") from None
    except (UnicodeDecodeError, csv.Error) as err:
        raise PosteriorError(f"{path}: not a posterior.csv ({err})") from None
    if not lines:
        raise PosteriorError(f"{path}: empty")
    header = lines[0]
    names = header[len(FIRST_COLUMNS):-1]
    if tuple(header[:len(FIRST_COLUMNS)]) != FIRST_COLUMNS or header[-1:] != [LAST_COLUMN] or \
            any(n not in PARAMETERS for n in names):
        raise PosteriorError(f"{path}: line 1: not the header of a posterior.csv")
    out = {}
    for number, row in enumerate(lines[1:], start=2):
        if len(row) != len(header):
            raise PosteriorError(f"{path}: line {number}: {len(row)} fields, not {len(header)}")
        model = out.setdefault(row[0], {"walker": [], "step": [], **{n: [] for n in names}, LAST_COLUMN: []})
        for field, value in zip(header[1:], row[1:]):
            try:
                model[field].append(int(value) if field in ("walker", "step") else
                                    (float(value) if value else math.nan))
            except ValueError:
                raise PosteriorError(f"{path}: line {number}: field {field}: not a number: {value!r}") from None
    return {model: {k: np.asarray(v) for k, v in columns_.items()} for model, columns_ in out.items()}
