"""Warnings about a forcing that converts but looks wrong: what the numbers
cannot refuse, and a user should see before a season of runs."""

import numpy as np

from . import columns
# swdown above 0 with the sun this far below the horizon: the clock or the
# time zone is wrong (twilight gives next to nothing).  kelvara-check warns by
# the same figure (provenance_check.cpp).
NIGHT_SUN = -5.0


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
        from . import sun
        elev = sun.elevation(forcing.times.astype(np.float64) + forcing.utc_shift, *forcing.position)
        night = int(((elev < NIGHT_SUN) & (swdown > 0)).sum())
        if night:
            out.append(f"swdown is above 0 on {night} record{'s' if night > 1 else ''} with the sun more than "
                       f"{-NIGHT_SUN:g} degrees below the horizon: is the time zone right?")
    return out
