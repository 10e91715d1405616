"""kelvara-fit end to end: recovery of known parameters, model comparison, the ready
working directory, refused input, the posterior sample."""

import contextlib
import io
import itertools
import json
import math
import os
import shutil
import subprocess
import tempfile
import unittest

import synthetic

import kelvara.fit.cli
from kelvara import workdir

KELVARA = os.environ["KELVARA_BIN"]
SRC = os.environ["KELVARA_SOURCE_DIR"]
TOOL = os.path.join(SRC, "tools", "kelvara-fit")
TINY = os.path.join(SRC, "tests", "data", "fit", "tiny")


def run_tool(*args):
    return subprocess.run([TOOL, "--kelvara", KELVARA, "--cores", "2", *args],
                          capture_output=True, text=True)


def group_values(path, group):
    return {k: v for k, (v, _) in workdir.read_group(path, group).items()}


# Truth of the season test: XMDF, whose fresh-snow dilution sets the cells back
# to N0 after the April storms; sampled every third day at noon until the snow
# is gone, with a multiplicative noise of standard deviation ln 1.25.
TRUTH = {"INALG_S": 690.0, "GRALG_S": 0.025, "CAPALG_S": 3.5e7}
NOISE_FACTOR = 1.25
# Tolerances on the estimates, as |ln(estimate / truth)|: the counts carry 22 %
# noise, so N0 (a few samples before growth) and K (a few near saturation) get
# 30 %, the rate (set by the whole rise) 5 %.
TOLERANCE = {"inalg_s": 0.30, "capalg_s": 0.30, "gralg_s": 0.05}


class SeasonFit(unittest.TestCase):
    """One season made by make-forcing, data from a known XMDF run, XM and XMDF fitted."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="fit-test-")
        # Removed even when the set-up fails part way.
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        case, forcing = synthetic.season(cls.tmp, 1680, "2019-04-01")
        rows = synthetic.run_truth(KELVARA, forcing, TRUTH)
        stamps = [(r[0], r[1]) for r in rows if r[1] == "12:00"][2::3]
        stamps = [s for s in stamps if s[0] <= "2019-06-08"]
        cls.samples = synthetic.sample(rows, "XMDF", stamps, math.log(NOISE_FACTOR), seed=11,
                                       sites=("north", "south"))
        cls.obs = os.path.join(cls.tmp, "obs.csv")
        synthetic.write(cls.obs, cls.samples, factor=str(NOISE_FACTOR))
        cls.out = os.path.join(cls.tmp, "out")
        cls.done = run_tool("--model", "xm", "--model", "XMDF", "--output", cls.out, case, cls.obs)
        with open(os.path.join(cls.out, "fit.json")) as f:
            cls.doc = json.load(f)
        # The same counts without their uncertainty: equal weights, the spread estimated.
        plain = os.path.join(cls.tmp, "plain.csv")
        synthetic.write(plain, cls.samples)
        out = os.path.join(cls.tmp, "plain")
        cls.plain_done = run_tool("--model", "XMDF", "--no-plot", "--output", out, case, plain)
        with open(os.path.join(out, "fit.json")) as f:
            cls.plain = json.load(f)

    def test_sample_count(self):
        self.assertGreaterEqual(len(self.samples), 15)
        self.assertLessEqual(len(self.samples), 30)
        self.assertEqual(self.done.returncode, 0, self.done.stderr)

    def test_truth_within_intervals_and_tolerance(self):
        self.assertEqual(self.plain_done.returncode, 0, self.plain_done.stderr)
        self.assertIsNone(self.plain["uncertainty"])
        self.assertIsNone(self.plain["models"]["XMDF"]["chi_square"])
        for (doc, kind), (name, truth) in itertools.product(
                ((self.doc, "factor"), (self.plain, "none")), TRUTH.items()):
            params = doc["models"]["XMDF"]["parameters"]
            with self.subTest(uncertainty=kind, parameter=name):
                entry = params[name.lower()]
                self.assertIsNotNone(entry["ci95"], entry)
                low, high = entry["ci95"]
                self.assertLess(low, truth)
                self.assertGreater(high, truth)
                self.assertLess(low, entry["value"])
                self.assertGreater(high, entry["value"])
                self.assertGreater(entry["stderr"], 0)
                self.assertLessEqual(abs(math.log(entry["value"] / truth)), TOLERANCE[name.lower()])

    def test_wrong_model_has_worse_aic(self):
        models = self.doc["models"]
        self.assertLess(models["XMDF"]["aic"] + 10, models["XM"]["aic"])
        self.assertEqual([r["model"] for r in self.doc["comparison"]], ["XMDF", "XM"])
        report = self.done.stdout
        table = report[report.index("model comparison"):]
        self.assertLess(table.index("XMDF "), table.index("XM "))

    def test_fit_json_layout(self):
        import hashlib
        import kelvara
        self.assertEqual(self.doc["version"], kelvara.__version__)
        with open(self.obs, "rb") as f:
            self.assertEqual(self.doc["observations_sha256"], hashlib.sha256(f.read()).hexdigest())
        for model in ("XM", "XMDF"):
            entry = self.doc["models"][model]
            for key in ("aic", "rmse_log10", "runs", "seconds"):
                self.assertIn(key, entry)
            self.assertGreater(entry["runs"], 0)
            for name in ("inalg_s", "gralg_s", "capalg_s", "volalg_s", "abstmp"):
                self.assertEqual(set(entry["parameters"][name]) >= {"value", "stderr", "ci95"}, True)
            self.assertIsNone(entry["parameters"]["volalg_s"]["ci95"])
            self.assertEqual(entry["parameters"]["volalg_s"]["status"], "not used")
            self.assertEqual(len(entry["residuals"]), len(self.samples))
        # RMSE in log10 from the residuals listed beside it.
        entry = self.doc["models"]["XMDF"]
        res = [r["residual_log10"] for r in entry["residuals"]]
        self.assertAlmostEqual(entry["rmse_log10"], math.sqrt(sum(r * r for r in res) / len(res)))
        for r, (date, time, cells, site) in zip(entry["residuals"], self.samples):
            self.assertEqual((r["date"], r["time"], r["site"]), (date, time, site))
            self.assertAlmostEqual(r["residual_log10"], math.log10(r["observed"] / r["fitted"]))

    def test_ready_directory_reproduces_the_fit(self):
        """kelvara run in the written directory gives exactly the fitted cells at the samples."""
        entry = self.doc["models"]["XMDF"]
        directory = os.path.join(self.tmp, "copy")
        shutil.copytree(entry["workdir"], directory)
        groups = group_values(os.path.join(directory, "model_param.nml"), "MPARA")
        for name in ("INALG_S", "GRALG_S", "CAPALG_S"):
            self.assertEqual(float(groups[name]), entry["parameters"][name.lower()]["value"])
        self.assertEqual(groups["DTYPE"], "60")
        self.assertEqual(groups["VOLALG_S"], "1.0E-6")
        subprocess.run([KELVARA], cwd=directory, check=True)
        paths = group_values(os.path.join(directory, "file_path.nml"), "FPATH")
        results = os.path.join(directory, paths["OUTFILE"], paths["FNAME"] + "_o.csv")
        with open(results) as f:
            lines = f.read().splitlines()[1:]
        cells = {tuple(line.split(",")[:2]): float(line.split(",")[12]) for line in lines}
        for r in entry["residuals"]:
            self.assertEqual(cells[(r["date"], r["time"])], r["fitted"])


class Refusals(unittest.TestCase):
    """Input that the tool refuses with one line naming the file, line and field."""

    HEADER = "date,time,cells\n"
    GOOD = "2019-06-01,10:00,1100\n2019-06-02,12:00,1500\n2019-06-03,12:00,2500\n2019-06-03,15:00,3000\n"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fit-refusal-")
        self.case = os.path.join(self.tmp, "tiny")
        shutil.copytree(TINY, self.case)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def refuse(self, text, args=()):
        """The tool's message for `text` as observations; it is run in this process, which
        spares an interpreter start per case (the exit status of the program itself is
        checked by test_exit_status_of_the_program)."""
        obs = os.path.join(self.tmp, "obs.csv")
        with open(obs, "w", encoding="latin-1") as f:
            f.write(text)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = kelvara.fit.cli.main(["--kelvara", KELVARA, "--cores", "2", "--no-plot", *args,
                                           self.case, obs])
        self.assertEqual(status, 2, out.getvalue() + err.getvalue())
        self.assertEqual(out.getvalue(), "")
        self.assertEqual(len(err.getvalue().splitlines()), 1, err.getvalue())
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "fit")))
        return err.getvalue()

    def test_refused_input(self):
        cases = [
            ("zero count", self.HEADER + "2019-06-01,10:00,0\n", (),
             "obs.csv:2: field cells: 0 has no logarithm"),
            ("negative count", self.HEADER + self.GOOD + "2019-06-03,16:00,-5\n", (),
             "obs.csv:6: field cells: -5 has no logarithm"),
            ("date outside the forcing", self.HEADER + self.GOOD + "2019-06-05,12:00,10\n", (),
             "obs.csv:6: fields date and time: no step"),
            ("time the forcing lacks", self.HEADER + "2019-06-01,10:30,10\n", (),
             "obs.csv:2: fields date and time: no step"),
            ("sample on bare ground", self.HEADER + self.GOOD + "2019-06-03,20:00,10\n", (),
             "obs.csv:6: fields date and time: at 2019-06-03 20:00 the forcing has no snow"),
            ("fewer samples than parameters", self.HEADER + "2019-06-02,12:00,1500\n"
             "2019-06-03,12:00,2500\n", ("--model", "XM"),
             "2 observations for 3 free parameters of XM"),
            ("bounds exclude every value", self.HEADER + self.GOOD, ("--bound", "CAPALG_S=1e5:1e4"),
             "bounds of CAPALG_S: 100000 to 10000 exclude every value"),
            ("bounds below the initial value", self.HEADER + self.GOOD,
             ("--bound", "CAPALG_S=10:100", "--bound", "INALG_S=200:300"), "exclude every value"),
            ("factor not above 1", "date,time,cells,factor\n2019-06-01,10:00,1100,0.5\n", (),
             "obs.csv:2: field factor: 0.5 must be more than 1"),
            ("count not a number", self.HEADER + "2019-06-01,10:00,many\n", (),
             "obs.csv:2: field cells: not a number"),
            ("absurd factor", "date,time,cells,factor\n2019-06-01,10:00,1100,1.3\n"
             "2019-06-02,12:00,1500,1e308\n", (), "obs.csv:3: field factor: 1e308 is more than 1000"),
            ("absurd sd", "date,time,cells,sd\n2019-06-01,10:00,1100,2e6\n", (),
             "obs.csv:2: field sd: 2e6 is more than 1000 times the count"),
            ("not UTF-8", self.HEADER + "2019-06-01,10:00,1100\n2019-06-02,12:00,15\xff0\n", (),
             "obs.csv:3: not UTF-8 text (byte 0xff)"),
            ("unknown column", "date,time,cels\n", (), "obs.csv:1: unknown column 'cels'"),
            ("sd and factor", "date,time,cells,sd,factor\n", (), "give the uncertainty one way only"),
            ("unknown model", self.HEADER + self.GOOD, ("--model", "XMG"), "--model: 'XMG' is not one of"),
            ("unknown parameter", self.HEADER + self.GOOD, ("--free", "INALG_S,RATE"),
             "--free: 'RATE' is not one of"),
            ("nothing free for mal", self.HEADER + self.GOOD, ("--free", "CAPALG_S", "--model", "mal"),
             "nothing for mal to fit"),
            # No capacity within the search bounds reaches the count: the default's top is 1e15.
            ("count above the capacity's bound", self.HEADER + self.GOOD + "2019-06-03,16:00,1e36\n", (),
             "obs.csv:6: field cells: the sample of 2019-06-03 16:00 counts 1e+36 cells m-2, above the "
             "upper search bound of CAPALG_S (1e+15)"),
            ("count above a given bound", "date,time,cells,site\n2019-06-01,10:00,1100,A\n"
             "2019-06-02,12:00,2.5e8,B\n", ("--bound", "CAPALG_S=1e3:1e8"),
             "obs.csv:3: field cells: the sample of 2019-06-02 12:00 at site B counts 2.5e+08 cells m-2, "
             "above the upper search bound of CAPALG_S (1e+08)"),
        ]
        for name, text, args, message in cases:
            with self.subTest(name):
                self.assertIn(message, self.refuse(text, args))

    def test_count_above_the_capacity_bound_fitted_by_mal_alone(self):
        """mal has no capacity: its fit takes a count beyond CAPALG_S's bound."""
        obs = os.path.join(self.tmp, "obs.csv")
        with open(obs, "w") as f:
            f.write(self.HEADER + self.GOOD + "2019-06-03,16:00,1e36\n")
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = kelvara.fit.cli.main(["--kelvara", KELVARA, "--cores", "2", "--no-plot", "--model", "mal",
                                           "--output", os.path.join(self.tmp, "fit"), self.case, obs])
        self.assertEqual(status, 0, err.getvalue())

    def test_repeated_rows_and_wide_factors_are_reported(self):
        obs = os.path.join(self.tmp, "obs.csv")
        with open(obs, "w") as f:
            f.write("date,time,cells,factor\n2019-06-01,10:00,1100,1.3\n2019-06-02,12:00,1500,30\n"
                    "2019-06-03,12:00,2500,1.3\n2019-06-01,10:00,1100,1.3\n2019-06-03,15:00,3000,1.3\n")
        out = os.path.join(self.tmp, "out")
        done = run_tool("--model", "mal", "--free", "INALG_S,GRALG_S", "--no-plot", "--output", out,
                        self.case, obs)
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = [f"{obs}: line 3: an uncertainty wider than a factor of 10; such counts hardly "
                    "weigh in the fit",
                    f"{obs}: lines 2 and 5: the same sample (date, time, site, count) twice; each copy "
                    "weighs as one more sample"]
        with open(os.path.join(out, "fit.json")) as f:
            self.assertEqual(json.load(f)["warnings"], expected)
        for line in expected:
            self.assertIn(f"  warning: {line}\n", done.stdout)

    def test_failing_working_directory_quotes_kelvara(self):
        forcing = os.path.join(self.case, "forcing", "t_i.csv")
        with open(forcing) as f:
            lines = f.readlines()
        lines[4] = "2019-06-01,02:00,abc,-3.0,0.0,0.0\n"
        with open(forcing, "w") as f:
            f.writelines(lines)
        message = self.refuse(self.HEADER + self.GOOD)
        self.assertIn("kelvara fails on the working directory: kelvara ended with exit status", message)
        self.assertIn("syntax error", message)

    def test_exit_status_of_the_program(self):
        obs = os.path.join(self.tmp, "obs.csv")
        with open(obs, "w") as f:
            f.write(self.HEADER + "2019-06-01,10:00,0\n")
        cases = [("refused input", KELVARA, 2, "obs.csv:2: field cells"),
                 ("no kelvara program", os.path.join(self.tmp, "none"), 1, "is missing or not executable")]
        for name, program, status, message in cases:
            with self.subTest(name):
                done = subprocess.run([TOOL, "--kelvara", program, self.case, obs],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1)


class ExactDataAndPosterior(unittest.TestCase):
    """Noise-free samples of mal on the three-day case: the fit finds the parameters that
    made them, and a short posterior run reports its summary and warns."""

    def test_recovers_exactly_and_samples(self):
        tmp = tempfile.mkdtemp(prefix="fit-exact-")
        self.addCleanup(shutil.rmtree, tmp)
        truth = {"INALG_S": 1234.5, "GRALG_S": 0.0731, "CAPALG_S": 1e5}
        rows = synthetic.run_truth(KELVARA, os.path.join(TINY, "forcing", "t_i.csv"), truth)
        picked = [r for r in rows if r[1] in ("08:00", "12:00", "16:00") and float(r[3]) > 0]
        obs = os.path.join(tmp, "obs.csv")
        with open(obs, "w") as f:
            f.write("date,time,cells,factor\n")
            for r in picked:
                f.write(f"{r[0]},{r[1]},{r[3]},1.2\n")
        done = run_tool("--model", "MAL", "--free", "inalg_s,gralg_s", "--mcmc",
                        "--mcmc-steps", "20", "--format", "svg", "--output", os.path.join(tmp, "out"),
                        TINY, obs)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(tmp, "out", "fit.json")) as f:
            entry = json.load(f)["models"]["mal"]
        for name in ("INALG_S", "GRALG_S"):
            value = entry["parameters"][name.lower()]["value"]
            self.assertAlmostEqual(value / truth[name], 1.0, delta=2e-6)
        self.assertEqual(entry["parameters"]["capalg_s"]["status"], "not used")
        mcmc = entry["mcmc"]
        self.assertEqual(mcmc["steps"], 20)
        self.assertGreater(mcmc["acceptance"], 0.0)
        for name in ("inalg_s", "gralg_s"):
            p = mcmc["parameters"][name]
            self.assertLess(p["p2_5"], p["median"])
            self.assertLess(p["median"], p["p97_5"])
        self.assertFalse(mcmc["converged"])
        self.assertIs(entry["converged"], False)
        self.assertTrue(any("did not converge" in w for w in mcmc["warnings"]))
        self.assertIn("warning: the chain of 20 steps did not converge", done.stdout)
        for picture in ("fit.svg", "posterior.svg"):
            with open(os.path.join(tmp, "out", picture)) as f:
                self.assertIn("<svg", f.read(2000))

    def test_threshold_from_its_profile(self):
        """The surface of the three-day case reads -2.0 to 0.0 in steps of 0.5: with ABSTMP
        -1.1 the steps at -1.0 and above grow.  The default grid runs from -3 to 0 in steps of
        0.25, and only -1.25 and -1.0 of it count the same steps as the truth; with counts good
        to 2 % the profile rules out the grid values on either side."""
        tmp = tempfile.mkdtemp(prefix="fit-abstmp-")
        self.addCleanup(shutil.rmtree, tmp)
        truth = {"INALG_S": 1234.5, "GRALG_S": 0.0731, "CAPALG_S": 1e5, "ABSTMP": -1.1}
        rows = synthetic.run_truth(KELVARA, os.path.join(TINY, "forcing", "t_i.csv"), truth)
        obs = os.path.join(tmp, "obs.csv")
        with open(obs, "w") as f:
            f.write("date,time,cells,factor\n")
            for r in rows:
                if r[1] in ("07:00", "10:00", "13:00", "16:00", "19:00") and float(r[3]) > 0:
                    f.write(f"{r[0]},{r[1]},{r[3]},1.02\n")
        done = run_tool("--model", "mal", "--free", "INALG_S,GRALG_S,ABSTMP", "--no-plot",
                        "--output", os.path.join(tmp, "out"), TINY, obs)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(tmp, "out", "fit.json")) as f:
            entry = json.load(f)["models"]["mal"]
        threshold = entry["parameters"]["abstmp"]
        self.assertIn(threshold["value"], (-1.25, -1.0))
        self.assertEqual(threshold["ci95"], [-1.25, -1.0])
        self.assertIsNone(threshold["stderr"])
        for name in ("INALG_S", "GRALG_S"):
            value = entry["parameters"][name.lower()]["value"]
            self.assertAlmostEqual(value / truth[name], 1.0, delta=2e-6)
        self.assertEqual(len(entry["abstmp_profile"]["grid"]), 13)


class ModelsApart(unittest.TestCase):
    """A model's fit depends on its own inputs and the seed only: fitted alone or beside the
    three others, the same numbers.  Noisy counts of XMD on the three-day case, so that the
    searches end where their starting points lead them, not at one exact optimum."""

    def test_alone_and_in_the_set_of_four(self):
        tmp = tempfile.mkdtemp(prefix="fit-apart-")
        self.addCleanup(shutil.rmtree, tmp)
        truth = {"INALG_S": 1234.5, "GRALG_S": 0.0731, "CAPALG_S": 1e5}
        rows = synthetic.run_truth(KELVARA, os.path.join(TINY, "forcing", "t_i.csv"), truth)
        stamps = [(r[0], r[1]) for r in rows if r[1] in ("08:00", "11:00", "14:00", "17:00")
                  and float(r[9]) > 0]
        obs = os.path.join(tmp, "obs.csv")
        synthetic.write(obs, synthetic.sample(rows, "XMD", stamps, math.log(1.3), seed=4), factor="1.3")

        def models(name, *choice):
            out = os.path.join(tmp, name)
            done = run_tool(*choice, "--seed", "3", "--no-plot", "--output", out, TINY, obs)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "fit.json")) as f:
                found = json.load(f)["models"]
            for entry in found.values():
                del entry["seconds"], entry["workdir"]
            return found

        together = models("all")
        self.assertEqual(list(together), ["mal", "XM", "XMD", "XMDF"])
        for model in ("XMD", "XMDF"):
            with self.subTest(model=model):
                self.assertEqual(models(model, "--model", model)[model], together[model])


if __name__ == "__main__":
    unittest.main()
