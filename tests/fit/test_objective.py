"""The pieces of a fit that need no kelvara run: intervals from a Jacobian, the information
criteria, the observations file's uncertainties."""

import math
import os
import tempfile
import types
import unittest

import numpy as np

from kelvara.fit import objective as ob
from kelvara.fit import observations


def problem(free, x_lo, x_hi, known, n):
    """The part of a Problem that the interval needs, in search units."""
    bounds = {name: (math.exp(lo), math.exp(hi)) for name, lo, hi in zip(free, x_lo, x_hi)}
    return types.SimpleNamespace(free=tuple(free), lo=np.array(x_lo, float), hi=np.array(x_hi, float),
                                 bounds=bounds, known=known, ln_obs=np.zeros(n), sigma=np.ones(n))


LN100 = math.log(100.0)


class Intervals(unittest.TestCase):
    """One parameter N0 = 100 in log units, four samples.  With J a column of ones the
    variance of ln N0 is s^2 / 4, so its standard error is s / 2."""

    def test_table(self):
        ones = np.ones((4, 1))
        cases = [
            # known spread: s = 1, z = 1.959964; 100 * exp(-+0.979982)
            ("known spread", ones, LN100, True, 0.0, [37.53179, 266.44083], 50.0, None),
            # estimated spread: s^2 = 3 / (4 - 1) = 1, t(0.975, 3) = 3.182446; 100 * exp(-+1.591223)
            ("estimated spread", ones, LN100, False, 3.0, [20.36763, 490.97506], 50.0, None),
            ("at the lower bound", ones, 0.0, True, 0.0, None, None, "at its lower bound"),
            ("at the upper bound", ones, 10.0, True, 0.0, None, None, "at its upper bound"),
            # J = 0.01: standard error 50 in log units; the interval is cut at the bounds
            # exp(0) and exp(10)
            ("cut at the bounds", 0.01 * ones, LN100, True, 0.0, [1.0, 22026.46579], 5000.0, None),
            ("no sample responds", 0.0 * ones, LN100, True, 0.0, None, None, "no sample responds"),
        ]
        for name, J, x, known, ssr, ci, stderr, note in cases:
            with self.subTest(name):
                p = problem(["INALG_S"], [0.0], [10.0], known, 4)
                out, _ = ob.uncertainty(p, np.array([x]), J, ssr)
                entry = out["INALG_S"]
                self.assertAlmostEqual(entry["value"], math.exp(x))
                if ci is None:
                    self.assertIsNone(entry["ci95_wald"])
                    self.assertIsNone(entry["stderr"])
                    self.assertIn(note, entry["note"])
                else:
                    self.assertAlmostEqual(entry["ci95_wald"][0], ci[0], places=3)
                    self.assertAlmostEqual(entry["ci95_wald"][1], ci[1], places=3)
                    self.assertAlmostEqual(entry["stderr"], stderr)

    def test_correlation_and_inseparable_parameters(self):
        # Columns (1, 1, 1, 1) and (1, -1, 1, -1) are orthogonal: no correlation.
        J = np.array([[1.0, 1.0], [1.0, -1.0], [1.0, 1.0], [1.0, -1.0]])
        p = problem(["INALG_S", "GRALG_S"], [0.0, -10.0], [10.0, 0.0], True, 4)
        _, corr = ob.uncertainty(p, np.array([LN100, -3.0]), J, 0.0)
        np.testing.assert_allclose(corr["matrix"], np.eye(2), atol=1e-12)
        # (1, 1, 2, 2) and (2, 2, 4, 4): only their combination is fixed by the data.
        J = np.array([[1.0, 2.0], [1.0, 2.0], [2.0, 4.0], [2.0, 4.0]])
        out, corr = ob.uncertainty(p, np.array([LN100, -3.0]), J, 0.0)
        self.assertIsNone(corr)
        for name in ("INALG_S", "GRALG_S"):
            self.assertIn("do not separate", out[name]["note"])


class Information(unittest.TestCase):
    def test_aic_known_and_estimated_spread(self):
        n = 10
        known = types.SimpleNamespace(known=True, ln_obs=np.zeros(n), sigma=np.full(n, 0.5))
        known.m2loglik = lambda ssr: ob.Problem.m2loglik(known, ssr)
        # -2 ln L = 4 + 10 ln(2 pi 0.25) = 4 + 4.515827; AIC + 2 * 3; AICc + 2*3*4 / 6
        aic, aicc, k = ob.information(known, 4.0, 3)
        self.assertEqual(k, 3)
        self.assertAlmostEqual(aic, 14.515827, places=5)
        self.assertAlmostEqual(aicc, 18.515827, places=5)
        est = types.SimpleNamespace(known=False, ln_obs=np.zeros(n), sigma=np.ones(n))
        est.m2loglik = lambda ssr: ob.Problem.m2loglik(est, ssr)
        # spread estimated: k = 3 + 1; -2 ln L = 10 (ln(2 pi 0.4) + 1) = 19.215863
        aic, aicc, k = ob.information(est, 4.0, 3)
        self.assertEqual(k, 4)
        self.assertAlmostEqual(aic, 27.215863, places=5)
        self.assertAlmostEqual(aicc, 27.215863 + 40 / 5, places=5)


class Uncertainties(unittest.TestCase):
    def test_sd_and_factor_on_the_log_scale(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                # sd equal to the count: sigma^2 = ln(1 + 1) = 0.693147
                ("sd", "100", "100", math.sqrt(math.log(2.0))),
                ("factor", "5", "1.5", math.log(1.5)),
            ]
            for column, cells, value, sigma in cases:
                with self.subTest(column):
                    path = os.path.join(d, "obs.csv")
                    with open(path, "w") as f:
                        f.write(f"# counts of plot 3\nDate, Time ,Cells,{column.upper()},site\n\n"
                                f"2019-06-01,12:00,{cells},{value},\"plot 3, upper\"\n")
                    obs = observations.read(path)
                    self.assertEqual(obs.uncertainty, column)
                    row = obs.rows[0]
                    self.assertEqual((row.line, row.site), (4, "plot 3, upper"))
                    self.assertAlmostEqual(row.sigma_ln, sigma)


if __name__ == "__main__":
    unittest.main()
