"""The source readers: SMET, NetCDF-CF and CSV, on small files written here."""

import math
import unittest

import numpy as np

import support
from kelvara.forcing import csvsource, netcdf, smet
from kelvara.forcing.source import Refused

T0 = 1551398400  # 2019-03-01 00:00

SMET_HEAD = """SMET 1.1 ASCII
[HEADER]
station_id = ST1   # the station's id
nodata     = -999
tz         = 1
fields     = timestamp TA TSS SWE
units_offset     = 0 273.15 0 0
units_multiplier = 1 1 1 10
[DATA]
"""


class SmetTest(support.TempDirCase):
    def test_nodata_offsets_multipliers_comments_and_time_zone(self):
        path = self.write("a.smet", SMET_HEAD +
                          "2019-03-01T00:00:00 -3.5 270.15 45.0\n"
                          "; a comment line\n"
                          "\n"
                          "2019-03-01T01:00 -999 -999 45.5  # a comment after the values\n")
        s = smet.read(path)
        self.assertEqual(s.station, "ST1")
        self.assertEqual(s.tz, 1.0)
        self.assertEqual(s.times.tolist(), [T0, T0 + 3600])
        self.assertEqual(s.lines.tolist(), [10, 13])
        self.assertEqual(s.fields["TA"][0], 269.65)   # -3.5 + 273.15
        self.assertEqual(s.fields["TSS"][0], 270.15)
        self.assertEqual(s.fields["SWE"].tolist(), [450.0, 455.0])
        # nodata is the value as written, before the offset
        self.assertTrue(math.isnan(s.fields["TA"][1]) and math.isnan(s.fields["TSS"][1]))
        self.assertEqual(s.units, {"TA": "K", "TSS": "K", "SWE": "kg m-2"})

    def test_julian_dates_and_stamps_with_their_own_offset(self):
        head = SMET_HEAD.replace("timestamp TA", "julian TA")
        s = smet.read(self.write("j.smet", head + "2458543.5 1 270 1\n2458543.541666667 1 270 1\n"))
        self.assertEqual(s.times.tolist(), [T0, T0 + 3600])
        # a stamp in UTC is moved onto the header's clock, one hour east
        s = smet.read(self.write("z.smet", SMET_HEAD + "2019-02-28T23:00:00Z 1 270 1\n"))
        self.assertEqual(s.times.tolist(), [T0])

    def test_faults_name_their_line_and_field(self):
        cases = [
            ("SMET 2.0 ASCII\n", "b.smet:1: not a SMET file"),
            (SMET_HEAD + "2019-03-01T00:00 1 270\n", "b.smet:10: the record has 3 values, fields names 4"),
            # a value too many and one too few: as many values as the records need in all
            (SMET_HEAD + "2019-03-01T00:00 1 270 1 5\n2019-03-01T01:00 1 270\n",
             "b.smet:10: the record has 5 values, fields names 4"),
            (SMET_HEAD + "2019-03-01T00:00 1 27O 1\n", "b.smet:10: field TSS: '27O' is not a number"),
            (SMET_HEAD + "2019-03-01 1 270 1\n2019-02-30T01:00 1 270 1\n",
             "b.smet:11: field timestamp: '2019-02-30T01:00' is not a date and time"),
            (SMET_HEAD + "2019-03-01T00:00 1 inf 1\n", "b.smet:10: field TSS: 'inf' is infinite"),
            (SMET_HEAD.replace("0 273.15 0 0", "0 273.15 0"), "b.smet:7: units_offset has 3 values, fields names 4"),
            (SMET_HEAD.replace("[DATA]\n", ""), "b.smet: no [DATA] section"),
            (SMET_HEAD.replace("timestamp TA", "TA TA"), "b.smet:6: field TA: named twice in fields"),
        ]
        for text, expected in cases:
            with self.subTest(expected=expected):
                with self.assertRaises(Refused) as got:
                    smet.read(self.write("b.smet", text))
                message = str(got.exception).replace(self.dir + "/", "")
                self.assertTrue(message.startswith(expected), message)


class CsvTest(support.TempDirCase):
    def test_a_map_file_gives_delimiter_time_format_nodata_and_units(self):
        path = self.write("c.csv", "day;hour;T;S\n"
                                   "unit;;degC;mm\n"
                                   "01.03.2019;00:30;-2.5;0\n"
                                   "01.03.2019;01:00;-9999;0.5\n"
                                   ";;;\n")
        m = self.write("m.toml", 'delimiter = ";"\ntime = ["day", "hour"]\ntime_format = "%d.%m.%Y %H:%M"\n'
                                 'nodata = [-9999]\nunits_row = true\n[units]\nS = "kg m-2"\n')
        settings = csvsource.read_map_file(m)
        settings["fields"] = ["T", "S"]
        s = csvsource.read(path, settings)
        self.assertEqual(s.times.tolist(), [T0 + 1800, T0 + 3600])
        self.assertEqual(s.lines.tolist(), [3, 4])
        self.assertEqual(s.fields["T"][0], -2.5)
        self.assertTrue(math.isnan(s.fields["T"][1]))
        self.assertEqual(s.units, {"T": "degC", "S": "kg m-2"})  # the map's unit wins over the row's

    def test_faults_name_their_line_and_field(self):
        cases = [
            ("time,T\n2019-03-01 00:00,1\n2019-03-01 01:00,1,2\n", ["T"], "c.csv:3: the row has 3 values"),
            ("time,T\n2019-03-01 00:00,x\n", ["T"], "c.csv:2: field T: 'x' is not a number"),
            ("time,T\n2019-03-01 00:00,1\n", ["U"], "c.csv:1: field U: not in the header"),
            ("time,T\nyesterday,1\n", ["T"], "c.csv:2: field time: 'yesterday' is not a date and time"),
        ]
        for text, fields, expected in cases:
            with self.subTest(expected=expected):
                with self.assertRaises(Refused) as got:
                    csvsource.read(self.write("c.csv", text), {"fields": fields})
                message = str(got.exception).replace(self.dir + "/", "")
                self.assertTrue(message.startswith(expected), message)

    def test_unknown_keys_of_a_map_file_are_refused(self):
        m = self.write("m.toml", 'delimter = ";"\n')
        with self.assertRaises(Refused) as got:
            csvsource.read_map_file(m)
        self.assertIn("unknown key 'delimter'", str(got.exception))


class NetcdfTest(support.TempDirCase):
    def grid_file(self, calendar="standard"):
        """Three hours on a 2 x 2 grid: the value at (j, i) is 10 j + i + hour."""
        netCDF4 = netcdf._library()
        path = f"{self.dir}/g.nc"
        with netCDF4.Dataset(path, "w") as ds:
            ds.createDimension("time", 3)
            ds.createDimension("lat", 2)
            ds.createDimension("lon", 2)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-03-01 01:00:00 +01:00"   # 2019-03-01 00:00 UTC
            t.calendar = calendar
            t[:] = [0, 1, 2]
            la = ds.createVariable("lat", "f8", ("lat",))
            la.units = "degrees_north"
            la[:] = [46.0, 47.0]
            lo = ds.createVariable("lon", "f8", ("lon",))
            lo.units = "degrees_east"
            lo[:] = [9.0, 10.0]
            v = ds.createVariable("ts", "f4", ("time", "lat", "lon"), fill_value=-1.0)
            v.units = "K"
            data = np.array([[[10 * j + i + h for i in range(2)] for j in range(2)] for h in range(3)],
                            dtype=np.float32) + np.float32(270.1)
            data[1, 1, 0] = -1.0  # missing
            v[:] = data
        return path

    def test_a_point_by_index_or_by_nearest_latitude_and_longitude(self):
        path = self.grid_file()
        s = netcdf.read(path, ["ts"], index=[0, 1])
        self.assertEqual(s.times.tolist(), [T0, T0 + 3600, T0 + 7200])
        # float32 values are taken at the decimal they were written from
        self.assertEqual(s.fields["ts"].tolist(), [271.1, 272.1, 273.1])
        s = netcdf.read(path, ["ts"], lat=46.9, lon=9.1)   # nearest: lat 47, lon 9
        self.assertEqual(s.fields["ts"][0], 280.1)
        self.assertTrue(math.isnan(s.fields["ts"][1]))

    def test_a_nearest_point_that_is_a_tie_or_far_from_the_grid_is_refused(self):
        path = self.grid_file()
        # 46.5 N lies half a degree from both 46 and 47 N on the meridian of 9 E: a tie, whatever the rounding
        with self.assertRaises(Refused) as got:
            netcdf.read(path, ["ts"], lat=46.5, lon=9.0)
        self.assertEqual(str(got.exception), f"{path}: variable ts: 2 points lie equally near --lat/--lon (index "
                                             "0,0; 1,0: 46 N 9 E; 47 N 9 E, within 1 m alike); choose one with --index")
        self.assertEqual(netcdf.read(path, ["ts"], lat=46.5, lon=9.0, index=[1, 0]).fields["ts"][0], 280.1)
        # 60 N is 13 degrees north of the grid's last row, 1446 km from its nearest cell (47 N 9 E)
        with self.assertRaises(Refused) as got:
            netcdf.read(path, ["ts"], lat=60.0, lon=9.0)
        self.assertEqual(str(got.exception), f"{path}: variable ts: --lat/--lon lies outside the grid: the nearest "
                                             "cell, index 1,0 (47 N 9 E), is 1445.5 km away, the spacing there "
                                             "111.2 km; give --allow-far to take it anyway")
        s = netcdf.read(path, ["ts"], lat=60.0, lon=9.0, allow_far=True)
        self.assertEqual(s.fields["ts"][0], 280.1)
        self.assertEqual(len(s.warnings), 1)
        self.assertTrue(s.warnings[0].endswith("(taken with --allow-far)"), s.warnings)

    def test_faults_name_the_file_and_variable(self):
        path = self.grid_file()
        cases = [
            (dict(), "holds several points (lat 2, lon 2); choose one with --index or --lat and --lon"),
            (dict(index=[0]), "has 2 dimensions besides time (lat, lon); --index gives 1"),
            (dict(index=[0, 2]), "index 2 of dimension lon is outside 0 to 1"),
        ]
        for kwargs, expected in cases:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(Refused) as got:
                    netcdf.read(path, ["ts"], **kwargs)
                self.assertEqual(str(got.exception), f"{path}: variable ts: {expected}")
        with self.assertRaises(Refused) as got:
            netcdf.read(self.grid_file("noleap"), ["ts"], index=[0, 0])
        self.assertIn("calendar 'noleap' is not supported", str(got.exception))


if __name__ == "__main__":
    unittest.main()
