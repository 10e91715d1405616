"""kelvara-fit as a statistician checks it: counts made from known parameters with known
noise, fitted, and the truth looked for inside the reported 95 % intervals.

A few data sets per case with fixed seeds keep the tests fast and the same on every
run; bench/fit-coverage runs the same study over hundreds of data sets."""

import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import synthetic

KELVARA = os.environ["KELVARA_BIN"]
SRC = os.environ["KELVARA_SOURCE_DIR"]
TOOL = os.path.join(SRC, "tools", "kelvara-fit")
TINY = os.path.join(SRC, "tests", "data", "fit", "tiny")

# A season of 50 days from 1 May: with the saturating truth XM climbs from 500 cells m-2
# to its capacity by early June; with the slow one it stays a thousandth below it.
SATURATING = {"INALG_S": 500.0, "GRALG_S": 0.03, "CAPALG_S": 2e6}
UNSATURATED = {"INALG_S": 500.0, "GRALG_S": 0.01, "CAPALG_S": 1e9}
FACTOR = 1.3


def season(tmp):
    """A working directory with 1200 hourly records made by make-forcing."""
    return synthetic.season(tmp, 1200, "2019-05-01")


def fit(tmp, case, samples, name, args=(), factor=str(FACTOR), sd=None):
    """Runs the tool on `samples` and returns (its output, fit.json)."""
    obs = os.path.join(tmp, f"{name}.csv")
    if sd is None:
        synthetic.write(obs, samples, factor=factor)
    else:
        with open(obs, "w") as f:
            f.write("date,time,cells,sd\n")
            for date, time, cells, _ in samples:
                f.write(f"{date},{time},{cells:.5g},{sd}\n")
    out = os.path.join(tmp, name)
    done = subprocess.run([TOOL, "--kelvara", KELVARA, "--cores", "4", "--no-plot", "--model", "XM",
                           *args, "--output", out, case, obs], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    with open(os.path.join(out, "fit.json")) as f:
        return done.stdout, json.load(f)


class Coverage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="fit-coverage-")
        # Removed even when the set-up fails part way.
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.case, forcing = season(cls.tmp)
        cls.rows = {"saturating": synthetic.run_truth(KELVARA, forcing, SATURATING),
                    "unsaturated": synthetic.run_truth(KELVARA, forcing, UNSATURATED)}
        # Every second day at noon while there is snow.
        cls.stamps = [(r[0], r[1]) for r in cls.rows["saturating"]
                      if r[1] == "12:00" and float(r[6]) > 0][::2]

    def samples(self, truth, seed, noise=FACTOR):
        return synthetic.sample(self.rows[truth], "XM", self.stamps, math.log(noise), seed=seed)

    def assert_covers(self, entry, truth, closed=("INALG_S", "GRALG_S", "CAPALG_S")):
        for name, value in truth.items():
            with self.subTest(parameter=name):
                p = entry["parameters"][name.lower()]
                low, high = p["ci95"]
                lo_bound, hi_bound = p["bounds"]
                self.assertTrue(low is None or lo_bound <= low, p)
                self.assertTrue(high is None or high <= hi_bound, p)
                self.assertTrue(low is None or low < value, p)
                self.assertTrue(high is None or value < high, p)
                if name in closed:
                    self.assertIsNotNone(low, p)
                    self.assertIsNotNone(high, p)
                wald = p["ci95_wald"]
                if wald is not None:
                    self.assertLessEqual(lo_bound, wald[0])
                    self.assertLessEqual(wald[1], hi_bound)

    def test_saturating_series_with_an_outlier(self):
        """One count on the plateau drawn 4.8 standard deviations high must not pin K at a
        bound or push the truth out of the intervals."""
        for seed in (1, 2, 3):
            samples = self.samples("saturating", seed)
            if seed == 1:
                date, time, cells, site = samples[-3]
                samples[-3] = (date, time, cells * FACTOR ** 4.8, site)
            with self.subTest(seed=seed):
                _, doc = fit(self.tmp, self.case, samples, f"saturating{seed}")
                entry = doc["models"]["XM"]
                self.assert_covers(entry, SATURATING)
                self.assertEqual(entry["parameters"]["capalg_s"]["bounds"], [1e-3, 1e15])
                self.assertIsNotNone(entry["p_value"])

    def test_unsaturated_series_leaves_k_open_above(self):
        for seed in (1, 2):
            with self.subTest(seed=seed):
                text, doc = fit(self.tmp, self.case, self.samples("unsaturated", seed), f"open{seed}")
                entry = doc["models"]["XM"]
                self.assert_covers(entry, UNSATURATED, closed=("INALG_S", "GRALG_S"))
                k = entry["parameters"]["capalg_s"]
                self.assertIsNone(k["ci95"][1], k)
                self.assertIn("open above", k["note"])
                self.assertIn(f"> {k['ci95'][0]:.4g}", text)
                # K spends no degree of freedom of the chi-square, and the fitted working
                # directory says its value is an open end.
                self.assertEqual(entry["unidentified"], ["capalg_s"])
                self.assertEqual(entry["dof"], len(entry["residuals"]) - 2)
                self.assertIn(f"chi-square {entry['chi_square']:.2f} for {entry['dof']} degrees of "
                              f"freedom (CAPALG_S open, not counted)", text)
                with open(os.path.join(self.tmp, f"open{seed}", "XM", "model_param.nml")) as f:
                    line = next(t for t in f if t.lstrip().startswith("CAPALG_S"))
                self.assertRegex(line, r"= \S+ ! open end: the samples set only CAPALG_S > "
                                 + re.escape(f"{k['ci95'][0]:.4g}") + r" \(95 %\)$")
                self.assertIn('marked with a "!" comment in XM/model_param.nml: CAPALG_S', text)

    def test_runs_test_warns_of_a_model_that_misses_the_data(self):
        """mal on saturating counts without an uncertainty column: the residuals run positive,
        then negative, then positive in long stretches; XM beside it fits."""
        samples = self.samples("saturating", 6)
        text, doc = fit(self.tmp, self.case, samples, "runs", ("--model", "mal"), factor=None)
        wrong, right = doc["models"]["mal"], doc["models"]["XM"]
        signs = [r["residual_log10"] > 0 for r in sorted(wrong["residuals"], key=lambda r: r["step"])]
        runs = 1 + sum(a != b for a, b in zip(signs, signs[1:]))
        n1 = sum(signs)
        n2 = len(signs) - n1
        self.assertEqual(wrong["runs_test"]["runs"], runs)
        self.assertAlmostEqual(wrong["runs_test"]["expected"], 1 + 2 * n1 * n2 / (n1 + n2))
        self.assertLess(wrong["runs_test"]["p"], 0.01)
        self.assertIs(wrong["intervals_meaningful"], False)
        said = (f"the model misses the data systematically: {runs} runs of residuals of one sign where "
                f"about {1 + 2 * n1 * n2 / (n1 + n2):.3g} are expected")
        self.assertTrue(any(w.startswith(said) for w in wrong["warnings"]), wrong["warnings"])
        self.assertIn("warning: " + said, text)
        self.assertIn("(intervals not meaningful: the model misses the data)", text)
        self.assertIs(right["intervals_meaningful"], True)
        self.assertGreaterEqual(right["runs_test"]["p"], 0.01)

    def test_understated_uncertainty_column(self):
        """The noise is a factor of 1.6, the column says 1.2: the chi-square's p-value draws
        the warning, and each error model answers as it says."""
        samples = self.samples("saturating", 4, noise=1.6)
        text, doc = fit(self.tmp, self.case, samples, "scaled", factor="1.2")
        entry = doc["models"]["XM"]
        self.assertLess(entry["p_value"], 0.01)
        self.assertTrue(any("p-value" in w and "understates" in w for w in entry["warnings"]))
        self.assertIn("warning: chi-square", text)
        self.assertEqual(entry["error_model"], "scaled")
        self.assertAlmostEqual(entry["variance_scale"], entry["chi_square"] / entry["dof"])
        self.assert_covers(entry, SATURATING)
        _, given = fit(self.tmp, self.case, samples, "given", ("--error-model", "given"), factor="1.2")
        narrow = given["models"]["XM"]
        self.assertEqual(narrow["variance_scale"], 1.0)
        for name in ("inalg_s", "gralg_s", "capalg_s"):
            wide, tight = entry["parameters"][name]["ci95"], narrow["parameters"][name]["ci95"]
            self.assertLess(math.log(tight[1] / tight[0]), math.log(wide[1] / wide[0]))
        _, extra = fit(self.tmp, self.case, samples, "extra", ("--error-model", "extra"), factor="1.2")
        added = extra["models"]["XM"]
        self.assertGreater(added["extra_sigma_ln"], 0.0)
        self.assertEqual(added["k"], 4)
        self.assert_covers(added, SATURATING)

    def test_relative_errors_in_the_sd_column(self):
        """sd 0.2 for counts of thousands to millions: the column holds relative errors."""
        _, doc = fit(self.tmp, self.case, self.samples("saturating", 5), "relative", sd="0.2")
        warnings = doc["models"]["XM"]["warnings"]
        self.assertTrue(any("looks like relative errors" in w for w in warnings), warnings)


class Posterior(unittest.TestCase):
    def test_chain_runs_until_it_converges(self):
        """mal on the three-day case: the chain grows until it is 50 autocorrelation times
        long, well inside the cap."""
        tmp = tempfile.mkdtemp(prefix="fit-posterior-")
        self.addCleanup(shutil.rmtree, tmp)
        truth = {"INALG_S": 1234.5, "GRALG_S": 0.0731, "CAPALG_S": 1e5}
        rows = synthetic.run_truth(KELVARA, os.path.join(TINY, "forcing", "t_i.csv"), truth)
        stamps = [(r[0], r[1]) for r in rows if r[1] in ("08:00", "12:00", "16:00") and float(r[3]) > 0]
        obs = os.path.join(tmp, "obs.csv")
        synthetic.write(obs, synthetic.sample(rows, "mal", stamps, math.log(1.2), seed=3), factor="1.2")
        out = os.path.join(tmp, "out")
        done = subprocess.run([TOOL, "--kelvara", KELVARA, "--cores", "4", "--model", "mal",
                               "--free", "INALG_S,GRALG_S", "--mcmc", "--no-plot", "--output", out,
                               TINY, obs], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "fit.json")) as f:
            entry = json.load(f)["models"]["mal"]
        mcmc = entry["mcmc"]
        self.assertTrue(mcmc["converged"], mcmc)
        self.assertIs(entry["converged"], True)
        self.assertLess(mcmc["steps"], mcmc["cap"])
        longest = max(p["autocorr"] for p in mcmc["parameters"].values())
        self.assertGreaterEqual(mcmc["steps"], 50 * longest)
        self.assertFalse(any("did not converge" in w for w in mcmc["warnings"]))
        self.assertIn(", converged", done.stdout)
        n0 = mcmc["parameters"]["inalg_s"]
        self.assertLess(n0["p2_5"], truth["INALG_S"])
        self.assertGreater(n0["p97_5"], truth["INALG_S"])

    def test_prior_dominated_capacity(self):
        """XM on a series far below its capacity: K's posterior runs up to the prior's bound, so
        it is reported as a lower limit, never by a median, and its effect on N0 and r said."""
        tmp = tempfile.mkdtemp(prefix="fit-prior-")
        self.addCleanup(shutil.rmtree, tmp)
        case, forcing = season(tmp)
        rows = synthetic.run_truth(KELVARA, forcing, UNSATURATED)
        stamps = [(r[0], r[1]) for r in rows if r[1] == "12:00" and float(r[6]) > 0][::3]
        text, doc = fit(tmp, case, synthetic.sample(rows, "XM", stamps, math.log(FACTOR), seed=7), "prior",
                        ("--mcmc", "--mcmc-steps", "600", "--seed", "2"))
        k = doc["models"]["XM"]["mcmc"]["parameters"]["capalg_s"]
        self.assertEqual(k["prior"], "above")
        self.assertIsNone(k["median"])
        # Within 5 % of the prior's width in ln K (1e-3 .. 1e15) of the top: above e^31.8.
        self.assertGreater(k["p97_5"], math.exp(math.log(1e15) - 0.05 * math.log(1e18)))
        self.assertLess(k["bound95"], k["p97_5"])
        self.assertIn(f"CAPALG_S > {k['bound95']:.4g} (95 %), not constrained above by the data", text)
        said = [w for w in doc["models"]["XM"]["warnings"] if w.startswith("CAPALG_S is not constrained above")]
        self.assertEqual(len(said), 1, doc["models"]["XM"]["warnings"])
        self.assertRegex(said[0], "INALG_S|GRALG_S")
        for name in ("inalg_s", "gralg_s"):
            self.assertIsNone(doc["models"]["XM"]["mcmc"]["parameters"][name]["prior"])


if __name__ == "__main__":
    unittest.main()
