"""Whole conversions by the command: each source kind to a forcing file that
kelvara runs to a normal end, compared value by value with the forcing
worked out by hand; and the refusals, each with its message and status."""

import json
import os
import shutil
import unittest

import support
from support import read_forcing, run_kelvara, run_main, run_tool

PARAMS = ["--param", "INALG_S=1000", "--param", "GRALG_S=0.01", "--param", "CAPALG_S=1e6",
          "--param", "VOLALG_S=1e-6", "--param", "ABSTMP=0"]

# A station file: temperature in K, a radiation offset of -5 W m-2, snow water
# equivalent in cm (multiplier 10 to kg m-2), the liquid fraction in percent
# (multiplier 0.01), nodata -999 in TSS (line 16) and in SWE (line 17).
STATION = """SMET 1.1 ASCII
[HEADER]
station_id = STN1
station_name = Upper field
latitude = 46.83
longitude = 9.81
altitude = 2540
nodata = -999
tz = 1
fields = timestamp TSS ISWR SWE PSUM PSUM_PH
units_offset = 0 0 -5 0 0 0
units_multiplier = 1 1 1 10 1 0.01
[DATA]
2019-03-01T00:00:00 270.15 5 45.0 0.0 0
2019-03-01T01:00:00 271.65 5 45.1 0.8 25
2019-03-01T02:00:00 -999 125.5 45.2 2.0 0
2019-03-01T03:00:00 273.15 305 -999 1.0 100
2019-03-01T04:00:00 272.15 405 45.4 0.5 0
2019-03-01T05:00:00 274.15 5 45.4 0 0
"""
STATION_FORCING = [
    # sst: K - 273.15; swdown: value - 5; swe: cm * 10; snfall: PSUM (1 - PSUM_PH) / 1000 per hour
    ("2019-03-01", "00:00", 450.0, -3.0, 0.0, 0.0),
    ("2019-03-01", "01:00", 451.0, -1.5, 0.0, 0.0006),    # 0.8 kg m-2 x 0.75 snow
    ("2019-03-01", "02:00", 452.0, -0.75, 120.5, 0.002),  # sst halfway from -1.5 to 0.0
    ("2019-03-01", "03:00", 453.0, 0.0, 300.0, 0.0),      # swe halfway from 452 to 454; all rain
    ("2019-03-01", "04:00", 454.0, -1.0, 400.0, 0.0005),
    ("2019-03-01", "05:00", 454.0, 1.0, 0.0, 0.0),
]

# Snow-model output every 30 minutes: TSS_mod in degC made K by its offset,
# the solid precipitation of each half hour, fields the forcing does not use.
MODEL = """SMET 1.1 ASCII
[HEADER]
station_id = MOD-2
nodata = -999.000
tz = 0
fields = timestamp HS_mod SWE TSS_mod ISWR OLWR PSUM_S
units_offset = 0 0 0 273.15 0 0 0
units_multiplier = 1 0.01 1 1 1 1 1
[DATA]
# the model's first output
2019-03-01T00:00 120.0 400.00 -5.00 0.0 250 0.000
2019-03-01T00:30 121.0 400.30 -4.00 0.0 250 0.300
2019-03-01T01:00 122.5 400.80 -3.25 12.0 251 0.500
2019-03-01T01:30 122.5 400.80 -2.50 40.0 252 0.000
"""
MODEL_FORCING = [
    ("2019-03-01", "00:00", 400.0, -5.0, 0.0, 0.0),
    ("2019-03-01", "00:30", 400.3, -4.0, 0.0, 0.0006),   # 0.3 kg m-2 in half an hour
    ("2019-03-01", "01:00", 400.8, -3.25, 12.0, 0.001),  # 0.5 kg m-2 in half an hour
    ("2019-03-01", "01:30", 400.8, -2.5, 40.0, 0.0),
]

# A CSV table: temperature in degF, snow water equivalent in m of water,
# snowfall as a total in mm that restarts once, an empty temperature cell.
TABLE = """time,T_F,rad,swe_m,snow_total_mm
2019-03-01T00:00,23.0,0,0.300,10.0
2019-03-01T01:00,26.6,0,0.300,10.0
2019-03-01T02:00,,15.5,0.301,11.2
2019-03-01T03:00,32.0,200,0.302,0.4
"""
TABLE_OPTIONS = ["--map", "sst=T_F", "--map", "swdown=rad", "--map", "swe=swe_m",
                 "--map", "snowfall=snow_total_mm", "--units", "T_F=degF", "--units", "rad=W m-2",
                 "--units", "swe_m=m w.e.", "--units", "snow_total_mm=mm", "--accumulated", "snow_total_mm"]
TABLE_FORCING = [
    ("2019-03-01", "00:00", 300.0, -5.0, 0.0, 0.0),      # the first total gives no amount: filled 0
    ("2019-03-01", "01:00", 300.0, -3.0, 0.0, 0.0),
    ("2019-03-01", "02:00", 301.0, -1.5, 15.5, 0.0012),  # 1.2 mm fell; sst halfway from -3 to 0
    ("2019-03-01", "03:00", 302.0, 0.0, 200.0, 0.0004),  # the total restarted at 0.4 mm
]


def netcdf_file(path):
    """Two stations, six hours in "hours since" a reference; snowfall a total since 2019-02-28 23:00."""
    from kelvara.forcing import netcdf
    netCDF4 = netcdf._library()
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("time", 6)
        ds.createDimension("station", 2)
        ds.createDimension("nv", 2)
        ds.createDimension("name", 3)
        t = ds.createVariable("time", "f8", ("time",))
        t.standard_name, t.units, t.calendar, t.bounds = "time", "hours since 2019-02-28 23:00:00", "standard", "time_bnds"
        t[:] = [1, 2, 3, 4, 5, 6]
        b = ds.createVariable("time_bnds", "f8", ("time", "nv"))
        b[:] = [[0, h] for h in range(1, 7)]
        n = ds.createVariable("station_name", "S1", ("station", "name"))
        n.cf_role = "timeseries_id"
        n[:] = netCDF4.stringtochar(__import__("numpy").array(["NCA", "NCB"], dtype="S3"))

        def variable(name, std, unit, values, kind="f8", **attrs):
            v = ds.createVariable(name, kind, ("time", "station"), fill_value=-9999.0)
            v.standard_name, v.units = std, unit
            for key, value in attrs.items():
                setattr(v, key, value)
            v[:] = [[250.0, x] for x in values]
        variable("tsurf", "surface_temperature", "K", [268.15, 269.65, 271.15, 273.15, 272.15, 270.65], "f4")
        variable("rsds", "surface_downwelling_shortwave_flux_in_air", "W m-2", [0, 0, 50.25, 300, 410.5, 0])
        variable("snw", "surface_snow_amount", "kg m-2", [300, 300, 300.5, 301.5, 301.5, 301.9])
        variable("prsn", "snowfall_amount", "kg m-2", [0.0, 0.5, 1.5, 1.5, 1.9, 2.4], cell_methods="time: sum")


NETCDF_FORCING = [
    # written one hour east of UTC (--tz 1)
    ("2019-03-01", "01:00", 300.0, -5.0, 0.0, 0.0),
    ("2019-03-01", "02:00", 300.0, -3.5, 0.0, 0.0005),
    ("2019-03-01", "03:00", 300.5, -2.0, 50.25, 0.001),
    ("2019-03-01", "04:00", 301.5, 0.0, 300.0, 0.0),
    ("2019-03-01", "05:00", 301.5, -1.0, 410.5, 0.0004),
    ("2019-03-01", "06:00", 301.9, -2.5, 0.0, 0.0005),
]


class ConversionTest(support.TempDirCase):
    def convert_and_run(self, source, expected, *options, fname, dtype, check=True):
        wd = self.workdir()
        status, out, err = run_tool(source, wd, "--check", support.CHECK, *PARAMS, *options)
        self.assertEqual((status, err), (0, ""), out)
        forcing = os.path.join(wd, "forcing", f"{fname}_i.csv")
        head, rows = read_forcing(forcing)
        self.assertEqual(head, ["date,time,swe,sst,swdown,snfall",
                                "yyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h"])
        self.assertEqual(rows, expected)
        with open(os.path.join(wd, "model_param.nml")) as f:
            self.assertIn(f"DTYPE = {dtype}\n", f.read())
        status, console = run_kelvara(wd)
        self.assertEqual((status, console), (0, ""))
        with open(os.path.join(wd, "output", f"{fname}_o.csv")) as f:
            self.assertEqual(len(f.read().splitlines()), len(expected) + 1)
        with open(os.path.join(wd, "log.txt")) as f:
            self.assertIn(f"total time step = {len(expected)}", " ".join(f.read().split()))
        return out

    def test_station_file_with_nodata_offsets_and_multipliers(self):
        path = self.write("station.smet", STATION)
        out = self.convert_and_run(path, STATION_FORCING, "--fill", "interpolate", fname="STN1", dtype=60)
        self.assertIn("missing values filled: 2 (swe 1, sst 1)\n", out)
        self.assertIn("converted: TSS to sst: K -> degC\n", out)
        self.assertIn("period: 2019-03-01 00:00 to 2019-03-01 05:00 (UTC+01:00)\n", out)
        # The station's short-wave at 02:00 to 04:00 (UTC+1) in March: night at 46.83 N
        # 9.81 E, which the summary and the check (by the provenance file) both say.
        self.assertIn("warning: swdown is above 5 W/m2 on 3 records with the sun below the horizon all through its "
                      "interval (100 % of the energy of those days): the sun is down on every record; is the time "
                      "zone right?\n", out)
        self.assertIn("check: kelvara-check reports:\n", out)
        self.assertIn("forcing/STN1_i.csv:5: warning: swdown is above 5 W/m2 on 3 records with the sun below the "
                      "horizon all through its interval (100 % of the energy of those days) at 46.83 N, 9.81 E", out)
        self.assertIn("kelvara-check: 0 errors, 1 warning; a run would succeed\n", out)
        # without a fill rule the two nodata values are refused, each by its line
        status, out, err = run_main(path, self.workdir("refused"), "--check", support.CHECK)
        self.assertEqual(status, 2)
        self.assertEqual(err.splitlines(), [
            f"kelvara-forcing: {path}:17: field SWE: nodata -999; fill with --fill interpolate",
            f"kelvara-forcing: {path}: field SWE: 1 missing value of 6 (16.7 %), the first at line 17, "
            "the longest run 1 record from line 17",
            f"kelvara-forcing: {path}:16: field TSS: nodata -999; fill with --fill interpolate",
            f"kelvara-forcing: {path}: field TSS: 1 missing value of 6 (16.7 %), the first at line 16, "
            "the longest run 1 record from line 16"])
        self.assertEqual(os.listdir(os.path.join(self.dir, "refused")), [])

    def test_snow_model_output_every_half_hour(self):
        path = self.write("model.smet", MODEL)
        self.convert_and_run(path, MODEL_FORCING, fname="MOD-2", dtype=30)
        with open(os.path.join(self.dir, "wd", "model_param.nml")) as f:
            self.assertIn("CAL_STEP = 1800\n", f.read())

    def test_snow_model_output_in_hourly_records(self):
        # records of (00:00, 01:00] and (01:00, 02:00]: states at the end of each hour, snowfall the
        # hour's mean rate; the record of 00:00 closes the hour before and is left out
        path = self.write("model.smet", MODEL + "2019-03-01T02:00 122.5 400.90 -2.00 60.0 252 0.100\n")
        out = self.convert_and_run(path, [("2019-03-01", "01:00", 400.8, -3.25, 12.0, 0.0008),
                                          ("2019-03-01", "02:00", 400.9, -2.0, 60.0, 0.0001)],
                                   "--dtype", "60", fname="MOD-2", dtype=60)
        self.assertIn("dropped: the first 1 source records, short of a whole record of DTYPE\n", out)
        self.assertIn("note: each record of 60 minutes holds the 2 source records of (its time - 60 minutes, its "
                      "time]", out)

    def test_netcdf_station_with_accumulated_snowfall(self):
        path = os.path.join(self.dir, "series.nc")
        netcdf_file(path)
        out = self.convert_and_run(path, NETCDF_FORCING, "--index", "1", "--tz", "1", fname="NCB", dtype=60)
        self.assertIn("(accumulated total differenced per record)", out)
        self.assertIn("source: " + path + " (netcdf, station NCB)\n", out)

    def test_a_packed_melting_surface_grows_in_every_hour(self):
        # int16 sst in steps of 0.002 K from 273.0011 K: 74 decodes to 273.1491 K, 0.0009 below melting, the
        # nearest a melting surface can be written. Set to 0 degC, each of the four sunny hours with snow is a
        # growth hour at ABSTMP = 0: mal grows 1000 e^(0.01 t) cells m-2, 1010.05 after the first.
        import numpy as np
        from kelvara.forcing import netcdf
        path = os.path.join(self.dir, "packed.nc")
        with netcdf._library().Dataset(path, "w") as ds:
            ds.createDimension("time", 4)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-06-21 09:00:00 +00:00"
            t[:] = [0, 1, 2, 3]
            v = ds.createVariable("tss", "i2", ("time",))
            v.units, v.scale_factor, v.add_offset = "K", 0.002, 273.0011
            v.set_auto_scale(False)
            v[:] = np.full(4, 74, dtype=np.int16)
            for name, unit, value in [("rsds", "W m-2", 500.0), ("swe", "kg m-2", 300.0),
                                      ("snowfall_flux", "kg m-2 s-1", 0.0)]:
                w = ds.createVariable(name, "f8", ("time",))
                w.units = unit
                w[:] = np.full(4, value)
        forcing = [("2019-06-21", f"{h:02d}:00", 300.0, 0.0, 500.0, 0.0) for h in range(9, 13)]
        self.convert_and_run(path, forcing, "--map", "sst=tss", "--fname", "P", fname="P", dtype=60)
        with open(os.path.join(self.dir, "wd", "output", "P_o.csv")) as f:
            rows = [line.split(",") for line in f.read().splitlines()[1:]]
        self.assertEqual([float(r[2]) for r in rows], [1.0, 2.0, 3.0, 4.0])  # growth hours of mal
        self.assertEqual(rows[0][3], "1010.050")

    def test_csv_with_a_column_map_and_a_restarting_total(self):
        path = self.write("table.csv", TABLE)
        out = self.convert_and_run(path, TABLE_FORCING, *TABLE_OPTIONS, "--fill", "interpolate",
                                   fname="table", dtype=60)
        self.assertIn("missing values filled: 2 (sst 1, snowfall 1)\n", out)
        self.assertIn("accumulated: snow_total_mm restarts its total 1 time\n", out)
        # the first amount, unknown and taken as 0, is made up too
        with open(os.path.join(self.dir, "wd", "forcing", "table_i.json")) as f:
            prov = json.load(f)
        self.assertEqual(prov["filled"]["snfall"]["values"], 1)
        self.assertEqual(prov["filled_runs"][1:], [
            {"column": "snfall", "start": "2019-03-01 00:00", "end": "2019-03-01 00:00", "values": 1,
             "method": "0, the first amount of the accumulated snow_total_mm", "records": [1, 1]}])

    def test_a_period_inside_an_accumulated_series_starts_from_the_total_before_it(self):
        path = self.write("table.csv", TABLE.replace(",,15.5", ",30.2,15.5"))
        wd = self.workdir()
        status, out, err = run_main(path, wd, *TABLE_OPTIONS, "--no-check", "--start", "2019-03-01T02:00")
        self.assertEqual((status, err), (0, ""))
        _, rows = read_forcing(os.path.join(wd, "forcing", "table_i.csv"))
        # 02:00: 11.2 - 10.0 mm fell in its hour (the total of 01:00 lies before the period);
        # 30.2 degF is -1 degC
        self.assertEqual(rows, [("2019-03-01", "02:00", 301.0, -1.0, 15.5, 0.0012), TABLE_FORCING[3]])

    def test_existing_group_files_keep_their_other_settings(self):
        wd = self.workdir()
        for name in ("file_path.nml", "model_param.nml"):
            shutil.copy(os.path.join(support.SOURCE_DIR, "example", name), wd)
        with open(os.path.join(wd, "model_param.nml")) as f:
            before = f.read()
        path = self.write("station.smet", STATION)
        status, out, err = run_tool(path, wd, "--check", support.CHECK, "--fill", "interpolate")
        self.assertEqual((status, err), (0, ""))
        with open(os.path.join(wd, "file_path.nml")) as f:
            self.assertEqual(f.read(), "! Files of the example run: forcing/site_i.csv in, output/site_o.csv out.\n"
                                       "&FPATH\n"
                                       "  FNAME   = 'STN1'        ! base name shared by the forcing and the results file\n"
                                       "  INFILE  = './forcing'   ! directory of the forcing file\n"
                                       "  OUTFILE = './output'    ! directory of the results file\n"
                                       "/\n")
        with open(os.path.join(wd, "model_param.nml")) as f:
            self.assertEqual(f.read(), before)  # DTYPE 60 and CAL_STEP 3600 already
        self.assertTrue(os.path.isdir(os.path.join(wd, "output")))  # the missing results directory made
        self.assertEqual(run_kelvara(wd), (0, ""))


class RefusalTest(support.TempDirCase):
    def test_each_fault_gives_its_message_and_status(self):
        lines = STATION.splitlines(keepends=True)
        gap = "".join(lines[:16] + lines[17:])               # 03:00 missing
        dup = "".join(lines[:15] + [lines[14]] + lines[15:])  # 01:00 twice
        swapped = "".join(lines[:13] + [lines[14], lines[13]] + lines[15:])
        table = self.write("t.csv", "time,T,R,W,S\n2019-03-01T00:00,271.15,0,1,0\n2019-03-01T01:00,272,0,1,0\n")
        t_map = ["--map", "sst=T", "--map", "swdown=R", "--map", "swe=W", "--map", "snowfall=S",
                 "--units", "R=W m-2", "--units", "W=kg m-2", "--units", "S=kg m-2"]
        # (source text or path, options, message after "kelvara-forcing: " and the source path)
        cases = [
            (gap, ["--fill", "none"],
             ":16: gap after this record: 1 record missing, 2019-03-01 03:00 to 2019-03-01 03:00 (60 minutes); "
             "fill with --fill interpolate or choose the period with --start/--end"),
            (dup, ["--fill", "interpolate"], ":16: the same time stamp as line 15"),
            (swapped, ["--fill", "interpolate"], ":15: a time stamp before that of line 14"),
            (STATION.replace("fields = timestamp TSS ISWR SWE PSUM PSUM_PH", "fields = timestamp TSS ISWR SWE PSUM PH"),
             ["--fill", "interpolate"],
             ": snowfall from PSUM needs its liquid fraction PSUM_PH, which the file lacks; give --phase none "
             "to take all precipitation as snow, --phase temperature:TA to tell rain from snow by the air "
             "temperature, or --map snowfall=FIELD"),
            (STATION, ["--map", "swe=HS"], ": --map swe=HS: the file has no field HS"),
            (table, t_map + ["--units", "T=bananas"], ": field T: unit 'bananas' is not known (units are "
             "case-sensitive: kg, not Kg); give the unit with --units T=UNIT"),
            (table, t_map + ["--units", "T=W m-2"],
             ": field T: unit 'W m-2' does not convert to 'degC', the unit of the sst column (an outgoing "
             "long-wave flux? give --sst-from-longwave)"),
            (table, t_map, ": field T: the source gives no unit; give one with --units T=UNIT"),
            (table, t_map + ["--units", "T=K", "--units", "Q=K"], "--units Q=K: Q is not a field that feeds a column"),
            (table, t_map + ["--units", "T=K", "--tz", "1"],
             ": the source does not say its time zone; give --source-tz to shift to --tz"),
            (table, t_map + ["--units", "T=K", "--dtype", "90"],
             ": DTYPE 90 minutes is not a multiple of the data's interval, 60 minutes"),
            (table, t_map + ["--units", "T=degC"],
             ": sst at 2019-03-01 00:00 is 271.15 degC, outside -100 to 60: is the unit of its field right?"),
        ]
        for source, options, message in cases:
            with self.subTest(message=message):
                path = source if os.path.exists(source) else self.write("s.smet", source)
                wd = self.workdir("wd")
                status, out, err = run_main(path, wd, "--check", support.CHECK, *options)
                self.assertEqual(status, 2, err)
                prefix = "" if message.startswith("--") else path
                self.assertEqual(err.splitlines()[0], "kelvara-forcing: " + prefix + message)
                self.assertEqual(os.listdir(wd), [])

    def test_a_gap_filled_is_counted(self):
        lines = STATION.splitlines(keepends=True)
        path = self.write("s.smet", "".join(lines[:15] + lines[17:]))  # 02:00 and 03:00 missing
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--check", support.CHECK, "--fill", "interpolate")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("gaps: 1, 2 records filled\n  gap from 2019-03-01 02:00: 2 records\n", out)
        _, rows = read_forcing(os.path.join(wd, "forcing", "STN1_i.csv"))
        # sst from -1.5 at 01:00 to -1.0 at 04:00, swe from 451 to 454; no snowfall
        # in the gap; swdown 0: at 46.83 N, 9.81 E the sun is far below the horizon
        # at 02:00 and 03:00 (UTC+1) in March.  Twelve digits are kept of the largest
        # term: sst 9 decimals (273.15).
        self.assertEqual([r[2:] for r in rows[1:5]], [(451.0, -1.5, 0.0, 0.0006),
                                                      (452.0, -1.333333333, 0.0, 0.0),
                                                      (453.0, -1.166666667, 0.0, 0.0),
                                                      (454.0, -1.0, 400.0, 0.0005)])

    def test_a_result_that_would_not_run_leaves_the_directory_as_it_was(self):
        # CAL_STEP 3600 with the half-hourly records: no step selects a row
        wd = self.workdir()
        texts = {"file_path.nml": "! mine\n&FPATH FNAME='old' INFILE='in' OUTFILE='.' /\n",
                 "model_param.nml": "&MPARA\n DTYPE = 60\n CAL_STEP = 3600 ! hourly steps\n/\n"}
        for name, text in texts.items():
            self.write(os.path.join("wd", name), text)
        path = self.write("model.smet", MODEL)
        status, out, err = run_tool(path, wd, "--check", support.CHECK)
        self.assertEqual(status, 1, err)
        self.assertTrue(err.startswith("kelvara-forcing: kelvara-check: a run would fail (exit status 2); "
                                       "nothing written:\n"), err)
        self.assertTrue(err.endswith(f"{wd}/model_param.nml: CAL_STEP = 3600, kept from the file, gives no model "
                                     "step in a record of DTYPE = 30 minutes: give --cal-step 1800 (one model step "
                                     "per record), or another that divides it\n"), err)
        self.assertEqual(sorted(os.listdir(wd)), sorted(texts))
        for name, text in texts.items():
            with open(os.path.join(wd, name)) as f:
                self.assertEqual(f.read(), text)


if __name__ == "__main__":
    unittest.main()

    def test_a_checker_that_cannot_run_leaves_nothing_behind(self):
        wd = os.path.join(self.dir, "new")
        path = self.write("model.smet", MODEL)
        status, out, err = run_main(path, wd, "--check", os.path.join(self.dir, "no-such-checker"))
        self.assertEqual(status, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.endswith("; nothing written\n"), err)
        self.assertFalse(os.path.exists(wd))  # the working directory it made is gone too


class CommandLineTest(unittest.TestCase):
    def test_help_and_usage_faults(self):
        status, out, err = run_tool("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("--fill {none,interpolate}", out)
        for args in (["only-one"], ["a", "b", "--fill", "some"], ["a", "b", "--dtype", "0"],
                     ["a", "b", "--map", "sst"]):
            with self.subTest(args=args):
                status, out, err = run_tool(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("kelvara-forcing: "), err)


class ExampleTest(support.TempDirCase):
    def test_the_example_station_file_gives_the_example_forcing_of_april(self):
        # example/station/site.smet is the example's April forcing written in SI
        # units (K, kg m-2 of precipitation in the hour, liquid fraction 0), with
        # the surface temperature of 2019-04-10 13:00 and 14:00 lost.  The
        # conversion gives back every value; the two lost ones lie on the line
        # from 12:00 to 15:00, kept to 9 decimals (twelve digits of 273.15).
        _, example = read_forcing(os.path.join(support.SOURCE_DIR, "example", "forcing", "site_i.csv"))
        april = [r for r in example if r[0].startswith("2019-04")]
        at = {r[:2]: i for i, r in enumerate(april)}
        i12, i15 = at[("2019-04-10", "12:00")], at[("2019-04-10", "15:00")]
        t12, t15 = april[i12][3], april[i15][3]
        expected = list(april)
        for k, i in enumerate((i12 + 1, i12 + 2), start=1):
            r = april[i]
            expected[i] = (r[0], r[1], r[2], round(t12 + (t15 - t12) * k / 3, 9), r[4], r[5])
        wd = self.workdir()
        status, out, err = run_tool(os.path.join(support.SOURCE_DIR, "example", "station", "site.smet"), wd,
                                    "--check", support.CHECK, "--fill", "interpolate", *PARAMS)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("missing values filled: 2 (sst 2)\n", out)
        _, rows = read_forcing(os.path.join(wd, "forcing", "site_i.csv"))
        self.assertEqual(len(rows), 720)
        self.assertEqual(rows, expected)
        self.assertEqual(run_kelvara(wd), (0, ""))
