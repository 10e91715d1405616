"""The sun at the station: its elevation, the clear-sky short-wave radiation,
and gaps of measured short-wave radiation filled by them."""

import numpy as np

from .source import Refused

SOLAR_CONSTANT = 1361.0  # W m-2 at the mean distance of the earth from the sun

# Below this elevation of the sun's centre a measured short-wave flux is
# taken as none, and a clear-sky ratio is not taken from it (near the horizon
# the ratio of two small numbers says nothing).
NIGHT_ELEVATION = 0.0
MAX_CLIMB = 0.25  # degrees a minute: the fastest the sun's elevation changes (a full turn a day)
RATIO_ELEVATION = 5.0


def elevation(utc_seconds, lat, lon):
    """Degrees of the sun's elevation above the horizon at the UTC times
    (seconds since 1970) at latitude `lat` and longitude `lon` (degrees east):
    the usual low-precision formulas of declination, equation of time and
    hour angle (errors of a few tenths of a degree)."""
    t = np.asarray(utc_seconds, dtype=np.float64)
    days = np.floor(t / 86400.0)
    day_of_year = (days - _year_start(t)) + 1.0
    hours = (t % 86400.0) / 3600.0
    g = 2.0 * np.pi / 365.0 * (day_of_year - 1.0 + (hours - 12.0) / 24.0)
    eqtime = 229.18 * (0.000075 + 0.001868 * np.cos(g) - 0.032077 * np.sin(g)
                       - 0.014615 * np.cos(2 * g) - 0.040849 * np.sin(2 * g))
    decl = (0.006918 - 0.399912 * np.cos(g) + 0.070257 * np.sin(g) - 0.006758 * np.cos(2 * g)
            + 0.000907 * np.sin(2 * g) - 0.002697 * np.cos(3 * g) + 0.00148 * np.sin(3 * g))
    solar_minutes = hours * 60.0 + eqtime + 4.0 * lon
    hour_angle = np.radians(solar_minutes / 4.0 - 180.0)
    phi = np.radians(lat)
    sin_elev = np.sin(phi) * np.sin(decl) + np.cos(phi) * np.cos(decl) * np.cos(hour_angle)
    return np.degrees(np.arcsin(np.clip(sin_elev, -1.0, 1.0)))


def _year_start(t):
    """Days since 1970 of 1 January of the year of each time."""
    days = np.floor(t / 86400.0).astype("datetime64[D]")
    return days.astype("datetime64[Y]").astype("datetime64[D]").astype(np.float64)


def clear_sky(elev):
    """W m-2 of short-wave radiation on a level surface under a clear sky at
    sun elevations `elev` (degrees): the solar constant through an air mass of
    1 / sin(elevation) with a transmittance of 0.7 per air mass (0 at night)."""
    s = np.sin(np.radians(np.asarray(elev, dtype=np.float64)))
    out = np.zeros_like(s)
    up = s > 0
    air_mass = 1.0 / s[up]
    out[up] = SOLAR_CONSTANT * s[up] * 0.7 ** (air_mass ** 0.678)
    return out


def fill(series, src, values, fine, position, utc_shift):
    """(short-wave `values` (W m-2 on the fine grid) with their inner gaps
    filled, how they were filled).  With the station's position: zero while
    the sun is below the horizon, in daylight the clear-sky radiation times
    the ratio of measured to clear-sky radiation, interpolated in time
    between the nearest measured values with the sun at least
    RATIO_ELEVATION above the horizon on each side of the gap.  Without a
    position: by a straight line, refused where a gap spans a sunrise or a
    sunset (a neighbour zero, the other not) or a time of day at which the
    series' own short-wave is 0 on at least half its complete days (a
    night), and, with fewer than COMPLETE_DAYS complete days to learn its
    nights from, wherever it is longer than one record.  Values missing at
    either end stay missing."""
    missing = np.isnan(values)
    have = np.nonzero(~missing)[0]
    if have.size == 0:
        return values, ""
    inner = missing.copy()
    inner[:have[0]] = False
    inner[have[-1] + 1:] = False
    if not inner.any():
        return values, ""
    from .convert import label
    out = values.copy()
    times = fine.times.astype(np.float64)
    gaps = _gaps(inner)
    if position is None:
        dark, days = _dark_times(fine.times, values, fine.step)
        for a, n in gaps:
            before, after = out[a - 1], out[a + n]
            if (before > 0) != (after > 0):
                raise Refused(f"{fine.place(series, a - 1)}: field {src.field}: the gap {label(fine.times[a])} "
                              f"to {label(fine.times[a + n - 1])} spans a sunrise or a sunset, and the "
                              "station's position is not known: give --lat and --lon (or latitude and "
                              "longitude in the file) to fill it by the sun")
            _refuse_a_night(series, src, fine, a, n, dark, days)
        out[inner] = np.interp(times[inner], times[~missing], out[~missing])
        return out, "short-wave interpolated in time (no position known)"
    if utc_shift is None:
        raise Refused(f"{series.path}: field {src.field}: the source does not say its time zone, so the "
                      "sun cannot be placed to fill the short-wave gaps; give --source-tz")
    lat, lon = position
    elev = elevation(times + utc_shift, lat, lon)
    potential = clear_sky(elev)
    usable = ~missing & (elev >= RATIO_ELEVATION) & (potential > 0)
    ratio = np.full(values.size, np.nan)
    ratio[usable] = np.clip(out[usable] / potential[usable], 0.0, 1.5)
    for a, n in gaps:
        span = np.arange(a, a + n)
        night = elev[span] <= NIGHT_ELEVATION
        out[span[night]] = 0.0
        day = span[~night]
        if day.size == 0:
            continue
        left = np.nonzero(usable[:a])[0]
        right = np.nonzero(usable[a + n:])[0]
        # the ratio of the measured daylight next to the gap, without crossing another gap's night
        k_left = ratio[left[-1]] if left.size and left[-1] >= _day_start(elev, a) else np.nan
        k_right = ratio[a + n + right[0]] if right.size and a + n + right[0] <= _day_end(elev, a + n - 1) \
            else np.nan
        if np.isnan(k_left) and np.isnan(k_right):
            raise Refused(f"{fine.place(series, a - 1)}: field {src.field}: the gap {label(fine.times[a])} to "
                          f"{label(fine.times[a + n - 1])} holds daylight, but no measured daylight lies "
                          "beside it on the same day to scale the clear-sky radiation by")
        if np.isnan(k_left):
            k = np.full(day.size, k_right)
        elif np.isnan(k_right):
            k = np.full(day.size, k_left)
        else:
            tl, tr = times[left[-1]], times[a + n + right[0]]
            k = k_left + (k_right - k_left) * (times[day] - tl) / (tr - tl)
        out[day] = k * potential[day]
    return out, "short-wave filled by the sun (zero at night, the clear-sky ratio by day)"


# A series' own nights are learnt from at least this many complete days.
COMPLETE_DAYS = 3

_NO_POSITION = ("and the station's position is not known: give --lat and --lon (or latitude and longitude "
                "in the file) to fill it by the sun")


def _dark_times(times, values, step):
    """(seconds after midnight at which the short-wave `values` are 0 on at
    least half the complete days (every record there, none missing), the
    number of complete days)."""
    day = times // 86400
    per_day = 86400 // step if 86400 % step == 0 else 0
    if per_day == 0:
        return {}, 0
    days, first, counts = np.unique(day, return_index=True, return_counts=True)
    complete = [d for d, c in zip(days.tolist(), counts.tolist()) if c == per_day]
    have = ~np.isnan(values)
    complete = [d for d in complete if have[day == d].all()]
    if not complete:
        return {}, 0
    on = np.isin(day, complete)
    slot = (times % 86400)[on]
    zero = values[on] <= 0
    slots, inverse = np.unique(slot, return_inverse=True)
    zeros = np.bincount(inverse, weights=zero.astype(float), minlength=slots.size)
    dark = {int(t): int(z) for t, z in zip(slots.tolist(), zeros.tolist()) if 2 * z >= len(complete)}
    return dark, len(complete)


def _refuse_a_night(series, src, fine, a, n, dark, days):
    """Refused: a gap that spans a night of the series, or, with too few days to
    tell, one longer than a record."""
    from .convert import label
    span = f"the gap {label(fine.times[a])} to {label(fine.times[a + n - 1])}"
    if days < COMPLETE_DAYS:
        if n > 1:
            raise Refused(f"{series.path}: field {src.field}: {span} ({n} records) may hold a night: the series "
                          f"has {days} complete day{'s' if days != 1 else ''}, fewer than {COMPLETE_DAYS} to "
                          f"learn its nights from, {_NO_POSITION}")
        return
    for i in range(a, a + n):
        zeros = dark.get(int(fine.times[i] % 86400))
        if zeros is not None:
            raise Refused(f"{series.path}: field {src.field}: {span} spans {label(fine.times[i])[11:]}, when "
                          f"the series' own short-wave is 0 on {zeros} of its {days} complete days (a night), "
                          f"{_NO_POSITION}")


def clear_sky_mean(utc_end, step, lat, lon):
    """W m-2: the mean clear-sky radiation over the interval of `step` seconds
    that ends at each of `utc_end` (seconds UTC), sampled every 5 minutes
    (the ends counted half, as the trapezoid rule does)."""
    t = np.asarray(utc_end, dtype=np.float64)
    samples = max(1, int(step // 300))
    total = np.zeros(t.size)
    for j in range(samples + 1):
        weight = 0.5 if j in (0, samples) else 1.0
        total += weight * clear_sky(elevation(t - step + j * step / samples, lat, lon))
    return total / samples


def kasten_czeplak(clear, cloud):
    """Short-wave under a cloud cover `cloud` (a fraction of the sky, 0 to 1): the clear-sky value times
    1 - 0.75 cloud^3.4 (Kasten and Czeplak)."""
    return clear * (1.0 - 0.75 * np.power(np.clip(cloud, 0.0, 1.0), 3.4))


def down_throughout(utc_end, step, lat, lon):
    """True for each record (ending at `utc_end`, seconds UTC, of `step`
    seconds) during all of whose interval the sun stays below the horizon
    (sampled every 5 minutes, the ends included)."""
    t = np.asarray(utc_end, dtype=np.float64)
    samples = max(1, int(step // 300))
    first, last = elevation(t - step, lat, lon), elevation(t, lat, lon)
    # The sun climbs at most a quarter of a degree a minute, so between ends below the horizon it stays
    # under (first + last + 0.25 step_minutes) / 2: only the records near a sunrise or a sunset are sampled.
    up = (first > NIGHT_ELEVATION) | (last > NIGHT_ELEVATION)
    unsure = ~up & ((first + last + MAX_CLIMB * step / 60.0) / 2 >= NIGHT_ELEVATION)
    for j in range(1, samples):
        at = np.nonzero(unsure)[0]
        if at.size == 0:
            break
        risen = elevation(t[at] - step + j * step / samples, lat, lon) > NIGHT_ELEVATION
        up[at[risen]] = True
        unsure[at[risen]] = False
    return ~up


def _gaps(mask):
    m = np.concatenate(([False], mask, [False])).astype(np.int8)
    d = np.diff(m)
    starts, ends = np.nonzero(d == 1)[0], np.nonzero(d == -1)[0]
    return list(zip(starts.tolist(), (ends - starts).tolist()))


def _day_start(elev, i):
    """The first grid point of the daylight that holds point i (or follows it)."""
    j = i
    while j > 0 and elev[j - 1] > NIGHT_ELEVATION:
        j -= 1
    return j


def _day_end(elev, i):
    """The last grid point of the daylight that holds point i (or precedes it)."""
    j = i
    while j + 1 < elev.size and elev[j + 1] > NIGHT_ELEVATION:
        j += 1
    return j
