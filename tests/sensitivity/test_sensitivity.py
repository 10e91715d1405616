"""kelvara-sensitivity and kelvara.sensitivity: the estimators on functions whose indices are known
(Ishigami, a linear function for Morris), the first-order index of an engine parameter against a
brute-force variance of conditional means, the forcing factors on the example case, missing
metrics, the same bytes for the same seed, and the refusals and the all-or-nothing outputs."""

import io
import json
import os
import shutil
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

import numpy as np

import kelvara
from kelvara import sensitivity
from kelvara.sensitivity import analysis, cli, methods
from kelvara.sensitivity.factors import Factor
from kelvara.sensitivity.runs import Runs

EXAMPLE = os.path.join(os.environ.get("KELVARA_SOURCE_DIR", "../.."), "example")


def quietly(argv):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        try:
            status = cli.main(argv)
        except SystemExit as exit_:
            status = exit_.code
    return status, out.getvalue() + err.getvalue()


def contents(folder):
    """{name: bytes} of the files in `folder`."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def ishigami(u, a=7.0, b=0.1):
    x = -np.pi + 2 * np.pi * u
    return np.sin(x[:, 0]) + a * np.sin(x[:, 1]) ** 2 + b * x[:, 2] ** 4 * np.sin(x[:, 0])


def ishigami_indices(a=7.0, b=0.1):
    """The analytic S1 and ST of the Ishigami function on [-pi, pi]^3."""
    v1 = 0.5 * (1 + b * np.pi ** 4 / 5) ** 2
    v2 = a * a / 8
    v13 = b * b * np.pi ** 8 * (1 / 18 - 1 / 50)
    v = v1 + v2 + v13
    return np.array([v1, v2, 0.0]) / v, np.array([v1 + v13, v2, v13]) / v


class Estimators(unittest.TestCase):
    def _errors(self, n, first, seed=1):
        a, b, ab = methods.saltelli_sample(3, n, seed)
        fa, fb, fab = methods.split(ishigami(methods.stacked(a, b, ab)), 3)
        s1, st = methods.indices(fa, fb, fab, first)
        want1, wantt = ishigami_indices()
        return np.abs(s1 - want1), np.abs(st - wantt), s1, st

    def test_ishigami_indices_at_2_to_12(self):
        want1, wantt = ishigami_indices()
        self.assertAlmostEqual(wantt[2], 0.244, places=3)
        for first in methods.FIRST_ORDER:
            with self.subTest(first=first):
                e1, et, s1, st = self._errors(2 ** 12, first)
                self.assertLess(e1.max(), 0.01)
                self.assertLess(et.max(), 0.01)
                # x3 acts only with x1: no first-order effect, a total one.
                self.assertLess(abs(s1[2]), 0.01)
                self.assertGreater(st[2], 0.2)

    def test_error_shrinks_with_the_sample(self):
        for first in methods.FIRST_ORDER:
            with self.subTest(first=first):
                small = sum(e.sum() for e in self._errors(2 ** 10, first)[:2])
                large = sum(e.sum() for e in self._errors(2 ** 14, first)[:2])
                self.assertLess(large, small)

    def test_bootstrap_interval_holds_the_truth(self):
        a, b, ab = methods.saltelli_sample(3, 2 ** 12, 3)
        fa, fb, fab = methods.split(ishigami(methods.stacked(a, b, ab)), 3)
        counts = methods.resample_counts(len(fa), 300, np.random.default_rng(0))
        self.assertTrue((counts.sum(axis=1) == len(fa)).all())
        low1, high1, lowt, hight = methods.bootstrap(fa, fb, fab, counts)
        want1, wantt = ishigami_indices()
        self.assertTrue(((low1 <= want1) & (want1 <= high1)).all())
        self.assertTrue(((lowt <= wantt) & (wantt <= hight)).all())

    def test_sample_sizes_not_a_power_of_two_refused(self):
        for n in (0, 1, 3, 1000):
            with self.subTest(n=n), self.assertRaises(ValueError):
                methods.saltelli_sample(2, n, 0)

    def test_morris_effects_of_a_linear_function(self):
        # f = 3 u0 - 2 u1 + 0 u2: every effect is the coefficient itself.
        rng = np.random.default_rng(5)
        points, moved, signs, delta = methods.morris_sample(3, 10, 4, rng)
        self.assertAlmostEqual(delta, 4 / 6)
        self.assertTrue(((points >= 0) & (points <= 1)).all())
        f = 3 * points[:, 0] - 2 * points[:, 1]
        mu_star, mu, sigma, used = methods.morris_measures(methods.elementary_effects(f, moved, signs, delta))
        np.testing.assert_allclose(mu_star, [3, 2, 0], atol=1e-12)
        np.testing.assert_allclose(mu, [3, -2, 0], atol=1e-12)
        np.testing.assert_allclose(sigma, [0, 0, 0], atol=1e-12)
        np.testing.assert_array_equal(used, [10, 10, 10])


class Factors(unittest.TestCase):
    def test_scales_and_values(self):
        cases = [  # name, low, high, scale given, scale taken, value at u = 0.5
            ("GRALG_S", 0.01, 0.04, None, "log", 0.02),
            ("inalg_s", 100, 10000, None, "log", 1000),
            ("VOLALG_S", 1e-6, 3e-6, None, "linear", 2e-6),
            ("CAPALG_S", 1e5, 3e5, "linear", "linear", 2e5),
            ("sst_offset", -1, 1, None, "linear", 0.0),
        ]
        for name, low, high, given, scale, middle in cases:
            with self.subTest(name=name):
                f = Factor(name, low, high, given)
                self.assertEqual(f.scale, scale)
                self.assertAlmostEqual(float(f.values([0.5])[0]), middle, delta=abs(middle) * 1e-12 + 1e-15)
                self.assertEqual(float(f.values([0.0])[0]), float(low))

    def test_refused(self):
        cases = [  # arguments, words of the reason
            (("GRALG_S", 0.02, 0.01), "not below"),
            (("GRALG_S", 0.02, 0.02), "not below"),
            (("CAPALG_S", 0, 1e6), "not positive"),
            (("sst_offset", -1, 1, "log"), "positive low end"),
            (("sst_offset", float("nan"), 1), "not two numbers"),
            (("DTYPE", 1, 2), "no factor"),
            (("ABSTMP", 0, 1, "cubic"), "no scale"),
        ]
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                with self.assertRaises(sensitivity.FactorError) as caught:
                    Factor(*arguments)
                self.assertIn(words, str(caught.exception))


class EngineRuns(unittest.TestCase):
    """The metrics at points of the factors, against the engine's own runs of the example."""

    keys = ["peak_cells_XMD", "growth_steps_XM", "growth_steps_XMD", "peak_cells_XMDF", "onset_time_XMDF"]

    def test_neutral_forcing_factors_give_the_directory_run(self):
        factors = [Factor("GRALG_S", 0.005, 0.02), Factor("sst_offset", -1, 1), Factor("swdown_threshold", 0, 10),
                   Factor("swe_offset", -100, 100), Factor("snowfall_factor", 0, 2)]
        runs = Runs(EXAMPLE, factors, self.keys)
        u = np.array([[0.0, 0.5, 0.0, 0.5, 0.5], [1.0, 0.5, 0.0, 0.5, 0.5]])
        got = runs.metrics(u)
        direct = kelvara.Simulation(EXAMPLE).run_many({"GRALG_S": [0.005, 0.02]}, metrics=self.keys)
        for key in self.keys:
            want = direct[key][0].astype(np.float64)
            want[direct[key][0] < 0] = np.nan
            np.testing.assert_array_equal(got[key], want, err_msg=key)

    def test_paired_runs_are_the_diagonal_of_cells_by_sets(self):
        rng = np.random.default_rng(2)
        time = np.datetime64("2020-05-01T00:00") + np.arange(48) * np.timedelta64(60, "m")
        forcing = kelvara.Forcing(time, 500.0, rng.uniform(-2, 1, (3, 48)), rng.uniform(0, 300, (3, 48)), 0.0)
        sim = kelvara.Simulation(forcing, parameters={"INALG_S": 1e3, "GRALG_S": 0.1, "CAPALG_S": 1e6,
                                                      "VOLALG_S": 1e-6, "ABSTMP": 0.0})
        sets = {"GRALG_S": [0.05, 0.1, 0.2], "ABSTMP": [-1.0, 0.0, -0.5]}
        full = sim.run_many(sets, metrics=["peak_cells", "growth_steps"])
        paired = sim.run_many(sets, metrics=["peak_cells", "growth_steps"], paired=True)
        for key, values in full.items():
            self.assertEqual(paired[key].shape, (1, 3))
            np.testing.assert_array_equal(paired[key][0], np.diagonal(values), err_msg=key)
        with self.assertRaises(ValueError):
            sim.run_many(sets, metrics=["peak_cells"], cells=[0, 1], paired=True)
        with self.assertRaises(ValueError):
            sim.run_many(sets, paired=True)

    def test_forcing_factors_reach_their_models(self):
        # An offset of -100000 mm w.e. (the column's largest value) leaves no snow anywhere.
        factors = [Factor("swe_offset", -100000.0, 0), Factor("snowfall_factor", 0, 2)]
        runs = Runs(EXAMPLE, factors, self.keys)
        # All snow removed: no step can grow, in any model.
        gone = runs.metrics(np.array([[0.0, 0.5], [0.0, 1.0]]))
        for key in ("growth_steps_XM", "growth_steps_XMD"):
            np.testing.assert_array_equal(gone[key], [0, 0])
        # Snowfall reaches XMDF only: XMD's metrics do not move with it, XMDF's do.
        u = np.column_stack([np.ones(5), np.linspace(0, 1, 5)])
        moved = runs.metrics(u)
        self.assertEqual(np.unique(moved["peak_cells_XMD"]).size, 1)
        self.assertGreater(np.unique(moved["peak_cells_XMDF"]).size, 1)

    def test_threshold_takes_short_wave_as_zero(self):
        # A threshold above every short-wave value leaves XMD and XMDF no lit step; XM does not look.
        runs = Runs(EXAMPLE, [Factor("swdown_threshold", 0, 1500)], self.keys)
        got = runs.metrics(np.array([[0.0], [1.0]]))
        self.assertEqual(got["growth_steps_XMD"][1], 0)
        self.assertGreater(got["growth_steps_XMD"][0], 0)
        self.assertEqual(got["growth_steps_XM"][0], got["growth_steps_XM"][1])

    def test_first_order_index_against_brute_force(self):
        # S1 of GRALG_S = Var(E[Y | GRALG_S]) / Var(Y), Y the peak of XMD and ABSTMP the other
        # factor: conditional means over a fine inner sample at stratified outer values, the
        # variance of the means less the inner sampling's share.
        factors = [Factor("GRALG_S", 0.004, 0.03), Factor("ABSTMP", -2.0, 1.0)]
        result = sensitivity.sobol(EXAMPLE, factors, models=["XMD"], metrics=["peak_cells"], n=4096,
                                   resamples=1000, seed=11)
        row = next(r for r in result.rows if r["factor"] == "GRALG_S")
        outer, inner = 128, 512
        u_outer = (np.arange(outer) + 0.5) / outer
        u_inner = (np.arange(inner) + 0.5) / inner
        grid = np.array([[a, b] for a in u_outer for b in u_inner])
        runs = Runs(EXAMPLE, factors, ["peak_cells_XMD"])
        y = runs.metrics(grid)["peak_cells_XMD"].reshape(outer, inner)
        means = y.mean(axis=1)
        within = y.var(axis=1, ddof=1).mean() / inner
        brute = (means.var() - within) / y.var()
        self.assertLessEqual(row["S1_low"], brute)
        self.assertLessEqual(brute, row["S1_high"])


class Missing(unittest.TestCase):
    def test_onset_missing_in_some_samples(self):
        # With ABSTMP up to 3 degC some samples never reach the onset.
        result = sensitivity.sobol(EXAMPLE, [("GRALG_S", 0.005, 0.02), ("ABSTMP", -1.0, 3.0)], models=["XMD"],
                                   metrics=["onset_time", "peak_cells"], n=256, resamples=50)
        onset = [r for r in result.rows if r["metric"] == "onset_time"]
        self.assertEqual({r["part"] for r in onset}, {"reached", "where_reached"})
        share = onset[0]["missing"]
        self.assertTrue(0 < share < 1)
        runs = Runs(EXAMPLE, result.factors, ["onset_time_XMD"])
        a, b, ab = methods.saltelli_sample(2, 256, 0)
        self.assertEqual(share, float(np.isnan(runs.metrics(methods.stacked(a, b, ab))["onset_time_XMD"]).mean()))
        peak = [r for r in result.rows if r["metric"] == "peak_cells"]
        self.assertEqual({r["part"] for r in peak}, {"value"})
        for r in result.rows:
            if np.isnan(r["S1"]):
                self.assertTrue(r["note"], r)

    def test_onset_never_reached_says_so(self):
        # An onset level of 10^4 x INALG_S lies above the carrying capacity: never reached.
        result = sensitivity.morris(EXAMPLE, [("GRALG_S", 0.005, 0.02)], models=["XM"], metrics=["onset_time"],
                                    trajectories=4, onset_factor=1e4)
        where = [r for r in result.rows if r["part"] == "where_reached"]
        self.assertEqual(len(where), 1)
        self.assertEqual(where[0]["missing"], 1.0)
        self.assertEqual(where[0]["effects"], 0)
        self.assertEqual(where[0]["note"], analysis.NO_STEP)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvara-sensitivity-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def out(self, name):
        return os.path.join(self.dir, name)

    base = ["--factor", "GRALG_S=0.005:0.02", "--factor", "sst_offset=-1:1", "--models", "XMD", "-n", "64",
            "--resamples", "20", "-q"]

    def test_same_seed_same_bytes(self):
        runs = {}
        for name, extra in (("a", ["--seed", "3"]), ("b", ["--seed", "3", "--cores", "1"]), ("c", ["--seed", "4"])):
            status, text = quietly([EXAMPLE, "-o", self.out(name)] + self.base + extra)
            self.assertEqual((status, text), (0, ""))
            runs[name] = contents(self.out(name))
        self.assertEqual(sorted(runs["a"]), sorted([cli.TABLE, cli.DOCUMENT, cli.INDICES, cli.CONVERGENCE]))
        self.assertEqual(runs["a"], runs["b"])
        self.assertNotEqual(runs["a"][cli.TABLE], runs["c"][cli.TABLE])
        doc = json.loads(runs["a"][cli.DOCUMENT])
        self.assertEqual(doc["format"], 1)
        self.assertEqual(doc["runs"], 64 * 4)
        self.assertEqual([f["name"] for f in doc["factors"]], ["GRALG_S", "sst_offset"])

    def test_ranges_from_a_fit(self):
        fit = self.out("fit")
        os.mkdir(fit)
        doc = {"comparison": [{"model": "XMD"}, {"model": "XM"}],
               "models": {"XMD": {"free": ["gralg_s", "inalg_s"],
                                  "parameters": {"gralg_s": {"ci95": [0.01, 0.02]}, "inalg_s": {"ci95": [500, 900]}},
                                  "mcmc": {"parameters": {"gralg_s": {"p2_5": 0.011, "p97_5": 0.019}}}}}}
        with open(os.path.join(fit, "fit.json"), "w") as f:
            json.dump(doc, f)
        status, text = quietly([EXAMPLE, "-o", self.out("s"), "--from-fit", fit, "--factor", "INALG_S=100:200",
                                "-n", "16", "--resamples", "0", "-q"])
        self.assertEqual((status, text), (0, ""))
        with open(os.path.join(self.out("s"), cli.DOCUMENT)) as f:
            factors = {x["name"]: x for x in json.load(f)["factors"]}
        self.assertEqual((factors["GRALG_S"]["low"], factors["GRALG_S"]["high"]), (0.011, 0.019))
        self.assertIn("model XMD (posterior", factors["GRALG_S"]["source"])
        self.assertEqual((factors["INALG_S"]["low"], factors["INALG_S"]["source"]), (100.0, "given"))

    def test_refusals(self):
        link = self.out("link")
        os.symlink(self.out("elsewhere"), link)
        os.mkdir(self.out("d"))
        os.symlink(self.out("elsewhere.csv"), os.path.join(self.out("d"), cli.TABLE))
        cases = [  # arguments, words of the one line
            (["--factor", "GRALG_S=0.02:0.01"], "not below the high end"),
            (["--factor", "GRALG_S=a:b"], "must be numbers"),
            (["--factor", "NOPE=1:2"], "no factor 'NOPE'"),
            (["--factor", "ABSTMP=-1:1", "--factor", "sst_offset=-1:1"], "duplicates"),
            (["--factor", "GRALG_S=0.01:0.02", "--factor", "gralg_s=0.01:0.03"], "more than once"),
            (["--factor", "GRALG_S=0.01:0.02", "-n", "100"], "not a power of 2"),
            (["--factor", "snowfall_factor=0:1000"], "outside its range"),
            (["--factor", "GRALG_S=0.01:0.02", "--fit-model", "XM"], "needs --from-fit"),
            (["--from-fit", self.dir], "fit.json"),
            ([], "no factor given"),
        ]
        for extra, words in cases:
            with self.subTest(extra=extra):
                status, text = quietly([EXAMPLE, "-o", self.out("x"), "-n", "16"] + extra)
                self.assertEqual(status, 2, text)
                self.assertEqual(len(text.strip().split("\n")), 1, text)
                self.assertIn(words, text)
                self.assertFalse(os.path.exists(self.out("x")))
        for output in (link, self.out("d")):
            with self.subTest(output=output):
                status, text = quietly([EXAMPLE, "-o", output, "--factor", "GRALG_S=0.01:0.02", "-n", "16"])
                self.assertEqual(status, 2, text)
                self.assertIn("symbolic link", text)
        self.assertFalse(os.path.lexists(self.out("elsewhere")))
        self.assertFalse(os.path.lexists(self.out("elsewhere.csv")))
        status, text = quietly([os.path.join(self.dir, "none"), "-o", self.out("x"), "--factor", "GRALG_S=0.01:0.02"])
        self.assertEqual(status, 2)

    def test_outputs_all_or_nothing(self):
        target = self.out("s")
        status, _ = quietly([EXAMPLE, "-o", target] + self.base)
        before = contents(target)
        with mock.patch("kelvara.sensitivity.figures.convergence", side_effect=OSError(28, "No space left on device")):
            status, text = quietly([EXAMPLE, "-o", target, "--seed", "9"] + self.base)
        self.assertEqual(status, 1)
        self.assertIn("No space left", text)
        self.assertEqual(contents(target), before)
        fresh = self.out("fresh")
        with mock.patch("kelvara.sensitivity.figures.indices", side_effect=OSError(28, "No space left on device")):
            status, _ = quietly([EXAMPLE, "-o", fresh] + self.base)
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(fresh))


if __name__ == "__main__":
    unittest.main()
