"""Reader of NetCDF point time series that follow the CF conventions.

The time coordinate is the variable with axis "T", standard_name "time" or
the name "time"; its units are "UNIT since REFERENCE" (an offset after the
reference moves the stamps to UTC).  A variable may hold one station (time
alone), several (time and a station dimension: `index` picks one) or a grid
(time and two more dimensions: `index` I,J, or the nearest latitude and
longitude).  Missing values (_FillValue, missing_value) and packing
(scale_factor, add_offset) are undone by the library.  A field whose
cell_methods say "time: sum" and whose time bounds all start at the same
time is a total since that time: it is marked accumulated.
"""

import os
import warnings

import numpy as np

from .source import Refused, Series

# Standard names (and names) tried in turn for each column.
DEFAULTS = {
    "sst": ("surface_temperature", "TSS", "tss", "snow_surface_temperature"),
    "swdown": ("surface_downwelling_shortwave_flux_in_air", "ISWR", "swdown", "rsds"),
    "swe": ("surface_snow_amount", "lwe_thickness_of_surface_snow_amount", "SWE", "swe"),
    "snowfall": ("snowfall_amount", "snowfall_flux", "lwe_thickness_of_snowfall_amount",
                 "lwe_snowfall_rate", "PSUM_S", "snowfall", "snfall"),
}

_CALENDARS = ("standard", "gregorian", "proleptic_gregorian")


def _library():
    with warnings.catch_warnings():
        # Debian's netCDF4 was built against another numpy and says so on import.
        warnings.simplefilter("ignore", RuntimeWarning)
        import netCDF4
    return netCDF4


def read(path, wanted, index=None, lat=None, lon=None):
    """The series of the variables named in `wanted` (a list of variable
    names, standard names or names tried in turn per column: see
    `resolve`), at one point."""
    netCDF4 = _library()
    try:
        ds = netCDF4.Dataset(path, "r")
    except OSError as err:
        raise Refused(f"{path}: not a NetCDF file ({err})") from None
    with ds:
        tvar = _time_variable(path, ds)
        calendar = getattr(tvar, "calendar", "standard").lower()
        if calendar not in _CALENDARS:
            raise Refused(f"{path}: variable {tvar.name}: calendar {calendar!r} is not supported "
                          "(the forcing file needs dates of the standard calendar)")
        units = getattr(tvar, "units", None)
        if units is None or " since " not in units:
            raise Refused(f"{path}: variable {tvar.name}: units must be \"UNIT since REFERENCE\"")
        raw = np.ma.filled(np.ma.asarray(tvar[:], dtype=float), np.nan)
        if np.isnan(raw).any():
            i = int(np.argmax(np.isnan(raw)))
            raise Refused(f"{path}: variable {tvar.name}: time index {i}: no time")
        seconds = _seconds(path, tvar.name, raw, units)
        fields, found_units, accumulated = {}, {}, set()
        tdim = tvar.dimensions[0]
        station = getattr(ds, "station_id", None) or getattr(ds, "id", None)
        for name in wanted:
            var = ds.variables[name]
            if tdim not in var.dimensions:
                raise Refused(f"{path}: variable {name}: has no {tdim} dimension")
            values, picked = _point(path, ds, var, tdim, index, lat, lon)
            fields[name] = values
            found_units[name] = getattr(var, "units", None)
            if _marked_accumulated(ds, tvar, var):
                accumulated.add(name)
            if picked is not None and station is None:
                station = picked
    return Series(path, "netcdf", seconds, fields, found_units, None, tz=0.0,
                  station=str(station) if station else None, accumulated=accumulated,
                  missing_note="missing value")


def names(path):
    """(variable name, standard name) of every variable in the file."""
    netCDF4 = _library()
    try:
        with netCDF4.Dataset(path, "r") as ds:
            return [(v.name, getattr(v, "standard_name", None)) for v in ds.variables.values()]
    except OSError as err:
        raise Refused(f"{path}: not a NetCDF file ({err})") from None


def resolve(path, requested):
    """The variable name for a name or standard name; None when neither."""
    pairs = names(path)
    for name, std in pairs:
        if name == requested:
            return name
    for name, std in pairs:
        if std == requested:
            return name
    return None


_UNIT_SECONDS = {"second": 1, "seconds": 1, "sec": 1, "secs": 1, "s": 1,
                 "minute": 60, "minutes": 60, "min": 60, "mins": 60,
                 "hour": 3600, "hours": 3600, "hr": 3600, "hrs": 3600, "h": 3600,
                 "day": 86400, "days": 86400, "d": 86400}


def _seconds(path, name, raw, units):
    """Seconds since 1970-01-01 00:00 UTC of the time values `raw` in `units`."""
    import cftime
    unit, _, reference = units.partition(" since ")
    factor = _UNIT_SECONDS.get(unit.strip().lower())
    if factor is None:
        raise Refused(f"{path}: variable {name}: time unit {unit.strip()!r} is not one of "
                      "seconds, minutes, hours, days")
    try:
        ref = cftime.num2date(0, "seconds since " + reference.strip(), calendar="proleptic_gregorian",
                              only_use_cftime_datetimes=False, only_use_python_datetimes=True)
    except (ValueError, TypeError) as err:
        raise Refused(f"{path}: variable {name}: units {units!r}: {err}") from None
    base = int(np.datetime64(ref.replace(tzinfo=None), "s").astype(np.int64))
    return base + np.round(raw * factor).astype(np.int64)


def _time_variable(path, ds):
    for v in ds.variables.values():
        if getattr(v, "axis", "") == "T" or getattr(v, "standard_name", "") == "time":
            return v
    if "time" in ds.variables:
        return ds.variables["time"]
    raise Refused(f"{path}: no time coordinate (a variable with axis \"T\" or standard_name \"time\")")


def _point(path, ds, var, tdim, index, lat, lon):
    """The values of `var` at the chosen point, NaN where missing, and a name
    for the point when a station id tells it."""
    var.set_auto_maskandscale(True)
    others = [d for d in var.dimensions if d != tdim]
    where = [slice(None)] * len(var.dimensions)
    picked = None
    if others:
        if lat is not None and lon is not None:
            chosen = _nearest(path, ds, var, others, lat, lon)
        elif index is not None:
            if len(index) != len(others):
                raise Refused(f"{path}: variable {var.name}: has {len(others)} dimensions besides "
                              f"time ({', '.join(others)}); --index gives {len(index)}")
            chosen = list(index)
        elif all(len(ds.dimensions[d]) == 1 for d in others):
            chosen = [0] * len(others)
        else:
            raise Refused(f"{path}: variable {var.name}: holds several points "
                          f"({', '.join(f'{d} {len(ds.dimensions[d])}' for d in others)}); "
                          "choose one with --index or --lat and --lon")
        for d, i in zip(others, chosen):
            size = len(ds.dimensions[d])
            if not 0 <= i < size:
                raise Refused(f"{path}: variable {var.name}: index {i} of dimension {d} is "
                              f"outside 0 to {size - 1}")
            where[var.dimensions.index(d)] = i
        if len(others) == 1:
            picked = _station_id(ds, others[0], chosen[0])
    data = var[tuple(where)]
    values = np.ma.filled(np.ma.asarray(data, dtype=np.float64), np.nan)
    if np.ma.asarray(data).dtype == np.float32:
        # The decimal the producer wrote, not the float32's binary expansion.
        raw = np.ma.filled(np.ma.asarray(data), np.nan).astype(np.float32)
        values = raw.astype(str).astype(np.float64)
    return values.reshape(-1), picked


def _station_id(ds, dim, i):
    """The id of station i from the variable with cf_role timeseries_id, or None."""
    for v in ds.variables.values():
        if getattr(v, "cf_role", "") != "timeseries_id" or v.dimensions[:1] != (dim,):
            continue
        value = v[i]
        if v.ndim == 2:  # characters along a second dimension
            value = _library().chartostring(np.ma.filled(np.ma.asarray(value), b""))
        text = value.decode() if isinstance(value, bytes) else str(np.asarray(value).item()
                                                                  if np.ndim(value) == 0 else value)
        return text.strip() or None
    return None


def _coordinate(ds, var, kind):
    """The latitude or longitude variable of `var` (by units or standard name)."""
    std = "latitude" if kind == "lat" else "longitude"
    unit_marks = ("degrees_north", "degree_north", "degrees_n") if kind == "lat" else \
        ("degrees_east", "degree_east", "degrees_e")
    candidates = getattr(var, "coordinates", "").split() + list(ds.variables)
    for name in candidates:
        v = ds.variables.get(name)
        if v is None:
            continue
        if getattr(v, "standard_name", "") == std or getattr(v, "units", "").lower() in unit_marks:
            return v
    return None


def _nearest(path, ds, var, others, lat, lon):
    la, lo = _coordinate(ds, var, "lat"), _coordinate(ds, var, "lon")
    if la is None or lo is None:
        raise Refused(f"{path}: variable {var.name}: no latitude and longitude coordinates "
                      "to find the nearest point; use --index")
    lat_v = np.ma.filled(np.ma.asarray(la[:], dtype=float), np.nan)
    lon_v = np.ma.filled(np.ma.asarray(lo[:], dtype=float), np.nan)
    shape = [len(ds.dimensions[d]) for d in others]
    grid_lat = np.broadcast_to(_on_dims(lat_v, la.dimensions, others), shape)
    grid_lon = np.broadcast_to(_on_dims(lon_v, lo.dimensions, others), shape)
    # Great-circle distance by the haversine formula.
    p1, p2 = np.radians(lat), np.radians(grid_lat)
    dl = np.radians(grid_lon - lon)
    h = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(dl / 2) ** 2
    h = np.where(np.isnan(h), np.inf, h)
    return [int(i) for i in np.unravel_index(int(np.argmin(h)), h.shape)]


def _on_dims(values, dims, others):
    """`values` laid out along `others` (1-D coordinates spread along their dimension)."""
    out = values
    if len(dims) == len(others) and list(dims) == list(others):
        return out
    if len(dims) == 1 and dims[0] in others:
        shape = [1] * len(others)
        shape[others.index(dims[0])] = values.size
        return values.reshape(shape)
    return out


def _marked_accumulated(ds, tvar, var):
    if "time: sum" not in getattr(var, "cell_methods", ""):
        return False
    bounds = getattr(tvar, "bounds", None)
    if bounds is None or bounds not in ds.variables:
        return False
    b = np.ma.filled(np.ma.asarray(ds.variables[bounds][:], dtype=float), np.nan)
    return b.ndim == 2 and b.shape[0] >= 2 and np.all(b[:, 0] == b[0, 0])


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]
