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
    series, leads = _period(series, start, end)
    out = Forcing()
    step, r = _steps(series, dtype, out)
    k = grid.positions(series, step)
    n = int(k[-1]) + 1
    fine_times = series.times[0] + np.arange(n, dtype=np.int64) * step
    _gaps(series, k, fine_times, step, fill, out)
    record_of = np.full(n, -1, dtype=np.int64)
    record_of[k] = np.arange(k.size)
    fine = _Fine(k, n, fine_times, record_of, step)
    missing_lines = []
    for src in sources:
        values, filled, faults = _column(series, src, fine, fill, out, leads.get(src.field))
        missing_lines += faults
        out.filled_values[src.column.name] = filled
        out.values[src.column.name] = values
    if missing_lines:
        grid.refuse_lines(missing_lines)
    out.times = fine_times[r - 1::r][: n // r]
    out.dropped = n - (n // r) * r
    for src in sources:
        _finish(series, src.column, r, out)
    return out


def _period(series, start, end):
    """(the records from start to end, and for each accumulated field the
    (time, total) of the last record before the period): the first record's
    amount is the difference from that total."""
    keep = np.ones(series.times.size, dtype=bool)
    if start is not None:
        keep &= series.times >= start
    if end is not None:
        keep &= series.times <= end
    if keep.all():
        return series, {}
    leads = {}
    before = np.nonzero(series.times < start)[0] if start is not None else []
    if len(before):
        i = int(before[-1])
        leads = {f: (int(series.times[i]), float(series.fields[f][i])) for f in series.accumulated}
    series = series.select(keep)
    if series.times.size == 0:
        raise Refused(f"{series.path}: no records in the period asked for")
    return series, leads


def _steps(series, dtype, out):
    """(seconds between source records, source records per forcing record); sets out.dtype."""
    step = grid.interval(series, dtype)
    if step % 60:
        raise Refused(f"{series.path}: the records are {step} seconds apart, not a whole number of minutes")
    out.dtype = dtype if dtype is not None else step // 60
    if out.dtype * 60 % step:
        raise Refused(f"{series.path}: DTYPE {out.dtype} minutes is not a multiple of the data's "
                      f"interval, {step // 60} minutes")
    if series.times[0] % 60:
        raise Refused(f"{series.place(0)}: the time stamp has seconds; the forcing file's times are HH:MM")
    return step, out.dtype * 60 // step


def _gaps(series, k, fine_times, step, fill, out):
    """The gaps of the grid indices `k`: refused without a fill rule, else recorded."""
    gap_list = grid.gaps(k)
    out.gaps = [(int(fine_times[first]), count) for first, count, _ in gap_list]
    out.filled_records = int(fine_times.size - k.size)
    if gap_list and fill == "none":
        lines = []
        for first, count, before in gap_list:
            lines.append(f"{series.place(before)}: gap after this record: {count} record"
                         f"{'s' if count > 1 else ''} missing, {label(fine_times[first])} to "
                         f"{label(fine_times[first + count - 1])} ({count * step // 60} minutes); "
                         "fill with --fill interpolate or choose the period with --start/--end")
        grid.refuse_lines(lines)


def _finish(series, c, r, out):
    """Column `c` on the forcing records: coarsened, rounded, written, checked."""
    v = grid.coarsen(out.values[c.name], c.kind, r)
    values = np.round(v, decimals(out.magnitude.get(c.name, 0.0), v)) + 0.0
    _check_range(series, c, values, out.times)
    out.texts[c.name] = [repr(x) for x in values.tolist()]
    out.values[c.name] = values


class _Fine:
    """The fine grid of the source's own interval: grid index of each record
    (k), number of grid points (n), their times, the record at each point
    (record_of, -1 in a gap) and the interval in seconds (step)."""

    def __init__(self, k, n, times, record_of, step):
        self.k, self.n, self.times, self.record_of, self.step = k, n, times, record_of, step

    def place(self, series, i):
        """The source place of grid point i (its record, or the file in a gap)."""
        return series.place(int(self.record_of[i])) if self.record_of[i] >= 0 else series.path


def _column(series, src, fine, fill, out, lead=None):
    """One column on the fine grid: (values, values filled in existing records,
    faults).  `lead` is (time, total) of the record before the period, for
    an accumulated field."""
    raw = np.full(fine.n, np.nan)
    raw[fine.k] = series.fields[src.field]
    missing = np.isnan(series.fields[src.field])
    if fill == "none" and missing.any():
        return raw, 0, _missing_lines(series, src.field, missing)
    filled = int(missing.sum())
    faults = []
    total = None
    if src.field in series.accumulated:
        total = raw
        raw, first_missing = _differenced(series, src.field, raw, fine, out, lead)
        if first_missing and fill == "none":
            faults.append(f"{series.place(0)}: field {src.field}: the first total of an accumulated "
                          "field gives no amount for its record (its total is not 0); "
                          "fill with --fill interpolate (the first amount is then 0)")
        filled += first_missing
    if src.phase is not None:
        raw, phase_filled, phase_faults = _solid(series, src.phase, raw, fine, fill)
        filled += phase_filled
        faults += phase_faults
    if faults:
        return raw, 0, faults
    values = _converted(series, src, raw, total, fine.step, out)
    return _filled(series, src, values, fine), filled, []


def _missing_lines(series, field, missing):
    lines = [f"{series.place(i)}: field {field}: {series.missing_note}; fill with --fill interpolate"
             for i in np.nonzero(missing)[0][:grid.SHOWN]]
    extra = int(missing.sum()) - len(lines)
    if extra > 0:
        lines.append(f"... and {extra} more missing values of field {field}")
    return lines


def _differenced(series, field, total, fine, out, lead):
    """(amounts per grid interval of the accumulated `total`, whether the first
    is unknown).  The total's own gaps are interpolated first, so that what
    fell in a gap is shared out over it; a total that falls is a restart and
    its value the amount since then."""
    total, _ = grid.interpolate(total, fine.times.astype(float))
    amount = np.empty(fine.n)
    amount[1:] = np.diff(total)
    reset = amount[1:] < 0
    amount[1:][reset] = total[1:][reset]
    out.resets[field] = int(reset.sum())
    if lead is not None and fine.times[0] - lead[0] == fine.step and np.isfinite(lead[1]):
        first = total[0] - lead[1]
        amount[0] = first if first >= 0 else total[0]
    else:
        amount[0] = 0.0 if total[0] == 0 else np.nan
    first_missing = bool(np.isnan(amount[0]))
    return np.where(np.isnan(amount), 0.0, amount), int(first_missing)


def _solid(series, phase_field, raw, fine, fill):
    """(the solid part of the precipitation `raw`, values filled, faults)."""
    phase = np.full(fine.n, np.nan)
    phase[fine.k] = series.fields[phase_field]
    faults = []
    bad = (phase < 0) | (phase > 1)
    if bad.any():
        i = int(np.argmax(bad))
        faults.append(f"{fine.place(series, i)}: field {phase_field}: the liquid fraction "
                      f"{phase[i]!r} is outside 0 to 1")
    missing = np.isnan(series.fields[phase_field])
    if fill == "none":
        if missing.any():
            faults += _missing_lines(series, phase_field, missing)
        return raw, 0, faults
    # The fraction is a state: interpolated across a gap or a missing value;
    # where nothing lies on both sides the snowfall is filled with 0.
    phase, _ = grid.interpolate(phase, fine.times.astype(float))
    return raw * (1.0 - phase), int(missing.sum()), faults


def _converted(series, src, raw, total, step, out):
    """`raw` in the column's unit; the conversion is told in out.conversions and
    the size of its terms kept in out.magnitude."""
    c = src.column
    unit = series.units.get(src.field)
    if unit is None:
        raise Refused(f"{series.path}: field {src.field}: the source gives no unit; "
                      f"give one with --units {src.field}=UNIT")
    try:
        conv = units.plan(src.field, unit, c, step // 60)
    except units.UnitError as err:
        raise Refused(f"{series.path}: field {src.field}: {err}") from None
    offset = float(conv.apply([0.0])[0])
    terms = abs(offset)
    if total is not None and np.isfinite(total).any():
        terms += abs(float(conv.apply([1.0])[0]) - offset) * float(np.nanmax(np.abs(total)))
    out.magnitude[c.name] = terms
    told = "" if total is None else "accumulated total differenced per record"
    if not conv.identity():
        out.conversions.append(conv.describe() + (f" ({told})" if told else ""))
    elif told:
        out.conversions.append(f"{src.field} to {c.name}: {told}")
    if src.phase is not None:
        out.conversions.append(f"{src.field} to {c.name}: times (1 - {src.phase}), the solid fraction")
    return conv.apply(raw)


def _filled(series, src, values, fine):
    """Gaps and missing values filled: a rate with 0, a state by interpolation
    in time (refused where nothing lies on one side)."""
    if src.column.kind == "rate":
        return np.where(np.isnan(values), 0.0, values)
    values, edge = grid.interpolate(values, fine.times.astype(float))
    if edge.size:
        i = int(edge[0])
        which = "start" if i < fine.n // 2 else "end"
        raise Refused(f"{fine.place(series, i)}: field {src.field}: missing at the {which} of the series "
                      f"({label(fine.times[i])}), where nothing lies on both sides to interpolate "
                      "from; choose the period with --start/--end")
    return values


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
