"""Forcing held in memory: the one conversion of forcing values against the text route of the
forcing file, a forcing in memory against the working directory kelvara-forcing writes for the
same data, many cells at once, the refusals, and the bloom metrics worked out by hand."""

import io
import math
import os
import shutil
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

import numpy as np

import kelvara
from kelvara import values as forcing_values_module
from test_package import case_files

PARAMS = {"INALG_S": 1000.0, "GRALG_S": 1.2, "CAPALG_S": 1.0e9, "VOLALG_S": 1.0e-6, "ABSTMP": 0.0}
HOUR = np.timedelta64(1, "h")


def hours(start, n):
    return np.datetime64(start) + np.arange(n) * HOUR


def text_route(values, terms):
    """What a run reads back for `values` of one column: kelvara-forcing's text of each value
    (the value rounded to the column's decimals, written by repr), read by the program's own
    number conversion."""
    v = np.asarray(values, dtype=np.float64)
    finite = v[np.isfinite(v)]
    size = terms + (float(np.max(np.abs(finite))) if finite.size else 0.0)
    d = 0 if size == 0.0 else int(min(max(11 - math.floor(math.log10(size)), 0), 300))
    texts = [repr(x) for x in (np.round(v, d) + 0.0).tolist()]
    return kelvara._engine.read_numbers(texts)


def sample(n, seed):
    """Columns (values, terms) of the cases where the text decides: ties at the twelfth digit,
    temperatures from K, packed int16 values, twilight short-wave, subnormals and plain values."""
    rng = np.random.default_rng(seed)
    cases = []
    # Ties: a twelve-digit value and a half unit of its last digit, at many scales.
    for scale in (1e-6, 1e-2, 1.0, 7.0, 1e3, 1e5):
        digits = rng.integers(10 ** 11, 10 ** 12, n // 8)
        cases.append(((digits + 0.5) * (scale / 1e12), 0.0))
        cases.append(((digits + rng.choice([0.4999999, 0.5000001], n // 8)) * (scale / 1e12), 0.0))
    # Temperatures from K, as kelvara-forcing converts them (273.15 the largest term).
    kelvin = np.concatenate([273.15 + rng.normal(0.0, 1e-9, n // 8), rng.uniform(230.0, 290.0, n // 8),
                             np.array([273.15, np.nextafter(273.15, 0), np.nextafter(273.15, 300)])])
    cases.append((kelvin - 273.15, 273.15))
    # Packed int16 values decoded by scale_factor and add_offset.
    for scale, offset in ((0.0015, 273.15), (1.0e-3, 260.0), (0.017, 0.0), (3.3e-7, 1.0e-2)):
        packed = rng.integers(-32767, 32768, n // 8).astype(np.int16)
        cases.append((packed.astype(np.float64) * scale + offset - (273.15 if offset > 200 else 0.0),
                      273.15 if offset > 200 else 0.0))
    # Short-wave at twilight beside daylight, and subnormals alone or beside normal values.
    cases.append((np.concatenate([[1e-11, 3e-12, 0.0], rng.uniform(0, 900, n // 8)]), 0.0))
    tiny = np.array([5e-324, 1e-310, 2.2250738585072014e-308, 4e-320])
    cases.append((tiny, 0.0))
    cases.append((np.concatenate([tiny, [1e-300]]), 0.0))
    cases.append((np.concatenate([tiny, [1.0]]), 0.0))
    # Plain values of every size, with sizes at and beside powers of ten.
    cases.append((rng.uniform(-1, 1, n // 8) * 10.0 ** rng.integers(-30, 30, n // 8), 0.0))
    for power in (1e-5, 1.0, 1e3, 1e22, 1e23):
        for size in (power, np.nextafter(power, 0), np.nextafter(power, np.inf)):
            cases.append((np.array([size, size / 3.0, -size / 7.0]), 0.0))
    return cases


class TheOneConversion(unittest.TestCase):
    def test_equals_the_text_route_and_its_twin_without_the_engine(self):
        for values, terms in sample(40000, seed=34):
            expected = text_route(values, terms)
            got = kelvara.forcing_values(values, terms)
            np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))
            with mock.patch.object(kelvara, "HAS_ENGINE", False):
                twin = forcing_values_module.forcing_values(values, terms)
            np.testing.assert_array_equal(twin.view(np.uint64), expected.view(np.uint64))

    def test_values_worked_out_by_hand(self):
        # (values, terms, what the models see)
        cases = [
            ([273.15 - 273.15, 273.15000000000003 - 273.15, 271.35 - 273.15], 273.15, [0.0, 0.0, -1.8]),
            ([1e-11, 800.0], 0.0, [0.0, 800.0]),            # nine decimals beside 800 W m-2
            ([1e-11], 0.0, [1e-11]),                         # alone: 22 decimals
            ([0.125, 0.375, -0.001], 0.0, [0.125, 0.375, -0.001]),
            ([2.5, 3.5, -0.4, 1.0e11 + 0.5], 0.0, [2.0, 4.0, 0.0, 1.0e11]),  # no decimals left: ties to even
        ]
        for values, terms, expected in cases:
            got = kelvara.forcing_values(np.array(values), terms)
            self.assertEqual(got.tolist(), expected)
            self.assertFalse(np.signbit(got[got == 0.0]).any(), values)
        # (terms, values, decimals): the exponent of the size is exact.
        for terms, values, decimals in [(273.15, [-30.0, 5.0], 9), (0.0, [0.004, 0.0001], 14), (0.0, [0.0], 0),
                                        (0.0, [1000.0], 8), (0.0, [999.0], 9), (0.0, [1e-11], 22),
                                        (0.0, [5e-324], 300), (0.0, [np.nan, 12.0], 10)]:
            self.assertEqual(kelvara._engine.forcing_decimals(terms, np.array(values)), decimals, (terms, values))
            self.assertEqual(forcing_values_module.decimals(terms, np.array(values)), decimals, (terms, values))

    def test_float32_decimals_are_numpy_s_texts_read_back(self):
        rng = np.random.default_rng(32)
        bits = rng.integers(0, 2 ** 32, 200000, dtype=np.uint64).astype(np.uint32)
        values = np.concatenate([bits.view(np.float32), np.arange(1, 2 ** 23, 4099, dtype=np.uint32).view(np.float32),
                                 (rng.integers(-32767, 32768, 20000) * 0.0015 + 265.0).astype(np.float32),
                                 np.array([0.1, 1e-45, 3.4028235e38, -0.0, 1e-11, 6.2357389e8, np.nan, -np.inf],
                                          dtype=np.float32)])
        expected = values.astype(str).astype(np.float64)
        got = forcing_values_module.float32_decimals(values)
        same = (got.view(np.uint64) == expected.view(np.uint64)) | (np.isnan(got) & np.isnan(expected))
        self.assertTrue(same.all(), values[~same][:5])
        self.assertEqual(got[-8:-3].tolist(), [0.1, 1e-45, 3.4028235e38, 0.0, 1e-11])

    def test_rows_are_cells_each_with_its_own_decimals(self):
        rows = np.array([[1e-11, 800.0], [1e-11, 2e-11]])
        got = kelvara.forcing_values(rows, np.array([0.0, 0.0]))
        self.assertEqual(got.tolist(), [[0.0, 800.0], [1e-11, 2e-11]])


def forcing_case():
    """Six hours worked out below: warm in daylight, warm at night, cold, warm in daylight with
    snowfall that removes half of XMDF's cells, bare ground, warm in daylight again."""
    time = hours("2019-06-01T10:00", 6)
    swe = [100.0, 100.0, 100.0, 100.0, 0.0, 100.0]
    sst = [0.0, 0.0, -1.0, 0.0, 0.0, 0.0]
    swdown = [100.0, 0.0, 100.0, 50.0, 100.0, 10.0]
    snfall = [0.0, 0.0, 0.0, 0.5 * 6000.0 / 3.6e6, 0.0, 0.0]
    return time, swe, sst, swdown, snfall


class Metrics(unittest.TestCase):
    def setUp(self):
        time, swe, sst, swdown, snfall = forcing_case()
        self.sim = kelvara.Simulation(kelvara.Forcing(time, swe, sst, swdown, snfall), parameters=PARAMS)

    def test_metrics_worked_out_from_the_formulas(self):
        n0, r, k, v = 1000.0, 1.2, 1.0e9, 1.0e-6
        f32 = np.float32

        def logistic(g):
            return k / (((k - n0) / n0) * math.exp(r * (-g)) + 1.0)
        mal = [n0 * math.exp(r * g) for g in (1, 2, 2, 3)] + [0.0, n0 * math.exp(r)]
        xmd = [logistic(g) for g in (1, 1, 1, 2)] + [0.0, logistic(1)]
        diluted = max(logistic(2) * 0.5, n0)
        xmdf = xmd[:3] + [diluted, 0.0, logistic(1)]
        m = self.sim.run_many({"GRALG_S": [r]}, metrics=["onset_time", "peak_cells", "peak_time", "peak_biomass",
                                                         "growth_steps", "last_cells", "last_biomass"])
        # (model, onset, peak cells, peak step, growth steps, last cells)
        expected = [("mal", 1, mal[3], 3, 4, mal[5]), ("XMD", 3, xmd[3], 3, 3, xmd[5]),
                    ("XMDF", -1, diluted, 3, 3, xmdf[5])]
        for model, onset, peak, peak_step, growth, last in expected:
            self.assertEqual(m[f"onset_time_{model}"].tolist(), [[onset]], model)
            self.assertEqual(m[f"peak_cells_{model}"].tolist(), [[f32(peak)]], model)
            self.assertEqual(m[f"peak_time_{model}"].tolist(), [[peak_step]], model)
            self.assertEqual(m[f"peak_biomass_{model}"].tolist(), [[f32(peak * v * 1000.0)]], model)
            self.assertEqual(m[f"growth_steps_{model}"].tolist(), [[growth]], model)
            self.assertEqual(m[f"last_cells_{model}"].tolist(), [[f32(last)]], model)
            self.assertEqual(m[f"last_biomass_{model}"].tolist(), [[f32(last * v * 1000.0)]], model)
        self.assertEqual(m["onset_time_mal"].dtype, np.int32)
        self.assertEqual(m["peak_cells_XM"].dtype, np.float32)
        self.assertEqual(self.sim.time[m["peak_time_mal"][0, 0]], np.datetime64("2019-06-01T13:00"))

    def test_onset_factor_and_never(self):
        # mal reaches 3320.1 cells at its first step: 3 x INALG_S then, 40 x never.
        m = self.sim.run_many({"GRALG_S": [1.2]}, metrics=["onset_time_mal"], onset_factor=3.0)
        self.assertEqual(m["onset_time_mal"].tolist(), [[0]])
        m = self.sim.run_many({"GRALG_S": [1.2]}, metrics=["onset_time_mal"], onset_factor=40.0)
        self.assertEqual(m["onset_time_mal"].tolist(), [[-1]])

    def test_a_directory_gives_the_metrics_of_its_series(self):
        time, swe, sst, swdown, snfall = forcing_case()
        root = tempfile.mkdtemp(prefix="kelvara-memory-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        rows = "".join(f"{str(t)[:10]},{str(t)[11:16]},{a!r},{b!r},{c!r},{d!r}\n"
                       for t, a, b, c, d in zip(time, swe, sst, swdown, snfall))
        case_files.working_directory(root, "date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m/h\n" + rows,
                                     **{k: repr(v) for k, v in PARAMS.items()})
        sim = kelvara.Simulation(root)
        names = [f"{m}_{model}" for m in kelvara.METRICS for model in kelvara.MODELS]
        sets = {"GRALG_S": [1.2, 0.3], "ABSTMP": [0.0, -2.0]}
        got, expected = sim.run_many(sets, metrics=names), self.sim.run_many(sets, metrics=names)
        for name in names:
            np.testing.assert_array_equal(got[name], expected[name], name)
            self.assertEqual(got[name].shape, (1, 2))
        self.assertEqual(list(sim.time), list(self.sim.time))

    def test_growth_steps_equal_for_xmd_and_xmdf_whatever_the_snowfall(self):
        rng = np.random.default_rng(7)
        n = 500
        f = kelvara.Forcing(hours("2020-01-01T00:00", n), rng.choice([0.0, 50.0], n, p=[0.1, 0.9]),
                            rng.uniform(-2, 1, n), rng.choice([0.0, 300.0], n), rng.choice([0.0, 1e-4, 1e-3], n),
                            )
        sim = kelvara.Simulation(f, parameters=PARAMS)
        m = sim.run_many({"GRALG_S": [0.01, 0.1, 0.5]}, metrics=["growth_steps"])
        np.testing.assert_array_equal(m["growth_steps_XMD"], m["growth_steps_XMDF"])
        # Counted by the rule from the forcing itself.
        v = f.values
        rule = (v["swe"][0] > 0) & (v["sst"][0] >= 0.0) & (v["swdown"][0] > 0)
        self.assertEqual(m["growth_steps_XMD"].tolist(), [[int(rule.sum())] * 3])

    def test_unknown_metric_names(self):
        for name in ["peak", "peak_cells_xmd", "onset_time_"]:
            with self.assertRaises(KeyError):
                self.sim.run_many({}, metrics=[name])
        with self.assertRaises(ValueError):
            self.sim.run_many({}, columns=["gt-mal[hour-1]"], metrics=["peak_cells"])


class ForcingInMemory(unittest.TestCase):
    def test_equals_the_directory_that_kelvara_forcing_writes_from_the_same_data(self):
        rng = np.random.default_rng(34)
        n = 400
        time = hours("2019-03-01T00:00", n)
        # Kelvin around the melting point, twilight short-wave, snowfall in kg m-2 per hour.
        tss = np.round(np.where(rng.random(n) < 0.3, 273.15, rng.uniform(268.0, 274.0, n)), 2)
        iswr = np.where(rng.random(n) < 0.1, 1e-11, np.round(rng.uniform(0, 700, n), 2)) * (rng.random(n) < 0.6)
        swe = np.round(np.maximum(rng.normal(50, 40, n), 0.0), 3)
        psum = np.round(rng.choice([0.0, 0.2, 1.5], n), 3)
        root = tempfile.mkdtemp(prefix="kelvara-memory-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        source = os.path.join(root, "site.smet")
        with open(source, "w") as f:
            f.write("SMET 1.1 ASCII\n[HEADER]\nstation_id = m\nnodata = -999\ntz = 0\n"
                    "fields = timestamp TSS ISWR SWE PSUM\n[DATA]\n")
            for i in range(n):
                f.write(f"{str(time[i])[:16]}:00 {tss[i]!r} {iswr[i]!r} {swe[i]!r} {psum[i]!r}\n")
        wd = os.path.join(root, "wd")
        from kelvara.forcing import cli
        args = [source, wd, "--no-check", "--phase", "none"] + [f"--param={k}={v!r}" for k, v in PARAMS.items()]
        with redirect_stdout(io.StringIO()), redirect_stderr(io.StringIO()) as err:
            self.assertEqual(cli.main(args), 0, err.getvalue())
        on_disk = kelvara.Simulation(wd)
        held = kelvara.Simulation(kelvara.Forcing(time, swe, tss - 273.15, iswr, psum / 1000.0,
                                                  terms={"sst": 273.15}), parameters=PARAMS)
        self.assertEqual(list(held.dates), list(on_disk.dates))
        self.assertEqual(list(held.times), list(on_disk.times))
        sets = {"GRALG_S": [0.01, 0.3, 1.0], "ABSTMP": [0.0, 0.0, -0.5]}
        a, b = held.run_many(sets), on_disk.run_many(sets)
        for name in kelvara.MODEL_COLUMNS:
            np.testing.assert_array_equal(a[name].view(np.uint32), b[name].view(np.uint32), name)
        self.assertEqual(held.settings, {"DTYPE": 60, "CAL_STEP": 3600})

    def test_many_cells_each_as_a_forcing_of_its_own(self):
        rng = np.random.default_rng(3)
        cells, n = 5, 48
        time = hours("2021-05-01T00:00", n)
        q = {"swe": rng.choice([0.0, 80.0], (cells, n), p=[0.2, 0.8]), "sst": rng.uniform(-3, 1, (cells, n)),
             "swdown": rng.choice([0.0, 400.0], (cells, n)), "snfall": rng.choice([0.0, 2e-4], (cells, n))}
        grid = kelvara.Simulation(kelvara.Forcing(time, **q), parameters=PARAMS)
        self.assertEqual(grid.cells, cells)
        sets = {"GRALG_S": [0.05, 0.5]}
        series = grid.run_many(sets, columns=["cl-XMDF[cells*m-2]"], cells=[4, 1])["cl-XMDF[cells*m-2]"]
        self.assertEqual(series.shape, (2, 2, n))
        peaks = grid.run_many(sets, metrics=["peak_cells_XMDF"])["peak_cells_XMDF"]
        self.assertEqual(peaks.shape, (cells, 2))
        for k, c in enumerate([4, 1]):
            one = kelvara.Simulation(kelvara.Forcing(time, **{name: a[c] for name, a in q.items()}),
                                     parameters=PARAMS)
            alone = one.run_many(sets, columns=["cl-XMDF[cells*m-2]"])["cl-XMDF[cells*m-2]"]
            np.testing.assert_array_equal(series[k], alone)
            np.testing.assert_array_equal(peaks[c], alone.max(axis=1))
            self.assertEqual(grid.run(cell=c)["cl-XM[cells*m-2]"].tolist(), one.run()["cl-XM[cells*m-2]"].tolist())

    def test_refusals_name_what_is_wrong(self):
        time = hours("2019-06-01T00:00", 3)
        ok = dict(swe=[1.0, 1.0, 1.0], sst=[0.0, 0.0, 0.0], swdown=[1.0, 1.0, 1.0], snfall=0.0)
        cases = [
            (dict(ok, sst=[0.0, np.nan, 0.0]), {}, "sst at 2019-06-01T01:00 (record 1) is nan"),
            (dict(ok, sst=[0.0, 0.0, 273.15]), {}, "outside -100 to 60"),
            (dict(ok, swe=[[1.0, 1.0, 1.0], [1.0, -1.0, 1.0]]), {}, "swe at cell 1, 2019-06-01T01:00"),
            (dict(ok, swe=[1.0, 1.0]), {}, "swe has shape (2,)"),
            (ok, {"time": time[[0, 1, 1]]}, "time index 2: the stamps do not rise"),
            (ok, {"time": time + np.timedelta64(30, "s")}, "has seconds"),
        ]
        for quantities, other, message in cases:
            with self.assertRaises(ValueError) as caught:
                kelvara.Forcing(other.get("time", time), **quantities)
            self.assertIn(message, str(caught.exception))
        f = kelvara.Forcing(time, **ok)
        with self.assertRaisesRegex(ValueError, "parameters missing: ABSTMP"):
            kelvara.Simulation(f, parameters={k: v for k, v in PARAMS.items() if k != "ABSTMP"})
        with self.assertRaisesRegex(ValueError, "cal_step = 0"):
            kelvara.Simulation(f, parameters=PARAMS, dtype=60, cal_step=0)
        with self.assertRaises(IndexError):
            kelvara.Simulation(f, parameters=PARAMS).run(cell=1)
        with self.assertRaisesRegex(ValueError, "terms are for values still to be converted"):
            kelvara.Forcing(time, **ok, terms={"sst": 273.15}, converted=True)

    def test_converted_values_are_taken_as_they_are(self):
        # 99999.99999996 rounds to 100000.0 at seven decimals; rounded again beside it, 1.23456789
        # would keep six. Converted once, it keeps its seven.
        time = hours("2019-06-01T00:00", 2)
        swe = kelvara.forcing_values(np.array([99999.99999996, 1.23456789]))
        self.assertEqual(swe.tolist(), [100000.0, 1.2345679])
        f = kelvara.Forcing(time, swe=swe, sst=0.0, swdown=0.0, snfall=0.0, converted=True)
        self.assertEqual(f.values["swe"][0].tolist(), [100000.0, 1.2345679])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
