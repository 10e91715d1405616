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


class RunsTest(unittest.TestCase):
    def test_table(self):
        cases = [
            # n1 = n2 = 3, 2 runs: P(R = 2) = 2 / C(6, 3) = 0.1; expected 1 + 2 * 9 / 6 = 4
            ("two blocks", [1, 1, 1, -1, -1, -1], 2, 4.0, 0.1),
            ("alternating", [1, -1, 1, -1, 1, -1], 6, 4.0, 1.0),
            # n1 = 4, n2 = 2, 3 runs: P(2) = 2 / 15, P(3) = (C(3,0) C(1,1) + C(3,1) C(1,0)) / 15 = 4 / 15
            ("odd number of runs", [1, 1, -1, -1, 1, 1], 3, 1 + 16 / 6, 6 / 15),
            # 19 signs, exact: P(R = 2) = 2 / C(19, 10) = 2 / 92378
            ("nineteen, exact", [1] * 10 + [-1] * 9, 2, 1 + 180 / 19, 2 / 92378),
            # 20 signs, normal: variance 2 * 100 * 180 / (400 * 19) = 4.736842,
            # z = (2.5 - 11) / 2.176429 = -3.905476, Phi(z) = 4.702e-5
            ("twenty, normal", [1] * 10 + [-1] * 10, 2, 11.0, 4.702e-5),
            # a zero residual has no sign and is left out
            ("zero left out", [0.5, 0.0, -0.5], 2, 2.0, 1.0),
        ]
        for name, residuals, runs, expected, p in cases:
            with self.subTest(name):
                out = ob.runs_test(np.array(residuals, float))
                self.assertEqual(out["runs"], runs)
                self.assertAlmostEqual(out["expected"], expected)
                self.assertAlmostEqual(out["p"], p, delta=p * 1e-3)
        self.assertIsNone(ob.runs_test(np.array([0.1, 0.2, 0.3])))


class PriorDominance(unittest.TestCase):
    """Posterior draws on a prior 0 .. 10 (ABSTMP: no logarithm, so search and natural units
    agree), as evenly spread values whose percentiles are worked out by hand."""

    def test_where_the_prior_speaks(self):
        from kelvara.fit import mcmc
        cases = [
            # 2.5 and 97.5 % of 0 .. 10 cover 95 % of the prior's width
            ("prior everywhere", np.linspace(0, 10, 100001), "both", None),
            # 5 .. 10: 97.5 % at 9.875, within 0.5 of the bound; bound 5 % at 5.25
            ("open above", np.linspace(5, 10, 100001), "above", 5.25),
            ("open below", np.linspace(0, 5, 100001), "below", 4.75),
            # 4 .. 6 keeps clear of both bounds
            ("constrained", np.linspace(4, 6, 100001), None, None),
        ]
        for name, xs, where, bound in cases:
            with self.subTest(name):
                out = mcmc.prior_speaks("ABSTMP", xs, 0.0, 10.0)
                self.assertEqual(out["prior"], where)
                if bound is None:
                    self.assertIsNone(out["bound95"])
                else:
                    self.assertAlmostEqual(out["bound95"], bound, places=3)
                if where is not None:
                    self.assertIsNone(out["median"])

    def test_effect_on_the_other_parameters(self):
        from kelvara.fit import mcmc
        free = ("ABSTMP", "VOLALG_S")
        problem = types.SimpleNamespace(free=free, lo=np.array([0.0, 0.0]), hi=np.array([10.0, 10.0]))
        open_above = np.linspace(5, 10, 1000)
        # The other follows it: the halves' medians 6.25 and 8.75 differ by 53 % of its
        # 95 % interval (4.75); or alternates 4 and 5 along it, the same median either side.
        for other, says in ((open_above, "depend on it (the median moves by 53 %"),
                            (np.tile([4.0, 5.0], 500), "hardly depend on it (medians move by at most 0 %")):
            with self.subTest(says):
                chain = np.column_stack([open_above, other])
                params = {"ABSTMP": mcmc.prior_speaks("ABSTMP", chain[:, 0], 0.0, 10.0),
                          "VOLALG_S": {"prior": None}}
                (text,) = mcmc._prior_warnings(problem, chain, params)
                self.assertIn("ABSTMP is not constrained above by the data", text)
                self.assertIn("VOLALG_S " + says, text)


if __name__ == "__main__":
    unittest.main()
