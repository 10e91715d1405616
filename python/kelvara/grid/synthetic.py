"""make-forcing-grid: a synthetic ice cap as a forcing grid, for tests, benchmarks and the tutorial.

    make-forcing-grid OUT.nc [--layout latlon|rotated|projected] [--cells NY NX] [--hours N]
        [--start YYYY-MM-DD] [--seed N]

The cap is a dome of ice (a digital elevation model of up to 2000 m with some roughness) on low
land; over it the weather of one summer: air temperature from a sea-level series (a seasonal,
diurnal and synoptic cycle) and a lapse rate of 6.5 K per km; snowfall from shared storms scaled
with elevation, falling as snow below 1 degC; the sun at each cell's own position (clear sky,
dimmed by the storms' cloud); a temperature-index snowpack (melt of 0.2 mm w.e. per degree-hour,
the surface at the air temperature, never above 0 degC while snow lies). The file follows the
layout asked for, with the variables' names of such files:

- latlon: ERA5's short names on regular latitude/longitude (descending latitudes, 0-360
  longitudes): sd (m of water equivalent), skt (K, packed as int16), ssrd (J m-2 in each hour), sf
  (m of water equivalent in each hour);
- rotated: a regional model's standard names on a rotated pole with 2-D latitude/longitude:
  surface_snow_amount (kg m-2), surface_temperature (K), surface_downwelling_shortwave_flux_in_air
  (W m-2), snowfall_flux (kg m-2 s-1);
- projected: a snow model's names (SWE, TSS, ISWR, PSUM_S) on polar stereographic x/y.

Beside them, `ice_mask` (1 on the cap, 0 off it) and `orog` (the elevation, m). Off the cap the
snow melts away early."""

import argparse
import os
import sys

import numpy as np

from .. import options
from ..forcing import sun

LAYOUTS = ("latlon", "rotated", "projected")
LAPSE = 6.5e-3         # K m-1
MELT = 0.2             # mm w.e. per degree-hour
EPOCH = np.datetime64("1970-01-01T00:00", "s")


def elevation_model(rng, ny, nx):
    """(elevation in m, ice mask) of a dome centred in the grid."""
    y, x = np.meshgrid(np.linspace(-1, 1, ny), np.linspace(-1, 1, nx), indexing="ij")
    r = np.sqrt(x ** 2 + y ** 2)
    dome = 2000.0 * np.sqrt(np.clip(1.0 - (r / 0.8) ** 2, 0.0, None))
    ground = 150.0 + 100.0 * rng.random((ny, nx))
    z = np.maximum(dome, ground) + 30.0 * rng.standard_normal((ny, nx))
    return np.maximum(z, 0.0), (dome > 0.0).astype(np.int8)


def weather(rng, hours, start):
    """Hourly (UTC seconds, sea-level air temperature degC, storm intensity 0-1) of the period."""
    t = (np.datetime64(start, "s") - EPOCH).astype(np.int64) + 3600 * np.arange(hours, dtype=np.int64)
    day = (t / 86400.0) % 365.25
    hour = (t % 86400) / 3600.0
    synoptic = np.convolve(rng.standard_normal(hours + 72), np.ones(72) / np.sqrt(72), mode="valid")[:hours]
    temperature = 4.0 + 6.0 * np.sin(2 * np.pi * (day - 110.0) / 365.25) + 3.0 * np.sin(
        2 * np.pi * (hour - 9.0) / 24.0) + 2.5 * synoptic
    storm = np.zeros(hours)
    k = 0
    while k < hours:
        k += int(rng.exponential(80.0)) + 1
        length = int(rng.integers(6, 30))
        storm[k:k + length] = np.maximum(storm[k:k + length], rng.uniform(0.3, 1.0))
        k += length
    return t, temperature, storm


def ice_cap(ny=20, nx=24, hours=24 * 30, start="2019-06-01", seed=1):
    """The fields of the cap on (time, y, x): dict of swe (mm w.e.), kelvin, shortwave (W m-2),
    snowfall (mm w.e. per hour), with the times, elevation, mask, latitudes and longitudes."""
    rng = np.random.default_rng(seed)
    z, mask = elevation_model(rng, ny, nx)
    lat = 67.0 + 1.5 * np.linspace(1, 0, ny)[:, None] + 0.0 * np.arange(nx)[None, :]
    lon = -47.0 + 3.0 * np.linspace(0, 1, nx)[None, :] + 0.0 * lat
    t, t_sea, storm = weather(rng, hours, start)
    air = t_sea[:, None, None] - LAPSE * z[None, :, :]
    snowfall = np.where(air < 1.0, storm[:, None, None] * 0.8 * (1.0 + z[None] / 1000.0), 0.0)
    elev = sun.elevation(t[:, None, None], lat[None], lon[None])
    shortwave = sun.clear_sky(elev) * (1.0 - 0.6 * storm[:, None, None])
    swe = np.empty((hours, ny, nx))
    pack = 150.0 + 0.35 * z
    for k in range(hours):
        melt = MELT * np.maximum(air[k], 0.0)
        pack = np.maximum(pack + snowfall[k] - melt, 0.0)
        swe[k] = pack
    surface = np.where(swe > 0.0, np.minimum(air, 0.0), air)
    return dict(time=t, swe=swe, kelvin=surface + 273.15, shortwave=shortwave, snowfall=snowfall,
                elevation=z, mask=mask, lat=lat, lon=lon)


def write(path, layout="latlon", ny=20, nx=24, hours=24 * 30, start="2019-06-01", seed=1, chunks=None):
    """Writes the cap in `layout` to the NetCDF file `path`; `chunks` (time, y, x) sets the
    variables' chunking (default: the library's)."""
    import netCDF4
    cap = ice_cap(ny, nx, hours, start, seed)
    dims = {"latlon": ("latitude", "longitude"), "rotated": ("rlat", "rlon"), "projected": ("y", "x")}[layout]
    with netCDF4.Dataset(path, "w") as nc:
        nc.Conventions = "CF-1.8"
        nc.title = f"synthetic ice cap ({layout}), kelvara.grid.synthetic seed {seed}"
        nc.createDimension("time", hours)
        nc.createDimension(dims[0], ny)
        nc.createDimension(dims[1], nx)
        tv = nc.createVariable("time", "i4", ("time",))
        tv.standard_name, tv.units, tv.calendar = "time", "hours since 1900-01-01 00:00:00", "gregorian"
        tv[:] = (cap["time"] - (np.datetime64("1900-01-01T00:00", "s") - EPOCH).astype(np.int64)) // 3600
        attrs = {}
        if layout == "latlon":
            la = nc.createVariable("latitude", "f4", (dims[0],))
            la.standard_name, la.units = "latitude", "degrees_north"
            la[:] = cap["lat"][:, 0]
            lo = nc.createVariable("longitude", "f4", (dims[1],))
            lo.standard_name, lo.units = "longitude", "degrees_east"
            lo[:] = cap["lon"][0] % 360.0
        else:
            a, b = nc.createVariable(dims[0], "f8", (dims[0],)), nc.createVariable(dims[1], "f8", (dims[1],))
            if layout == "rotated":
                a.standard_name, a.units, b.standard_name, b.units = "grid_latitude", "degrees", "grid_longitude", \
                    "degrees"
                a[:], b[:] = np.linspace(-1.5, 1.5, ny)[::-1] * -1, np.linspace(-1.5, 1.5, nx)
                gm = nc.createVariable("rotated_pole", "i4", ())
                gm.grid_mapping_name = "rotated_latitude_longitude"
                gm.grid_north_pole_latitude, gm.grid_north_pole_longitude = 22.0, 133.0
                attrs = {"grid_mapping": "rotated_pole", "coordinates": "lat lon"}
            else:
                a.standard_name, a.units, b.standard_name, b.units = "projection_y_coordinate", "m", \
                    "projection_x_coordinate", "m"
                a[:], b[:] = -2.5e6 + 5000.0 * np.arange(ny), -1.0e5 + 5000.0 * np.arange(nx)
                gm = nc.createVariable("polar_stereographic", "i4", ())
                gm.grid_mapping_name = "polar_stereographic"
                gm.straight_vertical_longitude_from_pole, gm.latitude_of_projection_origin = -45.0, 90.0
                gm.standard_parallel = 70.0
                attrs = {"grid_mapping": "polar_stereographic", "coordinates": "lat lon"}
            for name, values, std, unit in (("lat", cap["lat"], "latitude", "degrees_north"),
                                            ("lon", cap["lon"], "longitude", "degrees_east")):
                v = nc.createVariable(name, "f8", dims)
                v.standard_name, v.units = std, unit
                v[:] = values

        def field(name, values, unit, std=None, kind="f4", pack=None):
            v = nc.createVariable(name, kind, ("time",) + dims, zlib=True, complevel=1, chunksizes=chunks,
                                  fill_value=-32767 if pack else np.float32(-9999.0))
            if pack:
                v.scale_factor, v.add_offset = pack
            v.units = unit
            if std:
                v.standard_name = std
            for k, value in attrs.items():
                setattr(v, k, value)
            v[:] = values

        if layout == "latlon":
            field("sd", cap["swe"] / 1000.0, "m of water equivalent")
            field("skt", cap["kelvin"], "K", kind="i2", pack=(0.002, 258.0))
            field("ssrd", cap["shortwave"] * 3600.0, "J m**-2")
            field("sf", cap["snowfall"] / 1000.0, "m of water equivalent")
        elif layout == "rotated":
            field("snw", cap["swe"], "kg m-2", "surface_snow_amount")
            field("ts", cap["kelvin"], "K", "surface_temperature")
            field("rsds", cap["shortwave"], "W m-2", "surface_downwelling_shortwave_flux_in_air")
            field("prsn", cap["snowfall"] / 3600.0, "kg m-2 s-1", "snowfall_flux")
        else:
            field("SWE", cap["swe"], "kg m-2")
            field("TSS", cap["kelvin"], "K")
            field("ISWR", cap["shortwave"], "W m-2")
            field("PSUM_S", cap["snowfall"], "kg m-2")
        m = nc.createVariable("ice_mask", "i1", dims)
        m.long_name, m.flag_values, m.flag_meanings = "ice cap", np.array([0, 1], dtype=np.int8), "land ice"
        m[:] = cap["mask"]
        o = nc.createVariable("orog", "f4", dims)
        o.standard_name, o.units = "surface_altitude", "m"
        o[:] = cap["elevation"]
    return path


PROG = "make-forcing-grid"


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{PROG}: {message} (see --help)\n")


def main(argv=None):
    """make-forcing-grid's command line; its exit status."""
    from .. import errors
    return errors.main(PROG, _main, argv)


def _main(argv):
    import kelvara
    p = _Parser(prog=PROG, description="Write a synthetic ice cap as a NetCDF-CF forcing grid: a dome of ice "
                "with lapse-rate temperatures, elevation-scaled snowfall, the sun at each cell's position and "
                "a temperature-index snowpack, in one of three layouts.",
                epilog="latlon: ERA5 short names (sd, skt packed as int16, ssrd in J m-2, sf) on descending "
                       "latitudes and 0-360 longitudes; rotated: a regional model's standard names on a rotated "
                       "pole with 2-D latitude/longitude; projected: a snow model's names (SWE, TSS, ISWR, "
                       "PSUM_S) on polar stereographic x/y. Beside them ice_mask and orog. Exit status: 0 "
                       "written, 2 bad arguments, 1 any other failure.")
    p.add_argument("output", metavar="OUT.nc", help="the file to write")
    p.add_argument("--layout", choices=LAYOUTS, default="latlon", help="the grid's layout (default latlon)")
    p.add_argument("--cells", type=int, nargs=2, default=(20, 24), metavar=("NY", "NX"),
                   help="cells along y (latitude) and x (longitude) (default 20 24)")
    p.add_argument("--hours", type=int, default=24 * 30, help="hourly records (default 720)")
    p.add_argument("--start", default="2019-06-01", help="the first day, YYYY-MM-DD (default 2019-06-01)")
    p.add_argument("--seed", type=int, default=1, help="the seed of the weather and the terrain (default 1)")
    options.add_cores_option(p)
    p.add_argument("--version", action="version", version=f"{PROG} {kelvara.__version__}")
    args = p.parse_args(argv)
    if min(args.cells) < 1 or args.hours < 2:
        p.error("--cells needs 1 or more each and --hours 2 or more")
    try:
        np.datetime64(args.start, "D")
    except ValueError:
        p.error(f"--start needs YYYY-MM-DD, not {args.start!r}")
    if os.path.islink(args.output):
        p.exit(2, f"{PROG}: {args.output}: the output is a symbolic link; it is not followed\n")
    from .. import whole_file
    with whole_file.replacing(args.output, ".make-forcing-grid-", ".nc") as scratch:
        write(scratch, args.layout, args.cells[0], args.cells[1], args.hours, args.start, args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
