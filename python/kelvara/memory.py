"""Forcing held in memory: the four forcing quantities of one cell or of many cells (a cell is one
series; all share the time stamps), which :class:`kelvara.Simulation` runs as it runs a working
directory.

The models see exactly the numbers that a run reads from the forcing file that kelvara-forcing
writes for the same values (:func:`kelvara.values.forcing_values`), and the values are held to
the same ranges (the statement of the forcing columns).
"""

from __future__ import annotations

from typing import Any, Mapping

import numpy as np

from .forcing import columns as _columns
from .values import forcing_values

#: The four quantities in the order of the forcing file's columns.
QUANTITIES = ("swe", "sst", "swdown", "snfall")
_STATEMENT = dict(zip(QUANTITIES, _columns.COLUMNS))
_FIRST = np.datetime64("0001-01-01T00:00", "s")
_END = np.datetime64("10000-01-01T00:00", "s")


def _seconds(time: Any) -> np.ndarray:
    t = np.asarray(time)
    if t.ndim != 1:
        raise ValueError("time must be a 1-D array of time stamps")
    if not np.issubdtype(t.dtype, np.datetime64):
        try:
            t = t.astype("datetime64[s]")
        except (TypeError, ValueError):
            raise ValueError("time must hold datetime64 values or ISO date-time texts") from None
    t = t.astype("datetime64[s]")
    if np.isnat(t).any():
        raise ValueError(f"time index {int(np.argmax(np.isnat(t)))}: no time (NaT)")
    outside = (t < _FIRST) | (t >= _END)
    if outside.any():
        raise ValueError(f"time index {int(np.argmax(outside))}: {t[np.argmax(outside)]} lies outside "
                         "the years 1 to 9999")
    seconds = t.astype(np.int64)
    if (seconds % 60).any():
        i = int(np.argmax(seconds % 60 != 0))
        raise ValueError(f"time index {i}: {t[i]} has seconds; the forcing file's times are HH:MM")
    return seconds


class Forcing:
    """The forcing of one or many cells held in memory.

    Args:
        time: the time stamp of each record (datetime64 values or ISO texts, on the clock the
            forcing file would show), whole minutes, rising by one interval throughout.
        swe, sst, swdown, snfall: the four quantities in the units of the forcing file (mm w.e.,
            degC, W m-2, m w.e. per hour), each an array of records or of cells x records (a
            scalar or a 1-D array of records is spread over every cell).
        terms: for a quantity worked out from larger terms, their size (273.15 for a
            temperature converted from K; see :func:`kelvara.values.forcing_values`), one value
            or one per cell; default 0.
        converted: the values are already the numbers the models see (as
            :func:`kelvara.values.forcing_values` gives them, or as kelvara-grid converts a cell):
            they are taken as they are, and ``terms`` must not be given.

    Raises:
        ValueError: for arrays of different shapes, stamps that do not rise by one interval of
            whole minutes, and values that are missing (NaN) or outside a column's range,
            naming the quantity, the cell and the time.
    """

    def __init__(self, time: Any, swe: Any, sst: Any, swdown: Any, snfall: Any, *,
                 terms: Mapping[str, Any] | None = None, converted: bool = False):
        self.seconds = _seconds(time)
        records = self.seconds.size
        if records >= 2:
            steps = np.diff(self.seconds)
            if (steps <= 0).any() or (steps != steps[0]).any():
                i = int(np.argmax((steps <= 0) | (steps != steps[0])))
                raise ValueError(f"time index {i + 1}: the stamps do not rise by one interval "
                                 f"({steps[0] // 60} minutes) throughout")
        given = {"swe": swe, "sst": sst, "swdown": swdown, "snfall": snfall}
        arrays = {name: np.asarray(v, dtype=np.float64) for name, v in given.items()}
        self.gridded = any(a.ndim == 2 for a in arrays.values())
        cells = max((a.shape[0] for a in arrays.values() if a.ndim == 2), default=1)
        if converted and terms:
            raise ValueError("terms are for values still to be converted, not for converted ones")
        terms = dict(terms or {})
        unknown = set(terms) - set(QUANTITIES)
        if unknown:
            raise ValueError(f"terms for {', '.join(sorted(unknown))}: the quantities are {', '.join(QUANTITIES)}")
        self.values = {}
        for name in QUANTITIES:
            a = arrays[name]
            if a.ndim > 2 or (a.ndim >= 1 and a.shape[-1] != records) or (a.ndim == 2 and a.shape[0] != cells):
                raise ValueError(f"{name} has shape {a.shape}; the forcing has {cells} cell(s) x "
                                 f"{records} records")
            a = np.ascontiguousarray(np.broadcast_to(a, (cells, records)))
            t = np.broadcast_to(np.asarray(terms.get(name, 0.0), dtype=np.float64).ravel(), (cells,))
            v = a if converted else forcing_values(a, np.ascontiguousarray(t))
            self._check(name, v)
            self.values[name] = v
        self.cells = cells

    def _check(self, name, v):
        c = _STATEMENT[name]
        bad = np.isnan(v) | (v < c.low) | (v > c.high)
        if bad.any():
            cell, i = np.unravel_index(int(np.argmax(bad)), v.shape)
            when = np.datetime64(int(self.seconds[i]), "s").astype("datetime64[m]")
            where = f"cell {cell}, " if self.gridded else ""
            raise ValueError(f"{name} at {where}{when} (record {i}) is {v[cell, i]!r} {c.header_unit}, outside "
                             f"{c.low:g} to {c.high:g}")

    @property
    def records(self) -> int:
        """The number of records."""
        return int(self.seconds.size)

    @property
    def interval(self) -> int | None:
        """Minutes between records (None for fewer than two records)."""
        return int((self.seconds[1] - self.seconds[0]) // 60) if self.records >= 2 else None

    @property
    def time(self) -> np.ndarray:
        """The time stamp of each record (datetime64, minutes)."""
        return self.seconds.astype("datetime64[s]").astype("datetime64[m]")
