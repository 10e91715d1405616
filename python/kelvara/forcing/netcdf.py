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

import contextlib
import os
import re
import warnings

import numpy as np

from .source import Refused, Series

# Standard names (and names) tried in turn for each column.
# Reanalysis and land-surface forcing files name them by short names: skt
# (skin temperature; ERA5-Land's temperature of the snow layer is tsn),
# ssrd (accumulated surface solar radiation downwards, J m-2), sd (snow depth
# water equivalent, m of water equivalent), sf (snowfall, m of water
# equivalent), and the standard name of accumulated radiation.
DEFAULTS = {
    "sst": ("surface_temperature", "TSS", "tss", "snow_surface_temperature", "skt", "tsn"),
    "swdown": ("surface_downwelling_shortwave_flux_in_air", "ISWR", "swdown", "rsds",
               "integral_wrt_time_of_surface_downwelling_shortwave_flux_in_air", "ssrd", "SWdown"),
    "swe": ("surface_snow_amount", "lwe_thickness_of_surface_snow_amount", "SWE", "swe", "sd"),
    "snowfall": ("snowfall_amount", "snowfall_flux", "lwe_thickness_of_snowfall_amount",
                 "lwe_snowfall_rate", "PSUM_S", "snowfall", "snfall", "sf", "Snowf"),
}

_CALENDARS = ("standard", "gregorian", "proleptic_gregorian")

# Standard names of snow depths: a swe from one of them needs a density.
DEPTH_NAMES = ("surface_snow_thickness", "thickness_of_snowfall_amount")
# Standard names of snow water equivalents: water whatever the unit says.
WATER_NAMES = ("surface_snow_amount", "lwe_thickness_of_surface_snow_amount")


def _library():
    with warnings.catch_warnings():
        # Debian's netCDF4 was built against another numpy and says so on import.
        warnings.simplefilter("ignore", RuntimeWarning)
        import netCDF4
    return netCDF4


def text_attr(path, var, name, default=None):
    """The text attribute `name` of `var` (a variable or the dataset), or
    `default` when it is absent; Refused when it is there but not a text."""
    value = getattr(var, name, default)
    if value is not default and not isinstance(value, str):
        what = f"variable {var.name}: " if hasattr(var, "datatype") else ""
        raise Refused(f"{path}: {what}attribute {name} is not a text ({str(value)[:40]!r})")
    return value


def read(path, wanted, index=None, lat=None, lon=None, allow_far=False, dataset=None):
    """The series of the variables named in `wanted` (a list of variable
    names, standard names or names tried in turn per column: see
    `resolve`), at one point.  A file the library cannot take apart is
    refused naming the file, never let through as an error of this tool.
    `dataset`: the file already open (an object that reads as a netCDF4
    Dataset does, which stays open), as kelvara-grid gives it for each
    cell of a grid; None opens `path`."""
    try:
        return _read(path, wanted, index, lat, lon, allow_far, dataset)
    except (ValueError, TypeError, AttributeError, IndexError, KeyError, RuntimeError, OverflowError,
            MemoryError, UnicodeError) as err:
        raise Refused(f"{path}: cannot be read as a NetCDF point series "
                      f"({type(err).__name__}: {str(err)[:200]})") from None


def _read(path, wanted, index, lat, lon, allow_far=False, dataset=None):
    if dataset is None:
        netCDF4 = _library()
        try:
            ds = netCDF4.Dataset(path, "r")
        except OSError as err:
            raise Refused(f"{path}: not a NetCDF file ({err})") from None
    else:
        ds = contextlib.nullcontext(dataset)
    with ds as ds:
        tvar = _time_variable(path, ds)
        calendar = text_attr(path, tvar, "calendar", "standard").lower()
        if calendar not in _CALENDARS:
            raise Refused(f"{path}: variable {tvar.name}: calendar {calendar!r} is not supported "
                          "(the forcing file needs dates of the standard calendar)")
        units = text_attr(path, tvar, "units")
        if units is None or " since " not in units:
            raise Refused(f"{path}: variable {tvar.name}: units must be \"UNIT since REFERENCE\"")
        raw = np.ma.filled(np.ma.asarray(tvar[:], dtype=float), np.nan)
        if np.isnan(raw).any():
            i = int(np.argmax(np.isnan(raw)))
            raise Refused(f"{path}: variable {tvar.name}: time index {i}: no time")
        seconds = _seconds(path, tvar.name, raw, units)
        notes = [] if _has_offset(units) else [
            f"{tvar.name}: the time units ({units!r}) give no offset from UTC: the times are taken as UTC "
            "(give --source-tz if they are not)"]
        fields, found_units, accumulated, packing = {}, {}, set(), {}
        far = [] if allow_far else None
        tdim = tvar.dimensions[0]
        station = _station_attr(ds)
        for name in wanted:
            var = ds.variables[name]
            if tdim not in var.dimensions:
                raise Refused(f"{path}: variable {name}: has no {tdim} dimension")
            values, picked, point = _point(path, ds, var, tdim, index, lat, lon, far)
            fields[name] = values
            found_units[name] = text_attr(path, var, "units")
            packed = _packing(var)
            if packed is not None:
                packing[name] = packed
            if _marked_accumulated(path, ds, tvar, var):
                accumulated.add(name)
            if picked is not None and station is None:
                station = picked
        depths = {name for name in wanted
                  if text_attr(path, ds.variables[name], "standard_name", "") in DEPTH_NAMES}
        waters = {name for name in wanted
                  if text_attr(path, ds.variables[name], "standard_name", "") in WATER_NAMES}
        if not point or point[1] is None:
            # a point of one-element dimensions, or none: its position in scalar or one-element variables
            found = _scalar_point(path, ds)
            if found and point:
                point = (f"{point[0]}, {found[0]}", found[1], point[2] if point[2] is not None else found[2])
            elif found:
                point = found
        attributes = {name: {key: text_attr(path, ds.variables[name], key, "")
                             for key in ("long_name", "cell_methods")} for name in wanted}
    series = Series(path, "netcdf", seconds, fields, found_units, None, tz=0.0,
                    station=str(station) if station else None, accumulated=accumulated,
                    missing_note="missing value", point=point[0] if point else None,
                    position=point[1] if point else None, depths=depths, waters=waters,
                    packing=packing)
    series.attributes = attributes
    series.notes = notes
    series.altitude = point[2] if point and point[2] is not None and -500 <= point[2] <= 9000 else None
    series.warnings = list(dict.fromkeys(far or []))
    return series


def names(path, dataset=None):
    """(variable name, standard name) of every variable in the file."""
    if dataset is not None:
        return [(v.name, text_attr(path, v, "standard_name")) for v in dataset.variables.values()]
    netCDF4 = _library()
    try:
        with netCDF4.Dataset(path, "r") as ds:
            return [(v.name, text_attr(path, v, "standard_name")) for v in ds.variables.values()]
    except OSError as err:
        raise Refused(f"{path}: not a NetCDF file ({err})") from None


def resolve(path, requested, dataset=None):
    """The variable name for a name or standard name; None when neither."""
    try:
        pairs = names(path, dataset)
    except (ValueError, TypeError, AttributeError, RuntimeError, UnicodeError) as err:
        raise Refused(f"{path}: cannot be read as a NetCDF point series "
                      f"({type(err).__name__}: {str(err)[:200]})") from None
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

    offsets = np.round(raw * factor)
    # beyond this the stamps leave the years a forcing file can write
    out = ~(np.abs(offsets) < 4e11)
    if out.any():
        raise Refused(f"{path}: variable {name}: time index {int(np.argmax(out))}: the time lies outside "
                      "the years 1 to 9999")
    return base + offsets.astype(np.int64)


_OFFSET = re.compile(r"(\d\d:\d\d(:\d\d(\.\d*)?)?\s*|\s)(Z|UTC|GMT|[+-]\d{1,2}(:?\d\d)?)$")


def _has_offset(units):
    """Whether "UNIT since REFERENCE" gives the reference's offset from UTC (Z, UTC, +01:00 after the time)."""
    reference = units.partition(" since ")[2].strip()
    return bool(_OFFSET.search(reference)) or reference.endswith("Z")


def _time_variable(path, ds):
    for v in ds.variables.values():
        if text_attr(path, v, "axis", "") == "T" or text_attr(path, v, "standard_name", "") == "time":
            return v
    if "time" in ds.variables:
        return ds.variables["time"]
    raise Refused(f"{path}: no time coordinate (a variable with axis \"T\" or standard_name \"time\")")


def _point(path, ds, var, tdim, index, lat, lon, far=None):
    """The values of `var` at the chosen point, NaN where missing, and a name
    for the point when a station id tells it."""
    var.set_auto_maskandscale(True)
    others = [d for d in var.dimensions if d != tdim]
    where = [slice(None)] * len(var.dimensions)
    picked = None
    point = None
    if others:
        distance = None
        if lat is not None and lon is not None:
            chosen, distance = _nearest(path, ds, var, others, lat, lon, index, far)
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
            picked = _station_id(path, ds, others[0], chosen[0])
        point = _describe_point(path, ds, var, others, chosen, distance)
    data = var[tuple(where)]
    values = np.ma.filled(np.ma.asarray(data, dtype=np.float64), np.nan)
    if np.ma.asarray(data).dtype == np.float32:
        # The decimal the producer wrote, not the float32's binary expansion.
        from ..values import float32_decimals
        values = float32_decimals(np.ma.filled(np.ma.asarray(data), np.nan).astype(np.float32))
    return values.reshape(-1), picked, point


def _packing(var):
    """(scale_factor, add_offset) of a variable stored packed as integers, else None."""
    if not np.issubdtype(var.dtype, np.integer):
        return None
    scale, offset = getattr(var, "scale_factor", None), getattr(var, "add_offset", None)
    if scale is None and offset is None:
        return None
    try:
        scale = float(np.asarray(scale if scale is not None else 1.0).reshape(-1)[0])
        offset = float(np.asarray(offset if offset is not None else 0.0).reshape(-1)[0])
    except (TypeError, ValueError, IndexError):
        return None
    return (scale, offset) if np.isfinite(scale) and np.isfinite(offset) and scale != 0 else None


def _station_attr(ds):
    """The dataset's station_id (or id) attribute as a text, None when it has
    none or it is no single text or whole number."""
    for key in ("station_id", "id"):
        value = getattr(ds, key, None)
        if isinstance(value, np.ndarray) and value.size == 1:
            value = value.item()
        if isinstance(value, (str, int, np.integer)) and not isinstance(value, bool) and str(value):
            return str(value)
    return None


def _station_id(path, ds, dim, i):
    """The id of station i from the variable with cf_role timeseries_id, or None."""
    for v in ds.variables.values():
        if text_attr(path, v, "cf_role", "") != "timeseries_id" or v.dimensions[:1] != (dim,):
            continue
        value = v[i]
        if v.ndim == 2:  # characters along a second dimension
            value = _library().chartostring(np.ma.filled(np.ma.asarray(value), b""))
        text = value.decode() if isinstance(value, bytes) else str(np.asarray(value).item()
                                                                  if np.ndim(value) == 0 else value)
        return text.strip() or None
    return None


def _coordinate(path, ds, var, kind):
    """The latitude or longitude variable of `var` (by units or standard name)."""
    std = "latitude" if kind == "lat" else "longitude"
    unit_marks = ("degrees_north", "degree_north", "degrees_n") if kind == "lat" else \
        ("degrees_east", "degree_east", "degrees_e")
    candidates = text_attr(path, var, "coordinates", "").split() + list(ds.variables)
    for name in candidates:
        v = ds.variables.get(name)
        if v is None:
            continue
        if text_attr(path, v, "standard_name", "") == std or \
                text_attr(path, v, "units", "").lower() in unit_marks:
            return v
    return None


def _coordinates_at(path, ds, var, others, chosen):
    """(latitude, longitude) of the point `chosen` along `others`, None when unknown."""
    la, lo = _coordinate(path, ds, var, "lat"), _coordinate(path, ds, var, "lon")
    if la is None or lo is None:
        return None
    got = []
    for c in (la, lo):
        values = np.ma.filled(np.ma.asarray(c[:], dtype=float), np.nan)
        grid = np.broadcast_to(_on_dims(values, c.dimensions, others), [len(ds.dimensions[d]) for d in others])
        got.append(float(grid[tuple(chosen)]))
    return tuple(got) if all(np.isfinite(got)) else None


def _altitude_at(path, ds, others, chosen):
    """The altitude of the point in metres where a variable gives it (standard name altitude or
    surface_altitude, on the point's dimensions), else None."""
    for v in ds.variables.values():
        if text_attr(path, v, "standard_name", "") in ("altitude", "surface_altitude", "height_above_mean_sea_level") \
                and v.dimensions and all(d in others for d in v.dimensions):
            values = np.ma.filled(np.ma.asarray(v[:], dtype=float), np.nan)
            grid = np.broadcast_to(_on_dims(values, v.dimensions, others), [len(ds.dimensions[d]) for d in others])
            a = float(grid[tuple(chosen)])
            return a if np.isfinite(a) else None
    return None


def _describe_point(path, ds, var, others, chosen, distance):
    """(the summary's text of the point used, its (latitude, longitude) or None)."""
    where = _coordinates_at(path, ds, var, others, chosen)
    text = "index " + ",".join(str(i) for i in chosen) + f" ({', '.join(others)})"
    if where:
        text += f", latitude {where[0]:g}, longitude {where[1]:g}"
    if distance is not None:
        text += f", {distance / 1000:.1f} km from --lat/--lon"
    altitude = _altitude_at(path, ds, others, chosen)
    if altitude is not None:
        text += f", altitude {altitude:g} m"
    return text, where, altitude


_SCALAR_NAMES = {"lat": ("lat", "latitude", "LAT", "Latitude", "LATITUDE"),
                 "lon": ("lon", "longitude", "LON", "Longitude", "LONGITUDE"),
                 "alt": ("alt", "altitude", "ALT", "Altitude", "elevation", "elev")}
_SCALAR_MARKS = {"lat": ("latitude", ("degrees_north", "degree_north", "degrees_n")),
                 "lon": ("longitude", ("degrees_east", "degree_east", "degrees_e")),
                 "alt": ("altitude", ("m",))}


def _scalar_point(path, ds):
    """(the summary's text of the point, (latitude, longitude)) from scalar or
    one-element variables (by name, standard name or units: a file of one
    point often says its position so, without attributes), else None."""
    found = {}
    for kind, names in _SCALAR_NAMES.items():
        std, marks = _SCALAR_MARKS[kind]
        for v in ds.variables.values():
            if v.size != 1 or not np.issubdtype(v.dtype, np.number):
                continue
            if v.name in names or text_attr(path, v, "standard_name", "") in (std, "surface_" + std) or \
                    (kind != "alt" and text_attr(path, v, "units", "").lower() in marks):
                value = float(np.ma.filled(np.ma.asarray(v[...], dtype=float), np.nan).reshape(-1)[0])
                if np.isfinite(value):
                    found[kind] = (v, value)
                    break
    if "lat" not in found or "lon" not in found:
        return None
    (la, lat), (lo, lon) = found["lat"], found["lon"]
    if not (-90 <= lat <= 90 and -180 <= lon <= 360):
        return None
    what = "scalar" if la.ndim == 0 and lo.ndim == 0 else "one-element"
    text = f"latitude {lat:g}, longitude {lon:g} ({what} variables {la.name}, {lo.name})"
    altitude = None
    if "alt" in found:
        altitude = found["alt"][1]
        text += f", altitude {altitude:g} m ({found['alt'][0].name})"
    return text, (lat, lon), altitude


EARTH_RADIUS = 6371000.0  # metres, the mean radius


def _great_circle(lat1, lon1, lat2, lon2):
    """Metres between points (degrees), by the haversine formula; inf where a coordinate is missing."""
    p1, p2 = np.radians(lat1), np.radians(lat2)
    dl = np.radians(np.asarray(lon2) - lon1)
    h = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(dl / 2) ** 2
    d = 2 * EARTH_RADIUS * np.arcsin(np.sqrt(np.clip(h, 0.0, 1.0)))
    return np.where(np.isnan(d), np.inf, d)


TIE_METRES = 1.0  # points nearer alike than this are a tie: the choice between them would be noise


def _nearest(path, ds, var, others, lat, lon, index=None, far=None):
    """(indices of the point nearest lat, lon, its distance in metres).  Ties
    within TIE_METRES are refused unless `index` picks one of them; on a grid
    (two dimensions), a point outside it or farther from the nearest cell
    than the grid's spacing there is refused, unless `far` (a list) is
    given, which then gets a warning."""
    la, lo = _coordinate(path, ds, var, "lat"), _coordinate(path, ds, var, "lon")
    if la is None or lo is None:
        raise Refused(f"{path}: variable {var.name}: no latitude and longitude coordinates "
                      "to find the nearest point; use --index")
    lat_v = np.ma.filled(np.ma.asarray(la[:], dtype=float), np.nan)
    lon_v = np.ma.filled(np.ma.asarray(lo[:], dtype=float), np.nan)
    shape = [len(ds.dimensions[d]) for d in others]
    grid_lat = np.broadcast_to(_on_dims(lat_v, la.dimensions, others), shape)
    grid_lon = np.broadcast_to(_on_dims(lon_v, lo.dimensions, others), shape)
    d = _great_circle(lat, lon, grid_lat, grid_lon)
    best = float(np.min(d))
    if not np.isfinite(best):
        raise Refused(f"{path}: variable {var.name}: no point has a latitude and longitude")
    ties = np.argwhere(d <= best + TIE_METRES)
    if len(ties) > 1:
        if index is None:
            listed = "; ".join(",".join(str(int(i)) for i in t) for t in ties[:5])
            where = "; ".join(f"{grid_lat[tuple(t)]:g} N {grid_lon[tuple(t)]:g} E" for t in ties[:5])
            raise Refused(f"{path}: variable {var.name}: {len(ties)} points lie equally near --lat/--lon "
                          f"(index {listed}: {where}, within {TIE_METRES:g} m alike); choose one with --index")
        if not any(list(map(int, t)) == list(index) for t in ties):
            raise Refused(f"{path}: variable {var.name}: --index {','.join(map(str, index))} is not one of "
                          "the points nearest --lat/--lon")
        chosen = list(index)
    else:
        chosen = [int(i) for i in ties[0]]
    distance = float(d[tuple(chosen)])
    if len(others) == 2:
        _refuse_far(path, var, grid_lat, grid_lon, chosen, lat, lon, distance, far)
    return chosen, distance


def _refuse_far(path, var, grid_lat, grid_lon, chosen, lat, lon, distance, far):
    """Refused (or a warning in `far`): the point lies outside the grid, or
    farther from the chosen cell than the distance from that cell to its
    farthest neighbour along the grid's two dimensions."""
    at = tuple(chosen)
    spacing, half_lat, half_lon = 0.0, 0.0, 0.0
    for axis in range(2):
        for step in (-1, 1):
            n = list(chosen)
            n[axis] += step
            if 0 <= n[axis] < grid_lat.shape[axis]:
                nb = tuple(n)
                spacing = max(spacing, float(_great_circle(grid_lat[at], grid_lon[at], grid_lat[nb], grid_lon[nb])))
                half_lat = max(half_lat, abs(float(grid_lat[nb] - grid_lat[at])) / 2)
                half_lon = max(half_lon, abs(float((grid_lon[nb] - grid_lon[at] + 180) % 360 - 180)) / 2)
    if not np.isfinite(spacing) or spacing == 0.0:
        return
    rel_lon = (grid_lon - lon + 180) % 360 - 180
    outside = not (np.nanmin(grid_lat) - half_lat <= lat <= np.nanmax(grid_lat) + half_lat) or \
        not (np.nanmin(rel_lon) - half_lon <= 0 <= np.nanmax(rel_lon) + half_lon)
    if not outside and distance <= spacing:
        return
    what = "lies outside the grid" if outside else "lies farther from the nearest cell than the grid's spacing"
    text = (f"variable {var.name}: --lat/--lon {what}: the nearest cell, index {','.join(map(str, chosen))} "
            f"({grid_lat[at]:g} N {grid_lon[at]:g} E), is {distance / 1000:.1f} km away, the spacing there "
            f"{spacing / 1000:.1f} km")
    if far is None:
        raise Refused(f"{path}: {text}; give --allow-far to take it anyway")
    far.append(text + " (taken with --allow-far)")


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


def _marked_accumulated(path, ds, tvar, var):
    if "time: sum" not in text_attr(path, var, "cell_methods", ""):
        return False
    bounds = text_attr(path, tvar, "bounds")
    if bounds is None or bounds not in ds.variables:
        return False
    b = np.ma.filled(np.ma.asarray(ds.variables[bounds][:], dtype=float), np.nan)
    return b.ndim == 2 and b.shape[0] >= 2 and np.all(b[:, 0] == b[0, 0])


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]
