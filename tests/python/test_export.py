"""kelvara-export: a working directory's results as CF NetCDF that xarray opens, and its
refusals in one line."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import kelvara
from test_package import FORCING, MPARA, SOURCE, working_directory

TOOL = os.path.join(SOURCE, "tools", "kelvara-export")


def export(*args, cwd=None):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, cwd=cwd)


class Export(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kelvara-export-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.work = working_directory(os.path.join(self.scratch, "w"))

    def test_results_as_cf_netcdf(self):
        import xarray

        done = export(self.work, "--set", "GRALG_S=0.25")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        path = os.path.join(self.work, "output", "site_o.nc")
        with xarray.open_dataset(path) as ds:
            self.assertEqual(ds.attrs["Conventions"], "CF-1.8")
            self.assertEqual([str(t)[:16] for t in ds.time.values],
                             ["2019-06-01T10:00", "2019-06-01T11:00", "2019-06-01T12:00", "2019-06-01T13:00"])
            res = kelvara.Simulation(self.work).run(GRALG_S=0.25)
            for column in kelvara.results_columns()[2:]:
                name = f"{column['quantity']}_{column['model']}"
                self.assertEqual(ds[name].dtype, np.float32)
                np.testing.assert_array_equal(ds[name].values, res[column["name"]])
                self.assertEqual(ds[name].attrs["results_column"], column["name"])
            self.assertEqual(ds.cell_XM.attrs["units"], "m-2")
            self.assertEqual(ds.biomass_XMDF.attrs["units"], "uL m-2")
            self.assertEqual(ds.grtime_mal.attrs["units"], "h")
            self.assertEqual(float(ds.gralg_s), 0.25)
            self.assertEqual(float(ds.inalg_s), 1000.0)
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "output"))), ["site_o.nc"])

    def test_steps_whose_texts_are_no_dates_are_numbered(self):
        import xarray

        work = working_directory(os.path.join(self.scratch, "texts"),
                                 forcing=FORCING.replace("2019-06-01,1", "day-one,1"))
        out = os.path.join(self.scratch, "texts.nc")
        self.assertEqual(export("-o", out, work).returncode, 0)
        with xarray.open_dataset(out) as ds:
            self.assertEqual(list(ds.step.values), [1, 2, 3, 4])
            self.assertEqual(list(ds.date_text.values), ["day-one"] * 4)

    def test_a_killed_export_leaves_the_earlier_file_and_the_next_cleans_up(self):
        out = os.path.join(self.scratch, "kill.nc")
        self.assertEqual(export("-o", out, self.work).returncode, 0)
        # A new file has a new file's mode under the umask; a file replaced keeps its mode.
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o666 & ~mask)
        os.chmod(out, 0o640)
        self.assertEqual(export("-o", out, self.work).returncode, 0)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)
        with open(out, "rb") as f:
            before = f.read()
        # A leftover of a writer that is gone, and one of a writer still running (this test).
        gone = os.path.join(self.scratch, ".kelvara-export-999999999-x.nc")
        alive = os.path.join(self.scratch, f".kelvara-export-{os.getpid()}-y.nc")
        for path in (gone, alive):
            with open(path, "w") as f:
                f.write("partial")
        import random
        import signal
        import time
        for _ in range(5):
            process = subprocess.Popen([sys.executable, TOOL, "-o", out, "--set", "GRALG_S=0.3", self.work],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(random.uniform(0.0, 0.6))
            process.send_signal(signal.SIGKILL)
            process.wait()
            # In place: the earlier file, or a whole new one that opens with its last variable.
            import netCDF4
            with open(out, "rb") as f:
                now = f.read()
            if now != before:
                with netCDF4.Dataset(out) as ds:
                    self.assertEqual(ds["biomass_XMDF"].shape, (4,))
        self.assertEqual(export("-o", out, self.work).returncode, 0)
        self.assertFalse(os.path.exists(gone))
        self.assertTrue(os.path.exists(alive))
        leftovers = [n for n in os.listdir(self.scratch) if n.startswith(".kelvara-export-")]
        self.assertEqual(leftovers, [os.path.basename(alive)])

    def test_refusals_in_one_line(self):
        os.symlink(os.path.join(self.scratch, "elsewhere.nc"), os.path.join(self.scratch, "link.nc"))
        broken = working_directory(os.path.join(self.scratch, "broken"), mpara=MPARA.replace("0.5", "0.5.5"))
        cases = [
            (["-o", os.path.join(self.scratch, "link.nc"), self.work], 2, "the output is a link"),
            ([broken], 2, "a run would end with exit status 17"),
            (["--set", "GRALG_S=fast", self.work], 2, "field VALUE: 'fast' is not a number"),
            (["--set", "DTYPE=30", self.work], 2, "DTYPE is read when the directory is loaded"),
            (["-o", os.path.join(self.scratch, "none", "x.nc"), self.work], 1, "No such file or directory"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = export(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("kelvara-export: "))
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "elsewhere.nc")))
        self.assertEqual(export("--version").stdout, f"kelvara-export {kelvara.__version__}\n")


if __name__ == "__main__":
    unittest.main()
