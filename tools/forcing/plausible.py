"""Warnings about a forcing that converts but looks wrong: what the numbers
cannot refuse, and a user should see before a season of runs."""

import numpy as np

# sst above 0 degC on more than this share of the records with snow: a
# melting snow surface stays at 0 degC, so such values are most likely an air
# temperature (or a sensor that sees more than the snow).
WARM_SNOW_SHARE = 0.05
# swdown above 0 with the sun this far below the horizon: the clock or the
# time zone is wrong (twilight gives next to nothing).
NIGHT_SUN = -5.0


def warnings(forcing):
    """The warnings for `forcing` (its columns on the forcing records)."""
    out = []
    v = forcing.values
    n = forcing.times.size
    if n == 0:
        return out
    swe, sst, swdown = v["swe"], v["sst"], v["swdown"]
    if not (swe > 0).any():
        out.append("swe is 0 on every record: no snow lies at any time, and every model gives zeros")
    snow = swe > 0
    warm = int((snow & (sst > 0)).sum())
    if snow.any() and warm > WARM_SNOW_SHARE * int(snow.sum()):
        out.append(f"sst is above 0 degC on {warm} of the {int(snow.sum())} records with snow: a melting snow "
                   "surface stays at 0 degC; is the field an air temperature?")
    if forcing.position is not None and forcing.utc_shift is not None:
        from . import sun
        elev = sun.elevation(forcing.times.astype(np.float64) + forcing.utc_shift, *forcing.position)
        night = int(((elev < NIGHT_SUN) & (swdown > 0)).sum())
        if night:
            out.append(f"swdown is above 0 on {night} record{'s' if night > 1 else ''} with the sun more than "
                       f"{-NIGHT_SUN:g} degrees below the horizon: is the time zone right?")
    return out
