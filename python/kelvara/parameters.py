"""The model parameters of group MPARA that a run may set: their units, and the one rule of the
values the models take.

Each parameter: its name in the group, its unit as the tools write it, its CF unit (UDUNITS) and a
description. The units follow from the models: INALG_S and CAPALG_S are cell concentrations as the
results file's, GRALG_S a rate per hour of growth time, VOLALG_S the volume of one cell (the biomass
is cells times volume times 1000, in uL m-2, so the volume is in mL), ABSTMP a surface temperature.

The rule (:func:`problems`): every value is a finite number; INALG_S (N0) and CAPALG_S (K) are
more than 0, since the logistic models divide by K and the growth of all of them starts from N0,
and 0 or less gives NaN or a curve that is no count of cells; K at or below N0 is allowed but
warned of: the logistic curves then fall or stay flat. The statement of the rule is the data file
``parameter_rule.tsv`` beside this module, which kelvara-check has built in; Simulation.run and
run_many, and kelvara-sweep's parameter tables, follow it through this module.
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
    """The statement of the rule: parameter name to what it must be ("finite", "positive"), and
    parameter name to the one whose value it should exceed."""
    must, above = {}, {}
    with open(_RULE, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("#")]
    fields = rows[0]
    for row in rows[1:]:
        entry = dict(zip(fields, row))
        must[entry["name"]] = entry["must"]
        if entry.get("warn_unless_above", "-") != "-":
            above[entry["name"]] = entry["warn_unless_above"]
    return must, above


#: Parameter name to what its values must be: "positive" (finite, more than 0) or "finite"; and
#: parameter name to the parameter it should exceed (CAPALG_S: INALG_S), else a warning.
RULE, ABOVE = _rule()


def value_problem(name: str, value: float) -> str | None:
    """What is wrong with `value` for parameter `name` by the rule, or None when it is taken."""
    if not math.isfinite(value):
        return f"{name} = {value!r} is no finite number"
    if RULE.get(name) == "positive" and value <= 0:
        return f"{name} = {value!r} must be more than 0"
    return None


def set_warning(values: dict) -> str | None:
    """The warning for one parameter set (name to value), or None: a parameter at or below the one
    it should exceed (CAPALG_S at or below INALG_S)."""
    for name, other in ABOVE.items():
        high, low = values.get(name), values.get(other)
        if high is None or low is None or value_problem(name, high) or value_problem(other, low):
            continue
        if high <= low:
            return (f"{name} = {high!r} is not above {other} = {low!r}: the logistic models' curves "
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
    for name, other in ABOVE.items():
        if name not in columns or other not in columns:
            continue
        for row in np.flatnonzero((columns[name] <= columns[other]) & ~broken):
            warned.append((int(row), set_warning({name: float(columns[name][row]),
                                                  other: float(columns[other][row])})))
    warned.sort()
    return bad, warned
