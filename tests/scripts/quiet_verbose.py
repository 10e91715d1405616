"""-q, -v, - and --cores of the Python tools: -q leaves nothing but errors, -v adds lines of
progress on standard error and changes nothing else, - reads standard input or writes standard
output with the same result as the file it stands for, and --cores is one option in every tool.

Run by test_quiet_verbose.sh: KELVARA_BIN (the program, kelvara-check beside it) and
KELVARA_SOURCE_DIR (the source tree) in the environment.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import case_files

KELVARA = os.environ["KELVARA_BIN"]
SRC = os.environ["KELVARA_SOURCE_DIR"]
TOOLS = os.path.join(SRC, "tools")
CHECKER = os.path.join(os.path.dirname(KELVARA), "kelvara-check")
PACKAGE = os.path.isfile(os.path.join(os.path.dirname(KELVARA), "python", "kelvara", "__init__.py"))
ENGINE = bool(glob.glob(os.path.join(os.path.dirname(KELVARA), "python", "kelvara", "_engine*.so")))
COUNT = re.compile(r"kelvara-sweep: \d+ done, \d+ failed, \d+ left")
DURATION = re.compile(r"\d+(\.\d+)? s\b|\d+ runs per second")

# A three-hour station table and its column map.
STATION = ("time,SWE,TSS,ISWR,HN\n2019-04-01T00:00,100,-1.5,0,0\n2019-04-01T01:00,100,-1,0,0\n"
           "2019-04-01T02:00,99,0,120,0.5\n")
MAP = ('[map]\nswe = "SWE"\nsst = "TSS"\nswdown = "ISWR"\nsnowfall = "HN"\n'
       '[units]\nSWE = "mm"\nTSS = "degC"\nISWR = "W m-2"\nHN = "kg m-2"\n')
PARAMETERS = ["--param", "INALG_S=1000", "--param", "GRALG_S=0.01", "--param", "CAPALG_S=1E6",
              "--param", "VOLALG_S=1E-6", "--param", "ABSTMP=0"]
# One member: the base sweep file of the tests with every parameter fixed.
SWEEP = case_files.sweep_text(KELVARA, "fixed.capalg_s=1e6", "fixed.gralg_s=0.01", "vary=")


def tool(name, *args, stdin=None, cwd=None):
    return subprocess.run([os.path.join(TOOLS, name), *args], input=stdin, capture_output=True, cwd=cwd)


def text(done):
    return done.stdout.decode(), done.stderr.decode()


class QuietAndVerbose(unittest.TestCase):
    """Per tool, one call three ways: the default, -q and -v.  -q prints nothing at all on a
    success; -v prints the default's standard output (durations aside) and the default's
    standard error followed or interleaved by its own lines, which are the `progress` given."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quiet-verbose-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        with open(os.path.join(self.tmp, "site.csv"), "w") as f:
            f.write(STATION)
        with open(os.path.join(self.tmp, "site.toml"), "w") as f:
            f.write(MAP)
        shutil.copy(os.path.join(SRC, "tests", "data", "sweep", "siteA_i.csv"), self.tmp)
        with open(os.path.join(self.tmp, "sweep.toml"), "w") as f:
            f.write(SWEEP)
        shutil.copytree(os.path.join(SRC, "tests", "data", "fit", "tiny"), os.path.join(self.tmp, "tiny"))
        with open(os.path.join(self.tmp, "obs.csv"), "w") as f:
            f.write("date,time,cells\n2019-06-01,10:00,1500\n2019-06-01,14:00,2600\n"
                    "2019-06-02,10:00,5200\n2019-06-02,14:00,9100\n2019-06-03,10:00,17000\n")

    def cases(self):
        """(tool, arguments before the talk option, lines -v adds)."""
        out = [
            ("make-forcing", ["--records", "3", "-o", "f_i.csv"],
             ["make-forcing: 3 hourly records from 2019-03-01 00:00, seed 1, written to f_i.csv"]),
            ("kelvara-forcing", ["--check", CHECKER, *PARAMETERS, "--map-file", "site.toml", "site.csv", "{run}"],
             ["kelvara-forcing: reading site.csv (csv)",
              "kelvara-forcing: converting to the forcing's columns, units and steps",
              "kelvara-forcing: writing into {run}, then checking with kelvara-check",
              "kelvara-forcing: {run}: locked (flock)"]),
            ("kelvara-fit", ["--kelvara", KELVARA, "--cores", "2", "--model", "XM", "--free", "INALG_S,GRALG_S",
                             "--no-plot", "--output", "{run}", "tiny", "obs.csv"],
             ["kelvara-fit: output directory {run}: locked (flock)",
              "kelvara-fit: 5 samples matched to the 72 steps of tiny",
              "kelvara-fit: fitting XM: INALG_S, GRALG_S",
              "kelvara-fit: XM: N runs in T s",
              "kelvara-fit: writing the ready working directories"]),
            ("kelvara-sweep", ["sweep.toml", "-o", "{run}"],
             ["kelvara-sweep: site A: kelvara-check finds nothing to report",
              "kelvara-sweep: the workflow runs; its log: {tmp}/{run}/.sweep/workflow.log",
              "kelvara-sweep: A-MEMBER: ok"]),
        ]
        if PACKAGE:
            # It names what it wrote by default: -v adds nothing.
            out.append(("kelvara-export", ["-o", "{run}.nc", "tiny"], []))
        if ENGINE:
            made = tool("make-forcing-grid", "grid.nc", "--cells", "3", "4", "--hours", "24", cwd=self.tmp)
            self.assertEqual(made.returncode, 0, made.stderr)
            out.append(("kelvara-grid", ["grid.nc", "-o", "{run}.nc", *PARAMETERS],
                        ["kelvara-grid: converting 12 cells"]))
        return out

    def test_quiet_default_verbose(self):
        for name, args, progress in self.cases():
            with self.subTest(tool=name):
                said = {}
                for talk in ("", "-q", "-v"):
                    run = f"{name}.dest{talk or '0'}"
                    given = [a.format(run=run) for a in args] + ([talk] if talk else [])
                    done = tool(name, *given, cwd=self.tmp)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    out, err = text(done)
                    said[talk] = (DURATION.sub("T s", out.replace(run, "RUN")),
                                  [DURATION.sub("T s", re.sub(r"\b\d+ runs", "N runs", line))
                                   for line in err.replace(run, "RUN").splitlines()])
                    # Members by their site; the count of members done but for the last (a line
                    # every 10 s) left out.
                    lines = [re.sub(r"\bA-[0-9a-f]{10}\b", "A-MEMBER", line) for line in said[talk][1]]
                    counts = [k for k, line in enumerate(lines) if COUNT.search(line)]
                    said[talk] = (said[talk][0], [line for k, line in enumerate(lines) if k not in counts[:-1]])
                self.assertEqual(said["-q"], ("", []))
                self.assertEqual(said["-v"][0], said[""][0])
                added = [line for line in said["-v"][1] if line not in said[""][1]]
                want = [line.format(run="RUN", tmp=self.tmp) for line in progress]
                self.assertEqual(added, want)
                kept = [line for line in said["-v"][1] if line in said[""][1]]
                self.assertEqual(kept, said[""][1])

    def test_quiet_keeps_errors(self):
        """A refusal under -q: its one line and exit status 2 as without -q."""
        for name, args in (("kelvara-fit", ["--kelvara", KELVARA, "tiny", "missing.csv"]),
                           ("kelvara-forcing", ["missing.csv", "run"]),
                           ("kelvara-sweep", ["missing.toml"])):
            with self.subTest(tool=name):
                plain, quiet = tool(name, *args, cwd=self.tmp), tool(name, "-q", *args, cwd=self.tmp)
                self.assertEqual((quiet.returncode, quiet.stderr), (plain.returncode, plain.stderr))
                self.assertEqual(quiet.returncode, 2)
                self.assertEqual(len(quiet.stderr.splitlines()), 1, quiet.stderr)


class StandardStreams(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="standard-streams-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def write(self, name, content):
        with open(os.path.join(self.tmp, name), "w") as f:
            f.write(content)

    def test_map_file_from_standard_input(self):
        """The same files from the map read on standard input as from the map file, and the map's
        faults named "standard input"."""
        self.write("site.csv", STATION)
        self.write("site.toml", MAP)
        args = ["--check", CHECKER, *PARAMETERS, "site.csv"]
        by_file = tool("kelvara-forcing", *args, "a", "--map-file", "site.toml", cwd=self.tmp)
        piped = tool("kelvara-forcing", *args, "b", "--map-file", "-", stdin=MAP.encode(), cwd=self.tmp)
        self.assertEqual((by_file.returncode, piped.returncode), (0, 0), piped.stderr)
        for name in ("forcing/site_i.csv", "file_path.nml", "model_param.nml"):
            with open(os.path.join(self.tmp, "a", name), "rb") as a, open(os.path.join(self.tmp, "b", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        bad = tool("kelvara-forcing", *args, "c", "--map-file", "-", stdin=b"[map\n", cwd=self.tmp)
        self.assertEqual(bad.returncode, 2)
        self.assertTrue(bad.stderr.decode().startswith("kelvara-forcing: standard input: "), bad.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "c")))

    def test_observations_from_standard_input(self):
        """The fit of counts read on standard input is the fit of the same file, number for number;
        its output goes to fit/ in the current directory; a fault names "standard input"."""
        shutil.copytree(os.path.join(SRC, "tests", "data", "fit", "tiny"), os.path.join(self.tmp, "tiny"))
        counts = "date,time,cells\n2019-06-01,10:00,1500\n2019-06-01,14:00,2600\n2019-06-02,10:00,5200\n"
        self.write("obs.csv", counts)
        args = ["--kelvara", KELVARA, "--model", "mal", "--free", "INALG_S,GRALG_S", "--no-plot", "tiny"]
        by_file = tool("kelvara-fit", *args, "obs.csv", "--output", "a", cwd=self.tmp)
        piped = tool("kelvara-fit", *args, "-", stdin=counts.encode(), cwd=self.tmp)
        self.assertEqual((by_file.returncode, piped.returncode), (0, 0), piped.stderr)
        self.assertIn("3 observations in standard input,", piped.stdout.decode())
        docs = []
        for out in ("a", "fit"):
            with open(os.path.join(self.tmp, out, "fit.json")) as f:
                docs.append(json.load(f)["models"]["mal"]["parameters"])
        self.assertEqual(docs[0], docs[1])
        bad = tool("kelvara-fit", *args, "-", stdin=b"date,time,cells\n2019-06-01,10:00,0\n", cwd=self.tmp)
        self.assertEqual(bad.returncode, 2)
        self.assertTrue(bad.stderr.decode().startswith("kelvara-fit: standard input:2: field cells: "),
                        bad.stderr)

    @unittest.skipUnless(PACKAGE, "a build without the Python package kelvara")
    def test_export_to_standard_output(self):
        """kelvara-export -o -: on standard output the file that -o FILE writes (their history
        lines aside), and nothing written in the working directory."""
        import xarray
        work = os.path.join(self.tmp, "tiny")
        shutil.copytree(os.path.join(SRC, "tests", "data", "fit", "tiny"), work)
        before = sorted(os.listdir(os.path.join(work, "output")))
        piped = tool("kelvara-export", "-o", "-", work)
        # Standard error holds the note of the forcing's unknown offset from UTC alone.
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual([line.split(b":", 2)[1] for line in piped.stderr.splitlines()], [b" note"])
        self.assertEqual(sorted(os.listdir(os.path.join(work, "output"))), before)
        with open(os.path.join(self.tmp, "piped.nc"), "wb") as f:
            f.write(piped.stdout)
        self.assertEqual(tool("kelvara-export", "-o", os.path.join(self.tmp, "file.nc"), work).returncode, 0)
        with xarray.open_dataset(os.path.join(self.tmp, "piped.nc")) as a, \
                xarray.open_dataset(os.path.join(self.tmp, "file.nc")) as b:
            a.attrs.pop("history")
            b.attrs.pop("history")
            self.assertTrue(a.identical(b))
            self.assertEqual(a.sizes["time"], 72)


# Each Python tool's module and the fewest arguments its command line takes. kelvara-sweep's
# --cores has the profile's default besides and is tested with the sweep.
PARSED = {
    "kelvara-export": ["."], "kelvara-fit": ["work", "obs.csv"], "kelvara-forcing": ["site.csv", "run"],
    "kelvara-grid": ["grid.nc", "-o", "maps.nc"], "kelvara-plot": ["."],
    "kelvara-sensitivity": ["work", "-o", "out"], "make-forcing": [], "make-forcing-grid": ["grid.nc"],
}

# Run in a child narrowed to `cpus`: each tool's command line parsed, and the --cores it gives.
PARSE_CORES = """
import argparse, json, os, sys
os.sched_setaffinity(0, set(json.loads(sys.argv[1])))
sys.path.insert(0, sys.argv[2])
import kelvara_launch
sys.path.insert(1, kelvara_launch.package_dir())
import importlib
got = {}
class Parsed(BaseException):
    pass
def parse(self, args=None, namespace=None):
    raise Parsed(vars(original(self, args, namespace)))
original = argparse.ArgumentParser.parse_args
argparse.ArgumentParser.parse_args = parse
for name, (module, argv) in json.loads(sys.argv[3]).items():
    try:
        importlib.import_module(module).main(argv)
    except Parsed as parsed:
        got[name] = parsed.args[0]["cores"]
print(json.dumps(got))
"""


class Cores(unittest.TestCase):
    def modules(self):
        """{tool: module} of the Python tools, from tools/tools.tsv."""
        out = {}
        with open(os.path.join(TOOLS, "tools.tsv")) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if not line.startswith("#") and len(fields) == 4 and fields[1] not in ("-", "module"):
                    out[fields[0]] = fields[1]
        return out

    def test_every_tool_takes_the_same_option(self):
        modules = self.modules()
        self.assertEqual(sorted(set(modules) - {"kelvara-sweep"}), sorted(PARSED))
        for name in PARSED:
            with self.subTest(tool=name):
                shown = tool(name, "--help")
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn("(default: the CPUs this process may use)",
                              re.sub(r"\s+", " ", shown.stdout.decode()))
                for bad in ("0", "-1", "two", "1.5"):
                    done = tool(name, *PARSED[name], "--cores", bad, cwd=self.tmp)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(f"argument --cores: needs a whole number of 1 or more, not '{bad}'",
                                  done.stderr.decode())

    def test_default_is_the_cpus_this_process_may_use(self):
        """By default every tool takes the CPUs of its affinity, not the machine's count; a given
        --cores wins."""
        cpus = sorted(os.sched_getaffinity(0))
        calls = {name: (self.modules()[name], argv) for name, argv in PARSED.items()}
        given = {name: (module, [*argv, "--cores", "3"]) for name, (module, argv) in calls.items()}
        for narrowed in (cpus[:1], cpus[:2]):
            with self.subTest(cpus=narrowed):
                got = self.parse(narrowed, calls)
                self.assertEqual(got, {name: len(narrowed) for name in PARSED})
        self.assertEqual(self.parse(cpus[:1], given), {name: 3 for name in PARSED})

    def parse(self, cpus, calls):
        done = subprocess.run([sys.executable, "-c", PARSE_CORES, json.dumps(cpus), TOOLS, json.dumps(calls)],
                              capture_output=True, text=True, cwd=self.tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cores-")
        self.addCleanup(shutil.rmtree, self.tmp, True)


if __name__ == "__main__":
    unittest.main()
