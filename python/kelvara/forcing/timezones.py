"""Time zones by name: local time stamps, summer time included, onto one clock.

A local clock that changes to summer time skips an hour in spring and goes
through one hour twice in autumn.  A time stamp in the skipped hour is
refused.  In the hour that occurs twice, a stamp is taken as summer time
unless a record earlier in the file already reached it or a later time (then
the clock went back, and it is standard time): so a series that runs
through the hour twice in file order gets the one and then the other."""

import datetime as dt
import zoneinfo

import numpy as np

from .source import Refused

_EPOCH = dt.datetime(1970, 1, 1)


class Zone:
    """A time zone by name (IANA)."""

    def __init__(self, name, info):
        self.name = name
        self.info = info

    def __repr__(self):
        return self.name


def zone(name, error=ValueError):
    """The Zone of `name`; `error` (an exception class) raised when there is none."""
    try:
        if not name or "\x00" in name or name.startswith("/") or ".." in name:
            raise ValueError
        return Zone(name, zoneinfo.ZoneInfo(name))
    except (ValueError, zoneinfo.ZoneInfoNotFoundError, OSError):
        raise error(f"not a number of hours east of UTC nor a known time zone: {name!r}") from None


def standard_hours(z, year):
    """Hours east of UTC of the zone's standard (winter) time in `year`."""
    for month in (1, 7):
        when = dt.datetime(year, month, 1, 12, tzinfo=z.info)
        if not when.dst():
            return when.utcoffset().total_seconds() / 3600.0
    return dt.datetime(year, 1, 1, 12, tzinfo=z.info).utcoffset().total_seconds() / 3600.0


def to_standard(series, z):
    """Moves the series' local stamps of zone `z` onto its standard time in
    place; returns (standard hours east of UTC, a note for the summary)."""
    if series.times.size == 0:
        return 0.0, None
    from . import grid
    grid.check_span(series)
    first_year = int(series.times[:1].astype("datetime64[s]").astype("datetime64[Y]").astype(np.int64)[0]) + 1970
    standard = standard_hours(z, max(1, min(9998, first_year)))
    utc = np.empty_like(series.times)
    highest = None
    cache = {}
    moved = 0
    for i, t in enumerate(series.times.tolist()):
        local = _EPOCH + dt.timedelta(seconds=t)
        key = t // 60
        got = cache.get(key)
        if got is None:
            got = _offsets(local, z.info)
            cache[key] = got
        exists, first, second = got
        if not exists:
            raise Refused(f"{series.place(i)}: the time stamp {local:%Y-%m-%d %H:%M} does not exist in {z.name} "
                          "(the hour skipped when summer time starts)")
        offset = first
        if first != second and highest is not None and t <= highest:
            offset = second
        highest = t if highest is None else max(highest, t)
        utc[i] = t - offset
        moved += offset != int(round(standard * 3600))
    series.times = utc + int(round(standard * 3600))
    series.tz = standard
    sign = "+" if standard >= 0 else "-"
    h, m = divmod(round(abs(standard) * 60), 60)
    return standard, (f"time stamps in {z.name} local time, summer time included, written in its standard "
                      f"time (UTC{sign}{h:02d}:{m:02d}); {moved} record{'s' if moved != 1 else ''} moved "
                      "off summer time")


def _offsets(local, info):
    """(whether the local time exists, its UTC offset in seconds as the first
    pass, as the second pass of an hour that occurs twice)."""
    out = []
    for fold in (0, 1):
        aware = local.replace(tzinfo=info, fold=fold)
        back = aware.astimezone(dt.timezone.utc).astimezone(info).replace(tzinfo=None)
        out.append((back == local, int(aware.utcoffset().total_seconds())))
    exists = out[0][0] or out[1][0]
    return exists, out[0][1], out[1][1]
