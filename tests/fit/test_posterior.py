"""What a fit keeps of its uncertainty: posterior.csv holds exactly the kept draws whose
percentiles fit.json gives, fit.json says the scale of its standard errors and correlations,
and kelvara.fit.fit gives the command line's fit as a FitResult."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import warnings

import numpy as np

import synthetic

import kelvara.fit
import kelvara
from kelvara.fit import bands, posterior
from kelvara.sweep import sets

KELVARA = os.environ["KELVARA_BIN"]
SRC = os.environ["KELVARA_SOURCE_DIR"]
TINY = os.path.join(SRC, "tests", "data", "fit", "tiny")
TRUTH = {"INALG_S": 1234.5, "GRALG_S": 0.0731, "CAPALG_S": 1e5}


class Bands(unittest.TestCase):
    def test_credible_percentiles_by_hand(self):
        # Three members; percentiles interpolate linearly between them (2.5 % lies 0.05 of the way
        # from the first to the second); a step without cells in any member has no band.
        cells = np.array([[0.0, 1.0, 2.0], [0.0, 3.0, 4.0], [0.0, 5.0, 6.0]])
        b = kelvara.fit.band(cells)
        want = {"p2_5": [1.1, 2.1], "p25": [2.0, 3.0], "median": [3.0, 4.0], "p75": [4.0, 5.0], "p97_5": [4.9, 5.9]}
        for name, values in want.items():
            self.assertTrue(np.isnan(b.curve[name][0]))
            np.testing.assert_allclose(b.curve[name][1:], values, rtol=1e-12)
        self.assertIsNone(b.predictive)
        # A member without cells at a step is left out there: [1, 0, 5] has the median 3.
        self.assertEqual(kelvara.fit.band(np.array([[1.0], [0.0], [5.0]])).curve["median"][0], 3.0)

    def test_the_numbers_of_a_nan_percentile_a_band(self):
        # The band's one call gives, bit for bit, np.nanpercentile of each percentile with the
        # members without cells as missing: on steps where every member has cells, where some
        # have none (a tenth of the cells 0) and where none has.
        rng = np.random.default_rng(7)
        cells = np.exp(rng.normal(8.0, 2.0, (40, 300)))
        cells[rng.random(cells.shape) < 0.1] = 0.0
        cells[:, 5:20] = np.exp(rng.normal(8.0, 2.0, (40, 15)))
        cells[:, :5] = 0.0
        curve = kelvara.fit.band(cells).curve
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for name, q in bands.PERCENTILES:
                want = np.nanpercentile(np.where(cells > 0, cells, np.nan), q, axis=0)
                np.testing.assert_array_equal(curve[name], want, err_msg=name)

    def test_predictive_band_adds_the_spread(self):
        # 20000 equal curves of 100 cells: the predictive band is 100 exp(+-1.96 sigma), the
        # credible band has no width, and no spread gives the curve's own band.
        cells = np.full((20000, 2), 100.0)
        b = kelvara.fit.band(cells, sigma_ln=0.4, seed=3)
        self.assertEqual(b.curve["p2_5"][0], 100.0)
        self.assertAlmostEqual(b.predictive["median"][0] / 100.0, 1.0, delta=0.02)
        # As normal quantiles: ln(p / 100) / sigma is +-1.96 (the sampling error of a 2.5 % tail of
        # 20000 draws is 0.019 in these units; 4 of them allowed).
        self.assertAlmostEqual(np.log(b.predictive["p97_5"][0] / 100.0) / 0.4, 1.959964, delta=0.08)
        self.assertAlmostEqual(np.log(b.predictive["p2_5"][0] / 100.0) / 0.4, -1.959964, delta=0.08)
        same = kelvara.fit.band(cells[:10], sigma_ln=0.0)
        np.testing.assert_array_equal(same.predictive["p97_5"], same.curve["p97_5"])
        with self.assertRaises(ValueError):
            kelvara.fit.band(cells, sigma_ln=-1.0)

    def test_band_of_a_sweeps_long_table(self):
        # Three members of site A (and one of B), three steps: the median of 10, 20 and 40 cells is
        # 20 and their 25 % lies halfway between 10 and 20.
        import kelvara as k

        header = ["member", "site", "dtype", "cal_step", "inalg_s", "gralg_s", "capalg_s", "volalg_s",
                  "abstmp"] + list(k.COLUMNS)
        cell = k.MODEL_COLUMNS.index("cl-XM[cells*m-2]")
        lines = [",".join(header)]
        for member, site, cells in (("A-1", "A", (10, 11, 12)), ("A-2", "A", (20, 21, 22)),
                                    ("A-3", "A", (40, 41, 42)), ("B-1", "B", (1, 1, 1))):
            for step, c in enumerate(cells):
                values = ["0"] * len(k.MODEL_COLUMNS)
                values[cell] = str(c)
                lines.append(",".join([member, site, "60", "3600", "1", "1", "1", "1", "0",
                                       "2020-05-01", f"0{step}:00"] + values))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "long.csv")
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
            b, time = bands.from_sweep(path, "XM", site="A")
            with self.assertRaises(ValueError):
                bands.from_sweep(path, "XM")
        self.assertEqual(b.members, 3)
        self.assertEqual(b.curve["median"].tolist(), [20.0, 21.0, 22.0])
        self.assertEqual(b.curve["p25"].tolist(), [15.0, 16.0, 17.0])
        self.assertEqual(str(time[2]), "2020-05-01T02:00")

    def test_fit_figure_takes_the_draws_of_an_ensemble(self):
        # The figure's band over a posterior runs the draws that an ensemble of as many draws of
        # the fit runs (evenly spaced through the kept chain), whatever the random stream.
        from kelvara.fit import plot

        class Problem:
            free = ["GRALG_S"]

            def values(self, x):
                return {"GRALG_S": float(x[0])}

        fit = {"problem": Problem(), "mcmc": {"samples": np.arange(100.0).reshape(100, 1)}}
        picked = [d["GRALG_S"] for d in plot.draws(fit, 40, np.random.default_rng(1))]
        self.assertEqual(picked, [d["GRALG_S"] for d in plot.draws(fit, 40, np.random.default_rng(2))])
        self.assertEqual(picked, [float(i) for i in sets.evenly_spaced(100, 40)])
        self.assertEqual((picked[0], picked[-1]), (0.0, 99.0))


class KeptPosterior(unittest.TestCase):
    """A short chain of mal on the three-day case (12 walkers, 40 steps), through the API with
    an output directory, so that the API's result and the command line's files are compared."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="fit-posterior-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        rows = synthetic.run_truth(KELVARA, os.path.join(TINY, "forcing", "t_i.csv"), TRUTH)
        cls.obs = os.path.join(cls.tmp, "obs.csv")
        with open(cls.obs, "w") as f:
            f.write("date,time,cells,factor\n")
            for r in rows:
                if r[1] in ("08:00", "12:00", "16:00") and float(r[3]) > 0:
                    f.write(f"{r[0]},{r[1]},{r[3]},1.2\n")
        cls.out = os.path.join(cls.tmp, "out")
        cls.result = kelvara.fit.fit(TINY, cls.obs, models=["mal"], free=["INALG_S", "GRALG_S"],
                                     mcmc={"steps": 40, "walkers": 12}, kelvara=KELVARA, cores=2, output=cls.out)
        with open(os.path.join(cls.out, "fit.json")) as f:
            cls.doc = json.load(f)
        with open(os.path.join(cls.out, posterior.FILE)) as f:
            cls.lines = f.read().splitlines()

    def test_posterior_file_holds_the_kept_draws(self):
        mcmc = self.doc["models"]["mal"]["mcmc"]
        self.assertEqual(self.lines[0], "model,walker,step,INALG_S,GRALG_S,log_prob")
        kept = mcmc["steps"] - mcmc["discard"]
        self.assertEqual(len(self.lines) - 1, 12 * kept)
        table = posterior.read(self.out)["mal"]
        pairs = set(zip(table["walker"].tolist(), table["step"].tolist()))
        self.assertEqual(pairs, {(w, s) for w in range(12) for s in range(mcmc["discard"], mcmc["steps"])})
        self.assertTrue(np.all(np.isfinite(table["log_prob"])))
        # The percentiles of fit.json are those of the file's columns, exactly.
        for name in ("inalg_s", "gralg_s"):
            want = mcmc["parameters"][name]
            got = np.percentile(table[name.upper()], [2.5, 50, 97.5])
            self.assertEqual(list(got), [want["p2_5"], want["median"], want["p97_5"]])

    def test_scales_of_the_figures(self):
        self.assertEqual(self.doc["format"], posterior.FORMAT)
        entry = self.doc["models"]["mal"]
        self.assertEqual(entry["correlation"]["names"], ["inalg_s", "gralg_s"])
        self.assertEqual(entry["correlation"]["scale"], ["ln", "ln"])
        for name in ("inalg_s", "gralg_s"):
            p = entry["parameters"][name]
            # The delta method: the standard error in the unit is the value times that of ln.
            self.assertAlmostEqual(p["stderr"], p["value"] * p["stderr_ln"], delta=1e-12 * p["stderr"])
            low, high = p["ci95_wald"]
            self.assertGreater(p["stderr_ln"], 0)
            # The Wald interval is symmetric in ln: its half width is t x stderr_ln.
            self.assertAlmostEqual(np.log(high / p["value"]), np.log(p["value"] / low), places=9)
        self.assertNotIn("stderr_ln", entry["parameters"]["capalg_s"])
        self.assertEqual([posterior.scale_of(n) for n in ("INALG_S", "GRALG_S", "CAPALG_S", "VOLALG_S", "ABSTMP")],
                         ["ln", "ln", "ln", "ln", "linear"])

    def test_api_result_is_the_files(self):
        r = self.result
        self.assertEqual(r.models, ["mal"])
        table = self.doc["models"]["mal"]["parameters"]
        self.assertEqual(r.parameters["mal"]["GRALG_S"], table["gralg_s"]["value"])
        self.assertEqual(r.parameters["mal"]["CAPALG_S"], 1e5)
        self.assertEqual(r.ci95["mal"]["INALG_S"], tuple(table["inalg_s"]["ci95"]))
        self.assertEqual(r.warnings["mal"], self.doc["models"]["mal"]["warnings"])
        self.assertTrue(any("did not converge" in w for w in r.warnings["mal"]))
        self.assertEqual(list(r.draws.columns), ["model", "walker", "step", "INALG_S", "GRALG_S", "log_prob"])
        self.assertEqual(len(r.draws), len(self.lines) - 1)
        self.assertEqual(r.draws["GRALG_S"].tolist(), posterior.read(self.out)["mal"]["GRALG_S"].tolist())

    def test_api_without_output_keeps_nothing_and_refuses_as_the_tool(self):
        before = set(os.listdir(tempfile.gettempdir()))
        r = kelvara.fit.fit(TINY, self.obs, models=["mal"], free=["INALG_S", "GRALG_S"], kelvara=KELVARA, cores=2)
        self.assertIsNone(r.draws)
        self.assertIsNone(r.output)
        self.assertAlmostEqual(r.parameters["mal"]["INALG_S"] / TRUTH["INALG_S"], 1.0, delta=2e-6)
        self.assertFalse({n for n in set(os.listdir(tempfile.gettempdir())) - before if "kelvara-fit-api" in n})
        with self.assertRaises(kelvara.fit.InputError) as caught:
            kelvara.fit.fit(TINY, self.obs, models=["mal"], free=["NOPE"], kelvara=KELVARA)
        self.assertIn("NOPE", str(caught.exception))

    def test_ensemble_of_all_kept_draws_gives_the_posterior_quantiles(self):
        table = sets.fit_sets(self.out, "mal")
        self.assertEqual(len(table.rows), len(self.lines) - 1)
        want = self.doc["models"]["mal"]["mcmc"]["parameters"]
        for name in ("inalg_s", "gralg_s"):
            got = np.percentile([r[name] for r in table.rows], [2.5, 50, 97.5])
            self.assertEqual(list(got), [want[name]["p2_5"], want[name]["median"], want[name]["p97_5"]])
        held = self.doc["models"]["mal"]["parameters"]["capalg_s"]["value"]
        self.assertEqual({r["capalg_s"] for r in table.rows}, {held})
        # The sweep's members are those draws, five of them evenly spaced.
        sweep_file = os.path.join(self.tmp, "sweep.toml")
        with open(sweep_file, "w") as f:
            f.write(f'[sites.tiny]\nforcing = "{os.path.join(TINY, "forcing", "t_i.csv")}"\ndtype = 60\n'
                    'cal_step = 3600\n[fixed]\n')
        done = subprocess.run([os.path.join(SRC, "tools", "kelvara-sweep"), sweep_file, "--from-fit", self.out,
                               "--draws", "5", "--list"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        members = [line for line in done.stdout.splitlines() if line.startswith("tiny-")]
        self.assertEqual(len(members), 5, done.stdout)
        picked = [table.rows[i] for i in sets.evenly_spaced(len(table.rows), 5)]
        for line, row in zip(members, picked):
            self.assertIn(repr(row["gralg_s"]), line)

    @unittest.skipUnless(kelvara.HAS_ENGINE, "the package is built without its engine")
    def test_band_directly_from_the_fit(self):
        band, time, (stamps, counts) = bands.from_fit(self.out, draws=1)
        self.assertEqual(band.members, 1)
        # One draw, the middle of the chain: its curve is the band's median, and its run's cells.
        row = sets.fit_sets(self.out, "mal", 1).rows[0]
        cells = kelvara.Simulation(TINY).run(**row)["cl-mal[cells*m-2]"].astype(float)
        shown = np.where(cells > 0, cells, np.nan)
        np.testing.assert_array_equal(band.curve["median"], shown)
        np.testing.assert_array_equal(band.curve["p2_5"], shown)
        entry = self.doc["models"]["mal"]
        self.assertAlmostEqual(band.sigma_ln, np.sqrt(entry["ssr_ln"] / entry["dof"]))
        self.assertEqual(list(counts), [r["observed"] for r in entry["residuals"]])
        self.assertEqual(len(time), len(cells))
        table = band.table(time)
        self.assertEqual(list(table.columns)[:3], ["time", "curve_p2_5", "curve_p25"])
        path = os.path.join(self.tmp, "band.svg")
        bands.figure(path, band, time, (stamps, counts))
        with open(path) as f:
            self.assertIn("<svg", f.read(2000))

    def test_reading_a_broken_posterior_names_line_and_field(self):
        path = os.path.join(self.tmp, "broken.csv")
        cases = [  # content, words of the message
            ("model,walker,step,INALG_S,log_prob\nmal,0,5,abc,-1\n", "line 2: field INALG_S"),
            ("model,walker,step,INALG_S,log_prob\nmal,0,5\n", "line 2: 3 fields"),
            ("model,step,INALG_S,log_prob\n", "line 1"),
            ("model,walker,step,NOPE,log_prob\n", "line 1"),
        ]
        for content, words in cases:
            with self.subTest(content=content):
                with open(path, "w") as f:
                    f.write(content)
                with self.assertRaises(posterior.PosteriorError) as caught:
                    posterior.read(path)
                self.assertIn(words, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
