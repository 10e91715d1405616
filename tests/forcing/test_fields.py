"""Which fields make a column: every missing field counted, constant columns,
snow depths with a density, an explicit PSUM, the phase from the air
temperature, sums of fields, the NetCDF point said, reanalysis names and
units, and the plausibility warnings."""

import json
import os
import unittest

import numpy as np

import support
from support import hourly, read_forcing, run_main, smet_text

from kelvara.forcing import netcdf


class MissingListTest(support.TempDirCase):
    def test_every_field_is_named_with_its_count_share_first_line_and_longest_run(self):
        # 30 records: TSS missing on 12 in a row from line 14, ISWR on 20 (two runs of 10)
        times = hourly("2019-03-01T00:00", 30)
        rows = [(t, -999 if 5 <= i < 17 else 270.0, -999 if i < 10 or i >= 20 else 5, 100, 0)
                for i, t in enumerate(times)]
        path = self.write("m.smet", smet_text(["TSS", "ISWR", "SWE", "PSUM_S"], rows))
        status, _, err = run_main(path, self.workdir(), "--no-check")
        self.assertEqual(status, 2)
        lines = err.splitlines()
        # the data start on line 10; three lines of each field, then its count
        self.assertEqual(lines, [
            f"kelvara-forcing: {path}:15: field TSS: nodata -999; fill with --fill interpolate",
            f"kelvara-forcing: {path}:16: field TSS: nodata -999; fill with --fill interpolate",
            f"kelvara-forcing: {path}:17: field TSS: nodata -999; fill with --fill interpolate",
            f"kelvara-forcing: {path}: field TSS: 12 missing values of 30 (40.0 %), the first at line 15, the "
            "longest run 12 records from line 15",
            f"kelvara-forcing: {path}:10: field ISWR: nodata -999; fill with --fill interpolate",
            f"kelvara-forcing: {path}:11: field ISWR: nodata -999; fill with --fill interpolate",
            f"kelvara-forcing: {path}:12: field ISWR: nodata -999; fill with --fill interpolate",
            f"kelvara-forcing: {path}: field ISWR: 20 missing values of 30 (66.7 %), the first at line 10, the "
            "longest run 10 records from line 10",
        ])


class ColumnsTest(support.TempDirCase):
    def convert(self, text, *options, name="f.smet", check=False):
        path = self.write(name, text)
        wd = self.workdir()
        extra = ["--check", support.CHECK] if check else ["--no-check"]
        status, out, err = run_main(path, wd, *extra, *options)
        rows = None
        if status == 0:
            _, rows = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))
        return status, out, err, rows

    def test_a_constant_column_in_its_unit_or_with_one(self):
        text = smet_text(["TSS", "ISWR", "PSUM_S"], [(t, 270.15, 0, 0) for t in hourly("2019-03-01T00:00", 3)])
        status, out, err, rows = self.convert(text, "--set", "swe=1000")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[2] for r in rows], [1000.0] * 3)
        self.assertIn("columns: swe = 1000 (constant), sst <- TSS, swdown <- ISWR, snfall <- PSUM_S\n", out)
        status, out, err, rows = self.convert(text, "--set", "swe=0.25 m")   # a depth of water: 250 mm w.e.
        self.assertEqual([r[2] for r in rows], [250.0] * 3)
        for bad, message in [("swe=lots", "--set swe=lots: 'lots' is not a number"),
                             ("swe=-1", "--set swe=-1: -1.0 mm w.e. is outside 0 to 100000"),
                             ("swe=1 K", "--set swe=1 K: unit 'K' does not convert to 'mm w.e.'"),
                             ("depth=1", "--set depth=1: depth is not a column")]:
            status, _, err, _ = self.convert(text, "--set", bad)
            self.assertEqual(status, 2, bad)
            self.assertTrue(err.startswith("kelvara-forcing: " + message), err)

    def test_a_snow_depth_needs_a_density(self):
        # HS 1.2 m of snow at 300 kg m-3: 360 kg m-2, that is 360 mm w.e. (not 1200 as water)
        text = smet_text(["TSS", "ISWR", "HS", "PSUM_S"],
                         [(t, 270.15, 0, 1.2, 0) for t in hourly("2019-03-01T00:00", 2)])
        status, _, err, _ = self.convert(text, "--map", "swe=HS")
        self.assertEqual(status, 2)
        self.assertIn("field HS: a snow depth, not a water equivalent: give --snow-density KG_M3", err)
        status, out, err, rows = self.convert(text, "--map", "swe=HS", "--snow-density", "300")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[2] for r in rows], [360.0, 360.0])
        self.assertIn("converted: HS to swe: m -> mm w.e., a snow depth at 300 kg m-3\n", out)
        with open(os.path.join(self.dir, "wd", "forcing", "S1_i.json")) as f:
            self.assertEqual(json.load(f)["columns"]["swe"]["as"], "snow depth HS at 300 kg m-3")

    def test_what_feeds_swe_is_water_or_a_depth_by_its_unit_standard_name_or_name(self):
        def table(name, unit):
            text = f"time,T,R,{name},S\n2019-03-01T00:00,-1,0,50,0\n2019-03-01T01:00,-1,0,50,0\n"
            opts = ["--map", "sst=T", "--map", "swdown=R", "--map", f"swe={name}", "--map", "snowfall=S",
                    "--units", "T=degC", "--units", "R=W m-2", "--units", f"{name}={unit}", "--units", "S=mm",
                    "--fname", "S1"]
            return text, opts
        bare = ("a length (cm) that says neither water equivalent nor snow depth: give --units \"D=cm w.e.\" "
                "for a depth of water, or --depth D with --snow-density KG_M3 for a depth of snow")
        # (field, unit, more options, swe written or the refusal)
        cases = [
            ("D", "cm w.e.", [], 500.0),                                # 50 cm of water
            ("D", "kg m-2", [], 50.0),
            ("HS", "cm", ["--snow-density", "300"], 150.0),             # 0.5 m of snow at 300 kg m-3
            ("snow_depth", "cm", ["--snow-density", "200"], 100.0),
            ("D", "cm", ["--depth", "D", "--snow-density", "200"], 100.0),
            ("D", "cm", [], bare),
            ("HS", "cm", [], "field HS: a snow depth, not a water equivalent: give --snow-density KG_M3"),
            ("D", "kg m-2", ["--snow-density", "300"],
             "--snow-density 300: no snow depth feeds swe (it is D, a water equivalent); leave --snow-density "
             "out, or name the depth with --depth FIELD"),
        ]
        for name, unit, more, expected in cases:
            with self.subTest(field=name, unit=unit, options=more):
                text, opts = table(name, unit)
                status, _, err, rows = self.convert(text, *opts, *more, name="t.csv")
                if isinstance(expected, float):
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual([r[2] for r in rows], [expected, expected])
                else:
                    self.assertEqual(status, 2)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(expected, err)

    def test_an_explicit_psum_is_taken_as_snow_and_said(self):
        text = smet_text(["TSS", "ISWR", "SWE", "PSUM"],
                         [(t, 270.15, 0, 100, 1.8) for t in hourly("2019-03-01T00:00", 2)])
        status, _, err, _ = self.convert(text)
        self.assertEqual(status, 2)
        self.assertIn("needs its liquid fraction PSUM_PH", err)
        status, out, err, rows = self.convert(text, "--map", "snowfall=PSUM")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[5] for r in rows], [0.0018, 0.0018])
        self.assertIn("note: snowfall from PSUM as named with --map: all of the total precipitation is taken as "
                      "snow (no liquid fraction given)\n", out)

    def test_the_phase_from_the_air_temperature(self):
        # 2 kg m-2 an hour at -1, +1 and +3 degC (TA in K): all snow, half, all rain
        rows = [(t, 270.15, 0, 100, 2.0, ta) for t, ta in zip(hourly("2019-03-01T00:00", 3), (272.15, 274.15, 276.15))]
        text = smet_text(["TSS", "ISWR", "SWE", "PSUM", "TA"], rows)
        status, out, err, got = self.convert(text, "--phase", "temperature:TA")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[5] for r in got], [0.002, 0.001, 0.0])
        self.assertIn("snfall <- PSUM x (1 - liquid fraction from TA between 0 and 2 degC)", out)
        # bounds of one's own: all snow up to 1 degC, all rain from 3: 2, 2, 0
        status, _, err, got = self.convert(text, "--phase", "temperature:TA:1:3")
        self.assertEqual([r[5] for r in got], [0.002, 0.002, 0.0])
        for bad in ("temperature:TA:3:1", "temperature:", "temperature:TA:x"):
            status, _, err, _ = self.convert(text, "--phase", bad)
            self.assertEqual(status, 2, bad)

    def test_the_surface_temperature_from_outgoing_long_wave(self):
        # (OLWR / (0.99 sigma))^(1/4): 250 W m-2 is 258.33 K; 330 W m-2 is above 0 degC, which snow cannot be
        rows = [(t, 0, 100, 0, w) for t, w in zip(hourly("2019-03-01T00:00", 2), (250.0, 330.0))]
        text = smet_text(["ISWR", "SWE", "PSUM_S", "OLWR"], rows)
        status, _, err, _ = self.convert(text, "--map", "sst=OLWR")
        self.assertEqual(status, 2)
        self.assertIn("(an outgoing long-wave flux? give --sst-from-longwave)", err)
        status, out, err, got = self.convert(text, "--map", "sst=OLWR", "--sst-from-longwave")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[3] for r in got], [round((250 / (0.99 * 5.670374419e-8)) ** 0.25 - 273.15, 9), 0.0])
        self.assertIn("note: sst from OLWR: 1 value above 0 degC with snow on set to 0 degC\n", out)
        self.assertIn("converted: OLWR to sst: outgoing long-wave (W m-2) -> surface temperature", out)

    def test_short_wave_from_the_clear_sky_model_and_a_cloud_cover(self):
        # 21 June at 46.83 N 9.81 E (UTC+1): dark at 01:00; the hour to 13:00 holds solar noon (12:23),
        # the sun 66.6 degrees high: 1361 sin(66.6) 0.7^((1/sin(66.6))^0.678) = 856 W m-2 at noon
        rows = [(t, 270.15, 100, 0, 50) for t in hourly("2019-06-21T01:00", 13)]
        text = smet_text(["TSS", "SWE", "PSUM_S", "CLOUD"], rows)
        status, out, err, clear = self.convert(text, "--set", "swdown=clearsky")
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(clear[0][4], 0.0)
        self.assertTrue(830 < clear[12][4] < 860, clear)
        # a cloud cover of 50 % keeps 1 - 0.75 0.5^3.4 = 0.929 of it
        status, out, err, cloudy = self.convert(text, "--set", "swdown=clearsky:CLOUD", "--units", "CLOUD=%")
        self.assertEqual((status, err), (0, ""), out)
        self.assertAlmostEqual(cloudy[12][4] / clear[12][4], 1 - 0.75 * 0.5 ** 3.4, places=6)
        self.assertIn("(Kasten-Czeplak)", out)
        status, _, err, _ = self.convert(smet_text(["TSS", "SWE", "PSUM_S"], [r[:4] for r in rows], lat=None),
                                         "--set", "swdown=clearsky")
        self.assertEqual(status, 2)
        self.assertIn("--set swdown=clearsky: the clear-sky model needs the station's position: give --lat and "
                      "--lon", err)
        status, _, err, _ = self.convert(text, "--set", "swdown=clearsky:CLOUDS")
        self.assertEqual(status, 2)
        self.assertIn(": --set swdown=clearsky:CLOUDS: the file has no field CLOUDS", err)

    def test_the_phase_from_the_wet_bulb_temperature(self):
        # 2 kg m-2 an hour at 2540 m (the standard pressure there: 743 hPa). At +2 degC and 50 % the wet bulb
        # is near -1.8 degC (dry air cools the falling snow): snow; saturated at +2 degC: rain; saturated at
        # +0.5 degC: snow (at or below 1 degC)
        cases = [(275.15, 0.5), (275.15, 1.0), (273.65, 1.0)]
        rows = [(t, 270.15, 0, 100, 2.0, ta, rh) for t, (ta, rh) in zip(hourly("2019-03-01T00:00", 3), cases)]
        text = smet_text(["TSS", "ISWR", "SWE", "PSUM", "TA", "RH"], rows, extra="altitude = 2540")
        status, out, err, got = self.convert(text, "--phase", "wetbulb:TA:RH")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[5] for r in got], [0.002, 0.0, 0.002])
        self.assertIn("snfall <- PSUM x (1 - liquid fraction from the wet-bulb temperature of TA, RH and the standard "
                      "pressure, rain above 1 degC)", out)
        # a threshold of one's own: at 0 degC the saturated +0.5 degC is rain
        status, _, err, got = self.convert(text, "--phase", "wetbulb:TA:RH:-:0")
        self.assertEqual([r[5] for r in got], [0.002, 0.0, 0.0])
        status, _, err, _ = self.convert(text.replace("altitude = 2540\n", ""), "--phase", "wetbulb:TA:RH")
        self.assertEqual(status, 2)
        self.assertIn("neither a pressure field nor the station's altitude is known: give wetbulb:TA:RH:P", err)

    def test_a_sum_of_fields_each_converted_first(self):
        # direct 300 W m-2 plus diffuse 0.36 MJ m-2 per hour (100 W m-2): 400 W m-2
        rows = [(t, 270.15, 300, d, 100, 0) for t, d in zip(hourly("2019-03-01T00:00", 2), (0.36, -999))]
        text = smet_text(["TSS", "DIR", "SCA", "SWE", "PSUM_S"], rows)
        status, out, err, got = self.convert(text, "--map", "swdown=DIR+SCA", "--units", "DIR=W m-2",
                                             "--units", "SCA=MJ m-2")
        # a term missing leaves the sum missing: refused without a fill rule
        self.assertEqual(status, 2)
        self.assertIn(":11: field SCA: nodata -999", err)
        status, out, err, got = self.convert(text, "--map", "swdown=DIR+SCA", "--units", "DIR=W m-2",
                                             "--units", "SCA=MJ m-2", "--fill", "interpolate", "--end",
                                             "2019-03-01T00:00", "--dtype", "60")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(got[0][4], 400.0)
        self.assertIn("swdown <- DIR+SCA", out)
        status, _, err, _ = self.convert(text, "--map", "swdown=DIR+NOPE")
        self.assertIn("--map swdown=NOPE: the file has no field NOPE", err)

    def test_plausibility_warnings(self):
        # no snow at all; a "surface temperature" above 0 under snow for a day
        bare = smet_text(["TSS", "ISWR", "SWE", "PSUM_S"],
                         [(t, 270.15, 0, 0, 0) for t in hourly("2019-03-01T00:00", 3)])
        status, out, _, _ = self.convert(bare)
        self.assertIn("warning: swe is 0 on every record: no snow lies at any time, and every model gives zeros\n", out)
        warm = smet_text(["TSS", "ISWR", "SWE", "PSUM_S"],
                         [(t, 275.15, 0, 100, 0) for t in hourly("2019-03-01T00:00", 30)])
        status, out, _, _ = self.convert(warm)
        self.assertIn("warning: sst is above 0 degC on 30 of the 30 records with snow, which it cannot be while "
                      "snow lies; is the field an air temperature?\n", out)
        # 500 W m-2 at 01:00 (UTC+1) at 46.83 N: the sun is far below the horizon
        night = smet_text(["TSS", "ISWR", "SWE", "PSUM_S"],
                          [(t, 270.15, 500, 100, 0) for t in hourly("2019-03-01T00:00", 3)])
        status, out, _, _ = self.convert(night)
        self.assertIn("warning: swdown is above 5 W/m2 on 3 records with the sun below the horizon all through its "
                      "interval (100 % of the energy of those days): the sun is down on every record; is the time "
                      "zone right?\n", out)
        # kelvara-check places the sun by the provenance file: over a year of hourly records with
        # short-wave at every hour, it counts the same dark records as the summary, and more
        # than the 7 hours from 21:00 to 04:00 (UTC+1) of every day, when the sun is down all
        # through at 46.83 N (it sets by 21:00 and rises after 04:30 even at midsummer); the same
        # short-wave at every hour has no day of its own, so the words say noise, not the clock
        year = smet_text(["TSS", "ISWR", "SWE", "PSUM_S"],
                         [(t, 270.15, 100, 100, 0) for t in hourly("2019-01-01T00:00", 8760)])
        status, out, err, _ = self.convert(year, check=True)
        self.assertEqual((status, err), (0, ""))
        said = [line for line in out.splitlines() if "below the horizon all through" in line]
        self.assertEqual(len(said), 2, out)
        counts = [int(line.split(" on ")[1].split()[0]) for line in said]
        self.assertEqual(counts[0], counts[1])
        self.assertGreater(counts[0], 7 * 365)
        self.assertIn("(the position in", said[1])
        self.assertTrue(all(line.endswith("a sensor's offset or noise rather than a wrong clock") for line in said),
                        said)


class NetcdfPointTest(support.TempDirCase):
    def stations(self, path, reanalysis=False):
        """Two stations at the same place (2400 and 2700 m), three hours."""
        nc = netcdf._library()
        with nc.Dataset(path, "w") as ds:
            ds.createDimension("time", 3)
            ds.createDimension("station", 2)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-03-01 00:00:00"
            t[:] = [0, 1, 2]
            for name, std, unit, values in [("lat", "latitude", "degrees_north", [46.8, 46.8]),
                                            ("lon", "longitude", "degrees_east", [9.8, 9.8]),
                                            ("alt", "surface_altitude", "m", [2400.0, 2700.0])]:
                v = ds.createVariable(name, "f8", ("station",))
                v.standard_name, v.units = std, unit
                v[:] = values
            if reanalysis:
                # skin temperature, hourly solar radiation in J m-2, snow depth water
                # equivalent and snowfall in m of water equivalent
                variables = [("skt", "K", 271.15), ("ssrd", "J m-2", 1.8e6), ("sd", "m of water equivalent", 0.35),
                             ("sf", "m of water equivalent", 0.0004)]
            else:
                variables = [("tss", "K", 271.15), ("rsds", "W m-2", 500.0), ("swe", "kg m-2", 350.0),
                             ("snowfall_flux", "kg m-2 s-1", 0.0), ("Snow_depth", "cm", 40.0)]
            for name, unit, value in variables:
                v = ds.createVariable(name, "f8", ("time", "station"))
                v.units = unit
                v[:] = np.full((3, 2), value)
        return path

    def test_ties_are_refused_and_the_point_used_is_said(self):
        path = self.stations(f"{self.dir}/p.nc")
        wd = self.workdir()
        status, _, err = run_main(path, wd, "--lat", "46.8", "--lon", "9.8", "--no-check")
        self.assertEqual(status, 2)
        self.assertIn("2 points lie equally near --lat/--lon (index 0; 1: 46.8 N 9.8 E; 46.8 N 9.8 E, within 1 m "
                      "alike); choose one with --index", err)
        status, out, err = run_main(path, wd, "--lat", "46.8", "--lon", "9.8", "--index", "1", "--no-check",
                                    "--fname", "S1")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("point: index 1 (station), latitude 46.8, longitude 9.8, 0.0 km from --lat/--lon, "
                      "altitude 2700 m\n", out)

    def test_reanalysis_names_and_units(self):
        path = self.stations(f"{self.dir}/r.nc", reanalysis=True)
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--index", "0", "--no-check", "--fname", "S1")
        self.assertEqual((status, err), (0, ""))
        _, rows = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))
        # 0.35 m w.e. = 350 mm w.e.; -2 degC; 1.8 MJ m-2 in an hour = 500 W m-2; 0.4 mm w.e. an hour
        self.assertEqual(rows[0][2:], (350.0, -2.0, 500.0, 0.0004))
        self.assertIn("columns: swe <- sd, sst <- skt, swdown <- ssrd, snfall <- sf\n", out)

    def test_a_packed_surface_temperature_keeps_its_melting_hours(self):
        # int16 in steps of 0.002 K from 273.0011 K: 74 is 273.1491 K, -0.0009 degC, within half a
        # step of 0 degC (a melting surface written 273.15); 73 (-0.0029) and 75 (+0.0011) lie beyond
        path = f"{self.dir}/packed.nc"
        nc = netcdf._library()
        with nc.Dataset(path, "w") as ds:
            ds.createDimension("time", 3)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-03-01 00:00:00"
            t[:] = [0, 1, 2]
            v = ds.createVariable("tss", "i2", ("time",))
            v.units, v.scale_factor, v.add_offset = "K", 0.002, 273.0011
            v.set_auto_scale(False)
            v[:] = np.array([74, 73, 75], dtype=np.int16)
            for name, unit, value in [("rsds", "W m-2", 0.0), ("swe", "kg m-2", 300.0),
                                      ("snowfall_flux", "kg m-2 s-1", 0.0)]:
                w = ds.createVariable(name, "f8", ("time",))
                w.units = unit
                w[:] = np.full(3, value)
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--no-check", "--fname", "S1", "--map", "sst=tss")
        self.assertEqual((status, err), (0, ""))
        _, rows = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))
        self.assertEqual([r[3] for r in rows], [0.0, -0.0029, 0.0011])
        self.assertIn("note: tss is packed in steps of 0.002 K: 1 value within half a step (0.001 degC) of the "
                      "melting point set to 0 degC\n", out)
        with open(os.path.join(wd, "forcing", "S1_i.json")) as f:
            self.assertEqual(json.load(f)["packed"], {"tss": {"scale_factor": 0.002, "add_offset": 273.0011,
                                                              "resolution": "0.002 K"}})

    def test_a_position_in_scalar_variables_without_attributes(self):
        path = f"{self.dir}/catchment.nc"
        nc = netcdf._library()
        with nc.Dataset(path, "w") as ds:
            ds.createDimension("time", 3)
            ds.createDimension("one", 1)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-03-01 00:00:00"
            t[:] = [0, 1, 2]
            for name, dims, value in [("lat", (), 46.8), ("lon", (), 9.8), ("alt", ("one",), 2400.0)]:
                ds.createVariable(name, "f8", dims)[...] = value
            for name, unit, value in [("tss", "K", 271.15), ("rsds", "W m-2", 0.0), ("swe", "kg m-2", 300.0),
                                      ("snowfall_flux", "kg m-2 s-1", 0.0)]:
                w = ds.createVariable(name, "f8", ("time",))
                w.units = unit
                w[:] = np.full(3, value)
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--no-check", "--fname", "S1", "--map", "sst=tss")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("point: latitude 46.8, longitude 9.8 (scalar variables lat, lon), altitude 2400 m (alt)\n", out)
        with open(os.path.join(wd, "forcing", "S1_i.json")) as f:
            self.assertEqual(json.load(f)["position"], [46.8, 9.8])
        # the same point on dimensions of one element, lat and lon coordinates of one element without attributes
        path = f"{self.dir}/one.nc"
        with nc.Dataset(path, "w") as ds:
            ds.createDimension("time", 3)
            ds.createDimension("lat", 1)
            ds.createDimension("lon", 1)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-03-01 00:00:00"
            t[:] = [0, 1, 2]
            ds.createVariable("lat", "f8", ("lat",))[:] = [46.8]
            ds.createVariable("lon", "f8", ("lon",))[:] = [9.8]
            for name, unit, value in [("tss", "K", 271.15), ("rsds", "W m-2", 0.0), ("swe", "kg m-2", 300.0),
                                      ("snowfall_flux", "kg m-2 s-1", 0.0)]:
                w = ds.createVariable(name, "f8", ("time", "lat", "lon"))
                w.units = unit
                w[:] = np.full((3, 1, 1), value)
        status, out, err = run_main(path, self.workdir("one"), "--no-check", "--fname", "S1", "--map", "sst=tss")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("point: index 0,0 (lat, lon), latitude 46.8, longitude 9.8 (one-element variables lat, lon)\n",
                      out)

    def test_a_snow_models_depth_is_a_depth(self):
        # Snow_depth 40 cm at 250 kg m-3: 100 mm w.e.
        path = self.stations(f"{self.dir}/m.nc")
        wd = self.workdir()
        status, _, err = run_main(path, wd, "--index", "0", "--no-check", "--fname", "S1", "--map", "swe=Snow_depth")
        self.assertEqual(status, 2)
        self.assertIn("field Snow_depth: a snow depth, not a water equivalent: give --snow-density KG_M3", err)
        status, out, err = run_main(path, wd, "--index", "0", "--no-check", "--fname", "S1", "--map",
                                    "swe=Snow_depth", "--snow-density", "250")
        self.assertEqual((status, err), (0, ""))
        _, rows = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))
        self.assertEqual([r[2] for r in rows], [100.0] * 3)
        self.assertIn("converted: Snow_depth to swe: cm -> mm w.e., a snow depth at 250 kg m-3\n", out)


if __name__ == "__main__":
    unittest.main()
