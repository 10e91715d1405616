"""The writer of the tools' CF-conventions NetCDF files: kelvara-export's results of one working
directory and kelvara-sweep's long table (long.nc) are both made by these functions, so that both
files name, time and describe their variables alike.

Times. The forcing's date and time texts are the station's clock; the CF time coordinate is in UTC
(``hours since`` the first step's moment in UTC), the station's offset from UTC stated in the
attribute ``time_zone`` ("UTC+01:00", or "unknown" where no offset is known: the texts are then
counted as if they were UTC), and the texts themselves stay as they are, local. The offset comes
from the forcing's provenance file FNAME_i.json (``utc_offset_minutes``) or from the user.

Failures. The NetCDF library reports a refused write as "NetCDF: HDF error" (or a full disk at
creation as "Permission denied"); :func:`write` turns every such failure into one OSError that
names the file and the system's reason, found by trying the same folder with a write of its own
("No space left on device" for a full disk). The library writes in a child process, so that a
file it could not finish leaves nothing behind in the caller's.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import errno
import json
import os
import pickle
import re
import signal
import sys
from typing import NamedTuple

import numpy as np

from . import parameters as _parameters


class Station(NamedTuple):
    """What the forcing's provenance says of its station: the clock's offset from UTC in minutes,
    and the position (latitude and longitude in degrees, altitude in m); None where unknown."""

    utc_offset_minutes: int | None = None
    latitude: float | None = None
    longitude: float | None = None
    altitude: float | None = None


def provenance_path(forcing_path):
    """The provenance file beside a forcing file: FNAME_i.json for FNAME_i.csv."""
    base = forcing_path[:-4] if forcing_path.endswith(".csv") else forcing_path
    return base + ".json"


def station_of(forcing_path) -> Station:
    """The station of the forcing file at `forcing_path` by its provenance file; a Station of
    unknowns where there is none or it says nothing readable."""
    try:
        with open(provenance_path(forcing_path), encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return Station()
    if not isinstance(doc, dict):
        return Station()
    offset = doc.get("utc_offset_minutes")
    offset = int(offset) if isinstance(offset, (int, float)) and abs(offset) <= 24 * 60 else None
    position = doc.get("position")
    lat = lon = alt = None
    if isinstance(position, list) and len(position) >= 2 and all(isinstance(v, (int, float)) for v in position):
        lat, lon = float(position[0]), float(position[1])
        if len(position) >= 3:
            alt = float(position[2])
    if isinstance(doc.get("altitude"), (int, float)):
        alt = float(doc["altitude"])
    return Station(offset, lat, lon, alt)


_OFFSET = re.compile(r"^(?:UTC)?([+-])(\d{1,2})(?::?(\d{2}))?$")


def parse_utc_offset(text: str) -> int:
    """Minutes east of UTC of an offset written "+01:00", "-0330", "+1" or "UTC+01:00" (also
    "0" and "UTC"); ValueError otherwise."""
    text = text.strip()
    if text in ("0", "UTC", "Z", "+00:00", "-00:00"):
        return 0
    m = _OFFSET.match(text)
    if not m:
        raise ValueError(f"{text!r} is no offset from UTC (give it as +01:00, -03:30 or +1)")
    hours, minutes = int(m.group(2)), int(m.group(3) or 0)
    if minutes >= 60 or hours * 60 + minutes > 14 * 60:
        raise ValueError(f"{text!r} is no offset from UTC (at most 14 hours either way)")
    total = hours * 60 + minutes
    return -total if m.group(1) == "-" else total


def zone_text(offset_minutes: int | None) -> str:
    """The ``time_zone`` attribute of an offset: "UTC+01:00", "UTC-03:30", "UTC+00:00"; "unknown"."""
    if offset_minutes is None:
        return "unknown"
    sign = "-" if offset_minutes < 0 else "+"
    hours, minutes = divmod(abs(offset_minutes), 60)
    return f"UTC{sign}{hours:02d}:{minutes:02d}"


def describe(nc, program, version):
    """The global attributes of a file of the tools: the conventions, what it holds, who wrote it."""
    nc.Conventions = "CF-1.8"
    nc.title = "Snow-algae growth by four models side by side"
    nc.source = f"kelvara {version}"
    nc.history = f"{dt.datetime.now(dt.timezone.utc):%Y-%m-%dT%H:%M:%SZ} {program}"
    nc.featureType = "timeSeries"


# The epoch of the minutes that clock_minutes counts.
EPOCH = dt.datetime(1970, 1, 1)


def texts_of(texts):
    """Texts as str: a numpy array of dtype S (UTF-8 bytes, as the engine hands them out in one
    block) decoded, any other sequence as it is."""
    if isinstance(texts, np.ndarray) and texts.dtype.kind == "S":
        return [t.decode("utf-8", "surrogateescape") for t in texts.tolist()]
    return texts


def _text_codes(texts, width):
    """The code points (or, for an array of dtype S, the bytes) of `texts` as an (n, at least
    `width`) array and whether each text is at most `width` long; None where every text is shorter
    than `width` (then none has the common shape)."""
    a = np.asarray(texts)
    if a.dtype.kind not in "US":
        a = a.astype(str)
    a = np.ascontiguousarray(a.reshape(-1))
    unit = np.uint32 if a.dtype.kind == "U" else np.uint8
    size = a.dtype.itemsize // np.dtype(unit).itemsize
    if size < width:
        return None
    codes = a.view(unit).reshape(len(a), size)
    fits = ~codes[:, width:].any(axis=1) if size > width else np.ones(len(a), dtype=bool)
    return codes, fits


def _number(digits, columns):
    """The decimal number of the digits in `columns` of each row of `digits` (int32)."""
    value = digits[:, columns[0]].copy()
    for c in columns[1:]:
        value *= 10
        value += digits[:, c]
    return value


# Days of each month of a common year; February of a leap year has one more.
_MONTH_DAYS = np.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31], dtype=np.int64)


def _days_since_epoch(year, month, day):
    """Days from 1970-01-01 to the proleptic Gregorian dates given (arrays of valid dates)."""
    y = year - (month <= 2)
    era = y // 400
    of_era = y - era * 400
    of_year = (153 * (month + np.where(month > 2, -3, 9)) + 2) // 5 + day - 1
    of_era_days = of_era * 365 + of_era // 4 - of_era // 100 + of_year
    return era * 146097 + of_era_days - 719468


def _runs(codes):
    """The first row of each run of equal rows of `codes` and the run of each row: the texts of
    consecutive steps repeat (a date for each of a day's steps), so each run is read once."""
    new = np.ones(codes.shape[0], dtype=bool)
    new[1:] = (codes[1:] != codes[:-1]).any(axis=1)
    return np.flatnonzero(new), np.cumsum(new) - 1


def _date_days(codes):
    """Days since 1970-01-01 of each row of date texts `codes` (an (n, 10) code array) and whether
    it is a real date YYYY-MM-DD."""
    days = codes.astype(np.int32) - 48      # digits 0 to 9 where the text has the common shape
    ok = (days[:, 4] == 45 - 48) & (days[:, 7] == 45 - 48) & ((days.view(np.uint32) <= 9).sum(axis=1) == 8)
    year = _number(days, (0, 1, 2, 3)).astype(np.int64)
    month = _number(days, (5, 6))
    day = _number(days, (8, 9))
    ok &= (year >= 1) & (month >= 1) & (month <= 12) & (day >= 1)
    month = np.where(ok, month, 1)
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    ok &= day <= _MONTH_DAYS[month] + (leap & (month == 2))
    return _days_since_epoch(year, month, day), ok


def _clock_minutes_of_day(codes):
    """Minutes of each row of time texts `codes` (an (n, 5) code array) and whether it is HH:MM."""
    clock = codes.astype(np.int32) - 48
    ok = (clock[:, 2] == 58 - 48) & ((clock.view(np.uint32) <= 9).sum(axis=1) == 4)
    return _number(clock, (0, 1)) * 60 + _number(clock, (3, 4)), ok


def clock_minutes(dates, times):
    """Minutes since 1970-01-01 00:00 of each step's date and time texts, on the clock they are
    written on (int64), and a mask of the steps whose texts have the common shapes, a real date
    YYYY-MM-DD and a time HH:MM, all of which are counted here without a Python object per step;
    the other steps' minutes are 0, left to the caller's own reading of such texts."""
    n = len(dates)
    day_codes, time_codes = _text_codes(dates, 10), _text_codes(times, 5)
    if day_codes is None or time_codes is None or len(times) != n:
        return np.zeros(n, dtype=np.int64), np.zeros(n, dtype=bool)
    out = []
    for (codes, fits), width, read in ((day_codes, 10, _date_days), (time_codes, 5, _clock_minutes_of_day)):
        firsts, run = _runs(codes)
        value, ok = read(codes[firsts, :width])
        out.append((value[run], (ok & fits[firsts])[run]))
    (days, day_ok), (minutes, time_ok) = out
    ok = day_ok & time_ok
    return np.where(ok, days * 1440 + minutes, 0), ok


def _text_minutes(date, time):
    """Minutes since EPOCH of one step's date and time texts of any shape that the date and time
    readers take (an ISO date, an hour with or without its minutes); ValueError otherwise."""
    day = dt.date.fromisoformat(str(date))
    hour, _, minute = str(time).partition(":")
    moment = dt.datetime(day.year, day.month, day.day) + dt.timedelta(hours=int(hour), minutes=int(minute or 0))
    return (moment - EPOCH) // dt.timedelta(minutes=1)


def step_times(dates, times, utc_offset_minutes=None):
    """Hours since the first step's moment in UTC for each step, and that moment; None when any
    date or time text is no date and time of day. The texts are the station's clock, which runs
    `utc_offset_minutes` ahead of UTC (None: counted as UTC)."""
    if len(dates) == 0:
        return None
    minutes, ok = clock_minutes(dates, times)
    odd = np.flatnonzero(~ok)
    if len(odd):
        dates, times = texts_of(dates), texts_of(times)
    for i in odd:      # texts of a less common shape, one by one
        try:
            minutes[i] = _text_minutes(dates[i], times[i])
        except (ValueError, OverflowError):
            return None
    first = EPOCH + dt.timedelta(minutes=int(minutes[0]) - (utc_offset_minutes or 0))
    return (minutes - minutes[0]) / 60.0, first


def time_units(first_utc):
    """The CF units of times counted in hours from the UTC moment `first_utc`."""
    return f"hours since {first_utc:%Y-%m-%d %H:%M:%S}"


# Steps per chunk of the variables over time: 2^16 steps, 256 KiB of a 32-bit variable, so that
# the chunks fill the library's cache in a few pieces and a reader of part of the file reads little.
CHUNK_STEPS = 1 << 16


def time_chunks(steps):
    """The chunk sizes of a variable over dimension time of `steps` steps, or None (contiguous)
    where there are none."""
    return (min(steps, CHUNK_STEPS),) if steps else None


def write_time(nc, dates, times, utc_offset_minutes=None):
    """The coordinate of dimension time (made here, one step a place): the time of each step in
    UTC, which holds the date and time texts with the attribute time_zone; or, where the texts are
    no dates, the step number and the texts themselves (date_text and time_text, the station's
    clock). The texts are sequences of str or numpy arrays of dtype S (UTF-8). Returns the chunk
    sizes for variables over time."""
    steps = len(dates)
    nc.createDimension("time", steps)
    chunks = time_chunks(steps)
    timing = step_times(dates, times, utc_offset_minutes)
    if timing is not None:
        hours, first = timing
        t = nc.createVariable("time", "f8", ("time",), zlib=True, complevel=4, shuffle=True, chunksizes=chunks)
        time_attributes(t, first, utc_offset_minutes)
        t[:] = hours
        return chunks
    t = nc.createVariable("step", "i4", ("time",))
    t.long_name = "step number (the forcing's date and time texts are no dates)"
    t.units = "1"
    t[:] = np.arange(1, steps + 1, dtype=np.int32)
    for name, texts in (("date_text", dates), ("time_text", times)):
        v = text_variable(nc, name, ("time",), utc_offset_minutes)
        v[:] = np.array(texts_of(texts), dtype=object)
    return chunks


def time_attributes(t, first_utc, utc_offset_minutes, long_name="time of the step (UTC)"):
    """The attributes of a CF time variable counted from `first_utc`."""
    t.standard_name = "time"
    t.long_name = long_name
    t.units = time_units(first_utc)
    t.calendar = "standard"
    t.time_zone = zone_text(utc_offset_minutes)


def text_variable(nc, name, dimensions, utc_offset_minutes=None):
    """The variable of the step's date texts (date_text) or time texts (time_text), on the
    station's clock."""
    v = nc.createVariable(name, str, dimensions)
    v.long_name = f"{name.split('_')[0]} text of the step's forcing record (the station's clock)"
    v.time_zone = zone_text(utc_offset_minutes)
    return v


def parameter_variable(nc, name, dimensions=()):
    """The variable of model parameter `name` of group MPARA (its name in lower case), with its
    unit: a coordinate of the results."""
    p = _parameters.BY_NAME[name.upper()]
    v = nc.createVariable(name.lower(), "f8", dimensions)
    v.long_name = f"model parameter {p.name} of group MPARA: {p.description}"
    v.units = p.cf_unit
    return v


def station_variables(nc, station: Station, dimensions=()):
    """The station's position as coordinates lat, lon and alt where the provenance knows it;
    returns their names."""
    names = []
    for name, value, attrs in (
            ("lat", station.latitude, {"standard_name": "latitude", "units": "degrees_north"}),
            ("lon", station.longitude, {"standard_name": "longitude", "units": "degrees_east"}),
            ("alt", station.altitude, {"standard_name": "altitude", "units": "m", "positive": "up"})):
        if value is None:
            continue
        v = nc.createVariable(name, "f8", dimensions)
        for key, text in attrs.items():
            setattr(v, key, text)
        if not dimensions:
            v.assignValue(value)
        names.append(name)
    return names


def result_variables(nc, columns, dimensions, coordinates, chunksizes=None, fill_value=None):
    """One variable per model and quantity, named QUANTITY_MODEL, over `dimensions`, with its
    unit and description from the statement of the results columns `columns` (dicts as
    kelvara.results_columns gives), compressed; returns (column, variable) pairs in the order of
    the results file's columns."""
    out = []
    for column in columns:
        if column["model"] == "-":
            continue
        v = nc.createVariable(f"{column['quantity']}_{column['model']}", "f4", dimensions,
                              zlib=True, complevel=4, shuffle=True, chunksizes=chunksizes,
                              fill_value=fill_value)
        v.units = column["cf_unit"]
        v.long_name = column["description"]
        v.model = column["model"]
        v.results_column = column["name"]
        v.coordinates = " ".join(coordinates)
        out.append((column, v))
    return out


def library():
    """The module netCDF4; OSError (no file) where it is missing."""
    try:
        import netCDF4
    except ImportError:
        raise OSError(0, "the Python module netCDF4 is missing (Debian package python3-netcdf4)") from None
    return netCDF4


# The bytes that the check of a failed file's folder tries to write.
_PROBE_BYTES = 1 << 20


def _system_reason(path):
    """The system's reason why writing at `path` fails, found by writing there ourselves: an
    (errno, text) pair, or None where a write of our own goes through."""
    folder = os.path.dirname(os.path.abspath(path)) or "."
    probe = os.path.join(folder, f".kelvara-probe-{os.getpid()}")
    fd = -1
    try:
        if os.path.exists(path):
            fd = os.open(path, os.O_WRONLY | os.O_APPEND)
            probe = None
        else:
            fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        block = bytes(1 << 16)
        written = 0
        while written < _PROBE_BYTES:
            written += os.write(fd, block)
        os.fsync(fd)
        return None
    except OSError as e:
        return e.errno, os.strerror(e.errno) if e.errno else str(e)
    finally:
        if fd >= 0:
            os.close(fd)
        if probe is not None:
            with contextlib.suppress(OSError):
                os.remove(probe)


def _failure(error, path):
    """The one OSError, naming `path`, for the NetCDF library's failure `error` on that file."""
    reason = _system_reason(path)
    if reason is not None:
        return OSError(reason[0], reason[1], path)
    if isinstance(error, OSError) and error.errno:
        return OSError(error.errno, error.strerror or os.strerror(error.errno), path)
    return OSError(errno.EIO, f"the NetCDF library could not write the file ({error})", path)


def _about(error, path):
    """Whether the OSError `error` is the NetCDF library's on the file `path`."""
    name = error.filename
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    return name is None or name == path


def write(path, fill):
    """Makes the NetCDF-4 file at `path` by calling `fill(nc)` on it, open for writing, then closes
    it. A failure of the NetCDF library there, at its creation, in `fill` or at its closing, raises
    one OSError naming `path` and the system's reason; any other exception of `fill` is raised as
    it is.

    The library runs in a child process of its own, which ends without the library's clean-up: a
    file that HDF5 failed to write stays open in it beyond repair, and closing that at exit kills
    the process with SIGSEGV. The caller never opens it."""
    library()
    sys.stdout.flush()
    sys.stderr.flush()
    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: the file, then what became of it, then the end without clean-up
        os.close(readable)
        outcome = None
        try:
            import netCDF4

            nc = netCDF4.Dataset(path, "w", format="NETCDF4")
            try:
                fill(nc)
            finally:
                nc.close()
        except BaseException as error:  # every ending goes back to the caller
            outcome = error
        try:
            data = pickle.dumps(outcome)
        except Exception as error:
            data = pickle.dumps(RuntimeError(f"{type(outcome).__name__}: {outcome} ({error})"))
        with contextlib.suppress(OSError):
            with os.fdopen(writable, "wb") as out:
                out.write(data)
        os._exit(0)
    os.close(writable)
    try:
        with os.fdopen(readable, "rb") as f:
            data = f.read()
    except BaseException:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        raise
    _, status = os.waitpid(pid, 0)
    if not data:
        raise OSError(errno.EIO, f"the NetCDF writer ended without a word (wait status {status})", path)
    outcome = pickle.loads(data)
    if outcome is None:
        return
    if isinstance(outcome, RuntimeError) or (isinstance(outcome, OSError) and _about(outcome, path)):
        raise _failure(outcome, path) from None
    raise outcome
