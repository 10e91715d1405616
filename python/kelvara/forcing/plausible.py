"""Warnings about a forcing that converts but looks wrong: what the numbers
cannot refuse, and a user should see before a season of runs."""

import numpy as np

from . import columns
# The night check: a record's value is the mean of its interval, the one
# that ends at its stamp, so a record is dark only when the sun stays below
# the horizon all through that interval.  Short-wave above NIGHT_SWDOWN on
# dark records, holding more than NIGHT_SHARE of the energy of their day, is
# warned about (twilight, a sensor's offset of a watt or two and a mean over
# an interval that holds the sunset stay below).  kelvara-check warns by the
# same figures and words (provenance_check.cpp).
NIGHT_SWDOWN = 5.0
NIGHT_SHARE = 0.01
# The short-wave's day centred this many hours or more from the sun's: a clock
# that is wrong, rather than noise.
CLOCK_HOURS = 0.5


def night_check(utc_end, swdown, step, lat, lon):
    """(records of short-wave above NIGHT_SWDOWN with the sun down all through
    their interval, on days where those hold more than NIGHT_SHARE of the
    day's energy; their share of those days' energy; hours from the sun's
    day to the short-wave's, None when the short-wave has no day) for records
    ending at `utc_end` (seconds UTC) of `step` seconds.  The day is the
    record's date on the clock of `utc_end` itself."""
    from . import sun
    t = np.asarray(utc_end, dtype=np.float64)
    sw = np.asarray(swdown, dtype=np.float64)
    dark = sun.down_throughout(t, step, lat, lon)
    bright = dark & (sw > NIGHT_SWDOWN)
    day = np.floor(t / 86400.0).astype(np.int64)
    days, where = np.unique(day, return_inverse=True)
    energy = np.bincount(where, weights=np.maximum(sw, 0.0), minlength=days.size)
    dark_energy = np.bincount(where, weights=np.where(bright, sw, 0.0), minlength=days.size)
    flagged = dark_energy > NIGHT_SHARE * energy
    hits = bright & flagged[where]
    share = float(dark_energy[flagged].sum() / energy[flagged].sum()) if flagged.any() else 0.0
    # the energy-weighted mean time of day of the short-wave and of the clear-sky sun, each record at
    # the middle of its interval
    middle = t - step / 2.0
    angle = 2 * np.pi * (middle % 86400.0) / 86400.0
    potential = sun.clear_sky(sun.elevation(middle, lat, lon))
    shift = None
    weights = np.maximum(sw, 0.0)
    if weights.sum() > 0 and potential.sum() == 0:
        shift = float("inf")  # short-wave, and never a sun: the clock, whatever its shift
    elif weights.sum() > 0:
        own = np.sum(weights * np.exp(1j * angle))
        sky = np.sum(potential * np.exp(1j * angle))
        if abs(own) > 0.1 * weights.sum():  # a day to speak of: not the same at every hour
            shift = float(np.angle(own / sky)) * 24 / (2 * np.pi)
    return int(hits.sum()), share, shift, (int(np.argmax(hits)) if hits.any() else None)


def night_words(count, share, shift):
    """The night check's warning after "swdown ": a wrong clock told from noise."""
    text = (f"is above {NIGHT_SWDOWN:g} W/m2 on {count} record{'s' if count > 1 else ''} with the sun below the "
            f"horizon all through its interval ({100 * share:.0f} % of the energy of those days)")
    if shift == float("inf"):
        return text + ": the sun is down on every record; is the time zone right?"
    if shift is not None and abs(shift) >= CLOCK_HOURS:
        return text + f": the short-wave's day lies {shift:+.1f} h from the sun's; is the time zone right?"
    return text + (": the short-wave's day lies with the sun's, so a sensor's offset or noise rather than a "
                   "wrong clock")


def warnings(forcing):
    """The warnings for `forcing` (its columns on the forcing records)."""
    out = []
    v = forcing.values
    n = forcing.times.size
    if n == 0:
        return out
    swe, swdown = v["swe"], v["swdown"]
    if not (swe > 0).any() and (swe == 0).any():
        out.append("swe is 0 on every record: no snow lies at any time, and every model gives zeros")
    snow = swe > 0
    for c in columns.COLUMNS:
        if c.snow_max is None:
            continue
        above = int((snow & (v[c.name] > c.snow_max)).sum())
        if above >= columns.SNOW_MAX_COUNT and above > columns.SNOW_MAX_SHARE * int(snow.sum()):
            out.append(f"{c.header_name} is above {c.snow_max:g} {c.header_unit} on {above} of the "
                       f"{int(snow.sum())} records with snow, which it cannot be while snow lies; is the "
                       "field an air temperature?")
    if forcing.position is not None and forcing.utc_shift is not None:
        count, share, shift, _ = night_check(forcing.times.astype(np.float64) + forcing.utc_shift, swdown,
                                             forcing.dtype * 60, *forcing.position)
        if count:
            out.append("swdown " + night_words(count, share, shift))
    return out
