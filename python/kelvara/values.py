"""The numbers the growth models see for forcing values worked out in 64-bit reals.

kelvara-forcing writes each value of a column as the shortest decimal text of that value rounded
to the column's decimals, and a run reads that text back into exactly the number it denotes. So
the rounding is the whole conversion from a worked-out value to what the models see, and it is
stated once, in the engine (``forcing_values`` in engine/forcing_values.h), for kelvara-forcing,
kelvara-grid and :class:`kelvara.Forcing` alike. A package built without the engine takes the
same numbers from numpy's rounding, which the engine's function equals value for value (the
tests hold the two, and the text route, equal).
"""

from __future__ import annotations

import math

import numpy as np

#: The significant digits kept of the largest term a column's values were worked out from.
SIGNIFICANT = 12
#: The most decimals a column is written with.
MOST_DECIMALS = 300


def decimals(terms: float, values: np.ndarray) -> int:
    """Decimals that keep SIGNIFICANT digits of the largest term a column's values were worked
    out from (an offset such as 273.15, an accumulated total, or the values themselves): the
    digits beyond are the rounding of the conversion, not the data's (0 - 273.15 + 273.15 is
    written 0.0, not 5.7e-14). The decimal exponent of that size is the floor of the C library's
    log10 (math.log10), as the engine takes it: numpy's log10 differs from it, and from machine
    to machine, within a few units in the last place below a power of ten."""
    finite = np.asarray(values, dtype=np.float64)
    finite = finite[np.isfinite(finite)]
    size = float(terms) + (float(np.max(np.abs(finite))) if finite.size else 0.0)
    if not size > 0.0 or not np.isfinite(size):
        return 0
    return int(min(max(SIGNIFICANT - 1 - math.floor(math.log10(size)), 0), MOST_DECIMALS))


def forcing_values(values: np.ndarray, terms: float | np.ndarray = 0.0) -> np.ndarray:
    """The numbers the models see for ``values``, one column of one forcing in its unit.

    A 2-D array is taken row by row, each row the series of one cell with its own decimals
    (``terms`` then one value or one a row). ``terms`` is the size of the terms the values were
    worked out from beyond themselves (273.15 for a temperature given in K, the largest
    accumulated total), 0 for none. Returns a new float64 array of the same shape.
    """
    import kelvara

    v = np.ascontiguousarray(values, dtype=np.float64)
    t = np.ascontiguousarray(np.atleast_1d(np.asarray(terms, dtype=np.float64)).ravel())
    if kelvara.HAS_ENGINE:
        return kelvara._engine.forcing_values(v, t)
    rows = v.reshape(1, -1) if v.ndim == 1 else v
    out = np.empty_like(rows)
    for r in range(rows.shape[0]):
        out[r] = np.round(rows[r], decimals(t[0] if t.size == 1 else t[r], rows[r])) + 0.0
    return out.reshape(v.shape)


def float32_decimals(values: np.ndarray) -> np.ndarray:
    """Each 32-bit real of ``values`` as the 64-bit real of its shortest decimal text (the fewest
    digits that read back as it, the nearest such where several are as short): the decimal its
    producer wrote, not the float32's binary expansion (0.1 stored as float32 gives 0.1, not
    0.10000000149011612). The same numbers as numpy's text of a float32 read back; from the engine
    where it is built."""
    import kelvara

    v = np.ascontiguousarray(values, dtype=np.float32)
    if kelvara.HAS_ENGINE:
        return kelvara._engine.float32_decimals(v)
    return v.astype(str).astype(np.float64)
