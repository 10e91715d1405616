"""The ends of kelvara-fit's profile intervals against a brute-force profile.

XM's cells at a sample are K / ((K - N0) / N0 exp(-r g) + 1), with g the growth time
(the steps under snow at or above ABSTMP since the snow came) at the sample: computed
here from the forcing, independently of the program.  The brute-force profile of a
parameter holds it at a value and minimises the sum of squares over the other two on
a dense grid of their bounds, then polishes the best grid points.  Each reported end
must lie within 0.05 of the 95 % threshold on that profile (never short: the truth of
the matter, not the tool's own refits), and an open end must stay below the
threshold up to the bound."""

import csv
import math
import shutil
import tempfile
import unittest

import numpy as np
from scipy import optimize

import synthetic
from test_statistics import FACTOR, KELVARA, SATURATING, UNSATURATED, fit, season

NAMES = ("INALG_S", "GRALG_S", "CAPALG_S")
# chi-square(1)'s 95 % point: the rise of -2 ln L at an end with an uncertainty column.
THRESHOLD = 3.841459
# How near the threshold the independent profile must put every reported end.
NEAR = 0.05
GRID = 121


def growth_times(forcing, stamps):
    """XM's growth time at each (date, time) of `stamps`, from the forcing file's rows."""
    with open(forcing) as f:
        rows = list(csv.reader(f))[2:]
    at, g = {}, 0
    for date, time, swe, sst, _, _ in rows:
        if float(swe) <= 0:
            g = 0
        elif float(sst) >= 0.0:
            g += 1
        at[(date, time)] = g
    return np.array([at[s] for s in stamps], dtype=float)


def ln_xm(g, ln_n0, ln_r, ln_k):
    """ln of XM's cells at growth times g, for arrays of parameters (broadcast)."""
    n0, r, k = np.exp(ln_n0), np.exp(ln_r), np.exp(ln_k)
    return ln_k - np.log1p((k - n0) / n0 * np.exp(-r * g))


class BruteProfile:
    """The sum of squares of ln counts about XM, and its minimum with one parameter held."""

    def __init__(self, g, ln_obs, sigma, bounds):
        self.g, self.ln_obs, self.sigma = g, ln_obs, sigma
        self.lo = np.log([bounds[n][0] for n in NAMES])
        self.hi = np.log([bounds[n][1] for n in NAMES])

    def residuals(self, x):
        return (self.ln_obs - ln_xm(self.g, *x)) / self.sigma

    def held(self, j, value):
        """The least sum of squares with parameter j held at `value` (natural units)."""
        others = [i for i in range(3) if i != j]
        axes = np.meshgrid(*[np.linspace(self.lo[i], self.hi[i], GRID) for i in others], indexing="ij")
        x = [None, None, None]
        x[j] = np.full(axes[0].shape + (1,), math.log(value))
        for i, axis in zip(others, axes):
            x[i] = axis[..., None]
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            ssr = np.nansum(((self.ln_obs - ln_xm(self.g, *x)) / self.sigma) ** 2, axis=-1)
        ssr = np.where(np.isfinite(ssr), ssr, np.inf)
        best = math.inf
        for flat in np.argsort(ssr, axis=None)[:6]:
            start = np.array([axes[0].flat[flat], axes[1].flat[flat]])

            def res(y):
                full = np.empty(3)
                full[j], full[others] = math.log(value), y
                return self.residuals(full)

            found = optimize.least_squares(res, start, bounds=(self.lo[others], self.hi[others]),
                                           method="trf", xtol=1e-12, ftol=1e-12, gtol=1e-12, max_nfev=2000)
            best = min(best, float(np.sum(found.fun ** 2)), float(ssr.flat[flat]))
        return best


class ProfileEnds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="fit-profile-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.case, cls.forcing = season(cls.tmp)
        cls.rows = {"saturating": synthetic.run_truth(KELVARA, cls.forcing, SATURATING),
                    "unsaturated": synthetic.run_truth(KELVARA, cls.forcing, UNSATURATED)}
        cls.noon = [(r[0], r[1]) for r in cls.rows["saturating"] if r[1] == "12:00" and float(r[6]) > 0]

    def check(self, name, truth, stamps, seed):
        samples = synthetic.sample(self.rows[truth], "XM", stamps, math.log(FACTOR), seed=seed)
        _, doc = fit(self.tmp, self.case, samples, name)
        entry = doc["models"]["XM"]
        # The threshold is on the rise of the chi-square over the error model's variance scale.
        scale = entry["variance_scale"]
        ln_obs = np.log([float(f"{c:.4g}") for _, _, c, _ in samples])
        bounds = {n: entry["parameters"][n.lower()]["bounds"] for n in NAMES}
        brute = BruteProfile(growth_times(self.forcing, stamps), ln_obs, np.full(len(samples), math.log(FACTOR)),
                             bounds)
        fitted = np.log([entry["parameters"][n.lower()]["value"] for n in NAMES])
        own = float(np.sum(brute.residuals(fitted) ** 2))
        # The tool's optimum, on the independent model, is the optimum.
        self.assertAlmostEqual(own, entry["ssr_ln"], delta=1e-3)
        ssr_min = min(own, min(brute.held(j, math.exp(fitted[j])) for j in range(3)))
        self.assertGreater(ssr_min, own - 1e-3, "the tool missed the optimum")
        ends = {}
        for j, pname in enumerate(NAMES):
            low, high = entry["parameters"][pname.lower()]["ci95"]
            for side, end, bound in (("lower", low, bounds[pname][0]), ("upper", high, bounds[pname][1])):
                with self.subTest(case=name, parameter=pname, end=side):
                    if end is None:
                        self.assertLess((brute.held(j, bound) - ssr_min) / scale, THRESHOLD + NEAR)
                    else:
                        self.assertAlmostEqual((brute.held(j, end) - ssr_min) / scale, THRESHOLD, delta=NEAR)
                    ends[(pname, side)] = end
        return ends

    def test_saturating_series(self):
        ends = self.check("saturating", "saturating", self.noon[::2], seed=1)
        self.assertNotIn(None, ends.values())

    def test_flat_likelihood_of_a_series_far_below_its_capacity(self):
        ends = self.check("flat", "unsaturated", self.noon[::2], seed=2)
        self.assertIsNone(ends[("CAPALG_S", "upper")])
        self.assertIsNotNone(ends[("CAPALG_S", "lower")])

    def test_sparse_series(self):
        # Four counts: the start, the climb and the plateau; one degree of freedom to spare.
        stamps = [self.noon[i] for i in (1, 12, 20, 40)]
        self.check("sparse", "saturating", stamps, seed=3)


if __name__ == "__main__":
    unittest.main()
