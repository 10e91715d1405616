"""From a source series to the four forcing columns on a regular grid."""

import numpy as np

from ..values import SIGNIFICANT, decimals, forcing_values  # noqa: F401 (the rule's names, here too)
from . import columns, grid, units
from .source import WATER_FIELD_NAMES, Refused


class Source:
    """Where one column comes from: a field of the series (or the sum of
    fields, written FIELD+FIELD), optionally with how its liquid fraction is
    known for snowfall from a precipitation field; or a constant value text.

    phase: None, or (kind, field, low, high): kind "fraction" (the field is
    the liquid fraction, 0 all snow, 1 all rain) or "temperature" (the
    field is the air temperature: all snow at or below `low`, all rain at
    or above `high` degC, linear between)."""

    def __init__(self, column, field, phase=None, constant=None):
        self.column = columns.column(column)
        self.field = field
        if isinstance(phase, str):
            phase = ("fraction", phase, None, None)
        self.phase = phase[1] if phase else None
        self.phase_kind, self.phase_low, self.phase_high = (phase[0], phase[2], phase[3]) if phase else \
            (None, None, None)
        self.constant_text = constant
        self.constant = None if constant is None else float("nan")
        self.note = None
        if field is None:
            self.terms = []
        else:
            self.terms = [field] if "+" not in field else [t.strip() for t in field.split("+")]

    def phase_fields(self):
        """The fields the liquid fraction is made of."""
        if self.phase is None:
            return []
        if self.phase_kind == "wetbulb":
            return [self.phase, self.phase_low[0]] + ([self.phase_low[1]] if self.phase_low[1] else [])
        return [self.phase]

    def phase_text(self):
        """The liquid fraction as the summary names it."""
        if self.phase_kind == "wetbulb":
            rh, p = self.phase_low
            return (f"liquid fraction from the wet-bulb temperature of {self.phase}, {rh} and "
                    f"{p or 'the standard pressure'}, rain above {self.phase_high:g} degC")
        if self.phase_kind == "temperature":
            return f"liquid fraction from {self.phase} between {self.phase_low:g} and {self.phase_high:g} degC"
        return self.phase


# All snow at or below PHASE_LOW, all rain at or above PHASE_HIGH degC, linear
# between: the range in which the share of snow in precipitation observed at
# mountain and lowland stations falls from nearly all to nearly none.
PHASE_LOW, PHASE_HIGH = 0.0, 2.0
# By the wet-bulb temperature: snow at or below this, rain above (the threshold at which observed
# precipitation is as often snow as rain lies near 1 degC of wet-bulb temperature).
WET_BULB_THRESHOLD = 1.0

# The longest gap --fill interpolate fills unless told: over three hours a
# snow cover, a surface temperature and the sky change little, and the
# short-wave radiation is scaled by the sun; beyond, a straight line makes up
# weather (a night, a snowfall, a melt), which is the user's choice to make.
MAX_GAP = 3 * 3600
MAX_GAP_TEXT = "3h"

_DURATION = {"s": 1, "min": 60, "m": 60, "h": 3600, "d": 86400}


def duration_seconds(text):
    """Seconds of a duration text such as 90min, 3h, 2d (a bare number is
    minutes); None when it is no positive duration."""
    t = text.strip().lower()
    unit = next((u for u in ("min", "s", "m", "h", "d") if t.endswith(u)), "min")
    number = t[: -len(unit)] if t.endswith(unit) else t
    try:
        v = float(number)
    except ValueError:
        return None
    seconds = v * _DURATION[unit]
    if not 0 <= seconds <= 1e10 or seconds != seconds:
        return None
    return int(round(seconds))


def duration_text(seconds):
    """A duration as the summary writes it: minutes, hours or days."""
    if seconds % 86400 == 0 and seconds >= 86400:
        return f"{seconds // 86400}d"
    if seconds % 3600 == 0 and seconds >= 3600:
        return f"{seconds // 3600}h"
    return f"{seconds // 60}min"


def max_gaps(given):
    """column -> longest gap filled, in seconds, from the (column or None, seconds) of --max-gap."""
    out = {c: MAX_GAP for c in columns.COLUMN_NAMES}
    for col, seconds in given:
        if col is None:
            out = {c: seconds for c in out}
    for col, seconds in given:
        if col is not None:
            out[col] = seconds
    return out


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
        self.dropped_first = 0   # source intervals before the first complete record
        self.magnitude = {}      # column -> size of the terms its values were computed from
        self.made_up = {}        # column -> values, of, share, longest (seconds), how: what filling made up
        self.notes = []          # what the summary notes about the conversion
        self.warnings = []       # what looks implausible in the result
        self.max_gap = {}        # column -> the longest gap allowed, seconds
        self.density_used = None  # the snow depth that --snow-density turned into swe
        self.sst_from_longwave = None  # the outgoing long-wave field sst was computed from
        self.longwave = False    # --sst-from-longwave: a flux that feeds sst is an outgoing long-wave one
        self.packed = {}         # field -> scale_factor, add_offset, resolution of a field stored packed
        self.runs = {}           # column -> [first grid point, points, method] of each run of values made up
        self.too_long = None     # grid points in a gap longer than --max-gap
        self.fine_times = None   # the times of the grid of the source's interval (the runs' points)
        self.step = None         # its interval, seconds
        self.lead, self.per_record = 0, 1  # grid points before the first forcing record, points per record


def build(series, sources, *, dtype=None, fill="none", start=None, end=None, shift=0, max_gap=None,
          position=None, utc_shift=None, density=None, longwave=False):
    """The forcing of `series` from `sources` (one Source per column).

    dtype: minutes between records (default: the data's own interval);
    fill: "none" (refuse gaps and missing values) or "interpolate"; start,
    end: seconds on the output clock bounding the period (inclusive); shift:
    seconds added to the source's time stamps (a change of time zone);
    max_gap: column -> the longest gap filled in seconds (default MAX_GAP);
    position: (latitude, longitude) of the station or None; utc_shift:
    seconds that turn the output clock into UTC, None when unknown;
    density: kg m-3 of the snow, for a snow depth that feeds swe; longwave:
    a flux that feeds sst is an outgoing long-wave one."""
    if series.times.size == 0:
        raise Refused(f"{series.path}: no data records")
    grid.check_span(series)
    grid.check_order(series)
    if shift:
        series.times = series.times + shift
        grid.check_span(series)
    out = Forcing()
    _accumulations(series, sources, out)
    series, leads = _period(series, start, end)
    out.max_gap = max_gap or max_gaps([])
    out.position, out.utc_shift, out.density, out.longwave = position, utc_shift, density, longwave
    step, r = _steps(series, dtype, out)
    k = grid.positions(series, step)
    n = int(k[-1]) + 1
    fine_times = series.times[0] + np.arange(n, dtype=np.int64) * step
    _gaps(series, k, fine_times, step, fill, out)
    record_of = np.full(n, -1, dtype=np.int64)
    record_of[k] = np.arange(k.size)
    fine = _Fine(k, n, fine_times, record_of, step)
    out.fine_times, out.step = fine_times, step
    out.too_long = np.zeros(n, dtype=bool)  # grid points in a gap longer than its column's --max-gap
    # every column is converted before any refusal, so that one run names the faults of all of them
    missing_lines = []
    refused = set()
    for src in sources:
        if src.note:
            out.notes.append(src.note)
        try:
            values, filled, faults = _column(series, src, fine, fill, out, leads)
        except Refused as err:
            values, filled, faults = None, 0, str(err).split("\n")
        if faults:
            refused.add(src.column.name)
        missing_lines += faults
        out.filled_values[src.column.name] = filled
        out.values[src.column.name] = values
    if density is not None and out.density_used is None and "swe" not in refused:
        swe = next(s for s in sources if s.column.name == "swe")
        what = "a constant" if swe.constant_text is not None else f"{swe.field}, a water equivalent"
        missing_lines.append(f"--snow-density {density:g}: no snow depth feeds swe (it is {what}); leave "
                             "--snow-density out, or name the depth with --depth FIELD")
    if missing_lines:
        if out.too_long.any():
            missing_lines.append(usable_periods(series, fine_times, out.too_long, step))
        refuse(missing_lines)
    if out.sst_from_longwave:
        # a snow surface cannot be warmer than melting: the flux above is the sky's and the sensor's
        sst, swe = out.values["sst"], out.values["swe"]
        warm = (swe > 0) & (sst > 0)
        out.values["sst"] = np.where(warm, 0.0, sst)
        if warm.any():
            out.notes.append(f"sst from {out.sst_from_longwave}: {int(warm.sum())} value"
                             f"{'s' if warm.sum() > 1 else ''} above 0 degC with snow on set to 0 degC")
    lead = _blocks(series, fine_times, step, r, shift, out)
    out.times = fine_times[lead + r - 1::r][: (n - lead) // r]
    out.dropped_first = lead
    out.lead, out.per_record = lead, r
    out.dropped = (n - lead) - ((n - lead) // r) * r
    for src in sources:
        _finish(series, src.column, r, out, lead)
    from . import plausible
    out.warnings += plausible.warnings(out)
    return out


REFUSALS_SHOWN = 20  # refusals of one run shown before the rest are counted


def refuse(lines):
    """Refused with the first REFUSALS_SHOWN of `lines`, then a count of the rest."""
    shown = list(lines[:REFUSALS_SHOWN])
    if len(lines) > REFUSALS_SHOWN:
        rest = len(lines) - REFUSALS_SHOWN
        shown.append(f"... and {rest} more refusal{'s' if rest > 1 else ''}")
    raise Refused("\n".join(shown))


def _accumulations(series, sources, out):
    """Refused: fields of amounts or fluxes that are totals since a daily
    reset (or say they are accumulated) but are not marked so."""
    from . import accumulation
    fields = [f for src in sources if src.column.kind == "rate" or src.column.name == "swdown"
              for f in src.terms]
    lines, short = accumulation.refusals(series, list(dict.fromkeys(fields)))
    if lines:
        raise Refused("\n".join(lines))
    if short:
        out.notes.append(f"not tested for totals since a daily reset (fewer than {accumulation.DAYS} days, or "
                         f"fewer than {accumulation.PER_DAY} records a day): " + ", ".join(short))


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


PERIODS_SHOWN = 5  # usable periods listed when gaps are refused


def usable_periods(series, times, bad, step):
    """A line listing the longest stretches of grid points `times` where `bad` is false (up to
    PERIODS_SHOWN, in time order), to choose with --start/--end."""
    runs = _runs(~bad)
    longest = sorted(sorted(runs, key=lambda r: -r[1])[:PERIODS_SHOWN])
    listed = ", ".join(f"{label(times[a])} to {label(times[a + n - 1])} ({n} record{'s' if n > 1 else ''})"
                       for a, n in longest)
    more = f" (the longest {len(longest)} of {len(runs)})" if len(runs) > len(longest) else ""
    return f"{series.path}: usable periods{more}: {listed}; choose one with --start/--end"


def _gaps(series, k, fine_times, step, fill, out):
    """The gaps of the grid indices `k`: refused without a fill rule, else recorded."""
    gap_list = grid.gaps(k)
    out.gaps = [(int(fine_times[first]), count) for first, count, _ in gap_list]
    out.filled_records = int(fine_times.size - k.size)
    if gap_list and fill == "none":
        present = np.zeros(fine_times.size, dtype=bool)
        present[k] = True
        usable = usable_periods(series, fine_times, ~present, step)
        lines = []
        for first, count, before in gap_list:
            lines.append(f"{series.place(before)}: gap after this record: {count} record"
                         f"{'s' if count > 1 else ''} missing, {label(fine_times[first])} to "
                         f"{label(fine_times[first + count - 1])} ({count * step // 60} minutes); "
                         "fill with --fill interpolate or choose the period with --start/--end")
        shown = lines[:grid.SHOWN]
        if len(lines) > grid.SHOWN:
            shown.append(f"... and {len(lines) - grid.SHOWN} more")
        raise Refused("\n".join(shown + [usable]))


def _blocks(series, fine_times, step, r, shift, out):
    """The grid points before the first whole record of r source intervals.
    A record of DTYPE minutes ends on a multiple of DTYPE from midnight of
    the source's clock and holds the source records of (its end - DTYPE,
    its end]; a block cut by either end of the series is left out.  Source
    records that fall between those ends are refused."""
    if r == 1:
        return 0
    block = step * r
    t0 = int(fine_times[0])
    midnight = (t0 - shift) // 86400 * 86400 + shift
    if (t0 - midnight) % step:
        raise Refused(f"{series.place(0)}: the records lie {(t0 - midnight) % step // 60} minutes off the "
                      f"{step // 60}-minute clock from midnight, and a record of DTYPE {block // 60} minutes "
                      f"ends on a multiple of {block // 60} minutes from midnight: give --dtype {step // 60} "
                      "(the data's own interval)")
    # the first record that follows the end of a block starts the first whole one
    lead = (-(t0 - midnight - step)) % block // step
    out.notes.append(f"each record of {block // 60} minutes holds the {r} source records of (its time - "
                     f"{block // 60} minutes, its time]: the states of the last, the snowfall rate their mean; "
                     f"the records end on multiples of {block // 60} minutes from midnight")
    return int(lead)


def _finish(series, c, r, out, lead=0):
    """Column `c` on the forcing records: coarsened, rounded, written, checked."""
    v = grid.coarsen(out.values[c.name][lead:], c.kind, r)
    values = forcing_values(v, out.magnitude.get(c.name, 0.0))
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


def _column(series, src, fine, fill, out, leads):
    """One column on the fine grid: (values, values filled in existing records,
    faults).  `leads` holds (time, total) of the record before the period,
    for each accumulated field."""
    c = src.column
    if src.constant_text is not None and src.constant_text.strip() == CLEAR_SKY:
        values = _clear_sky(series, src, fine, out, None)
        out.made_up[c.name] = {"values": 0, "of": fine.n, "share": 0.0, "longest": 0, "how": "clear sky"}
        out.magnitude[c.name] = float(np.max(values)) if values.size else 0.0
        return values, 0, []
    if src.constant_text is not None:
        value = _constant(series, src, fine.step)
        out.made_up[c.name] = {"values": 0, "of": fine.n, "share": 0.0, "longest": 0, "how": "constant"}
        out.magnitude[c.name] = abs(value)
        return np.full(fine.n, value), 0, []
    raws = []
    for field in src.terms:
        raw = np.full(fine.n, np.nan)
        raw[fine.k] = series.fields[field]
        raws.append(raw)
    fields = list(src.terms) + src.phase_fields()
    if fill == "none":
        faults = []
        for field in src.terms:
            missing = np.isnan(series.fields[field])
            if missing.any():
                faults += _missing_lines(series, field, missing)
        if faults:
            for field in src.phase_fields():
                if np.isnan(series.fields[field]).any():
                    faults += _missing_lines(series, field, np.isnan(series.fields[field]))
            return raws[0], 0, faults
    else:
        gaps = _made_up(series, src, fine, fields, out)
        if gaps:
            return raws[0], 0, gaps
    # the records whose value of the column is made up: any field that feeds it missing there
    missing = np.zeros(series.times.size, dtype=bool)
    for field in fields:
        missing |= np.isnan(series.fields[field])
    filled = int(missing.sum())
    faults = []
    parts = []
    for field, raw in zip(src.terms, raws):
        total = None
        if field in series.accumulated:
            total = raw
            raw, first_missing = _differenced(series, field, raw, fine, out, leads.get(field))
            if first_missing and fill == "none":
                faults.append(f"{series.place(0)}: field {field}: the first total of an accumulated "
                              "field gives no amount for its record (its total is not 0); "
                              "fill with --fill interpolate (the first amount is then 0)")
            filled += first_missing and not missing[:1].any()
            if first_missing:
                _first_amount_made_up(c.name, field, out)
        parts.append((field, raw, total))
    solid = None
    if src.phase is not None:
        solid, _, phase_faults = _solid(series, src, fine, fill)
        faults += phase_faults
    if faults:
        return raws[0], 0, faults
    if len(parts) == 1:
        field, raw, total = parts[0]
        if solid is not None:
            raw = raw * solid
        values = _converted(series, src, field, raw, total, fine.step, out)
    else:
        values = np.zeros(fine.n)
        terms = 0.0
        for field, raw, total in parts:
            values = values + _converted(series, src, field, raw, total, fine.step, out)
            terms += out.magnitude[c.name]
        out.magnitude[c.name] = terms
        out.conversions.append(f"{src.field} to {c.name}: the sum of {', '.join(src.terms)}, each in "
                               f"{c.header_unit}, missing where any is")
        if solid is not None:
            values = values * solid
    if src.phase is not None:
        out.conversions.append(f"{src.field} to {c.name}: times (1 - {src.phase_text()}), the solid fraction")
    return _filled(series, src, values, fine, out), filled, []


def _constant(series, src, step):
    """The value of a constant column in its unit, from "VALUE" or "VALUE UNIT"."""
    c = src.column
    text = src.constant_text.strip()
    number, _, unit = text.partition(" ")
    try:
        value = float(number)
    except ValueError:
        raise Refused(f"--set {c.name}={text}: {number!r} is not a number") from None
    if value != value or value in (float("inf"), float("-inf")):
        raise Refused(f"--set {c.name}={text}: not a finite number")
    if unit.strip():
        try:
            conv = units.plan(f"--set {c.name}", unit.strip(), c, step // 60)
        except units.UnitError as err:
            raise Refused(f"--set {c.name}={text}: {err}") from None
        if conv.per_interval:
            raise Refused(f"--set {c.name}={text}: an amount is no rate; give the value in "
                          f"{c.header_unit}")
        value = float(conv.apply([value])[0])
    if not c.low <= value <= c.high:
        raise Refused(f"--set {c.name}={text}: {value!r} {c.header_unit} is outside {c.low:g} to {c.high:g}")
    src.constant = value
    return value


def _runs(missing):
    """(start, length) of each run of True in the boolean array `missing`."""
    if not missing.any():
        return []
    m = np.concatenate(([False], missing, [False])).astype(np.int8)
    d = np.diff(m)
    starts, ends = np.nonzero(d == 1)[0], np.nonzero(d == -1)[0]
    return list(zip(starts.tolist(), (ends - starts).tolist()))


def _made_up(series, src, fine, fields, out):
    """Refusals of the gaps longer than the column's --max-gap (a gap: a run
    of grid points where a field that feeds the column has no value, missing
    records included); records what filling makes up in out.made_up."""
    c = src.column
    missing = np.zeros(fine.n, dtype=bool)
    for field in fields:
        has = np.zeros(fine.n, dtype=bool)
        has[fine.k] = ~np.isnan(series.fields[field])
        missing |= ~has
    runs = _runs(missing)
    limit = out.max_gap.get(c.name, MAX_GAP)
    long_runs = [(a, n) for a, n in runs if n * fine.step > limit
                 and (c.kind == "rate" or (a > 0 and a + n < fine.n))]
    if c.name == "swdown" and out.position is not None and out.utc_shift is not None and long_runs:
        # a night is dark at any length: only gaps that hold daylight count against --max-gap
        from . import sun
        dark = sun.down_throughout(fine.times + out.utc_shift, fine.step, *out.position)
        long_runs = [(a, n) for a, n in long_runs if not dark[a:a + n].all()]
    longest = max((n for _, n in runs), default=0) * fine.step
    out.made_up[c.name] = {"values": int(missing.sum()), "of": int(fine.n),
                           "share": float(missing.sum()) / fine.n if fine.n else 0.0,
                           "longest": int(longest), "how": ""}
    out.runs[c.name] = [[a, n, _method(c, out)] for a, n in runs]
    for a, n in long_runs:
        out.too_long[a:a + n] = True
    lines = []
    for a, n in long_runs[:GAPS_SHOWN]:
        # the gap's first record that the file holds (a missing value), else the file alone
        held = np.nonzero(fine.record_of[a:a + n] >= 0)[0]
        where = fine.place(series, a + int(held[0])) if held.size else series.path
        lines.append(f"{where}: column {c.name} "
                     f"({src.field}): a gap of {duration_text(n * fine.step)}, {label(fine.times[a])} to "
                     f"{label(fine.times[a + n - 1])} ({n} record{'s' if n > 1 else ''}), longer than "
                     f"--max-gap {duration_text(limit)}: choose the period with --start/--end, or allow it "
                     f"with --max-gap {c.name}=DURATION")
    if len(long_runs) > GAPS_SHOWN:
        lines.append(f"{series.path}: column {c.name}: ... and {len(long_runs) - GAPS_SHOWN} more gaps "
                     f"longer than --max-gap {duration_text(limit)}")
    return lines


def _method(c, out):
    """How --fill makes up the values of column `c`, as the provenance file names it."""
    if c.kind == "rate":
        return "zero"
    if c.name == "swdown":
        return "interpolated" if out.position is None else "sun"
    return "interpolated"


def _first_amount_made_up(column, field, out):
    """The first amount of an accumulated `field` taken as 0 (its total is not
    0 and nothing lies before it): counted among the values made up."""
    made = out.made_up.get(column)
    if made is None:
        return
    runs = out.runs.setdefault(column, [])
    if runs and runs[0][0] == 0:
        return  # the first record is already in a gap
    made["values"] += 1
    made["share"] = made["values"] / made["of"] if made["of"] else 0.0
    made["longest"] = max(made["longest"], out.step)
    runs.insert(0, [0, 1, f"0, the first amount of the accumulated {field}"])


GAPS_SHOWN = 5    # gaps too long shown per column
MISSING_SHOWN = 3  # missing values shown by their line per field


def _missing_lines(series, field, missing):
    """A few missing values of `field` by their line, then the field's count,
    share, first line and longest run."""
    at = np.nonzero(missing)[0]
    lines = [f"{series.place(i)}: field {field}: {series.missing_note}; fill with --fill interpolate"
             for i in at[:MISSING_SHOWN]]
    n = int(missing.sum())
    a, length = max(_runs(missing), key=lambda r: (r[1], -r[0]))
    share = 100.0 * n / missing.size
    run = f"{length} record{'s' if length > 1 else ''} from {_record_name(series, a)}"
    lines.append(f"{series.path}: field {field}: {n} missing value{'s' if n > 1 else ''} of {missing.size} "
                 f"({share:.1f} %), the first at {_record_name(series, int(at[0]))}, the longest run {run}")
    return lines


def _record_name(series, i):
    """Record i as "line N" or "time index I (DATE)"."""
    return series.record_name(i)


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


def _solid(series, src, fine, fill):
    """(the solid fraction of the precipitation on the fine grid, values
    filled, faults)."""
    phase_field = src.phase
    phase = np.full(fine.n, np.nan)
    phase[fine.k] = series.fields[phase_field]
    faults = []
    if src.phase_kind == "wetbulb":
        phase = _wet_bulb_liquid(series, src, fine)
        missing = np.zeros(series.times.size, dtype=bool)
        for field in src.phase_fields():
            missing |= np.isnan(series.fields[field])
        if fill == "none":
            for field in src.phase_fields():
                if np.isnan(series.fields[field]).any():
                    faults += _missing_lines(series, field, np.isnan(series.fields[field]))
            return 1.0 - phase, 0, faults
        phase, _ = grid.interpolate(phase, fine.times.astype(float))
        return 1.0 - phase, int(missing.sum()), faults
    if src.phase_kind == "temperature":
        unit = series.units.get(phase_field)
        if unit is None:
            raise Refused(f"{series.path}: field {phase_field}: the source gives no unit; "
                          f"give one with --units {phase_field}=UNIT")
        try:
            conv = units.plan(phase_field, unit, columns.column("sst"), fine.step // 60)
        except units.UnitError as err:
            raise Refused(f"{series.path}: field {phase_field}: {err}; the air temperature of "
                          "--phase temperature:FIELD must be a temperature") from None
        phase = np.clip((conv.apply(phase) - src.phase_low) / (src.phase_high - src.phase_low), 0.0, 1.0)
    else:
        bad = (phase < 0) | (phase > 1)
        if bad.any():
            i = int(np.argmax(bad))
            faults.append(f"{fine.place(series, i)}: field {phase_field}: the liquid fraction "
                          f"{phase[i]!r} is outside 0 to 1")
    missing = np.isnan(series.fields[phase_field])
    if fill == "none":
        if missing.any():
            faults += _missing_lines(series, phase_field, missing)
        return 1.0 - phase, 0, faults
    # The fraction is a state: interpolated across a gap or a missing value;
    # where nothing lies on both sides the snowfall is filled with 0.
    phase, _ = grid.interpolate(phase, fine.times.astype(float))
    return 1.0 - phase, int(missing.sum()), faults


def _field_in(series, field, column_unit, fine, what):
    """`field` on the fine grid in `column_unit` (a pint unit text), NaN where missing."""
    values = np.full(fine.n, np.nan)
    values[fine.k] = series.fields[field]
    unit = series.units.get(field)
    if unit is None:
        raise Refused(f"{series.path}: field {field}: the source gives no unit; give one with --units {field}=UNIT")
    reg = units.registry()
    try:
        q = reg.Quantity(values, units.parse(unit))
        return np.asarray(q.to(column_unit).magnitude, dtype=float)
    except (units.UnitError, Exception) as err:
        raise Refused(f"{series.path}: field {field}: unit {unit!r} is not {what}") from err


def wet_bulb(t, rh, p):
    """degC of the wet-bulb temperature at air temperature `t` (degC), relative humidity `rh` (0 to 1) and
    pressure `p` (hPa): the root of es(Tw) - 6.6e-4 (1 + 0.00115 Tw) p (t - Tw) = rh es(t), es the
    saturation vapour pressure over water (Magnus: 6.112 exp(17.67 T / (T + 243.5)) hPa), by bisection."""
    def es(x):
        return 6.112 * np.exp(17.67 * x / (x + 243.5))
    e = np.clip(rh, 0.0, 1.0) * es(t)
    low, high = t - 60.0, np.array(t, dtype=float)
    for _ in range(60):
        mid = (low + high) / 2
        above = es(mid) - 6.6e-4 * (1 + 0.00115 * mid) * p * (t - mid) - e > 0
        high = np.where(above, mid, high)
        low = np.where(above, low, mid)
    return (low + high) / 2


def standard_pressure(altitude):
    """hPa of the standard atmosphere at `altitude` metres."""
    return 1013.25 * (1 - 2.25577e-5 * altitude) ** 5.25588


def _wet_bulb_liquid(series, src, fine):
    """The liquid fraction on the fine grid: 1 where the wet-bulb temperature is above the threshold."""
    rh_field, p_field = src.phase_low
    t = _field_in(series, src.phase, "degC", fine, "a temperature")
    if series.units.get(rh_field) in ("%", "percent"):
        rh = _field_in_percent(series, rh_field, fine)
    else:
        rh = _field_in(series, rh_field, "dimensionless", fine, "a relative humidity (1, or %)")
    if p_field is not None:
        p = _field_in(series, p_field, "hPa", fine, "a pressure")
    elif series.altitude is not None:
        p = np.full(fine.n, standard_pressure(series.altitude))
    else:
        raise Refused(f"{series.path}: --phase wetbulb:{src.phase}:{rh_field}: neither a pressure field nor "
                      "the station's altitude is known: give wetbulb:TA:RH:P")
    tw = wet_bulb(t, rh, p)
    liquid = np.where(tw > src.phase_high, 1.0, 0.0)
    return np.where(np.isnan(tw), np.nan, liquid)


def _field_in_percent(series, field, fine):
    values = np.full(fine.n, np.nan)
    values[fine.k] = series.fields[field]
    return values / 100.0


def _converted(series, src, field, raw, total, step, out):
    """`raw` of `field` in the column's unit; the conversion is told in
    out.conversions and the size of its terms kept in out.magnitude."""
    c = src.column
    unit = series.units.get(field)
    if unit is None:
        raise Refused(f"{series.path}: field {field}: the source gives no unit; "
                      f"give one with --units {field}=UNIT")
    density = None
    if c.name == "swe" and swe_is_depth(series, field, unit):
        if out.density is None:
            raise Refused(f"{series.path}: field {field}: a snow depth, not a water equivalent: give "
                          "--snow-density KG_M3 (the mean density of the snow, such as 300) to turn it "
                          "into swe, or map swe to a water equivalent")
        density = out.density
        out.density_used = field
    elif c.name != "swe" and field in series.depths_given:
        raise Refused(f"{series.path}: field {field}: a snow depth cannot feed the {c.name} column")
    if getattr(src, "clearsky", False):
        return _clear_sky(series, src, FineLike(series, step, out), out, (field, unit, raw))
    if c.name == "sst" and out.longwave and total is None and _is_irradiance(unit):
        return _from_longwave(series, c, field, unit, raw, step, out)
    try:
        conv = units.plan(field, unit, c, step // 60, density=density)
    except units.UnitError as err:
        text = str(err).replace("--units FIELD=", f"--units {field}=")
        if c.name == "sst" and _is_irradiance(unit):
            text += " (an outgoing long-wave flux? give --sst-from-longwave)"
        raise Refused(f"{series.path}: field {field}: {text}") from None
    offset = float(conv.apply([0.0])[0])
    terms = abs(offset)
    if total is not None and np.isfinite(total).any():
        terms += abs(float(conv.apply([1.0])[0]) - offset) * float(np.nanmax(np.abs(total)))
    out.magnitude[c.name] = terms
    told = "" if total is None else "accumulated total differenced per record"
    if not conv.identity():
        out.conversions.append(conv.describe() + (f" ({told})" if told else ""))
    elif told:
        out.conversions.append(f"{field} to {c.name}: {told}")
    values = conv.apply(raw)
    if field in series.packing:
        values = _unpacked(series, c, field, unit, conv, values, out)
    return values


CLEAR_SKY = "clearsky"  # --set swdown=clearsky[:CLOUD]: the short-wave of the clear-sky model


# a cloud cover's units: the fraction of the sky per unit
_CLOUD_UNITS = {"1": 1.0, "fraction": 1.0, "dimensionless": 1.0, "-": 1.0, "%": 0.01, "percent": 0.01,
                "octa": 0.125, "octas": 0.125, "okta": 0.125, "oktas": 0.125, "1/8": 0.125}


class FineLike:
    """The grid times of `out` (those of the source's interval), for a conversion handed only the step."""

    def __init__(self, series, step, out):
        self.times, self.step = out.fine_times, step


def _clear_sky(series, src, fine, out, cloud):
    """The short-wave column from the clear-sky model at the station (the mean over each record's
    interval), scaled by a cloud cover (field, unit, values: a fraction, percent or octas) by the
    Kasten-Czeplak relation when one is given."""
    from . import sun
    what = f"--set swdown={src.constant_text or CLEAR_SKY + ':' + src.field}"
    if out.position is None:
        raise Refused(f"{series.path}: {what}: the clear-sky model needs the station's position: give --lat "
                      "and --lon (or latitude and longitude in the file)")
    if out.utc_shift is None:
        raise Refused(f"{series.path}: {what}: the source does not say its time zone, so the sun cannot be "
                      "placed; give --source-tz")
    values = sun.clear_sky_mean(fine.times.astype(np.float64) + out.utc_shift, fine.step, *out.position)
    if cloud is None:
        out.conversions.append("swdown: the clear-sky model at the station, the mean over each record's interval")
        return values
    field, unit, raw = cloud
    scale = _CLOUD_UNITS.get(unit.strip().lower())
    if scale is None:
        raise Refused(f"{series.path}: field {field}: a cloud cover in {unit!r}: give it as a fraction (1), "
                      "in percent (%) or in octas") from None
    fraction = raw * scale
    out.conversions.append(f"{field} to swdown: the clear-sky model at the station times 1 - 0.75 N^3.4, N the "
                           f"cloud cover of {field} as a fraction (Kasten-Czeplak)")
    return sun.kasten_czeplak(values, fraction)


SIGMA = 5.670374419e-8  # W m-2 K-4, the Stefan-Boltzmann constant
SNOW_EMISSIVITY = 0.99


def _is_irradiance(unit):
    try:
        units.plan("F", unit, columns.column("swdown"), 60)
    except units.UnitError:
        return False
    return True


def _from_longwave(series, c, field, unit, raw, step, out):
    """The surface temperature (degC) of an outgoing long-wave flux: (OLWR / (0.99 sigma))^(1/4), a snow
    surface's emissivity 0.99; held at most 0 degC while snow lies (see build)."""
    conv = units.plan(field, unit, columns.column("swdown"), step // 60)
    flux = conv.apply(raw)
    # no flux is 0 K, which the column's range refuses
    values = np.power(np.maximum(flux, 0.0) / (SNOW_EMISSIVITY * SIGMA), 0.25) - 273.15
    out.magnitude[c.name] = 273.15
    out.sst_from_longwave = field
    out.conversions.append(f"{field} to {c.name}: outgoing long-wave ({unit}) -> surface temperature "
                           f"(OLWR / ({SNOW_EMISSIVITY:g} sigma))^(1/4) - 273.15 degC, at most 0 degC while snow lies")
    return values


def _unpacked(series, c, field, unit, conv, values, out):
    """`values` of a field stored packed as integers, its resolution told in
    out.packed.  A packed surface temperature decodes the melting point to
    within half a packing step of it, which may lie below 0 degC and lose
    every melting hour (growth needs sst >= ABSTMP, often 0): values within
    half a step of 0 degC are set to 0 degC, and a note says how many."""
    scale, offset = series.packing[field]
    out.packed[field] = {"scale_factor": scale, "add_offset": offset, "resolution": f"{abs(scale):g} {unit}"}
    if c.name != "sst":
        return values
    half = abs(float(conv.apply([scale])[0]) - float(conv.apply([0.0])[0])) / 2
    near = np.abs(values) <= half * (1 + 1e-9)
    snapped = int((near & (values != 0)).sum())
    if snapped:
        out.notes.append(f"{field} is packed in steps of {abs(scale):g} {unit}: {snapped} value"
                         f"{'s' if snapped > 1 else ''} within half a step ({half:.3g} degC) of the melting "
                         "point set to 0 degC")
    return np.where(near, 0.0, values)


def swe_is_depth(series, field, unit):
    """Whether `field` (in `unit`), feeding swe, is a snow depth (True) or a
    water equivalent (False).  A field named with --depth is a depth; one
    whose unit says water (mm w.e., m of water equivalent, kg m-2) or whose
    standard name is a snow amount, or whose name says so (SWE), is water,
    whatever its name; one that a
    standard name or its name (HS, snow_depth, ...) marks as a depth is a
    depth.  A bare length that nothing marks is refused: as water it would be
    about three times too large if it were a depth."""
    if field in series.depths_given:
        return True
    if units.water_marked(unit) or field in series.waters or units.dimension_of(unit) == "mass per area" or \
            field.lower() in WATER_FIELD_NAMES:
        return False
    if field in series.depths:
        return True
    if units.dimension_of(unit) == "length":
        raise Refused(f"{series.path}: field {field}: a length ({unit}) that says neither water equivalent "
                      f"nor snow depth: give --units \"{field}={unit} w.e.\" for a depth of water, or "
                      f"--depth {field} with --snow-density KG_M3 for a depth of snow")
    return False


def _filled(series, src, values, fine, out):
    """Gaps and missing values filled: a rate with 0, short-wave radiation by
    the sun, another state by interpolation in time (refused where nothing
    lies on one side)."""
    if src.column.kind == "rate":
        return np.where(np.isnan(values), 0.0, values)
    if src.column.name == "swdown" and np.isnan(values).any():
        from . import sun
        values, how = sun.fill(series, src, values, fine, out.position, out.utc_shift)
        out.made_up[src.column.name]["how"] = how
        edge = np.nonzero(np.isnan(values))[0]
    else:
        values, edge = grid.interpolate(values, fine.times.astype(float))
    if edge.size:
        i = int(edge[0])
        which = "start" if i < fine.n // 2 else "end"
        raise Refused(f"{fine.place(series, i)}: field {src.field}: missing at the {which} of the series "
                      f"({label(fine.times[i])}), where nothing lies on both sides to interpolate "
                      "from; choose the period with --start/--end")
    return values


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
