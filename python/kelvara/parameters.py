"""The model parameters of group MPARA that a run may set: their units, and the one rule of the
values the models take.

Each parameter: its name in the group, its unit as the tools write it, its CF unit (UDUNITS) and a
description. The units follow from the models: INALG_S and CAPALG_S are cell concentrations as the
results file's, GRALG_S a rate per hour of growth time, VOLALG_S the volume of one cell (the biomass
is cells times volume times 1000, in uL m-2, so the volume is in mL), ABSTMP a surface temperature.

The rule (:func:`problems`): every value is a finite number; INALG_S (N0) and CAPALG_S (K) are
more than 0, since the logistic models divide by K and the growth of all of them starts from N0,
and 0 or less gives NaN or a curve that is no count of cells; K at or below N0 is allowed but
warned of: the logistic curves then fall or stay flat. The engine's run_many, kelvara-sweep's
parameter tables and kelvara-check (which has this module's rule as its statement in
``parameter_rule.tsv``, built in) follow it.
"""

from __future__ import annotations

import math
import os
from collections import namedtuple

Parameter = namedtuple("Parameter", "name unit cf_unit description")

#: The parameters in the engine's order.
PARAMETERS = (
    Parameter("INALG_S", "cells m-2", "m-2", "initial cell concentration (N0)"),
    Parameter("GRALG_S", "h-1", "h-1", "growth rate per hour of growth time (r)"),
    Parameter("CAPALG_S", "cells m-2", "m-2", "carrying capacity of the logistic models (K)"),
    Parameter("VOLALG_S", "mL", "mL", "volume of one cell"),
    Parameter("ABSTMP", "degC", "degC", "lowest snow surface temperature of growth"),
)
NAMES = tuple(p.name for p in PARAMETERS)
BY_NAME = {p.name: p for p in PARAMETERS}

_HERE = os.path.dirname(os.path.realpath(__file__))
_RULE = os.path.join(_HERE, "parameter_rule.tsv")


def _rule():
    """The statement of the rule: parameter name to what it must be ("finite", "positive")."""
    out = {}
    with open(_RULE, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, must = line.rstrip("\n").split("\t")[:2]
                if name != "name":
                    out[name] = must
    return out


#: Parameter name to what its values must be: "positive" (finite, more than 0) or "finite".
RULE = _rule()


def value_problem(name: str, value: float) -> str | None:
    """What is wrong with `value` for parameter `name` by the rule, or None when it is taken."""
    if not math.isfinite(value):
        return f"{name} = {value!r} is no finite number"
    if RULE.get(name) == "positive" and value <= 0:
        return f"{name} = {value!r} must be more than 0"
    return None


def set_warning(values: dict) -> str | None:
    """The warning for one parameter set (name to value), or None: K at or below N0."""
    n0, k = values.get("INALG_S"), values.get("CAPALG_S")
    if n0 is None or k is None or not (math.isfinite(n0) and math.isfinite(k)) or n0 <= 0 or k <= 0:
        return None
    if k <= n0:
        return (f"CAPALG_S = {k!r} is not above INALG_S = {n0!r}: the logistic models' curves "
                f"(XM, XMD, XMDF) fall or stay flat")
    return None


def problems(table, names):
    """The sets of `table` (a 2-D array, one set a row, columns named by `names`) that break the
    rule: a list of (row index, parameter name, message), first the rows in order, within a row the
    columns in order; and the indices of the rows warned of (K at or below N0) with their warning."""
    import numpy as np

    table = np.asarray(table, dtype=np.float64)
    bad, warned = [], []
    if table.size == 0:
        return bad, warned
    columns = {name: table[:, i] for i, name in enumerate(names)}
    broken = np.zeros(table.shape[0], dtype=bool)
    for name in names:
        values = columns[name]
        wrong = ~np.isfinite(values)
        if RULE.get(name) == "positive":
            wrong |= ~(values > 0)
        broken |= wrong
    for row in np.flatnonzero(broken):
        for name in names:
            problem = value_problem(name, float(columns[name][row]))
            if problem:
                bad.append((int(row), name, problem))
    if "INALG_S" in columns and "CAPALG_S" in columns:
        flat = (columns["CAPALG_S"] <= columns["INALG_S"]) & ~broken
        for row in np.flatnonzero(flat):
            warned.append((int(row), set_warning({"INALG_S": float(columns["INALG_S"][row]),
                                                  "CAPALG_S": float(columns["CAPALG_S"][row])})))
    return bad, warned
