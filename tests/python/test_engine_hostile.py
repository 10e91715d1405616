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
# The preloaded library of the tests that refuses flock, built beside the tests.
SHIM = os.path.join(os.path.dirname(PROGRAM), "tests", "libkelvara_no_lock_shim.so") if PROGRAM else ""

FPATH = "&FPATH FNAME = 'site', INFILE = './forcing', OUTFILE = './output' /\n"
MPARA = ("&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 1000.0, GRALG_S = 0.5, CAPALG_S = 1.0E4,\n"
         " VOLALG_S = 1.0E-6, ABSTMP = 0.0 /\n")
HEADER = "date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m/h\n"
FORCING = HEADER + "2019-06-01,10:00,100,1.0,500,0\n2019-06-01,11:00,100,0.5,0,0\n"
IN_USE = b" another run is using this directory: log.txt is locked\n Could not create a file : log.txt\n"


def working_directory(root, forcing=FORCING):
    os.makedirs(os.path.join(root, "forcing"))
    os.makedirs(os.path.join(root, "output"))
    for name, text in (("file_path.nml", FPATH), ("model_param.nml", MPARA), ("forcing/site_i.csv", forcing)):
        with open(os.path.join(root, name), "w") as out:
            out.write(text)
    return root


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

    def test_flock(self):
        self.assertEqual(fork_during_a_run(self.path("w")), self.expected)

    def test_fcntl_where_flock_is_refused(self):
        if not os.path.exists(SHIM):
            self.skipTest("the no-lock shim is not built")
        env = dict(os.environ, LD_PRELOAD=SHIM, ASAN_OPTIONS="verify_asan_link_order=0")
        done = subprocess.run([sys.executable, __file__, "fork-during-a-run", self.path("w")], env=env,
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout), self.expected)
        with open(self.path("w", "log.txt")) as log:
            self.assertEqual(log.readline(), " log.txt is locked by fcntl: this file system refuses flock\n")


if __name__ == "__main__":
    if sys.argv[1:2] == ["fork-during-a-run"]:
        print(json.dumps(fork_during_a_run(sys.argv[2])))
    else:
        unittest.main()
