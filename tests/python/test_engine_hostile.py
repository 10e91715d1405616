"""The engine inside Python under hostile use: a fork during a run, signals during run_many, NUL
bytes in paths, tables of parameter sets without columns, and bad arguments."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np

import kelvara

PROGRAM = os.environ.get("KELVARA_BIN", "")
SOURCE = os.environ.get("KELVARA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(SOURCE, "example")
sys.path.insert(0, os.path.join(SOURCE, "tests", "scripts"))
import case_files  # noqa: E402

# The preloaded library of the tests that refuses flock, built beside the tests.
SHIM = os.path.join(os.path.dirname(PROGRAM), "tests", "libkelvara_no_lock_shim.so") if PROGRAM else ""

HEADER = "date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m/h\n"
FORCING = HEADER + "2019-06-01,10:00,100,1.0,500,0\n2019-06-01,11:00,100,0.5,0,0\n"
IN_USE = b" another run is using this directory: log.txt is locked\n Could not create a file : log.txt\n"


def working_directory(root, forcing=FORCING):
    return case_files.working_directory(root, forcing)


def fork_during_a_run(root):
    """A run whose forcing file is a named pipe waits, holding its lock, until the pipe is written.
    Meanwhile the process forks a child that lives on; then a second run in the directory, the
    end of the first, and a third run. Returns what each run gave and whether the child lived."""
    working_directory(root)
    forcing = os.path.join(root, "forcing", "site_i.csv")
    os.remove(forcing)
    os.mkfifo(forcing)
    first = {}
    runner = threading.Thread(target=lambda: first.update(outcome=kelvara.run_captured(root)))
    runner.start()
    log = os.path.join(root, "log.txt")
    deadline = time.monotonic() + 60
    while not (os.path.exists(log) and os.path.getsize(log) > 0):  # the lock is taken before the first record
        if time.monotonic() > deadline:
            raise AssertionError("the first run never started")
        time.sleep(0.01)
    child = os.fork()
    if child == 0:
        time.sleep(120)
        os._exit(0)
    try:
        second = kelvara.run_captured(root)
        with open(forcing, "w") as pipe:
            pipe.write(FORCING)
        runner.join(60)
        os.remove(forcing)
        with open(forcing, "w") as out:
            out.write(FORCING)
        # The first run has given its result; its thread may still be closing the run's files
        # (the lock goes with the last of them). A lock the child kept would outlast the child's
        # two minutes; the run's own ends within seconds.
        third = kelvara.run_captured(root)
        deadline = time.monotonic() + 20
        while third.status != 0 and third.stdout == IN_USE and time.monotonic() < deadline:
            time.sleep(0.2)
            third = kelvara.run_captured(root)
        alive = os.waitpid(child, os.WNOHANG) == (0, 0)
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    return {"first": first["outcome"].status, "second": [second.status, second.stdout.decode()],
            "third": [third.status, third.stdout.decode()], "child alive": alive}


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kelvara-hostile-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)


class ForkDuringARun(Scratch):
    """A forked child closes the run's lock descriptors and never unlocks them: the parent's run
    keeps the directory to itself, and the directory is free once that run has ended, whether
    the child lives on or not. Locked by flock here, and by fcntl where flock is refused."""

    expected = {"first": 0, "second": [1, IN_USE.decode()], "third": [0, ""], "child alive": True}

    def fork_in_a_process_of_its_own(self, env):
        """fork_during_a_run in a fresh interpreter: no thread, descriptor or lock left by the
        other tests of this process takes part in the fork."""
        done = subprocess.run([sys.executable, __file__, "fork-during-a-run", self.path("w")], env=env,
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_flock(self):
        self.assertEqual(self.fork_in_a_process_of_its_own(dict(os.environ)), self.expected)

    def test_fcntl_where_flock_is_refused(self):
        if not os.path.exists(SHIM):
            self.skipTest("the no-lock shim is not built")
        env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), SHIM])))
        self.assertEqual(self.fork_in_a_process_of_its_own(env), self.expected)
        with open(self.path("w", "log.txt")) as log:
            self.assertEqual(log.readline(), " log.txt is locked by fcntl: this file system refuses flock\n")


class RunManyAndSignals(Scratch):
    """Ctrl-C during run_many is a KeyboardInterrupt between sets, not once the call has ended."""

    def test_interrupt_between_sets(self):
        sim = kelvara.Simulation(EXAMPLE)
        sets = {"GRALG_S": np.linspace(0.01, 0.02, 8000)}
        column = ["cl-XMDF[cells*m-2]"]
        for threads in (1, 3):
            with self.subTest(threads=threads):
                began = time.monotonic()
                whole = sim.run_many(sets, column, threads=threads)
                full = time.monotonic() - began
                timer = threading.Timer(full / 10, os.kill, (os.getpid(), signal.SIGINT))
                began = time.monotonic()
                timer.start()
                with self.assertRaises(KeyboardInterrupt):
                    sim.run_many(sets, column, threads=threads)
                    time.sleep(full)  # a signal that came too late still ends here
                cut = time.monotonic() - began
                timer.join()
                # The call ended well before a whole run of the sets would have, and the engine is
                # as it was: the same sets give the same numbers.
                self.assertLess(cut, full / 2, f"interrupted after {cut:.3f} s of {full:.3f} s")
                np.testing.assert_array_equal(sim.run_many(sets, column, threads=threads)[column[0]],
                                              whole[column[0]])


class ArgumentsRefusedInThePackagesWords(Scratch):
    def test_nul_byte_in_a_directory_name_runs_nothing(self):
        root = working_directory(self.path("a"))
        cut_short = root + "\0/elsewhere"
        for call in (kelvara.run_captured, kelvara.Simulation, lambda p: kelvara.run_directory(p, echo=False)):
            with self.assertRaisesRegex(ValueError, "holds a NUL byte"):
                call(cut_short)
        # The engine under the package refuses it too, as a run that cannot start.
        status, out, err = kelvara._engine.run_directory(cut_short)
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, ("kelvara: " + root + "\\0...: a directory name holds no NUL byte\n").encode())
        self.assertFalse(os.path.exists(os.path.join(root, "log.txt")))

    def test_a_directory_name_of_bytes_that_are_no_utf8(self):
        root = working_directory(os.fsdecode(os.fsencode(self.path("w")) + b"\xff"))
        self.assertEqual(kelvara.run_captured(root).status, 0)
        self.assertEqual(kelvara.Simulation(root).steps, 2)
        missing = self.path("none") + "\udcff"
        self.assertEqual(kelvara.run_captured(missing),
                         kelvara.RunOutcome(1, b"", b"kelvara: " + os.fsencode(missing)
                                            + b": No such file or directory\n"))

    def test_tables_of_sets(self):
        sim = kelvara.Simulation(working_directory(self.path("w")))
        column = "gt-mal[hour-1]"
        one = sim.run()[column]
        # Rows are members whatever the columns: 4 rows and no columns are 4 members with the
        # directory's parameters.
        for table, names, members in ((np.empty((4, 0)), [], 4), (np.empty((0, 1)), ["GRALG_S"], 0),
                                      (np.full((3, 1), 0.5), ["GRALG_S"], 3)):
            with self.subTest(shape=table.shape):
                got = sim.run_many(table, [column], names=names)[column]
                self.assertEqual(got.shape, (members, sim.steps))
                for row in got:
                    np.testing.assert_array_equal(row, one)  # GRALG_S 0.5 is the directory's own
        self.assertEqual(list(sim.run_many({"GRALG_S": 0.5}, column)), [column])  # one column by its name

    def test_bad_arguments(self):
        sim = kelvara.Simulation(working_directory(self.path("w")))
        cases = [
            ("negative threads", lambda: sim.run_many({"GRALG_S": [0.1]}, threads=-1),
             "threads must be a whole number, 1 or more"),
            ("threads no number", lambda: sim.run_many({"GRALG_S": [0.1]}, threads="many"),
             "threads must be a whole number, 1 or more"),
            ("parameter of 2 dimensions", lambda: sim.run_many({"GRALG_S": np.ones((2, 2))}),
             "GRALG_S: a parameter takes a number or a 1-D array, not an array of 2 dimensions"),
            ("parameter None", lambda: sim.run(GRALG_S=None), "GRALG_S: None is not a number"),
            ("None among the values", lambda: sim.run_many({"GRALG_S": [None, 0.1]}),
             r"GRALG_S: \[None, 0.1\] is not a number"),
            ("text", lambda: sim.run(capalg_s="x"), "capalg_s: 'x' is not a number"),
            ("array for one run", lambda: sim.run(GRALG_S=[0.1, 0.2]), "run takes one number a parameter"),
            ("a parameter twice", lambda: sim.run_many(np.ones((2, 2)), names=["GRALG_S", "gralg_s"]),
             "the parameter GRALG_S is given twice"),
            ("table of 1 dimension", lambda: sim.run_many(np.ones(3), names=["GRALG_S"]),
             "a 2-D array with names"),
            ("engine parameters", lambda: sim._engine.run([1.0]), "the model parameters are five numbers"),
            ("engine sets", lambda: sim._engine.run_many(np.ones((2, 4)), [0], 1), "rows of the five model"),
        ]
        for label, call, message in cases:
            with self.subTest(label):
                with self.assertRaisesRegex(ValueError, message):
                    call()
        with self.assertRaisesRegex(IndexError, "results column 12 does not exist"):
            sim._engine.run_many(np.ones((1, 5)), [12], 1)


if __name__ == "__main__":
    if sys.argv[1:2] == ["fork-during-a-run"]:
        print(json.dumps(fork_during_a_run(sys.argv[2])))
    else:
        unittest.main()
