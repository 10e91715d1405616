"""An output that is there and is not a regular file (a FIFO, a device, a socket) is refused in one
line with status 2 by every tool, before anything is written; it is left as it was."""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

from kelvara import errors, whole_file
from test_package import PROGRAM, SOURCE, working_directory


def tool(name, *args, cwd=None):
    return subprocess.run([sys.executable, os.path.join(SOURCE, "tools", name), *args],
                          capture_output=True, text=True, cwd=cwd, timeout=120)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kelvara-special-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def fifo(self, name):
        path = os.path.join(self.scratch, name)
        os.mkfifo(path)
        return path


class TheHelper(Scratch):
    def test_kinds_are_named_from_the_entry_itself(self):
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(self.scratch, "s"))
        regular = os.path.join(self.scratch, "f")
        with open(regular, "w") as f:
            f.write("x")
        os.symlink(self.fifo("p"), os.path.join(self.scratch, "link"))
        cases = [("p", "a FIFO"), ("s", "a socket"), (".", "a directory"),
                 ("f", None), ("missing", None),
                 # a link is the caller's to refuse, never followed here
                 ("link", None)]
        for name, kind in cases:
            with self.subTest(name):
                self.assertEqual(whole_file.special_kind(os.path.join(self.scratch, name)), kind)
        # The system's null device, looked at (lstat) and never opened.
        self.assertEqual(whole_file.special_kind("/dev/null"), "a character device")
        with self.assertRaises(errors.Refused) as caught:
            whole_file.refuse_special("/dev/null")
        self.assertEqual(str(caught.exception),
                         "/dev/null: the output is a character device, not a regular file: nothing written")

    def test_replacing_a_fifo_writes_nothing_and_leaves_it(self):
        path = self.fifo("out.nc")
        with self.assertRaises(errors.Refused):
            with whole_file.replacing(path, ".t-", ".nc") as scratch:
                self.fail(f"a scratch file was made: {scratch}")
        self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))
        self.assertEqual(os.listdir(self.scratch), ["out.nc"])

    def test_a_fifo_that_appears_while_the_file_is_written_is_not_replaced(self):
        path = os.path.join(self.scratch, "out.nc")
        with self.assertRaises(errors.Refused):
            with whole_file.replacing(path, ".t-", ".nc") as scratch:
                with open(scratch, "w") as f:
                    f.write("data")
                os.mkfifo(path)
        self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))
        self.assertEqual(os.listdir(self.scratch), ["out.nc"])


class EveryTool(Scratch):
    """Each tool's output given as a FIFO, and where this test may make one (as root), as a
    node of the null device in the scratch directory: refused at once, the node kept."""

    def nodes(self):
        made = [("a FIFO", self.fifo)]
        if os.geteuid() == 0:
            def device(name):
                path = os.path.join(self.scratch, name)
                os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
                return path
            made.append(("a character device", device))
        return made

    def test_export_plot_and_make_forcing(self):
        work = working_directory(os.path.join(self.scratch, "w"))
        if PROGRAM:
            subprocess.run([PROGRAM], cwd=work, capture_output=True, check=True)
        runs = [("kelvara-export", "out.nc", lambda out: ("-o", out, work)),
                ("make-forcing", "forcing.csv", lambda out: ("--records", "3", "-o", out))]
        if PROGRAM:
            runs.append(("kelvara-plot", "figure.png", lambda out: ("-o", out, work)))
        for kind, make in self.nodes():
            for name, base, arguments in runs:
                with self.subTest(tool=name, kind=kind):
                    path = make(f"{kind[2:6]}-{base}")
                    before = os.lstat(path)
                    done = tool(name, *arguments(path))
                    self.assertEqual(done.stderr, f"{name}: {path}: the output is {kind}, not a regular "
                                                  "file: nothing written\n")
                    self.assertEqual((done.returncode, done.stdout), (2, ""))
                    after = os.lstat(path)
                    self.assertEqual((after.st_ino, after.st_mode, after.st_rdev),
                                     (before.st_ino, before.st_mode, before.st_rdev))
        self.assertEqual(sorted(os.listdir(os.path.join(work, "output"))),
                         ["site_o.csv"] if PROGRAM else [])

    def test_standard_output_is_still_a_dash(self):
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "make-forcing"),
                               "--records", "2", "-o", "-"], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout.splitlines()), 4)


if __name__ == "__main__":
    unittest.main()
