"""Gap filling that invents no season: gaps longer than --max-gap refused,
short-wave radiation filled by the sun, what was made up told in the
summary and the provenance file, and kelvara-check's warning of it."""

import hashlib
import json
import os
import unittest

import numpy as np

import support
from support import hourly, read_forcing, run_main, smet_text

from kelvara.forcing import plausible, sun


def station(fields, rows, **kw):
    return smet_text(fields, rows, **kw)


class SunTest(unittest.TestCase):
    def test_elevation_at_solar_noon_and_midnight(self):
        # 21 June, 46.83 N 9.81 E: the declination is 23.44, so the noon sun stands
        # 90 - 46.83 + 23.44 = 66.61 degrees high; solar noon is 12:00 UTC less
        # 4 minutes a degree of longitude (39.2) and the equation of time (-1.8).
        noon = 1561075200 + 11 * 3600 + 23 * 60   # 2019-06-21 11:23 UTC
        self.assertAlmostEqual(float(sun.elevation([noon], 46.83, 9.81)[0]), 66.61, delta=0.3)
        # twelve hours later the sun is 90 - 46.83 - 23.44 = 19.73 below the horizon
        self.assertAlmostEqual(float(sun.elevation([noon + 43200], 46.83, 9.81)[0]), -19.73, delta=0.3)
        # the equinox at the equator: overhead at noon (12:07 UTC at 0 E)
        equinox = 1553040000 + 12 * 3600 + 7 * 60  # 2019-03-20 12:07 UTC
        self.assertAlmostEqual(float(sun.elevation([equinox], 0.0, 0.0)[0]), 90.0, delta=0.6)

    def test_clear_sky_is_none_at_night_and_below_the_solar_constant_by_day(self):
        self.assertEqual(sun.clear_sky([-10.0, 0.0]).tolist(), [0.0, 0.0])
        overhead = float(sun.clear_sky([90.0])[0])
        self.assertTrue(900 < overhead < 1361, overhead)


class MaxGapTest(support.TempDirCase):
    def rows(self, missing_tss=(), missing_iswr=()):
        times = hourly("2019-03-01T00:00", 12)
        return [(t, -999 if i in missing_tss else 270.15 + i, -999 if i in missing_iswr else 0, 100, 0)
                for i, t in enumerate(times)]

    def test_a_gap_longer_than_the_default_is_refused_with_its_column_start_end_and_length(self):
        path = self.write("s.smet", station(["TSS", "ISWR", "SWE", "PSUM_S"], self.rows(missing_tss=(4, 5, 6, 7))))
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--fill", "interpolate", "--no-check")
        self.assertEqual(status, 2, err)
        # named by the line of its first record, 04:00
        self.assertEqual(err, f"kelvara-forcing: {path}:14: column sst (TSS): a gap of 4h, 2019-03-01 04:00 to "
                              "2019-03-01 07:00 (4 records), longer than --max-gap 3h: choose the period with "
                              "--start/--end, or allow it with --max-gap sst=DURATION\n"
                              f"kelvara-forcing: {path}: usable periods: 2019-03-01 00:00 to 2019-03-01 03:00 (4 "
                              "records), 2019-03-01 08:00 to 2019-03-01 11:00 (4 records); choose one with "
                              "--start/--end\n")
        self.assertEqual(os.listdir(wd), [])

    def test_a_longer_gap_allowed_for_its_column_is_filled_and_told(self):
        path = self.write("s.smet", station(["TSS", "ISWR", "SWE", "PSUM_S"], self.rows(missing_tss=(4, 5, 6, 7))))
        wd = self.workdir()
        for options in (["--max-gap", "sst=4h"], ["--max-gap", "1h", "--max-gap", "sst=240min"]):
            status, out, err = run_main(path, wd, "--fill", "interpolate", "--no-check", *options)
            self.assertEqual((status, err), (0, ""), options)
            _, rows = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))
            # TSS 270.15 + i K: -3, -2, -1 degC ... the line from 3 (-0.0) to 8 (5 - 273.15 + 270.15 + 8)
            self.assertEqual([r[3] for r in rows[3:9]], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
            self.assertIn("  sst: 4 of 12 values made up (33.3 %), the longest gap filled 4h\n", out)
        # --max-gap 1h alone refuses the sst gap and names its column
        status, _, err = run_main(path, wd, "--fill", "interpolate", "--no-check", "--max-gap", "1h")
        self.assertEqual(status, 2)
        self.assertIn("longer than --max-gap 1h", err)

    def test_bad_durations_are_usage_faults(self):
        for bad in ("3 parsecs", "x=3h", "-1h", ""):
            status, _, err = run_main("a.smet", self.workdir(), "--max-gap", bad)
            self.assertEqual(status, 2, bad)
            self.assertIn("--max-gap", err)


class SunFillTest(support.TempDirCase):
    FIELDS = ["TSS", "ISWR", "SWE", "PSUM_S"]

    def test_a_night_between_two_measured_values_is_dark(self):
        # A buoy-like record: short-wave 30 W m-2 at 18:00 and at 06:00 (UTC+1), the
        # night between lost.  At 46.83 N on 10 March the sun sets near 18:20 and
        # rises near 06:50, so every hour from 19:00 to 05:00 is dark; a straight
        # line would give 30 W m-2 all night.
        times = hourly("2019-03-10T17:00", 15)
        rows = [(t, 270.15, -999 if 2 <= i <= 12 else 30, 100, 0) for i, t in enumerate(times)]
        path = self.write("b.smet", station(self.FIELDS, rows))
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--fill", "interpolate", "--max-gap", "12h", "--no-check")
        self.assertEqual((status, err), (0, ""))
        _, got = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))
        self.assertEqual([r[4] for r in got[2:13]], [0.0] * 11)
        self.assertIn("short-wave filled by the sun", out)

    def test_daylight_is_scaled_by_the_clear_sky_ratio(self):
        # 600 W m-2 at 10:00 and 14:00 (UTC+1) on 21 June; solar noon is near 12:22:
        # the hours between get more than 600, the most at 12:00, where a straight
        # line would give 600 all through.
        times = hourly("2019-06-21T10:00", 5)
        rows = [(t, 270.15, -999 if 1 <= i <= 3 else 600, 100, 0) for i, t in enumerate(times)]
        path = self.write("d.smet", station(self.FIELDS, rows))
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--fill", "interpolate", "--no-check")
        self.assertEqual((status, err), (0, ""))
        _, got = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))
        sw = [r[4] for r in got]
        self.assertTrue(all(600 < v < 800 for v in sw[1:4]), sw)
        self.assertEqual(max(sw), sw[2])

    def test_without_a_position_a_gap_over_a_sunrise_is_refused(self):
        times = hourly("2019-03-10T04:00", 6)
        rows = [(t, 270.15, [0, -999, -999, -999, 80, 200][i], 100, 0) for i, t in enumerate(times)]
        path = self.write("r.smet", station(self.FIELDS, rows, lat=None))
        wd = self.workdir()
        status, _, err = run_main(path, wd, "--fill", "interpolate", "--no-check")
        self.assertEqual(status, 2)
        self.assertEqual(err, f"kelvara-forcing: {path}:8: field ISWR: the gap 2019-03-10 05:00 to 2019-03-10 "
                              "07:00 spans a sunrise or a sunset, and the station's position is not known: give "
                              "--lat and --lon (or latitude and longitude in the file) to fill it by the sun\n")
        # the position on the command line: filled by the sun (dark until sunrise near 06:50)
        status, _, err = run_main(path, wd, "--fill", "interpolate", "--no-check", "--lat", "46.83",
                                  "--lon", "9.81")
        self.assertEqual((status, err), (0, ""))
        _, got = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))
        self.assertEqual([r[4] for r in got[:3]], [0.0, 0.0, 0.0])
        self.assertGreater(got[3][4], 0.0)


class NightTest(support.TempDirCase):
    """Five days of 10 to 14 March (UTC+1) at 46.83 N 9.81 E: the sun sets near 18:20 and rises near 06:50,
    and the short-wave is 0 from 19:00 to 06:00 on every day."""
    FIELDS = ["TSS", "ISWR", "SWE", "PSUM_S"]

    @staticmethod
    def shortwave(hour):
        return 0 if hour >= 19 or hour <= 6 else 50 + 40 * (6 - abs(hour - 12))

    def convert(self, lost, *options, position=True, days=5):
        times = hourly("2019-03-10T00:00", 24 * days)
        rows = [(t, 270.15, -999 if i in lost else self.shortwave(i % 24), 100, 0) for i, t in enumerate(times)]
        path = self.write("n.smet", station(self.FIELDS, rows, **({} if position else {"lat": None})))
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--fill", "interpolate", "--no-check", *options)
        rows = read_forcing(os.path.join(wd, "forcing", "S1_i.csv"))[1] if status == 0 else None
        return path, status, err, rows

    def test_a_night_is_never_made_up_without_a_position(self):
        evening = range(24 + 18, 48 + 8)  # 11 March 18:00 to 12 March 07:00
        path, status, err, _ = self.convert(evening, "--max-gap", "14h", position=False)
        self.assertEqual(status, 2)
        self.assertEqual(err, f"kelvara-forcing: {path}: field ISWR: the gap 2019-03-11 18:00 to 2019-03-12 07:00 "
                              "spans 19:00, when the series' own short-wave is 0 on 3 of its 3 complete days (a "
                              "night), and the station's position is not known: give --lat and --lon (or "
                              "latitude and longitude in the file) to fill it by the sun\n")
        # with the position, the night is dark and the evening and morning hours scaled by the sun
        path, status, err, rows = self.convert(evening, "--max-gap", "14h")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[4] for r in rows[24 + 19:48 + 7]], [0.0] * 12)
        self.assertGreater(rows[24 + 18][4], 0.0)
        # a night of four hours is dark at any length: no --max-gap needed
        path, status, err, rows = self.convert(range(24 + 23, 48 + 3))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[4] for r in rows[24 + 23:48 + 3]], [0.0] * 4)
        # fewer than three complete days: a gap of two records may hold a night; one record does not
        path, status, err, _ = self.convert([11, 12], position=False, days=2)
        self.assertEqual(status, 2)
        self.assertEqual(err, f"kelvara-forcing: {path}: field ISWR: the gap 2019-03-10 11:00 to 2019-03-10 12:00 "
                              "(2 records) may hold a night: the series has 1 complete day, fewer than 3 to learn "
                              "its nights from, and the station's position is not known: give --lat and --lon "
                              "(or latitude and longitude in the file) to fill it by the sun\n")
        path, status, err, rows = self.convert([10], position=False, days=2)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(rows[10][4], 210.0)  # halfway from 170 at 09:00 to 250 at 11:00


class NightCheckTest(unittest.TestCase):
    def test_correct_clocks_pass_and_a_wrong_clock_is_told_from_noise(self):
        # Five March days at 46.83 N 9.81 E (records stamped at the end of their interval, UTC): a
        # clear sky at 0.8 of the model, each record the value at the middle of its interval.
        t0 = 1551398400

        def sky(step, shift_hours=0.0, extra=None):
            t = t0 + np.arange(1, 5 * 86400 // step + 1) * float(step)
            sw = 0.8 * sun.clear_sky(sun.elevation(t - step / 2 - shift_hours * 3600, 46.83, 9.81))
            if extra:
                sw = extra(t, sw)
            return t, sw

        def hourly_mean_of_three(t, sw):
            # three-hourly means of the hourly sky: the interval that holds the sunset is not all dark
            hours = [0.8 * sun.clear_sky(sun.elevation(t - 1800 - k * 3600, 46.83, 9.81)) for k in range(3)]
            return np.mean(hours, axis=0)

        def dark(t, sw, add):
            return np.where(sun.down_throughout(t, 3600, 46.83, 9.81), sw + add, sw)

        def at_two(t, sw):
            return np.where(t % 86400 == 2 * 3600, 50.0, sw)

        # (case, series, warned, words at the end)
        cases = [
            ("twilight of 2 W m-2", sky(3600, extra=lambda t, sw: dark(t, sw, 2.0)), False, None),
            ("a sensor offset of 1 W m-2", sky(3600, extra=lambda t, sw: sw + 1.0), False, None),
            ("three-hourly means over the sunset", sky(10800, extra=hourly_mean_of_three), False, None),
            ("a clock 3 hours early", sky(3600, shift_hours=-3), True, "lies -3.0 h from the sun's; is the time "
             "zone right?"),
            ("spikes of 50 W m-2 at 02:00", sky(3600, extra=at_two), True, "so a sensor's offset or noise rather "
             "than a wrong clock"),
        ]
        for name, (t, sw), warned, words in cases:
            with self.subTest(name):
                step = int(t[1] - t[0])
                count, share, shift, _ = plausible.night_check(t, sw, step, 46.83, 9.81)
                self.assertEqual(count > 0, warned, (count, share))
                if warned:
                    self.assertTrue(plausible.night_words(count, share, shift).endswith(words),
                                    plausible.night_words(count, share, shift))


class ProvenanceTest(support.TempDirCase):
    def test_the_provenance_file_and_the_checkers_warning_of_many_made_up_values(self):
        # three days, sst lost every other hour but the last: 35 of 72 values made up
        times = hourly("2019-03-01T00:00", 72)
        rows = [(t, -999 if i % 2 and i < 71 else 270.15, 0, 100, 0) for i, t in enumerate(times)]
        path = self.write("p.smet", station(["TSS", "ISWR", "SWE", "PSUM_S"], rows))
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--fill", "interpolate", "--check", support.CHECK)
        self.assertEqual((status, err), (0, ""))
        with open(os.path.join(wd, "forcing", "S1_i.json")) as f:
            prov = json.load(f)
        with open(path, "rb") as f:
            self.assertEqual(prov["source_sha256"], hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(prov["filled"]["sst"], {"values": 35, "of": 72, "share": 0.486111, "longest_minutes": 60})
        self.assertEqual(prov["filled"]["swe"]["values"], 0)
        self.assertEqual(prov["columns"]["sst"], {"fields": ["TSS"], "unit": ["K"]})
        self.assertEqual(prov["position"], [46.83, 9.81])
        self.assertIn(f"provenance: {wd}/forcing/S1_i.json\n", out)
        self.assertIn(f"  {wd}/./forcing/S1_i.json:17: warning: sst: 35 of 72 values (48.6 %) were made up by "
                      "kelvara-forcing --fill, the longest gap filled 60 minutes: results over those records "
                      "rest on invented forcing\n", out)
        # a forcing file changed since: the counts are not used
        with open(os.path.join(wd, "forcing", "S1_i.csv"), "a") as f:
            f.write("2019-03-04,00:00,100.0,-3.0,0.0,0.0\n")
        done = support.subprocess.run([support.CHECK, wd], capture_output=True, text=True)
        self.assertIn("./forcing/S1_i.json:", done.stdout)
        self.assertIn("not this one of", done.stdout)
        self.assertNotIn("were made up", done.stdout)

    def test_every_run_made_up_is_named_and_listed_with_the_steps_that_rest_on_it(self):
        # sst lost at 02:00 and 03:00 (records 3 and 4), snowfall at 05:00 (record 6)
        times = hourly("2019-03-01T00:00", 6)
        rows = [(t, -999 if i in (2, 3) else 270.15, 0, 100, -999 if i == 5 else 0) for i, t in enumerate(times)]
        path = self.write("p.smet", station(["TSS", "ISWR", "SWE", "PSUM_S"], rows))
        wd = self.workdir()
        status, out, err = run_main(path, wd, "--fill", "interpolate", "--check", support.CHECK)
        self.assertEqual((status, err), (0, ""))
        with open(os.path.join(wd, "forcing", "S1_i.json")) as f:
            prov = json.load(f)
        self.assertEqual(prov["filled_runs"], [
            {"column": "sst", "start": "2019-03-01 02:00", "end": "2019-03-01 03:00", "values": 2,
             "method": "interpolated", "records": [3, 4]},
            {"column": "snfall", "start": "2019-03-01 05:00", "end": "2019-03-01 05:00", "values": 1,
             "method": "zero", "records": [6, 6]}])
        # one model step per record: the steps are the records (the summary's own lines say what was
        # made up; kelvara-check lists the runs)
        self.assertNotIn("made up by kelvara-forcing --fill (", out)
        done = support.subprocess.run([support.CHECK, wd], capture_output=True, text=True)
        self.assertIn(f"{wd}/./forcing/S1_i.csv:5: note: sst: 2 values made up by kelvara-forcing --fill "
                      "(interpolated), 2019-03-01 02:00 to 2019-03-01 03:00, in records 3 to 4: results steps 3 "
                      "to 4 rest on them\n", done.stdout)
        self.assertIn(f"{wd}/./forcing/S1_i.csv:8: note: snfall: 1 value made up by kelvara-forcing --fill "
                      "(zero), 2019-03-01 05:00 to 2019-03-01 05:00, in records 6 to 6: results step 6 rests on "
                      "them\n", done.stdout)


if __name__ == "__main__":
    unittest.main()
