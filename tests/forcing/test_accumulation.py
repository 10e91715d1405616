"""Totals since a daily reset told from amounts per record, by their shape and by what the file says."""

import unittest

import numpy as np

import support
from support import hourly, run_main, smet_text

from kelvara.forcing import accumulation
from kelvara.forcing.source import Series

H = 3600
T0 = 1551398400  # 2019-03-01 00:00


def daily_totals(first_hour, days, amounts, reset_hour):
    """Hourly records from `first_hour` after T0, for `days` days: the total since the last
    reset_hour of the amounts (hour of day -> amount of the hour that ends then)."""
    times = T0 + (first_hour + np.arange(days * 24)) * H
    values, total = [], 0.0
    for t in times:
        hour = int(t % 86400 // H)
        if hour == (reset_hour + 1) % 24:
            total = 0.0
        total += amounts.get(hour, 0.0)
        values.append(total)
    return times, np.array(values)


class DailyResetTest(unittest.TestCase):
    def test_totals_that_fall_at_one_hour_each_day_are_told_from_amounts(self):
        snow = {6: 0.1, 7: 0.1, 8: 0.2, 9: 0.1, 10: 0.1}
        sun = {h: 100.0 * (6 - abs(h - 12)) for h in range(7, 18)}  # energy of each daylight hour
        amounts_t = T0 + np.arange(96) * H
        events = np.zeros(96)
        events[[10, 11, 12, 40, 41, 70]] = [0.2, 0.5, 0.1, 0.3, 0.3, 0.2]  # showers that stop at other hours
        radiation = np.array([max(0.0, 600 - 60 * abs(h % 24 - 12)) for h in range(96)])
        cases = [
            # summed from 00 UTC: the first hour's amount at 01:00, the day's total at 00:00
            ("snowfall summed from 00", daily_totals(1, 4, snow, 0), (H, 3)),
            ("radiation summed from 18", daily_totals(0, 4, sun, 18), (19 * H, 4)),
            ("hourly showers", (amounts_t, events), None),
            ("hourly radiation", (amounts_t, radiation), None),
            ("two days", daily_totals(1, 2, snow, 0), "short"),
            # six-hourly records: two showers that stop in the same quarter of the day look alike
            ("six-hourly", (daily_totals(1, 4, snow, 0)[0][::6], daily_totals(1, 4, snow, 0)[1][::6]), "short"),
        ]
        for name, (times, values), expected in cases:
            with self.subTest(name):
                self.assertEqual(accumulation.daily_reset(times, values), expected)
        # a day that rose without falling at the next reset: a total over two days, not one
        times, values = daily_totals(1, 4, snow, 0)
        values[48:] += values[47]
        self.assertIsNone(accumulation.daily_reset(times, values))

    def test_a_name_long_name_or_cell_methods_that_says_accumulated(self):
        times = T0 + np.arange(5) * H
        s = Series("f.nc", "netcdf", times, {"a": np.zeros(5), "ACCUM_SNOW": np.zeros(5), "c": np.zeros(5)},
                   {})
        s.attributes = {"a": {"long_name": "Accumulated snowfall", "cell_methods": ""}}
        lines, short = accumulation.refusals(s, ["a", "ACCUM_SNOW", "c"])
        self.assertEqual(lines, [
            "f.nc: field a: its long name ('Accumulated snowfall') says it is accumulated, a total since a "
            "reference time: give --accumulated a to turn it into amounts per record",
            "f.nc: field ACCUM_SNOW: its name ('ACCUM_SNOW') says it is accumulated, a total since a "
            "reference time: give --accumulated ACCUM_SNOW to turn it into amounts per record"])
        self.assertEqual(short, ["c"])
        s.accumulated = {"a", "ACCUM_SNOW"}
        self.assertEqual(accumulation.refusals(s, ["a", "ACCUM_SNOW"]), ([], []))


class ConversionTest(support.TempDirCase):
    def test_snowfall_summed_through_each_day_is_refused_without_accumulated(self):
        times, totals = daily_totals(1, 4, {6: 0.1, 7: 0.1, 8: 0.2, 9: 0.1, 10: 0.1}, 0)
        stamps = hourly("2019-03-01T01:00", times.size)
        path = self.write("era.smet", smet_text(["TSS", "ISWR", "SWE", "PSUM_S"],
                                                [(t, 270.15, 0, 100, round(x, 6)) for t, x in zip(stamps, totals)],
                                                tz=0))
        status, _, err = run_main(path, self.workdir(), "--no-check")
        self.assertEqual(status, 2)
        self.assertEqual(err, f"kelvara-forcing: {path}: field PSUM_S: looks accumulated, a total since a daily "
                              "reset: it never falls but at 01:00 on each day it rose (3 days); give "
                              "--accumulated PSUM_S to turn it into amounts per record\n")
        status, out, err = run_main(path, self.workdir(), "--no-check", "--accumulated", "PSUM_S", "--fill",
                                    "interpolate")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("accumulated: PSUM_S restarts its total 3 times\n", out)
        # a day and a half is not tested, and the summary says so
        short = smet_text(["TSS", "ISWR", "SWE", "PSUM_S"],
                          [(t, 270.15, 0, 100, 0) for t in hourly("2019-03-01T00:00", 36)])
        status, out, err = run_main(self.write("short.smet", short), self.workdir(), "--no-check")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("note: not tested for totals since a daily reset (fewer than 3 days, or fewer than 8 records "
                      "a day): ISWR, PSUM_S\n", out)


if __name__ == "__main__":
    unittest.main()
