"""The two forward models of kelvara-fit: in-process by the engine and a program per trial give
the same fit, number for number; --engine inprocess without an engine is refused."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kelvara.fit.engine_forward import find_engine

KELVARA = os.environ["KELVARA_BIN"]
SRC = os.environ["KELVARA_SOURCE_DIR"]
TOOL = os.path.join(SRC, "tools", "kelvara-fit")
EXAMPLE = os.path.join(SRC, "example")


def without_times(entry):
    """fit.json without what depends on the run: durations and the output's own paths."""
    if isinstance(entry, dict):
        return {k: without_times(v) for k, v in entry.items() if k not in ("seconds", "workdir", "output")}
    if isinstance(entry, list):
        return [without_times(v) for v in entry]
    return entry


class Engines(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fit-engines-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        shutil.copytree(EXAMPLE, os.path.join(self.tmp, "case"))

    def fit(self, engine, *args):
        out = os.path.join(self.tmp, engine)
        done = subprocess.run([TOOL, "--kelvara", KELVARA, "--engine", engine, "--cores", "2", "--no-plot",
                               "--output", out, *args, os.path.join(self.tmp, "case"),
                               os.path.join(self.tmp, "case", "observations.csv")],
                              capture_output=True, text=True)
        return done, out

    def test_both_engines_give_the_same_fit(self):
        if find_engine(KELVARA) is None:
            self.skipTest("no Python package kelvara beside " + KELVARA)
        results = {}
        for engine in ("inprocess", "process"):
            done, out = self.fit(engine, "--model", "XMDF", "--free", "INALG_S,GRALG_S")
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "fit.json")) as f:
                results[engine] = without_times(json.load(f))
            with open(os.path.join(out, "XMDF", "model_param.nml")) as f:
                results[engine + " group"] = f.read().replace(out, "OUT")
        self.assertEqual(results["inprocess"], results["process"])
        self.assertEqual(results["inprocess group"], results["process group"])

    def test_inprocess_without_an_engine_is_refused(self):
        lone = os.path.join(self.tmp, "bin")
        os.mkdir(lone)
        shutil.copy(KELVARA, os.path.join(lone, "kelvara"))
        env = dict(os.environ, PYTHONPATH="")
        done = subprocess.run([sys.executable, TOOL, "--kelvara", os.path.join(lone, "kelvara"), "--engine",
                               "inprocess", "--no-plot", "--output", os.path.join(self.tmp, "o"),
                               os.path.join(self.tmp, "case"), os.path.join(self.tmp, "case", "observations.csv")],
                              capture_output=True, text=True, env=env)
        installed = subprocess.run([sys.executable, "-c", "import kelvara"], cwd=self.tmp, env=env,
                                   capture_output=True).returncode == 0
        if installed:
            self.skipTest("a package kelvara is installed")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("--engine inprocess: the Python package kelvara is not found", done.stderr)


if __name__ == "__main__":
    unittest.main()
