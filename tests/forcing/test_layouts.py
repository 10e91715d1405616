"""The layouts of real CSV tables (header lines, logger files, blanks as
delimiters, decimal commas, text markers, quoted fields) and local time
with summer time."""

import os
import unittest

import support
from support import read_forcing, run_main

from kelvara.forcing import csvsource
from kelvara.forcing.source import Refused

T0 = 1551398400  # 2019-03-01 00:00
MAP = ["--map", "sst=T", "--map", "swdown=R", "--map", "swe=W", "--map", "snowfall=S"]


class CsvLayoutTest(support.TempDirCase):
    def read(self, text, toml, fields=("T", "R")):
        settings = csvsource.read_map_file(self.write("m.toml", toml)) if toml is not None else {}
        settings["fields"] = list(fields)
        return csvsource.read(self.write("c.csv", text), settings)

    def test_layouts_read_to_the_same_series(self):
        cases = [
            ("header lines, then names and units", "station X\nlogger 7\ntime,T,R\n-,degC,W m-2\n"
             "2019-03-01T00:00,-1.5,0\n2019-03-01T01:00,-2.5,10\n",
             'header_rows = 4\nnames_row = 3\nunits_row = 4\n'),
            ("a logger file with four header lines, quoted fields and NAN",
             '"TOA5","site","CR1000"\n"TIMESTAMP","T","R"\n"TS","degC","W m-2"\n"","Smp","Avg"\n'
             '"2019-03-01 00:00:00",-1.5,0\n"2019-03-01 01:00:00",-2.5,10\n"2019-03-01 02:00:00","NAN",5\n',
             None),
            ("blanks between the values", "  time        T      R\n 2019-03-01T00:00  -1.5   0\n"
             "2019-03-01T01:00\t-2.5\t10\n", 'delimiter = "whitespace"\n[units]\nT = "degC"\n'),
            ("decimal commas and text markers", "time;T;R\n2019-03-01T00:00;-1,5;0\n2019-03-01T01:00;-2,5;10\n"
             "2019-03-01T02:00;NA;5\n", 'delimiter = ";"\ndecimal = ","\nnodata = ["NA", -999]\n'),
        ]
        for what, text, toml in cases:
            with self.subTest(what):
                s = self.read(text, toml)
                self.assertEqual(s.times.tolist()[:2], [T0, T0 + 3600])
                self.assertEqual(s.fields["T"].tolist()[:2], [-1.5, -2.5])
                self.assertEqual(s.fields["R"].tolist()[:2], [0.0, 10.0])
                if s.times.size == 3:
                    self.assertTrue(s.fields["T"][2] != s.fields["T"][2])  # the marker is missing, not a value
        s = self.read(cases[1][1], None)
        self.assertEqual(s.units, {"T": "degC", "R": "W m-2"})
        self.assertEqual(s.lines.tolist(), [5, 6, 7])

    def test_a_misread_header_says_which_line_it_took(self):
        text = "logger,1234,1234\ntime,T,R\n2019-03-01T00:00,1,0\n"
        with self.assertRaises(Refused) as got:
            self.read(text, None)
        self.assertIn("c.csv:1: field 1234: named twice in the header; is it the line of names? give names_row "
                      "and header_rows in --map-file", str(got.exception))

    def test_map_file_values_of_the_wrong_kind_are_refused(self):
        cases = [('tz = "one"', 'tz: \'one\' is not a number'),
                 ("tz = 1e300", "tz: 1e+300 must be whole minutes between -14 and 14 hours"),
                 ("tz = nan", "tz: nan must be whole minutes"),
                 ('delimiter = ";;"', "delimiter: ';;' must be one character"),
                 ('decimal = ","', 'decimal "," needs another delimiter than ","'),
                 ("names_row = 0", "names_row: 0 is not a line from 1 to 1000"),
                 ("nodata = [true]", "nodata: every marker must be a number or a text"),
                 ("time = 3", "time: 3 is not a text or a list"),
                 ("[map]\nsst = 1", "[map]: every value must be a text"),
                 ("a = " + "[" * 5000 + "]" * 5000, "nested too deeply"),
                 ("lat = 95", "lat: 95 is outside -90 to 90 degrees")]
        for text, message in cases:
            with self.subTest(text[:20]):
                with self.assertRaises(Refused) as got:
                    csvsource.read_map_file(self.write("m.toml", text + "\n"))
                self.assertIn(message, str(got.exception))


class TimeZoneTest(support.TempDirCase):
    def convert(self, stamps, *options):
        rows = "".join(f"{t},-1,0,100,0\n" for t in stamps)
        path = self.write("z.csv", "time,T,R,W,S\n" + rows)
        units = ["--units", "T=degC", "--units", "R=W m-2", "--units", "W=mm w.e.", "--units", "S=mm"]
        wd = self.workdir()
        status, out, err = run_main(path, wd, *MAP, *units, "--no-check", "--fname", "Z", *options)
        rows = read_forcing(os.path.join(wd, "forcing", "Z_i.csv"))[1] if status == 0 else None
        return status, out, err, rows

    def test_summer_time_ends_in_file_order(self):
        # 27 October 2019, Zurich: 01:00 and 02:00 summer time (UTC+2), then 02:00
        # again and 03:00 winter time (UTC+1): 00:00, 01:00, 02:00, 03:00 on the
        # standard clock.
        stamps = ["2019-10-27T01:00", "2019-10-27T02:00", "2019-10-27T02:00", "2019-10-27T03:00"]
        status, out, err, rows = self.convert(stamps, "--source-tz", "Europe/Zurich")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([(r[0], r[1]) for r in rows],
                         [("2019-10-27", "00:00"), ("2019-10-27", "01:00"), ("2019-10-27", "02:00"),
                          ("2019-10-27", "03:00")])
        self.assertIn("period: 2019-10-27 00:00 to 2019-10-27 03:00 (UTC+01:00)\n", out)
        self.assertIn("note: time stamps in Europe/Zurich local time, summer time included, written in its "
                      "standard time (UTC+01:00); 2 records moved off summer time\n", out)
        # and onto UTC with --tz 0
        status, out, err, rows = self.convert(stamps, "--source-tz", "Europe/Zurich", "--tz", "0")
        self.assertEqual(rows[0][:2], ("2019-10-26", "23:00"))

    def test_the_hour_skipped_in_spring_is_refused(self):
        status, _, err, _ = self.convert(["2019-03-31T01:30", "2019-03-31T02:30"], "--source-tz", "Europe/Zurich")
        self.assertEqual(status, 2)
        self.assertIn("z.csv:3: the time stamp 2019-03-31 02:30 does not exist in Europe/Zurich", err)
        status, _, err, _ = self.convert(["2019-03-31T01:30"], "--source-tz", "Mars/Olympus")
        self.assertEqual(status, 2)
        self.assertIn("nor a known time zone: 'Mars/Olympus'", err)


if __name__ == "__main__":
    unittest.main()
