"""Totals that pass as amounts: a field accumulated since a daily reset (as
reanalysis files store snowfall and radiation, summed from 00 UTC) read as
if each value were the amount of its own record would count each hour's
snow or energy many times over."""

import re

import numpy as np

# A daily reset is looked for over at least this many days; shorter series
# are not tested (and the summary says so).
DAYS = 3
# Falls at the same hour on at least this many days: one fall says nothing.
FALLS = 2
# Records a day needed to tell a reset from the end of a shower (with fewer, two showers that stop in
# the same slot of the day would look alike); coarser series are not tested.
PER_DAY = 8

# "accumulated", "Accumulation", or acc/accum as a word of a name (snow_acc, ACCUM_SNOW)
_SAYS = re.compile(r"accumulat|(?<![a-z])acc(um)?(?![a-z])", re.IGNORECASE)


def daily_reset(times, values):
    """(seconds after midnight of the reset, days that fell there) when
    `values` (at `times`, seconds on the series' clock) never fall but at one
    fixed time of day, and fall there after each day on which they rose, on
    at least FALLS days; None when not; "short" when the series spans fewer
    than DAYS days or holds fewer than PER_DAY records a day, which is not
    tested."""
    ok = np.isfinite(values)
    t, v = np.asarray(times)[ok], np.asarray(values)[ok]
    if t.size < 3 or t[-1] - t[0] < DAYS * 86400:
        return "short"
    d = np.diff(v)
    if np.median(np.diff(t)) * PER_DAY > 86400:
        return "short"
    falls = np.nonzero(d < 0)[0] + 1
    if falls.size < FALLS:
        return None
    at = t[falls] % 86400
    if not np.all(at == at[0]):
        return None
    reset = int(at[0])
    day = (t - reset) // 86400
    within = day[1:] == day[:-1]
    rose = set(day[1:][within & (d > 0)].tolist())
    fell = set(day[falls].tolist())
    present = set(day.tolist())
    if any(k + 1 in present and k + 1 not in fell for k in rose):
        return None
    return reset, len(fell)


def refusals(series, fields):
    """(refusal lines, fields not tested) for the `fields` of `series` that
    feed amounts or fluxes and are not marked accumulated: those whose name,
    long name or cell methods say accumulated, or whose values reset daily."""
    lines, short = [], []
    for field in fields:
        if field in series.accumulated:
            continue
        said = [(what, text) for what, text in [("name", field)] + sorted(series.attributes.get(field, {}).items())
                if isinstance(text, str) and _SAYS.search(text)]
        if said:
            what, text = said[0]
            lines.append(f"{series.path}: field {field}: its {what.replace('_', ' ')} ({text!r}) says it is "
                         f"accumulated, a total since a reference time: give --accumulated {field} to turn "
                         "it into amounts per record")
            continue
        got = daily_reset(series.times, series.fields[field])
        if got == "short":
            short.append(field)
        elif got is not None:
            reset, days = got
            lines.append(f"{series.path}: field {field}: looks accumulated, a total since a daily reset: it "
                         f"never falls but at {reset // 3600:02d}:{reset % 3600 // 60:02d} on each day it rose "
                         f"({days} days); give --accumulated {field} to turn it into amounts per record")
    return lines, short
