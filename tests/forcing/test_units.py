"""Conversions of source units to the forcing columns' units, worked out by hand."""

import unittest

import support
from kelvara.forcing import columns, units


class ConversionTest(unittest.TestCase):
    def test_source_units_reach_the_column_units(self):
        # (column, source unit, interval minutes, source value, value in the column's unit)
        cases = [
            ("sst", "K", 60, 271.15, -2.0),
            ("sst", "kelvin", 60, 273.15, 0.0),
            ("sst", "degC", 60, -4.5, -4.5),
            ("sst", "degF", 60, 23.0, -5.0),              # (23 - 32) * 5/9
            ("swdown", "W m-2", 60, 250.5, 250.5),
            ("swdown", "W/m2", 60, 100.0, 100.0),
            ("swdown", "kW m-2", 60, 0.25, 250.0),
            ("swe", "kg m-2", 60, 450.0, 450.0),           # 1 kg m-2 is 1 mm w.e.
            ("swe", "mm w.e.", 60, 12.5, 12.5),
            ("swe", "m", 60, 0.45, 450.0),                 # a depth of water at 1000 kg m-3
            ("swe", "cm", 60, 4.5, 45.0),
            ("snowfall", "kg m-2", 60, 0.6, 0.0006),       # 0.6 mm in an hour
            ("snowfall", "kg m-2", 30, 0.3, 0.0006),       # 0.3 mm in half an hour: the same rate
            ("snowfall", "mm", 10, 0.1, 0.0006),           # 0.1 mm in 10 minutes
            ("snowfall", "kg m-2 s-1", 60, 0.001, 0.0036),  # 3.6 mm an hour
            ("snowfall", "m s-1", 60, 1e-7, 0.00036),
            ("snowfall", "mm/h", 60, 2.0, 0.002),
            ("snowfall", "m w.e./h", 60, 0.004, 0.004),
        ]
        for name, unit, minutes, value, expected in cases:
            with self.subTest(column=name, unit=unit, minutes=minutes):
                conv = units.plan("F", unit, columns.column(name), minutes)
                self.assertAlmostEqual(float(conv.apply([value])[0]), expected, delta=1e-12 * max(1, abs(expected)))

    def test_the_column_units_pass_unchanged(self):
        for c in columns.COLUMNS:
            with self.subTest(column=c.name):
                self.assertTrue(units.plan("F", c.header_unit, c, 60).identity())

    def test_units_that_do_not_fit_are_refused_with_both_units(self):
        cases = [("sst", "W m-2"), ("snowfall", "K"), ("swe", "W m-2"), ("swdown", "degC"),
                 ("sst", "m")]
        for name, unit in cases:
            with self.subTest(column=name, unit=unit):
                c = columns.column(name)
                with self.assertRaises(units.UnitError) as got:
                    units.plan("F", unit, c, 60)
                self.assertIn(repr(unit), str(got.exception))
                self.assertIn(repr(c.header_unit), str(got.exception))

    def test_unknown_units_are_refused(self):
        for unit in ("furlongs", "kg m-2 bananas", "K K K K 5 ??"):
            with self.subTest(unit=unit), self.assertRaises(units.UnitError):
                units.plan("F", unit, columns.column("sst"), 60)


class StatementTest(unittest.TestCase):
    def test_the_generator_writes_the_shared_header(self):
        # The bundled example was made by the generator before the statement moved:
        # its header records are the statement's, byte for byte.
        with open(f"{support.SOURCE_DIR}/example/forcing/site_i.csv", encoding="ascii") as f:
            head = f.readline() + f.readline()
        self.assertEqual(head, columns.header_records())
        self.assertEqual(head, "date,time,swe,sst,swdown,snfall\nyyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h\n")


if __name__ == "__main__":
    unittest.main()
