"""The tools' locks (kelvara.locks) on file systems without flock (record locks taken instead)
and without any lock (refused naming KELVARA_NO_LOCK=1, which runs without and says so), shown
with a preload shim answering ENOSYS."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from test_package import SOURCE

sys.path.insert(0, os.path.join(SOURCE, "tests", "scripts"))
import no_locks  # noqa: E402

# A child that takes the lock of a directory, says how, holds it until its standard input
# ends, then gives it up.
HOLDER = textwrap.dedent("""
    import sys
    from kelvara import errors, locks
    try:
        lock = locks.lock_directory(sys.argv[1], ".test.lock", "holder")
    except locks.Busy:
        print("busy", flush=True)
        sys.exit(0)
    except errors.Refused as err:
        print(f"refused: {err}", flush=True)
        sys.exit(2)
    print(lock.kind, flush=True)
    sys.stdin.read()
    lock.release()
""")


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kelvara-locks-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.shim = no_locks.build(self.scratch)
        if self.shim is None:
            self.skipTest("no C compiler to build the preload shim")
        self.dir = os.path.join(self.scratch, "d")
        os.mkdir(self.dir)

    def holder(self, env):
        process = subprocess.Popen([sys.executable, "-c", HOLDER, self.dir], env=env, text=True,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.returncode is None and process.communicate())
        return process, process.stdout.readline().strip()


class TheHelper(Scratch):
    def test_each_file_system(self):
        """How the lock is taken, whether a second process is kept out, and what is left."""
        cases = [("flock", dict(os.environ), "flock", "busy"),
                 ("no flock", no_locks.environment(self.shim), "fcntl", "busy"),
                 ("no lock, KELVARA_NO_LOCK=1", no_locks.environment(self.shim, False, KELVARA_NO_LOCK="1"),
                  "None", "None")]
        for name, env, kind, second in cases:
            with self.subTest(name):
                first, said = self.holder(env)
                self.assertEqual(said, kind)
                other, said = self.holder(env)
                self.assertEqual(said, second)
                other.communicate()
                _, err = first.communicate()
                self.assertEqual(first.returncode, 0)
                if kind == "None":
                    self.assertEqual(err, f"holder: {self.dir}: no locks on this file system; "
                                          "running without a lock (KELVARA_NO_LOCK=1)\n")
                # Given up: another takes it; no lock file stays.
                again, said = self.holder(env)
                self.assertEqual(said, kind)
                again.communicate()
                self.assertEqual(os.listdir(self.dir), [])

    def test_no_lock_at_all_is_refused_naming_the_way_out(self):
        process, said = self.holder(no_locks.environment(self.shim, False))
        process.communicate()
        self.assertEqual(process.returncode, 2)
        self.assertEqual(said, f"refused: {self.dir}: this file system takes neither flock nor fcntl locks "
                               "(Function not implemented); set KELVARA_NO_LOCK=1 to run without a lock")
        self.assertEqual(os.listdir(self.dir), [])


class TheSweepsGuard(Scratch):
    def test_a_stale_lock_is_taken_over_under_a_record_lock_or_refused(self):
        """The lock of a sweep that is gone is judged under a guard lock: a record lock where
        there is no flock; where there is no lock at all, refused in one line."""
        take = textwrap.dedent("""
            import json, os, sys
            from kelvara import errors
            from kelvara.sweep.lock import Lock
            lock = Lock(sys.argv[1])
            os.makedirs(lock.top, exist_ok=True)
            with open(lock.path, "w") as f:
                json.dump({"sweep": [999999999, 1], "host": os.uname().nodename}, f)
            try:
                print(lock.acquire())
            except errors.Refused as err:
                print(err)
            lock.release()
        """)
        cases = [(no_locks.environment(self.shim), "True"),
                 (no_locks.environment(self.shim, False),
                  f"{self.dir}/.sweep/lock.take: this file system takes neither flock nor fcntl locks "
                  "(Function not implemented); set KELVARA_NO_LOCK=1 to run without a lock")]
        for env, said in cases:
            with self.subTest(said):
                done = subprocess.run([sys.executable, "-c", take, self.dir], env=env, capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual((done.stdout.strip(), done.stderr), (said, ""))


if __name__ == "__main__":
    unittest.main()
