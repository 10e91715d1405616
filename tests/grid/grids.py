"""Forcing grids written on the spot for the tests of kelvara-grid: a small ice cap in each of the
three layouts (regular latitude/longitude with the reanalysis short names, a rotated pole with a
regional model's standard names, projected x/y with a snow model's names), with a masked cell, a
cell whose values are all missing, a cell with a few missing values, and packed temperatures that
decode beside 273.15 K."""

import numpy as np
import netCDF4

LAYOUTS = ("latlon", "rotated", "projected")


def write(path, layout="latlon", ny=5, nx=6, hours=48, seed=1, step_minutes=60, calendar="gregorian",
          partly_missing=(2, 3), all_missing=(4, 5), masked=(0, 5), names=None, units=None):
    rng = np.random.default_rng(seed)
    names = dict(names or {})
    units = dict(units or {})
    dims = {"latlon": ("latitude", "longitude"), "rotated": ("rlat", "rlon"), "projected": ("y", "x")}[layout]
    shape = (hours, ny, nx)
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("time", hours)
        nc.createDimension(dims[0], ny)
        nc.createDimension(dims[1], nx)
        t = nc.createVariable("time", "f8", ("time",))
        t.standard_name = "time"
        t.units = "minutes since 2019-06-01 00:00:00"
        t.calendar = calendar
        t[:] = np.arange(hours) * step_minutes
        extra = {}
        if layout == "latlon":
            la = nc.createVariable("latitude", "f8", (dims[0],))
            la.units, la.standard_name = "degrees_north", "latitude"
            la[:] = 70.0 - 0.5 * np.arange(ny)          # descending
            lo = nc.createVariable("longitude", "f8", (dims[1],))
            lo.units, lo.standard_name = "degrees_east", "longitude"
            lo[:] = 350.0 + 1.0 * np.arange(nx)          # 0-360 longitudes
            lat2 = np.repeat(la[:][:, None], nx, axis=1)
        else:
            a = nc.createVariable(dims[0], "f8", (dims[0],))
            b = nc.createVariable(dims[1], "f8", (dims[1],))
            if layout == "rotated":
                a.standard_name, a.units = "grid_latitude", "degrees"
                b.standard_name, b.units = "grid_longitude", "degrees"
                a[:], b[:] = -2.0 + 0.11 * np.arange(ny), 10.0 + 0.11 * np.arange(nx)
                gm = nc.createVariable("rotated_pole", "i4", ())
                gm.grid_mapping_name = "rotated_latitude_longitude"
                gm.grid_north_pole_latitude, gm.grid_north_pole_longitude = 39.25, -162.0
                extra = {"grid_mapping": "rotated_pole", "coordinates": "lat lon"}
            else:
                a.standard_name, a.units = "projection_y_coordinate", "m"
                b.standard_name, b.units = "projection_x_coordinate", "m"
                a[:], b[:] = -2.0e6 + 1000.0 * np.arange(ny), 5.0e5 + 1000.0 * np.arange(nx)
                gm = nc.createVariable("polar_stereographic", "i4", ())
                gm.grid_mapping_name = "polar_stereographic"
                gm.straight_vertical_longitude_from_pole, gm.latitude_of_projection_origin = -45.0, 90.0
                gm.standard_parallel = 70.0
                extra = {"grid_mapping": "polar_stereographic", "coordinates": "lat lon"}
            lat2 = 67.0 + 0.01 * np.arange(ny)[:, None] + 0.001 * np.arange(nx)[None, :]
            for n, values, std, unit in (("lat", lat2, "latitude", "degrees_north"),
                                         ("lon", -45.0 + 0.02 * np.arange(nx)[None, :] + 0 * lat2, "longitude",
                                          "degrees_east")):
                v = nc.createVariable(n, "f8", dims)
                v.standard_name, v.units = std, unit
                v[:] = values
        hour = (np.arange(hours) * step_minutes / 60.0) % 24
        sun = np.clip(np.sin((hour - 6) / 12 * np.pi), 0, None)
        elevation = 1000.0 + 800.0 * rng.random((ny, nx))
        kelvin = 273.15 + 1.5 - 0.004 * (elevation - 1000.0) + rng.normal(0.0, 1.2, shape) + 2.0 * sun[:, None, None]
        kelvin = np.minimum(kelvin, 273.15 + rng.choice([0.0, 0.0009, -0.0009], shape))
        swe = np.broadcast_to(0.05 + 0.2 * rng.random((ny, nx)), shape).copy()
        swe[:, 0, 0] = 0.0                               # bare ground throughout
        swe[20:, 1, 1] = 0.0                             # melted out
        short = sun[:, None, None] * 700.0 * rng.uniform(0.4, 1.0, shape)
        short[(hour == 6) | (hour == 18)] = 1e-11        # twilight beside daylight
        snow = (rng.random(shape) < 0.1) * rng.uniform(0.0, 0.002, shape)

        def var(default, values, kind, unit, std=None, pack=None):
            name = names.get(default, default)
            fill = -32767 if pack else -9999.0
            v = nc.createVariable(name, kind, ("time",) + dims, fill_value=fill)
            if pack:
                v.scale_factor, v.add_offset = pack
            v.units = units.get(default, unit)
            if std:
                v.standard_name = std
            for k, value in extra.items():
                setattr(v, k, value)
            v[:] = values
            return v

        if layout == "latlon":
            vs = [var("sd", swe, "f4", "m of water equivalent"),
                  var("skt", kelvin, "i2", "K", pack=(0.0015, 265.0)),
                  var("ssrd", short * 3600.0, "f4", "J m**-2"),
                  var("sf", snow, "f4", "m of water equivalent")]
        elif layout == "rotated":
            vs = [var("snw", swe * 1000.0, "f4", "kg m-2", "surface_snow_amount"),
                  var("ts", kelvin, "i2", "K", "surface_temperature", pack=(0.0015, 265.0)),
                  var("rsds", short, "f4", "W m-2", "surface_downwelling_shortwave_flux_in_air"),
                  var("prsn", snow * 1000.0 / 3600.0, "f4", "kg m-2 s-1", "snowfall_flux")]
        else:
            vs = [var("SWE", swe * 1000.0, "f8", "kg m-2"), var("TSS", kelvin, "f8", "K"),
                  var("ISWR", short, "f8", "W m-2"), var("PSUM_S", snow * 1000.0, "f8", "kg m-2")]
        if all_missing:
            for v in vs:
                v[(slice(None),) + tuple(all_missing)] = np.ma.masked
        if partly_missing:
            vs[1][(slice(5, 7),) + tuple(partly_missing)] = np.ma.masked
        m = nc.createVariable("mask", "i1", dims)
        m.long_name = "ice mask"
        mask = np.ones((ny, nx), dtype=np.int8)
        if masked:
            mask[tuple(masked)] = 0
        m[:] = mask
    return path
