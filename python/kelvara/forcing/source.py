"""A source series as the readers hand it on, and the pieces the readers share."""

import math
import os
import re
import stat
import warnings

import numpy as np

from .. import errors


class Refused(errors.Refused):
    """Input that cannot be converted: exit status 2.  The text is one line per
    fault, each "FILE:LINE: field X: what is wrong" or "FILE: what is wrong"."""


class Failure(errors.Failed):
    """Anything else that went wrong (a file that cannot be written, a check
    that fails): exit status 1."""


# The largest files read: a text source of about five million records (a
# million hourly records take 46 MB), and group and map files, which hold a
# few lines.  A file beyond is refused rather than read until memory runs out.
SOURCE_LIMIT = 256 * 1024 * 1024
SMALL_LIMIT = 1024 * 1024

# Names of fields that are snow depths (not water equivalents) in station,
# snow-model and reanalysis files alike: a swe from one of them needs a
# density of the snow.
DEPTH_FIELD_NAMES = ("HS", "snow_depth", "Snow_depth", "sde")
# Names that say snow water equivalent (letter case aside): water whatever the unit of length.
WATER_FIELD_NAMES = ("swe", "snow_water_equivalent")

# The longest value text read: no number or time stamp is longer, and a
# longer one would make the table of texts as wide as it for every record.
VALUE_LIMIT = 100


def read_bytes(path, limit, what="file"):
    """The bytes of the regular file at `path`, refused (Refused naming the
    file) when it is not a regular file (a pipe, a device) or holds more
    than `limit` bytes.  The file is opened without blocking, so that a pipe
    is refused rather than waited for; reading stops at limit + 1 bytes."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as err:
        raise Refused(f"{path}: {err.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused(f"{path}: not a regular file (a {what} must be one)")
        os.set_blocking(fd, True)
        data = f.read(limit + 1)
    if len(data) > limit:
        raise Refused(f"{path}: larger than {limit // (1024 * 1024)} MiB, more than a {what} can sanely hold")
    return data


def read_text(path, limit, what="file", encoding="utf-8"):
    """The text of the file at `path` (see `read_bytes`); refused when it is not
    in `encoding`."""
    data = read_bytes(path, limit, what)
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as err:
        raise Refused(f"{path}: not a text file ({err.reason} at byte {err.start})") from None


TZ_LIMIT = 14  # hours from UTC of the time zones in use


def zone_hours(value, where):
    """`value` as hours east of UTC: a finite number of whole minutes within
    TZ_LIMIT hours, else Refused naming `where`."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Refused(f"{where}: {value!r} is not a number of hours east of UTC")
    v = float(value)
    if not math.isfinite(v) or abs(v) > TZ_LIMIT or (v * 60) % 1:
        raise Refused(f"{where}: {value!r} must be whole minutes between -{TZ_LIMIT} and {TZ_LIMIT} hours")
    return v


class Series:
    """The records of one source, in file order.

    times: int64 seconds since 1970-01-01 00:00 on the source's clock (its own
    time zone, `tz` hours east of UTC, None when the source does not say).
    fields: name -> float64 array, NaN where the source holds no value (its
    nodata marker, an empty cell, a masked or NaN value).  units: name -> unit
    text, or None when the source does not give one.  accumulated: the fields
    the file marks as totals since a reference time.  place(i) names record i
    in messages ("FILE:LINE" or "FILE: time index i").  position: (latitude,
    longitude) of the station when the source says, point: a description of
    the point chosen from a file of several, depths: the fields the source
    marks as snow depths (not water equivalents), waters: the fields it marks
    as water equivalents whatever their unit (by a standard name), packing:
    field -> (scale_factor, add_offset) of the fields stored packed as
    integers (their resolution is the scale factor)."""

    def __init__(self, path, kind, times, fields, units, lines=None, tz=None,
                 station=None, accumulated=(), missing_note="missing value", position=None,
                 point=None, depths=(), waters=(), packing=None):
        self.path = path
        self.kind = kind
        self.times = np.asarray(times, dtype=np.int64)
        self.fields = fields
        self.units = units
        self.lines = lines
        self.tz = tz
        self.station = station
        self.accumulated = set(accumulated)
        self.missing_note = missing_note
        self.position = position
        self.point = point
        self.depths = set(depths)
        self.depths_given = set()  # the depths named by the user (--depth), which win over any unit
        self.waters = set(waters)
        self.packing = dict(packing or {})
        self.attributes = {}  # field -> {"long_name": ..., "cell_methods": ...} where the source gives them
        self.warnings = []    # what the reader took with a warning (a point far from --lat/--lon)
        self.notes = []       # what the reader took with a note
        self.indices = None   # each record's index in the file, when records were left out (None: all kept)
        self.altitude = None  # metres, where the source says

    def place(self, i):
        if self.lines is not None:
            return f"{self.path}:{int(self.lines[i])}"
        return f"{self.path}: {self.record_name(i)}"

    def record_name(self, i):
        """Record i as "line N", or as "time index I (DATE)", I counted from the file's first record."""
        if self.lines is not None:
            return f"line {int(self.lines[i])}"
        from .convert import label
        index = int(i) if self.indices is None else int(self.indices[i])
        return f"time index {index} ({label(self.times[i])})"

    def select(self, keep):
        """The same series restricted to the records where `keep` is true."""
        lines = None if self.lines is None else self.lines[keep]
        s = Series(self.path, self.kind, self.times[keep],
                   {k: v[keep] for k, v in self.fields.items()}, self.units, lines,
                   self.tz, self.station, self.accumulated, self.missing_note, self.position,
                   self.point, self.depths, self.waters, self.packing)
        s.depths_given = set(self.depths_given)
        s.attributes = self.attributes
        s.warnings = self.warnings
        s.notes = self.notes
        s.altitude = self.altitude
        s.indices = (np.arange(self.times.size) if self.indices is None else self.indices)[keep]
        return s


_ISO = re.compile(r"^(\d{4})-(\d\d)-(\d\d)(?:[T ](\d\d):(\d\d)(?::(\d\d)(?:\.\d*)?)?)?"
                  r"\s*(Z|[+-]\d\d(?::?\d\d)?)?$")


def parse_one_time(text):
    """Seconds since 1970 (on the clock the text is written in, an explicit
    offset or Z moved to UTC: returns (seconds, offset hours or None)), or
    None when the text is no ISO date and time."""
    m = _ISO.match(text.strip())
    if not m:
        return None
    y, mo, d, h, mi, s, zone = m.groups()
    try:
        day = np.datetime64(f"{y}-{mo}-{d}", "D")
    except ValueError:
        return None
    if f"{day}" != f"{y}-{mo}-{d}":
        return None
    h, mi, s = int(h or 0), int(mi or 0), int(s or 0)
    if h > 24 or mi > 59 or s > 59 or (h == 24 and (mi or s)):
        return None
    seconds = int(day.astype(np.int64)) * 86400 + h * 3600 + mi * 60 + s
    offset = None
    if zone:
        if zone == "Z":
            offset = 0.0
        else:
            sign = -1 if zone[0] == "-" else 1
            digits = zone[1:].replace(":", "")
            hours, minutes = int(digits[:2]), (int(digits[2:]) if len(digits) > 2 else 0)
            if minutes > 59 or hours + minutes / 60 > TZ_LIMIT:
                return None
            offset = sign * (hours + minutes / 60)
    return seconds, offset


def parse_times(texts, describe):
    """Seconds since 1970 for an array of ISO date-and-time texts, with the
    offset they carry (None when they carry none; all must agree).
    `describe(i)` names text i in the error of the first that is no date."""
    texts = np.asarray(texts)
    plain = texts.size == 0 or not any(("Z" in t or "+" in t or t.count("-") > 2) for t in texts[:1])
    if plain:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                stamps = texts.astype("datetime64[s]")
            seconds = stamps.astype(np.int64)
            if not np.any(np.isnat(stamps)):
                # numpy also reads forms such as a year alone; accept the ISO forms only
                lengths = np.char.str_len(texts)
                if np.all((lengths >= 10) & (np.char.find(texts, "-") == 4)):
                    return seconds, None
        except (ValueError, DeprecationWarning):
            pass
    seconds = np.empty(texts.size, dtype=np.int64)
    offsets = set()
    for i, t in enumerate(texts):
        got = parse_one_time(t)
        if got is None:
            raise Refused(f"{describe(i)}: {str(t)!r} is not a date and time (YYYY-MM-DDTHH:MM[:SS])")
        seconds[i], off = got
        offsets.add(off)
    if len(offsets) > 1:
        raise Refused(f"{describe(0)}: the time stamps mix time zones: {sorted(map(str, offsets))}")
    offset = offsets.pop() if offsets else None
    return seconds, offset


def parse_numbers(texts, describe, nodata=()):
    """float64 values of a 1-D array of number texts, NaN for the nodata
    markers, empty texts and NaN.  An infinite value or a text that is no number
    is refused, naming the first one by `describe(i)`."""
    texts = np.asarray(texts, dtype=str)
    try:
        values = texts.astype(np.float64)
    except ValueError:
        values = np.empty(texts.size)
        for i, t in enumerate(texts):
            s = t.strip()
            if s == "":
                values[i] = np.nan
                continue
            try:
                values[i] = float(s)
            except ValueError:
                raise Refused(f"{describe(i)}: {t!r} is not a number") from None
    for marker in nodata:
        values[values == marker] = np.nan
    bad = np.isinf(values)
    if bad.any():
        i = int(np.argmax(bad))
        raise Refused(f"{describe(i)}: {texts[i]!r} is infinite")
    return values
