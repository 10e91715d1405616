"""What the refusals and notes say: every column's faults in one run, NetCDF records named by their index in
the file and their date, spellings of units and time zones that station and logger files use."""

import os
import unittest

import numpy as np

import support
from support import hourly, read_forcing, run_main, smet_text

from kelvara.forcing import netcdf, smet

TABLE = "time,T,R,W,S\n2019-03-01T00:00,-1,0,50,0\n2019-03-01T01:00,-1,0,50,0\n"
MAP = ["--map", "sst=T", "--map", "swdown=R", "--map", "swe=W", "--map", "snowfall=S", "--units", "R=W m-2",
       "--units", "S=mm", "--fname", "S1", "--no-check"]


class MessagesTest(support.TempDirCase):
    def test_the_faults_of_every_column_come_in_one_run(self):
        path = self.write("t.csv", TABLE)
        status, _, err = run_main(path, self.workdir(), *MAP, "--units", "T=bananas", "--units", "W=cm")
        self.assertEqual(status, 2)
        self.assertEqual(err.splitlines(), [
            f"kelvara-forcing: {path}: field W: a length (cm) that says neither water equivalent nor snow depth: "
            "give --units \"W=cm w.e.\" for a depth of water, or --depth W with --snow-density KG_M3 for a depth "
            "of snow",
            f"kelvara-forcing: {path}: field T: unit 'bananas' is not known (units are case-sensitive: kg, not Kg); "
            "give the unit with --units T=UNIT"])

    def test_a_spreadsheet_export_by_options_and_the_hints_that_name_them(self):
        # semicolons, decimal commas and day-first dates, as a spreadsheet in many countries writes them
        export = "Zeit;T;R;W;S\n01.03.2019 00:00;-1,5;0;50;0\n01.03.2019 01:00;-2,5;0;50;0\n"
        path = self.write("e.csv", export)
        opts = ["--map", "sst=T", "--map", "swdown=R", "--map", "swe=W", "--map", "snowfall=S", "--units", "T=degC",
                "--units", "R=W m-2", "--units", "W=kg m-2", "--units", "S=mm", "--fname", "S1", "--no-check",
                "--map-file", self.write("m.toml", 'time = "Zeit"\n')]
        status, _, err = run_main(path, self.workdir(), *opts, "--delimiter", ";", "--decimal", ",",
                                  "--time-format", "%d.%m.%Y %H:%M")
        self.assertEqual((status, err), (0, ""))
        _, rows = read_forcing(os.path.join(self.dir, "wd", "forcing", "S1_i.csv"))
        self.assertEqual([(r[0], r[1], r[3]) for r in rows],
                         [("2019-03-01", "00:00", -1.5), ("2019-03-01", "01:00", -2.5)])
        # (options left out, the hint in the refusal)
        cases = [
            ([], "the file looks like a semicolon export: give --delimiter \";\""),
            (["--delimiter", ";"], "the times look day-first: give --time-format \"%d.%m.%Y %H:%M\""),
            (["--delimiter", ";", "--time-format", "%d.%m.%Y %H:%M"],
             "the numbers look like a decimal-comma export: give --decimal ,"),
            (["--decimal", ","], 'decimal "," needs another delimiter than ","'),
        ]
        for given, hint in cases:
            with self.subTest(given=given):
                status, _, err = run_main(path, self.workdir(), *opts, *given)
                self.assertEqual(status, 2)
                self.assertIn(hint, err)

    def test_a_source_on_standard_input(self):
        text = smet_text(["TSS", "ISWR", "SWE", "PSUM_S"],
                         [(t, 270.15, 0, 100, 0) for t in hourly("2019-03-01T00:00", 3)])
        wd = self.workdir()
        done = support.subprocess.run([support.TOOL, "-", wd, "--no-check"], input=text, capture_output=True,
                                      text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("source: standard input (smet, station S1)\n", done.stdout)
        with open(os.path.join(wd, "forcing", "S1_i.json")) as f:
            self.assertIn(' "source": "standard input",\n', f.read())
        # a refusal names standard input
        done = support.subprocess.run([support.TOOL, "-", self.workdir("w2"), "--no-check"],
                                      input=text.replace(" 270.15 0 100 0\n", " -999 0 100 0\n", 1),
                                      capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertTrue(done.stderr.startswith("kelvara-forcing: standard input:10: field TSS: nodata -999"),
                        done.stderr)

    def test_the_fields_missing_for_every_column_come_in_one_run(self):
        text = smet_text(["TSS", "PSUM"], [("2019-03-01T00:00", 270.15, 0)])
        path = self.write("s.smet", text)
        status, _, err = run_main(path, self.workdir(), "--no-check")
        self.assertEqual(status, 2)
        self.assertEqual(err.splitlines(), [
            f"kelvara-forcing: {path}: no field for the swe column (looked for SWE); name it with --map swe=FIELD",
            f"kelvara-forcing: {path}: no field for the swdown column (looked for ISWR); name it with --map "
            "swdown=FIELD",
            f"kelvara-forcing: {path}: snowfall from PSUM needs its liquid fraction PSUM_PH, which the file lacks; "
            "give --phase none to take all precipitation as snow, --phase temperature:TA to tell rain from snow "
            "by the air temperature, or --map snowfall=FIELD"])
        # a NetCDF file alike: one line for each column it cannot feed
        nc_path = f"{self.dir}/few.nc"
        with netcdf._library().Dataset(nc_path, "w") as ds:
            ds.createDimension("time", 2)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-03-01 00:00:00"
            t[:] = [0, 1]
            v = ds.createVariable("skt", "f8", ("time",))
            v.units = "K"
            v[:] = [270.0, 271.0]
        status, _, err = run_main(nc_path, self.workdir("w3"), "--no-check")
        self.assertEqual(status, 2)
        self.assertEqual([line.split(" (looked for")[0] for line in err.splitlines()],
                         [f"kelvara-forcing: {nc_path}: no field for the {col} column"
                          for col in ("swe", "swdown", "snowfall")])

    def test_spellings_of_loggers_and_station_files(self):
        # a logger's "Deg C", and a SMET tz written as an offset
        path = self.write("t.csv", TABLE)
        status, _, err = run_main(path, self.workdir(), *MAP, "--units", "T=Deg C", "--units", "W=kg m-2")
        self.assertEqual((status, err), (0, ""))
        _, rows = read_forcing(os.path.join(self.dir, "wd", "forcing", "S1_i.csv"))
        self.assertEqual([r[3] for r in rows], [-1.0, -1.0])
        for text, hours in [("+01:00", 1.0), ("-03:30", -3.5), ("2", 2.0)]:
            with self.subTest(tz=text):
                s = smet.read("s.smet", smet_text(["TSS"], [("2019-03-01T00:00", 270.0)], tz=text))
                self.assertEqual(s.tz, hours)

    def test_netcdf_records_are_named_by_their_index_in_the_file_and_their_date(self):
        path = f"{self.dir}/s.nc"
        nc = netcdf._library()
        with nc.Dataset(path, "w") as ds:
            ds.createDimension("time", 5)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-03-01 00:00:00"
            t[:] = np.arange(5)
            for name, unit, values in [("tss", "K", [271.0, 271.0, 271.0, np.nan, 271.0]),
                                       ("rsds", "W m-2", [0.0] * 5), ("swe", "kg m-2", [300.0] * 5),
                                       ("snowfall_flux", "kg m-2 s-1", [0.0] * 5)]:
                w = ds.createVariable(name, "f8", ("time",), fill_value=-9999.0)
                w.units = unit
                w[:] = np.ma.masked_invalid(values)
        status, out, err = run_main(path, self.workdir(), "--fname", "S1", "--no-check", "--map", "sst=tss",
                                    "--start", "2019-03-01T02:00")
        self.assertEqual(status, 2)
        self.assertEqual(err.splitlines()[0], f"kelvara-forcing: {path}: time index 3 (2019-03-01 03:00): field "
                                              "tss: missing value; fill with --fill interpolate")
        status, out, err = run_main(path, self.workdir(), "--fname", "S1", "--no-check", "--map", "sst=tss",
                                    "--fill", "interpolate")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("note: time: the time units ('hours since 2019-03-01 00:00:00') give no offset from UTC: "
                      "the times are taken as UTC (give --source-tz if they are not)\n", out)

    def test_a_record_with_precipitation_and_its_phase_missing_is_one_value_filled(self):
        rows = [(t, 270.15, 0, 100, -999 if i == 1 else 1.0, -999 if i == 1 else 0)
                for i, t in enumerate(hourly("2019-03-01T00:00", 3))]
        path = self.write("p.smet", smet_text(["TSS", "ISWR", "SWE", "PSUM", "PSUM_PH"], rows))
        status, out, err = run_main(path, self.workdir(), "--fill", "interpolate", "--no-check")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("missing values filled: 1 (snowfall 1)\n", out)
        self.assertIn("  snowfall: 1 of 3 values made up (33.3 %)", out)


if __name__ == "__main__":
    unittest.main()
