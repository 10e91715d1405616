"""From a source series to the four forcing columns on a regular grid."""

import numpy as np

from . import columns, grid, units
from .source import Refused


class Source:
    """Where one column comes from: a field of the series, optionally with the
    field giving its liquid fraction (0 all snow, 1 all rain) for snowfall
    from a precipitation field."""

    def __init__(self, column, field, phase=None):
        self.column = columns.column(column)
        self.field = field
        self.phase = phase


class Forcing:
    """The result: grid times (seconds on the output clock), the values of each
    column as written (texts) and as read back (floats), and what was done."""

    def __init__(self):
        self.times = None
        self.texts = {}
        self.values = {}
        self.dtype = None
        self.gaps = []           # (start seconds, records) of each gap
        self.filled_records = 0  # records made for gaps
        self.filled_values = {}  # column -> values filled in records that exist
        self.conversions = []
        self.resets = {}         # accumulated field -> restarts of its total
        self.dropped = 0         # source intervals after the last complete record
        self.magnitude = {}      # column -> size of the terms its values were computed from


def build(series, sources, *, dtype=None, fill="none", start=None, end=None, shift=0):
    """The forcing of `series` from `sources` (one Source per column).

    dtype: minutes between records (default: the data's own interval);
    fill: "none" (refuse gaps and missing values) or "interpolate"; start,
    end: seconds on the output clock bounding the period (inclusive); shift:
    seconds added to the source's time stamps (a change of time zone)."""
    if series.times.size == 0:
        raise Refused(f"{series.path}: no data records")
    grid.check_order(series)
    if shift:
        series.times = series.times + shift
    keep = np.ones(series.times.size, dtype=bool)
    if start is not None:
        keep &= series.times >= start
    if end is not None:
        keep &= series.times <= end
    leads = {}
    if not keep.all():
        # An accumulated total keeps the last total before the period: the
        # first record's amount is the difference from it.
        before = np.nonzero(series.times < start)[0] if start is not None else []
        if len(before):
            i = int(before[-1])
            leads = {f: (int(series.times[i]), float(series.fields[f][i])) for f in series.accumulated}
        series = series.select(keep)
        if series.times.size == 0:
            raise Refused(f"{series.path}: no records in the period asked for")
    step = grid.interval(series, dtype)
    if step % 60:
        raise Refused(f"{series.path}: the records are {step} seconds apart, not a whole number of minutes")
    out = Forcing()
    out.dtype = dtype if dtype is not None else step // 60
    if out.dtype * 60 % step:
        raise Refused(f"{series.path}: DTYPE {out.dtype} minutes is not a multiple of the data's "
                      f"interval, {step // 60} minutes")
    r = out.dtype * 60 // step
    if series.times[0] % 60:
        raise Refused(f"{series.place(0)}: the time stamp has seconds; the forcing file's times are HH:MM")

    k = grid.positions(series, step)
    n = int(k[-1]) + 1
    fine_times = series.times[0] + np.arange(n, dtype=np.int64) * step
    gap_list = grid.gaps(k)
    out.gaps = [(int(fine_times[first]), count) for first, count, _ in gap_list]
    if gap_list and fill == "none":
        lines = []
        for first, count, before in gap_list:
            lines.append(f"{series.place(before)}: gap after this record: {count} record"
                         f"{'s' if count > 1 else ''} missing, {label(fine_times[first])} to "
                         f"{label(fine_times[first + count - 1])} ({count * step // 60} minutes); "
                         "fill with --fill interpolate or choose the period with --start/--end")
        grid.refuse_lines(lines)
    out.filled_records = n - series.times.size

    record_of = np.full(n, -1, dtype=np.int64)
    record_of[k] = np.arange(k.size)
    missing_lines = []
    for src in sources:
        values, filled, faults = _column(series, src, k, n, fine_times, record_of, step, fill, out,
                                         leads.get(src.field))
        missing_lines += faults
        out.filled_values[src.column.name] = filled
        out.values[src.column.name] = values
    if missing_lines:
        grid.refuse_lines(missing_lines)

    out.times = fine_times[r - 1::r][: n // r]
    out.dropped = n - (n // r) * r
    for src in sources:
        c = src.column
        v = grid.coarsen(out.values[c.name], c.kind, r)
        values = np.round(v, decimals(out.magnitude.get(c.name, 0.0), v)) + 0.0
        texts = [repr(x) for x in values.tolist()]
        _check_range(series, c, values, out.times)
        out.texts[c.name] = texts
        out.values[c.name] = values
    return out


def _column(series, src, k, n, fine_times, record_of, step, fill, out, lead=None):
    """One column on the fine grid: (values, values filled in existing records,
    faults).  Accumulated totals are differenced into amounts after their
    own gaps are filled, so a filled gap shares the total that fell in it;
    `lead` is (time, total) of the record before the period, if any."""
    c = src.column
    raw = np.full(n, np.nan)
    raw[k] = series.fields[src.field]
    missing_in_records = np.isnan(series.fields[src.field])
    faults = []
    if fill == "none" and missing_in_records.any():
        for i in np.nonzero(missing_in_records)[0][:grid.SHOWN]:
            faults.append(f"{series.place(i)}: field {src.field}: {series.missing_note}; "
                          "fill with --fill interpolate")
        extra = int(missing_in_records.sum()) - len(faults)
        if extra > 0:
            faults.append(f"... and {extra} more missing values of field {src.field}")
        return raw, 0, faults
    filled = int(missing_in_records.sum())
    accumulated = src.field in series.accumulated
    if accumulated:
        total, edge = grid.interpolate(raw, fine_times.astype(float))
        amount = np.empty(n)
        amount[1:] = np.diff(total)
        reset = amount[1:] < 0
        amount[1:][reset] = total[1:][reset]
        out.resets[src.field] = int(reset.sum())
        if lead is not None and fine_times[0] - lead[0] == step and np.isfinite(lead[1]):
            first = total[0] - lead[1]
            amount[0] = first if first >= 0 else total[0]
        else:
            amount[0] = 0.0 if total[0] == 0 else np.nan
        if np.isnan(amount[0]) and fill == "none":
            faults.append(f"{series.place(0)}: field {src.field}: the first total of an accumulated "
                          "field gives no amount for its record (its total is not 0); "
                          "fill with --fill interpolate (the first amount is then 0)")
        if np.isnan(amount[0]):
            filled += 1
        raw = np.where(np.isnan(amount), 0.0, amount)
    if src.phase is not None:
        phase = np.full(n, np.nan)
        phase[k] = series.fields[src.phase]
        bad = (phase < 0) | (phase > 1)
        if bad.any():
            i = int(record_of[np.argmax(bad)])
            faults.append(f"{series.place(i)}: field {src.phase}: the liquid fraction "
                          f"{phase[np.argmax(bad)]!r} is outside 0 to 1")
        if fill == "none" and np.isnan(series.fields[src.phase]).any():
            i = int(np.argmax(np.isnan(series.fields[src.phase])))
            faults.append(f"{series.place(i)}: field {src.phase}: {series.missing_note}; "
                          "fill with --fill interpolate")
        if fill != "none":
            # The fraction is a state: interpolated across a gap or a missing value;
            # where nothing lies on both sides the snowfall is filled with 0.
            filled += int(np.isnan(series.fields[src.phase]).sum())
            phase, _ = grid.interpolate(phase, fine_times.astype(float))
        raw = raw * (1.0 - phase)
    if faults:
        return raw, 0, faults
    unit = series.units.get(src.field)
    if unit is None:
        raise Refused(f"{series.path}: field {src.field}: the source gives no unit; "
                      f"give one with --units {src.field}=UNIT")
    try:
        conv = units.plan(src.field, unit, c, step // 60)
    except units.UnitError as err:
        raise Refused(f"{series.path}: field {src.field}: {err}") from None
    values = conv.apply(raw)
    offset = float(conv.apply([0.0])[0])
    factor = abs(float(conv.apply([1.0])[0]) - offset)
    terms = abs(offset)
    if accumulated:
        terms += factor * float(np.nanmax(np.abs(total))) if np.isfinite(total).any() else 0.0
    out.magnitude[c.name] = terms
    if not conv.identity():
        out.conversions.append(conv.describe() + (" (accumulated total differenced per record)"
                                                  if accumulated else ""))
    elif accumulated:
        out.conversions.append(f"{src.field} to {c.name}: accumulated total differenced per record")
    if src.phase is not None:
        out.conversions.append(f"{src.field} to {c.name}: times (1 - {src.phase}), the solid fraction")
    if c.kind == "rate":
        values = np.where(np.isnan(values), 0.0, values)
    else:
        values, edge = grid.interpolate(values, fine_times.astype(float))
        if edge.size:
            i = int(edge[0])
            where = series.place(int(record_of[i])) if record_of[i] >= 0 else series.path
            which = "start" if i == 0 or i < n // 2 else "end"
            raise Refused(f"{where}: field {src.field}: missing at the {which} of the series "
                          f"({label(fine_times[i])}), where nothing lies on both sides to interpolate "
                          "from; choose the period with --start/--end")
    return values, filled, []


SIGNIFICANT = 12


def decimals(terms, values):
    """Decimals that keep SIGNIFICANT digits of the largest term a column's
    values were computed from (an offset such as 273.15, an accumulated
    total, or the values themselves): the digits beyond are the rounding of
    the conversion, not the data's, and are dropped (0 - 273.15 + 273.15
    is written 0.0, not 5.7e-14)."""
    finite = values[np.isfinite(values)]
    size = terms + (float(np.max(np.abs(finite))) if finite.size else 0.0)
    if size == 0.0:
        return 0
    return int(min(max(SIGNIFICANT - 1 - np.floor(np.log10(size)), 0), 300))


def _check_range(series, c, values, times):
    bad = (values < c.low) | (values > c.high) | np.isnan(values)
    if bad.any():
        i = int(np.argmax(bad))
        raise Refused(f"{series.path}: {c.name} at {label(times[i])} is {values[i]!r} {c.header_unit}, "
                      f"outside {c.low:g} to {c.high:g}: is the unit of its field right?")


def label(seconds):
    """ "YYYY-MM-DD HH:MM" of seconds since 1970."""
    d, t = date_time_texts(np.array([seconds], dtype=np.int64))
    return f"{d[0]} {t[0]}"


_MINUTES = [f"{m // 60:02d}:{m % 60:02d}" for m in range(1440)]


def date_time_texts(seconds):
    """Lists of the date texts (YYYY-MM-DD) and time texts (HH:MM)."""
    days = seconds // 86400
    minutes = (seconds % 86400) // 60
    first = int(days.min()) if days.size else 0
    span = (int(days.max()) - first + 1) if days.size else 0
    names = (np.arange(first, first + span).astype("datetime64[D]")).astype(str).tolist()
    dates = [names[d - first] for d in days.tolist()]
    times = [_MINUTES[m] for m in minutes.tolist()]
    return dates, times
