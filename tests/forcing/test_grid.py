"""The time grid: order of the stamps, the interval, gaps, fills and coarser records."""

import unittest

import numpy as np

from kelvara.forcing import convert, grid
from kelvara.forcing.source import Refused, Series

H = 3600
T0 = 1551398400  # 2019-03-01 00:00


def series(hours, values=None):
    """Records at the given hours from T0, on lines 10, 11, ...: every field
    holds `values` (default 0, 1, 2, ...), snowfall a thousandth of them."""
    times = T0 + np.array(hours, dtype=np.int64) * H
    values = np.array(values if values is not None else [float(i) for i in range(len(hours))])
    lines = np.arange(10, 10 + len(hours))
    return Series("f.smet", "smet", times, {"TSS": values, "ISWR": values.copy(), "SWE": values.copy(),
                                            "PSUM_S": values / 1000},
                  {"TSS": "degC", "ISWR": "W m-2", "SWE": "kg m-2", "PSUM_S": "kg m-2"}, lines)


def sources(swdown="ISWR"):
    """The four columns from the series' fields; swdown=None makes short-wave a constant 0 (a few hours
    of it without a position cannot be filled: they may hold a night)."""
    short_wave = convert.Source("swdown", None, constant="0") if swdown is None else convert.Source("swdown", swdown)
    return [convert.Source("swe", "SWE"), convert.Source("sst", "TSS"), short_wave,
            convert.Source("snowfall", "PSUM_S")]


class OrderTest(unittest.TestCase):
    def test_duplicate_and_unordered_stamps_name_their_lines(self):
        cases = [
            ([0, 1, 1, 2], ["f.smet:12: the same time stamp as line 11"]),
            ([0, 2, 1, 3], ["f.smet:12: a time stamp before that of line 11"]),
            ([0, 0, 0], ["f.smet:11: the same time stamp as line 10",
                         "f.smet:12: the same time stamp as line 11"]),
        ]
        for hours, expected in cases:
            with self.subTest(hours=hours):
                with self.assertRaises(Refused) as got:
                    grid.check_order(series(hours))
                self.assertEqual(str(got.exception).split("\n"), expected)

    def test_many_faults_are_counted_after_the_first_ten(self):
        with self.assertRaises(Refused) as got:
            grid.check_order(series([0] * 15))
        lines = str(got.exception).split("\n")
        self.assertEqual(len(lines), 11)
        self.assertEqual(lines[-1], "... and 4 more")


class GapTest(unittest.TestCase):
    def test_gaps_are_refused_with_start_end_and_length(self):
        s = series([0, 1, 4, 5, 7])
        with self.assertRaises(Refused) as got:
            convert.build(s, sources())
        lines = str(got.exception).split("\n")
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[0].startswith(
            "f.smet:11: gap after this record: 2 records missing, 2019-03-01 02:00 to "
            "2019-03-01 03:00 (120 minutes)"), lines[0])
        self.assertTrue(lines[1].startswith(
            "f.smet:13: gap after this record: 1 record missing, 2019-03-01 06:00 to "
            "2019-03-01 06:00 (60 minutes)"), lines[1])
        # what lies between the gaps, to choose from
        self.assertEqual(lines[2], "f.smet: usable periods: 2019-03-01 00:00 to 2019-03-01 01:00 (2 records), "
                                   "2019-03-01 04:00 to 2019-03-01 05:00 (2 records), 2019-03-01 07:00 to "
                                   "2019-03-01 07:00 (1 record); choose one with --start/--end")

    def test_filled_gaps_interpolate_states_and_zero_snowfall(self):
        # swe 0, 1, (gap), (gap), 4 -> 2 and 3 interpolated; snowfall in the gap is 0.
        s = series([0, 1, 4], [0.0, 1.0, 4.0])
        out = convert.build(s, sources(swdown=None), fill="interpolate")
        self.assertEqual(out.filled_records, 2)
        self.assertEqual(out.gaps, [(T0 + 2 * H, 2)])
        self.assertEqual(out.values["swe"].tolist(), [0.0, 1.0, 2.0, 3.0, 4.0])
        self.assertEqual(out.values["sst"].tolist(), [0.0, 1.0, 2.0, 3.0, 4.0])
        # 0.001 kg m-2 in an hour is 1e-6 m w.e. per hour
        self.assertEqual(out.values["snowfall"].tolist(), [0.0, 1e-6, 0.0, 0.0, 4e-6])

    def test_an_accumulated_total_across_a_gap_shares_out_what_fell_in_it(self):
        # totals 0, 1, (gap), (gap), 4 kg m-2: 3 kg m-2 fell in the three hours to 04:00
        s = series([0, 1, 4], [0.0, 1.0, 4.0])
        s.fields["PSUM_S"] = s.fields["SWE"].copy()
        s.accumulated = {"PSUM_S"}
        out = convert.build(s, sources(swdown=None), fill="interpolate")
        self.assertEqual(out.values["snowfall"].tolist(), [0.0, 0.001, 0.001, 0.001, 0.001])

    def test_a_liquid_fraction_is_interpolated_across_a_gap(self):
        # precipitation 2 kg m-2 each hour; liquid fraction 0 at 00:00 and 1 at 02:00,
        # missing at 01:00 (so 0.5): snow 2, 1 and 0 kg m-2
        s = series([0, 1, 2], [0.0, 1.0, 2.0])
        s.fields["P"] = np.array([2.0, 2.0, 2.0])
        s.fields["PH"] = np.array([0.0, np.nan, 1.0])
        s.units["P"] = "kg m-2"
        srcs = sources()[:3] + [convert.Source("snowfall", "P", "PH")]
        out = convert.build(s, srcs, fill="interpolate")
        self.assertEqual(out.values["snowfall"].tolist(), [0.002, 0.001, 0.0])
        self.assertEqual(out.filled_values["snowfall"], 1)

    def test_stamps_off_the_grid_are_refused(self):
        s = series([0, 1, 2, 3, 4])
        s.times[3] += 600
        with self.assertRaises(Refused) as got:
            convert.build(s, sources(), fill="interpolate")
        self.assertEqual(str(got.exception),
                         "f.smet:13: the time stamp is 10 minutes off the 60-minute grid of the first record")


class FillTest(unittest.TestCase):
    def test_interpolation_is_linear_in_time_and_leaves_the_edges(self):
        values = np.array([np.nan, 1.0, np.nan, np.nan, 4.0, np.nan])
        filled, edge = grid.interpolate(values, np.arange(6, dtype=float))
        self.assertEqual(filled[1:5].tolist(), [1.0, 2.0, 3.0, 4.0])
        self.assertEqual(edge.tolist(), [0, 5])

    def test_a_missing_state_at_an_end_is_refused_even_when_filling(self):
        s = series([0, 1, 2], [np.nan, 1.0, 2.0])
        with self.assertRaises(Refused) as got:
            convert.build(s, sources(), fill="interpolate")
        self.assertIn("f.smet:10: field SWE: missing at the start of the series", str(got.exception))


class CoarserRecordsTest(unittest.TestCase):
    def test_records_end_on_the_clock_with_states_at_their_end_and_rates_averaged(self):
        # A record of DTYPE holds the source records of (its time - DTYPE, its time] and ends on a
        # multiple of DTYPE from midnight; blocks cut by an end of the series are left out.
        # (first record's minutes after midnight, interval minutes, count, sst written, snowfall
        # written, stamps in minutes after midnight, dropped first, dropped last)
        cases = [
            # 00:00 to 02:00 half-hourly: 00:00 alone ends the block before midnight; (00:00, 01:00]
            # holds 00:30 and 01:00 (sst 2, snowfall 0.3 + 0.0 kg m-2 in the hour)
            (0, 30, 5, [2.0, 4.0], [0.0003, 0.0007], [60, 120], 1, 0),
            # from 00:30: (00:00, 01:00] holds 00:30 and 01:00; 02:30 is short of its block
            (30, 30, 5, [1.0, 3.0], [0.0004, 0.0002], [60, 120], 0, 1),
            # 10-minute records 00:00 to 02:00: blocks 00:10 to 01:00 and 01:10 to 02:00
            (0, 10, 13, [6.0, 12.0], [0.0006, 0.0006], [60, 120], 1, 0),
        ]
        for first, minutes, count, sst, snowfall, stamps, dropped_first, dropped in cases:
            with self.subTest(first=first, minutes=minutes):
                times = T0 + first * 60 + np.arange(count, dtype=np.int64) * minutes * 60
                v = np.arange(count, dtype=float)
                snow = np.array([0.1, 0.3, 0.0, 0.2, 0.5]) if minutes == 30 else np.full(count, 0.1)
                s = Series("f.csv", "csv", times, {"T": v, "W": v * 10, "R": v * 100, "S": snow},
                           {"T": "degC", "W": "kg m-2", "R": "W m-2", "S": "kg m-2"}, np.arange(2, 2 + count))
                srcs = [convert.Source("swe", "W"), convert.Source("sst", "T"),
                        convert.Source("swdown", "R"), convert.Source("snowfall", "S")]
                out = convert.build(s, srcs, dtype=60)
                self.assertEqual(out.dtype, 60)
                self.assertEqual(out.times.tolist(), [T0 + m * 60 for m in stamps])
                self.assertEqual(out.values["sst"].tolist(), sst)
                self.assertEqual(out.values["swe"].tolist(), [10 * x for x in sst])
                self.assertEqual(out.values["snowfall"].tolist(), snowfall)
                self.assertEqual((out.dropped_first, out.dropped), (dropped_first, dropped))
        # half-hourly records at :10 and :40 fall between the ends of hourly records
        times = T0 + 600 + np.arange(4, dtype=np.int64) * 1800
        v = np.zeros(4)
        s = Series("f.csv", "csv", times, {"T": v, "W": v, "R": v, "S": v},
                   {"T": "degC", "W": "kg m-2", "R": "W m-2", "S": "kg m-2"}, np.arange(2, 6))
        with self.assertRaises(Refused) as got:
            convert.build(s, [convert.Source("swe", "W"), convert.Source("sst", "T"),
                              convert.Source("swdown", "R"), convert.Source("snowfall", "S")], dtype=60)
        self.assertIn("f.csv:2: the records lie 10 minutes off the 30-minute clock from midnight", str(got.exception))

    def test_a_dtype_that_is_no_multiple_of_the_data_interval_is_refused(self):
        with self.assertRaises(Refused) as got:
            convert.build(series([0, 1, 2]), sources(), dtype=90)
        self.assertIn("DTYPE 90 minutes is not a multiple of the data's interval, 60 minutes",
                      str(got.exception))


class NumbersTest(unittest.TestCase):
    def test_conversion_noise_is_dropped_and_data_digits_kept(self):
        # (terms, values, decimals kept)
        self.assertEqual(convert.decimals(273.15, np.array([-30.0, 5.0])), 9)
        self.assertEqual(convert.decimals(0.0, np.array([0.004, 0.0001])), 14)
        self.assertEqual(convert.decimals(0.0, np.array([0.0])), 0)
        s = series([0, 1], [271.15, 305.37])
        s.units["TSS"] = "K"
        out = convert.build(s, sources())
        self.assertEqual(out.texts["sst"], ["-2.0", "32.22"])
        self.assertEqual(out.values["sst"].tolist(), [-2.0, 32.22])


if __name__ == "__main__":
    unittest.main()
