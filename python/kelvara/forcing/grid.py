"""The regular time grid of a forcing file: order, interval, gaps and fills."""

import numpy as np

from .source import Refused

SHOWN = 10  # faults of one kind shown before the rest are counted


def refuse_lines(lines, total=None):
    """Refused with at most SHOWN of `lines`, and a count of the others."""
    total = len(lines) if total is None else total
    shown = list(lines[:SHOWN])
    if total > len(shown):
        shown.append(f"... and {total - len(shown)} more")
    raise Refused("\n".join(shown))


# The dates a forcing file can write (YYYY-MM-DD): 0001-01-01 00:00 up to the end of 9999.
FIRST_TIME = -62135596800
END_TIME = 253402300800


def check_span(series):
    """Refused naming the first record whose time stamp lies outside the years 1 to 9999."""
    bad = (series.times < FIRST_TIME) | (series.times >= END_TIME)
    if bad.any():
        i = int(np.argmax(bad))
        refuse_lines([f"{series.place(i)}: the time stamp lies outside the years 1 to 9999, "
                      "which a forcing file cannot write"], int(bad.sum()))


def check_order(series):
    """Refused naming the lines of duplicate and unordered time stamps."""
    d = np.diff(series.times)
    bad = np.nonzero(d <= 0)[0]
    if bad.size == 0:
        return
    out = []
    for i in bad[:SHOWN]:
        what = "the same time stamp as" if d[i] == 0 else "a time stamp before that of"
        before = f"line {series.lines[i]}" if series.lines is not None else f"time index {i}"
        out.append(f"{series.place(i + 1)}: {what} {before}")
    refuse_lines(out, bad.size)


def interval(series, dtype):
    """Seconds between two source records: the most common difference of the
    time stamps (or DTYPE when there is one record)."""
    d = np.diff(series.times)
    if d.size == 0:
        if dtype is None:
            raise Refused(f"{series.path}: one record gives no interval: give --dtype")
        return dtype * 60
    values, counts = np.unique(d, return_counts=True)
    return int(values[np.argmax(counts)])


def positions(series, step):
    """The index of each record on the grid of `step` seconds from its first record."""
    off = series.times - series.times[0]
    off_grid = np.nonzero(off % step)[0]
    if off_grid.size:
        i = int(off_grid[0])
        refuse_lines([f"{series.place(i)}: the time stamp is {(off[i] % step) // 60} minutes "
                      f"off the {step // 60}-minute grid of the first record"], off_grid.size)
    return off // step


def gaps(k):
    """(first missing index, number missing, index of the record before) of each
    gap of the grid indices `k` (ascending)."""
    d = np.diff(k)
    at = np.nonzero(d > 1)[0]
    return [(int(k[i] + 1), int(d[i] - 1), int(i)) for i in at]


def interpolate(values, times):
    """`values` with NaN runs between two values filled linearly in time.
    Returns (filled, indices that have no value on one side)."""
    out = values.copy()
    nan = np.isnan(out)
    if not nan.any():
        return out, np.empty(0, dtype=np.int64)
    good = np.nonzero(~nan)[0]
    if good.size == 0:
        return out, np.nonzero(nan)[0]
    inner = nan.copy()
    inner[:good[0]] = False
    inner[good[-1] + 1:] = False
    out[inner] = np.interp(times[inner], times[good], out[good])
    edge = np.nonzero(nan & ~inner)[0]
    return out, edge


def coarsen(values, kind, r):
    """Records of r source intervals each: a state at the end of its interval,
    a rate as the mean over the interval.  An incomplete last interval is dropped."""
    if r == 1:
        return values
    n = values.size // r
    block = values[:n * r].reshape(n, r)
    return block[:, -1].copy() if kind == "state" else block.mean(axis=1)
