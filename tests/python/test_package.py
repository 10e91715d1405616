"""The Python package kelvara: the models by their formulas, whole runs as the program's, the
endings as RunError, many parameter sets at once, and the package installed by pip."""

import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import kelvara

SOURCE = os.environ.get("KELVARA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM = os.environ.get("KELVARA_BIN", "")
EXAMPLE = os.path.join(SOURCE, "example")

sys.path.insert(0, os.path.join(SOURCE, "tests", "scripts"))
import case_files  # noqa: E402

FPATH = case_files.fpath_text()
MPARA = case_files.mpara_text()
# Four hours: warm with daylight, warm at night, cold, then snow gone.
FORCING = ("date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m/h\n"
           "2019-06-01,10:00,100,1.0,500,0\n"
           "2019-06-01,11:00,100,0.5,0,0\n"
           "2019-06-01,12:00,100,-3.0,400,0\n"
           "2019-06-01,13:00,0,2.0,300,0\n")


def working_directory(root, fpath=FPATH, mpara=MPARA, forcing=FORCING):
    return case_files.working_directory(root, forcing, fpath=fpath, mpara=mpara)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kelvara-python-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)


class ModelsByTheirFormulas(Scratch):
    def test_each_model_step_by_step(self):
        sim = kelvara.Simulation(working_directory(self.path("w")))
        self.assertEqual(sim.steps, 4)
        self.assertEqual(list(sim.dates), ["2019-06-01"] * 4)
        self.assertEqual(list(sim.times), ["10:00", "11:00", "12:00", "13:00"])
        res = sim.run()
        n0, r, k, v = 1000.0, 0.5, 1.0e4, 1.0e-6

        def mal(g):
            return n0 * math.exp(r * g)

        def logistic(g):
            return k / (((k - n0) / n0) * math.exp(r * -g) + 1)
        # Growth time: warm steps count, the cold one keeps it, bare ground resets it.
        expected = {
            "gt-mal[hour-1]": [1, 2, 2, 0],
            "cl-mal[cells*m-2]": [mal(1), mal(2), mal(2), 0.0],
            "cl-XM[cells*m-2]": [logistic(1), logistic(2), logistic(2), 0.0],
            "gt-XMD[hour-1]": [1, 1, 1, 0],  # the night step does not count
            "cl-XMD[cells*m-2]": [logistic(1), logistic(1), logistic(1), 0.0],
            "bio-XM[uL*m-2]": [logistic(1) * v * 1000, logistic(2) * v * 1000, logistic(2) * v * 1000, 0.0],
        }
        for name, values in expected.items():
            with self.subTest(column=name):
                self.assertEqual(res[name].dtype, np.float32)
                np.testing.assert_array_equal(res[name], np.array(values, dtype=np.float64).astype(np.float32))
        self.assertEqual(res.columns, kelvara.COLUMNS)
        self.assertEqual(res.columns[:3], ("ymd", "time", "gt-mal[hour-1]"))
        self.assertEqual(list(res["time"]), list(sim.times))

    def test_overrides_in_any_case(self):
        sim = kelvara.Simulation(working_directory(self.path("w")))
        res = sim.run(gralg_s=0.25, InAlg_S=10.0)
        self.assertEqual(res["cl-mal[cells*m-2]"][0], np.float32(10.0 * math.exp(0.25)))
        self.assertEqual(sim.parameters["GRALG_S"], 0.5)  # the directory's own stay
        for bad, message in (("DTYPE", "read when the directory is loaded"), ("GROWTH", "no model parameter")):
            with self.subTest(name=bad), self.assertRaisesRegex(ValueError, message):
                sim.run(**{bad: 1})
        with self.assertRaisesRegex(KeyError, "no results column"):
            res["cells"]

    def test_printed_numbers_are_those_of_the_file(self):
        values = np.array([1010.0502, 0.1, 1.0e-7, -3.4028235e38, np.inf, np.nan], dtype=np.float32)
        got = kelvara.printed(values)
        self.assertEqual(got.dtype, np.float64)
        # Seven digits behind the point in fixed form, eight digits in exponent form.
        self.assertEqual(list(got[:4]), [1010.050, 0.1000000, 1.0000000e-07, -3.4028235e+38])
        self.assertTrue(np.isinf(got[4]) and np.isnan(got[5]))

    def test_to_pandas(self):
        frame = kelvara.Simulation(working_directory(self.path("w"))).run().to_pandas()
        self.assertEqual(tuple(frame.columns), kelvara.COLUMNS)
        self.assertEqual(len(frame), 4)
        self.assertEqual(frame["gt-mal[hour-1]"].dtype, np.float32)

    def test_results_cannot_change_each_other_or_the_simulation(self):
        sim = kelvara.Simulation(working_directory(self.path("w")))
        first, second = sim.run(), sim.run(GRALG_S=0.25)
        for name in ("ymd", "time", "gt-mal[hour-1]"):
            with self.subTest(name):
                column = first[name]
                self.assertFalse(column.flags.writeable)
                with self.assertRaises(ValueError):
                    column[0] = column[1]
                with self.assertRaises(ValueError):
                    column.flags.writeable = True
        for view in (sim.dates, sim.times):
            self.assertFalse(view.flags.writeable)
        # The texts are built once and shared; a copy is the caller's to edit.
        self.assertTrue(np.shares_memory(first["ymd"], second["ymd"]))
        edited = np.array(first["ymd"])
        edited[0] = "2000-01-01"
        self.assertEqual(list(second["ymd"]), ["2019-06-01"] * 4)
        self.assertEqual(list(sim.dates), ["2019-06-01"] * 4)
        self.assertEqual(list(first.to_pandas()["ymd"]), ["2019-06-01"] * 4)


class ManyParameterSets(Scratch):
    def test_sets_as_dict_and_as_table_equal_single_runs(self):
        sim = kelvara.Simulation(os.path.join(EXAMPLE))
        rates = np.linspace(0.005, 0.05, 40)
        caps = np.full(40, 5.0e5)
        many = sim.run_many({"GRALG_S": rates, "capalg_s": caps}, ["cl-XMDF[cells*m-2]", "gt-XM[hour-1]"],
                            threads=3)
        self.assertEqual(many["cl-XMDF[cells*m-2]"].shape, (40, sim.steps))
        self.assertEqual(many["cl-XMDF[cells*m-2]"].dtype, np.float32)
        table = sim.run_many(np.column_stack([rates, caps]), ["cl-XMDF[cells*m-2]"],
                             names=["GRALG_S", "CAPALG_S"], threads=1)
        np.testing.assert_array_equal(table["cl-XMDF[cells*m-2]"], many["cl-XMDF[cells*m-2]"])
        for m in (0, 17, 39):
            one = sim.run(GRALG_S=rates[m], CAPALG_S=caps[m])
            np.testing.assert_array_equal(many["cl-XMDF[cells*m-2]"][m], one["cl-XMDF[cells*m-2]"])
            np.testing.assert_array_equal(many["gt-XM[hour-1]"][m], one["gt-XM[hour-1]"])
        everything = sim.run_many({"GRALG_S": 0.02})
        self.assertEqual(set(everything), set(kelvara.MODEL_COLUMNS))
        with self.assertRaisesRegex(ValueError, "differ in length"):
            sim.run_many({"GRALG_S": [0.1, 0.2], "CAPALG_S": [1.0, 2.0, 3.0]})


class PandasAndXarray(Scratch):
    """The shapes pandas and xarray users expect: moments as datetime64, both spellings of the
    columns, DataFrames of sets, Datasets laid out as kelvara-export's file."""

    def test_moments_index_and_both_column_names(self):
        sim = kelvara.Simulation(working_directory(self.path("w")))
        hours = [np.datetime64(f"2019-06-01T{h}:00") for h in (10, 11, 12, 13)]
        self.assertEqual(sim.time.dtype, np.dtype("datetime64[m]"))
        self.assertEqual(list(sim.time), hours)
        res = sim.run()
        frame = res.to_pandas()
        self.assertEqual(list(frame.index), [np.datetime64(h, "ns") for h in hours])
        self.assertEqual(frame.index.name, "datetime")
        self.assertEqual(tuple(frame.columns), kelvara.COLUMNS)
        for netcdf, header in (("cell_XMD", "cl-XMD[cells*m-2]"), ("grtime_mal", "gt-mal[hour-1]"),
                               ("biomass_XMDF", "bio-XMDF[uL*m-2]")):
            with self.subTest(netcdf):
                self.assertEqual(kelvara.NETCDF_NAMES[header], netcdf)
                np.testing.assert_array_equal(res[netcdf], res[header])
        ds = res.to_xarray()
        self.assertEqual(ds.cell_XMD.attrs, {"units": "m-2", "results_column": "cl-XMD[cells*m-2]"})
        np.testing.assert_array_equal(ds.cell_XMD.values, res["cl-XMD[cells*m-2]"])
        self.assertEqual((float(ds.gralg_s), ds.gralg_s.attrs["units"]), (0.5, "h-1"))
        self.assertEqual(list(ds.time.values), [np.datetime64(h, "ns") for h in hours])
        self.assertFalse({"date_text", "time_text"} & set(ds.variables))  # the time holds them
        self.assertIn("4 steps, 2019-06-01 10:00 to 2019-06-01 13:00", repr(res))
        self.assertIn("site: 4 steps", repr(sim))
        self.assertEqual(kelvara.PARAMETER_UNITS["CAPALG_S"], "cells m-2")
        self.assertEqual(sim.parameters.units, {"INALG_S": "cells m-2", "GRALG_S": "h-1", "CAPALG_S": "cells m-2",
                                                "VOLALG_S": "mL", "ABSTMP": "degC"})
        self.assertEqual(sim.parameters["GRALG_S"], 0.5)
        # Texts that are no dates: NaT, and a plain index.
        texts = kelvara.Simulation(working_directory(self.path("t"), forcing=FORCING.replace("2019-06-01,1", "day,1")))
        self.assertTrue(np.isnat(texts.time).all())
        self.assertEqual(list(texts.run().to_pandas().index), [0, 1, 2, 3])

    def test_sets_from_a_data_frame_into_a_dataset(self):
        import pandas as pd

        sim = kelvara.Simulation(working_directory(self.path("w")))
        frame = pd.DataFrame({"gralg_s": [0.1, 0.5, 0.9], "CapAlg_S": [2e4, 1e4, 5e3]})
        got = sim.run_many(frame, ["cell_XM", "gt-mal[hour-1]"])
        self.assertEqual(list(got), ["cell_XM", "gt-mal[hour-1]"])
        for m, (rate, capacity) in enumerate(zip(frame.gralg_s, frame.CapAlg_S)):
            one = sim.run(GRALG_S=rate, CAPALG_S=capacity)
            np.testing.assert_array_equal(got["cell_XM"][m], one["cl-XM[cells*m-2]"])
        ds = sim.run_many(frame, output="xarray")
        self.assertEqual(ds.cell_XM.dims, ("member", "time"))
        self.assertEqual(ds.sizes["member"], 3)
        self.assertEqual(list(ds.gralg_s.values), [0.1, 0.5, 0.9])
        self.assertEqual(list(ds.inalg_s.values), [1000.0] * 3)  # the directory's value
        self.assertEqual((ds.capalg_s.attrs["units"], ds.cell_XM.attrs["units"]), ("m-2", "m-2"))
        np.testing.assert_array_equal(ds.cell_XM.values, got["cell_XM"])
        self.assertEqual(str(ds.time.values[0])[:16], "2019-06-01T10:00")

    def test_sets_the_models_cannot_take(self):
        sim = kelvara.Simulation(working_directory(self.path("w")))
        nan, inf = float("nan"), float("inf")
        cases = [("INALG_S", nan, "INALG_S = nan is no finite number"),
                 ("GRALG_S", inf, "GRALG_S = inf is no finite number"),
                 ("CAPALG_S", 0.0, "CAPALG_S = 0.0 must be more than 0"),
                 ("INALG_S", -5.0, "INALG_S = -5.0 must be more than 0"),
                 ("VOLALG_S", -inf, "VOLALG_S = -inf is no finite number")]
        for name, bad, message in cases:
            with self.subTest(name=name, value=bad):
                values = np.array([sim.parameters[name]] * 3)
                values[1] = bad
                with self.assertRaises(ValueError) as caught:
                    sim.run_many({name: values})
                self.assertIn(f"parameter set 1: {message}", str(caught.exception))
                with self.assertRaisesRegex(ValueError, message):
                    sim.run(**{name: bad})
                got = sim.run_many({name: values}, ["cell_XMDF"], on_invalid="nan")
                self.assertEqual(list(got["invalid"]), [False, True, False])
                self.assertTrue(np.isnan(got["cell_XMDF"][1]).all())
                np.testing.assert_array_equal(got["cell_XMDF"][0], sim.run()["cell_XMDF"])
                ds = sim.run_many({name: values}, on_invalid="nan", output="xarray")
                self.assertEqual(list(ds.invalid.values), [False, True, False])
        # K at or below N0 runs, with a warning naming both.
        with self.assertWarnsRegex(UserWarning, "parameter set 0: CAPALG_S = 1000.0 is not above INALG_S = 1000.0"):
            flat = sim.run_many({"CAPALG_S": [1000.0, 1e4]}, ["cell_XM"])
        self.assertEqual(flat["cell_XM"][0][0], np.float32(1000.0))


class EndingsAndWholeRuns(Scratch):
    def run_program(self, root):
        done = subprocess.run([PROGRAM], cwd=root, capture_output=True)
        return done.returncode, done.stdout, done.stderr

    def test_whole_runs_leave_what_the_program_leaves(self):
        if not PROGRAM:
            self.skipTest("KELVARA_BIN is not set")
        cases = {
            "normal end": (FPATH, MPARA, 0),
            "no results directory": (FPATH.replace("./output", "./none"), MPARA, 1),
            "value that is no number": (FPATH, MPARA.replace("0.5", "0.5.5"), 17),
        }
        for what, (fpath, mpara, status) in cases.items():
            with self.subTest(what):
                root = self.path(what.replace(" ", "-"))
                working_directory(root, fpath, mpara)
                shutil.copytree(root, root + "-copy")
                program = self.run_program(root)
                files = {n: open(os.path.join(root, n), "rb").read() for n in ("log.txt",)}
                shutil.rmtree(root)
                os.rename(root + "-copy", root)
                here = os.getcwd()
                os.chdir(self.scratch)  # relative names come from the path, not from here
                try:
                    got = kelvara.run_directory(root, echo=False)
                finally:
                    os.chdir(here)
                self.assertEqual(program[0], status)
                self.assertEqual(got, status)
                self.assertEqual(open(os.path.join(root, "log.txt"), "rb").read(), files["log.txt"])

    def test_endings_raise_run_error(self):
        root = working_directory(self.path("w"), mpara=MPARA.replace("CAL_STEP = 3600", "CAL_STEP = 30"))
        with self.assertRaises(kelvara.RunError) as caught:
            kelvara.Simulation(root)
        self.assertEqual(caught.exception.status, 1)
        self.assertTrue(caught.exception.report.startswith("Error! step 1: cal_step = 30 in model_param.nml"))
        os.makedirs(self.path("empty"))
        with self.assertRaises(kelvara.RunError) as caught:
            kelvara.Simulation(self.path("empty"))
        self.assertEqual(caught.exception.status, 24)
        self.assertIn("file_path.nml: no such group file", str(caught.exception))
        self.assertEqual(os.listdir(self.path("empty")), [], "loading wrote into the directory")
        self.assertEqual(kelvara.run_directory(self.path("nowhere"), echo=False), 1)


class DocumentedSession(Scratch):
    def test_the_session_of_the_docs_runs_as_printed(self):
        with open(os.path.join(SOURCE, "docs", "python.md")) as page:
            text = page.read()
        code = text.split("```python\n", 1)[1].split("```", 1)[0]
        shutil.copytree(EXAMPLE, self.path("example"))
        env = dict(os.environ, MPLBACKEND="Agg")
        done = subprocess.run([sys.executable, "-c", code], cwd=self.scratch, capture_output=True, text=True,
                              env=env)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        printed = done.stdout.splitlines()
        self.assertEqual(printed[0], "3672 2019-03-01 00:00")
        self.assertTrue(printed[2].startswith("('ymd', 'time', 'gt-mal[hour-1]'"))


class InstalledPackage(Scratch):
    def test_pip_install_into_a_prefix(self):
        prefix = self.path("prefix")
        done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                               "--no-index", "--quiet", "--prefix", prefix, SOURCE],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        found = [os.path.join(d, sub) for d, subs, _ in os.walk(prefix) for sub in subs if sub == "kelvara"]
        self.assertEqual(len(found), 1, found)
        probe = ("import kelvara, sys; s = kelvara.Simulation(sys.argv[1]); "
                 "print(kelvara.__file__, s.steps, s.run()['gt-mal[hour-1]'][0])")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(found[0]))
        done = subprocess.run([sys.executable, "-c", probe, working_directory(self.path("w"))], cwd=self.scratch,
                              capture_output=True, text=True, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        where, steps, first = done.stdout.split()
        self.assertTrue(where.startswith(prefix))
        self.assertEqual((steps, first), ("4", "1.0"))
        # The tools' commands, with the package's data: the sweep's workflow, the statements of the
        # forcing columns (make-forcing writes its header from it) and of the results columns.
        package = found[0]
        bins = [d for d, _, files in os.walk(prefix) if "kelvara-plot" in files]
        self.assertEqual(len(bins), 1, bins)
        for data in ("sweep/Snakefile", "forcing/columns.tsv", "results_columns.tsv"):
            self.assertTrue(os.path.isfile(os.path.join(package, data)), data)
        for command, expected in ((["kelvara-plot", "--version"], "kelvara-plot 1.0.0\n"),
                                  (["kelvara-sweep", "--version"], "kelvara-sweep 1.0.0\n"),
                                  (["make-forcing", "--records", "0"],
                                   "date,time,swe,sst,swdown,snfall\nyyyy-mm-dd,hh:mm,mm w.e.,degC,W/m2,m w.e./h\n")):
            done = subprocess.run([os.path.join(bins[0], command[0]), *command[1:]], cwd=self.scratch,
                                  capture_output=True, text=True, env=env)
            self.assertEqual((done.returncode, done.stdout), (0, expected), done.stderr)

    def test_pip_install_into_a_virtual_environment_runs_the_example_through_every_tool(self):
        """The programs land in the environment's bin/ beside the tools' commands, and each tool runs
        from there with nothing else on PATH, finding the programs and the engine it needs."""
        venv = self.path("venv")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
                               "--quiet", SOURCE], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        bin_dir = os.path.join(venv, "bin")
        for program in ("kelvara", "kelvara-check", "kelvara-sweep-summary", "kelvara-export", "kelvara-fit",
                        "kelvara-forcing", "kelvara-plot", "kelvara-sweep", "make-forcing"):
            self.assertTrue(os.access(os.path.join(bin_dir, program), os.X_OK), program)
        work = self.path("work")
        shutil.copytree(EXAMPLE, os.path.join(work, "case"))
        os.makedirs(os.path.join(work, "sweep", "forcing"))
        shutil.copy(os.path.join(EXAMPLE, "sweep.toml"), os.path.join(work, "sweep"))
        env = {"HOME": work, "TMPDIR": self.scratch, "LANG": "C.UTF-8", "MPLBACKEND": "Agg", "PATH": bin_dir}
        steps = [
            (["kelvara"], "case", "case/output/site_o.csv"),
            (["kelvara-check", "case"], ".", None),
            (["kelvara-plot", "-q", "case"], ".", "case/output/site_o.png"),
            (["kelvara-export", "-q", "-o", "case.nc", "case"], ".", "case.nc"),
            (["kelvara-forcing", "--fill", "interpolate", "--param", "INALG_S=1000", "--param", "GRALG_S=0.01",
              "--param", "CAPALG_S=1E6", "--param", "VOLALG_S=1E-6", "--param", "ABSTMP=0",
              "case/station/site.smet", "run1"], ".", "run1/file_path.nml"),
            (["kelvara-fit", "--model", "XMDF", "--free", "INALG_S", "--starts", "1", "--no-plot", "--cores", "2",
              "--output", "fit", "case", "case/observations.csv"], ".", "fit/fit.json"),
            (["make-forcing", "--seed", "1", "--output", "sweep/forcing/glacierA_2019_i.csv"], ".", None),
            (["make-forcing", "--seed", "2", "--output", "sweep/forcing/glacierB_2019_i.csv"], ".", None),
            (["kelvara-sweep", "--cores", "2", "sweep/sweep.toml"], ".", "sweep/runs/summary.csv"),
        ]
        for argv, where, made in steps:
            with self.subTest(argv[0]):
                program = os.path.join(bin_dir, argv[0])
                done = subprocess.run([program, *argv[1:]], cwd=os.path.join(work, where), env=env,
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                if made:
                    self.assertTrue(os.path.getsize(os.path.join(work, made)) > 0, made)
        # kelvara-fit ran the engine installed beside the programs, not a program of its own finding.
        with open(os.path.join(work, "fit", "fit.json")) as f:
            self.assertEqual(os.path.realpath(__import__("json").load(f)["kelvara"]),
                             os.path.realpath(os.path.join(bin_dir, "kelvara")))


if __name__ == "__main__":
    unittest.main()
