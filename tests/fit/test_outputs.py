"""kelvara-fit's output directory: whole or not at all under kill -9, signals and a full
disk; planted links and foreign files refused; leftovers of killed fits removed; names
in any encoding."""

import fcntl
import json
import math
import os
import random
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import synthetic

KELVARA = os.environ["KELVARA_BIN"]
SRC = os.environ["KELVARA_SRC"]
TOOL = os.path.join(SRC, "tools", "kelvara-fit")
PLOT = os.path.join(SRC, "tools", "kelvara-plot")
TINY = os.path.join(SRC, "tests", "data", "fit", "tiny")
TRUTH = {"INALG_S": 1234.5, "GRALG_S": 0.0731, "CAPALG_S": 1e5}
# The kill loop: this many kills at most, within this many seconds.
KILLS = 10
KILL_SECONDS = 120


class Fixture(unittest.TestCase):
    """The three-day case, two sets of counts of XMD made from one truth with other noise,
    and a private TMPDIR, so that the trial runs' scratch can be counted."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fit-outputs-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.case = os.path.join(self.tmp, "tiny")
        shutil.copytree(TINY, self.case)
        self.scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(self.scratch)
        rows = synthetic.run_truth(KELVARA, os.path.join(TINY, "forcing", "t_i.csv"), TRUTH)
        stamps = [(r[0], r[1]) for r in rows if r[1] in ("08:00", "12:00", "16:00") and float(r[9]) > 0]
        self.obs = []
        for seed in (1, 2):
            path = os.path.join(self.tmp, f"obs{seed}.csv")
            synthetic.write(path, synthetic.sample(rows, "XMD", stamps, math.log(1.2), seed), factor="1.2")
            self.obs.append(path)
        self.out = os.path.join(self.tmp, "out")

    def command(self, obs, out=None, case=None, extra=()):
        return [TOOL, "--kelvara", KELVARA, "--cores", "2", "--model", "XMD", "--free",
                "INALG_S,GRALG_S", *extra, "--output", out or self.out, case or self.case, obs]

    def env(self):
        return dict(os.environ, TMPDIR=self.scratch)

    def fit(self, obs, out=None, case=None, extra=(), status=0):
        done = subprocess.run(self.command(obs, out, case, extra), capture_output=True, text=True,
                              env=self.env())
        self.assertEqual(done.returncode, status, done.stderr)
        return done

    def leftovers(self):
        """The scratch directories of fits in TMPDIR and beside the output."""
        parent = os.path.dirname(self.out)
        return ([n for n in os.listdir(self.scratch) if n.startswith("kelvara-fit-")]
                + [n for n in os.listdir(parent) if n.startswith(".out.kelvara-fit-")])

    def assert_whole(self, out):
        """The output directory is one fit's, complete: fit.json, the plot, and one ready
        directory per model whose parameters are the ones fit.json reports.  Returns the
        observations file it was fitted to."""
        with open(os.path.join(out, "fit.json")) as f:
            doc = json.load(f)
        self.assertEqual(sorted(os.listdir(out)), sorted(["fit.json", "fit.png", *doc["models"]]))
        with open(os.path.join(out, "fit.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        for model, entry in doc["models"].items():
            self.assertEqual(entry["workdir"], os.path.join(out, model))
            with open(os.path.join(out, model, "model_param.nml")) as f:
                text = f.read()
            for name in ("inalg_s", "gralg_s"):
                value = entry["parameters"][name]["value"]
                self.assertIn(f"{name.upper():<9}= {value!r}", text)
        return doc["observations"]


class AllOrNothing(Fixture):
    def test_kill_loop(self):
        """Fits alternating between two sets of counts, killed with kill -9 after a random
        delay, every other one while the fit has its scratch: the output is always the last
        complete fit or the new one, never a mix; the next fit removes what the killed ones
        left."""
        began = time.monotonic()
        self.fit(self.obs[0])
        took = time.monotonic() - began
        done_with = self.obs[0]
        rng = random.Random(24)
        left = 0
        for kill in range(KILLS):
            if time.monotonic() - began > KILL_SECONDS:
                break
            obs = self.obs[(kill + 1) % 2]
            process = subprocess.Popen(self.command(obs), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=self.env())
            if kill % 2:
                time.sleep(rng.uniform(0.05, 1.2 * took))
            else:
                # Every other kill falls while the fit has its scratch, however short that is.
                deadline = time.monotonic() + 2 * took + 5
                while not self.leftovers() and process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.002)
                time.sleep(rng.uniform(0.0, 0.01))
            process.kill()
            status = process.wait()
            with self.subTest(kill=kill):
                now = self.assert_whole(self.out)
                self.assertIn(now, (done_with, obs))
                if status == 0:
                    self.assertEqual(now, obs)
                done_with = now
            left = max(left, len(self.leftovers()))
        self.assertGreater(left, 0, "no kill fell inside a fit: the loop tested nothing")
        time.sleep(0.2)      # the orphaned kelvara runs of the last kill end
        self.fit(self.obs[0])
        self.assertEqual(self.assert_whole(self.out), self.obs[0])
        self.assertEqual(self.leftovers(), [])

    def test_signal_removes_the_scratch_and_keeps_the_output(self):
        self.fit(self.obs[0])
        with open(os.path.join(self.out, "fit.json"), "rb") as f:
            before = f.read()
        for signum in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum):
                # A program per trial: an in-process fit may be over before the signal.
                process = subprocess.Popen(self.command(self.obs[1], extra=("--engine", "process")),
                                           stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True, env=self.env())
                deadline = time.monotonic() + 30
                while not os.listdir(self.scratch) and time.monotonic() < deadline:
                    time.sleep(0.01)
                time.sleep(0.2)
                process.send_signal(signum)
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 1, err)
                self.assertEqual(err, f"kelvara-fit: ended by signal {signum}; nothing written\n")
                self.assertEqual(out, "")
                self.assertEqual(self.leftovers(), [])
                with open(os.path.join(self.out, "fit.json"), "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_full_disk_keeps_the_previous_output(self):
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        try:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk],
                                     capture_output=True)
        except FileNotFoundError:
            self.skipTest("no mount(8) here")
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small file system here")
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        out = os.path.join(disk, "out")
        self.fit(self.obs[0], out=out)
        with open(os.path.join(out, "fit.json"), "rb") as f:
            before = f.read()
        with open(os.path.join(disk, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        done = self.fit(self.obs[1], out=out, status=1)
        self.assertIn("No space left on device", done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1)
        self.assertEqual(sorted(os.listdir(disk)), ["filler", "out"])
        self.assertEqual(self.assert_whole(out), self.obs[0])
        with open(os.path.join(out, "fit.json"), "rb") as f:
            self.assertEqual(f.read(), before)


class Refused(Fixture):
    def test_planted_links_and_foreign_files(self):
        """Links where the fit writes, a link as the output directory, a file no fit
        writes and a FIFO where the fit writes a file: refused before the fit with the path
        named; nothing changes anywhere."""
        self.fit(self.obs[0])
        target = os.path.join(self.tmp, "precious")
        cases = [("fit.json", "link"), ("fit.png", "link"), ("XMD/model_param.nml", "link"),
                 ("XMD/forcing/t_i.csv", "link"), ("notes.txt", "foreign"),
                 ("fit.png", "fifo"), ("XMD/log.txt", "fifo")]
        for name, kind in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, "planted")
                shutil.rmtree(out, ignore_errors=True)
                shutil.copytree(self.out, out, symlinks=True)
                with open(target, "w") as f:
                    f.write("keep me\n")
                path = os.path.join(out, name)
                if kind == "link":
                    os.remove(path)
                    os.symlink(target, path)
                elif kind == "fifo":
                    os.remove(path)
                    os.mkfifo(path)
                else:
                    with open(path, "w") as f:
                        f.write("mine\n")
                began = time.monotonic()
                done = self.fit(self.obs[1], out=out, status=2)
                self.assertLess(time.monotonic() - began, 10)
                self.assertIn({"link": path, "foreign": "'notes.txt'",
                               "fifo": f"{path}: the output is a FIFO, not a regular file"}[kind],
                              done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1)
                with open(target) as f:
                    self.assertEqual(f.read(), "keep me\n")
                self.assertEqual(os.path.islink(path), kind == "link")
                self.assertEqual(stat.S_ISFIFO(os.lstat(path).st_mode), kind == "fifo")
        # An output path that cannot be made: refused before the fit.
        done = self.fit(self.obs[1], out=os.path.join(self.obs[0], "fit"), status=2)
        self.assertEqual(done.stderr, f"kelvara-fit: {self.obs[0]}: not a directory: the output "
                                      f"directory cannot be made there\n")
        link = os.path.join(self.tmp, "out-link")
        os.symlink(self.out, link)
        done = self.fit(self.obs[1], out=link, status=2)
        self.assertIn(f"{link}: the output directory is a symbolic link", done.stderr)
        self.assertEqual(self.assert_whole(self.out), self.obs[0])

    def test_leftovers_removed_unless_locked(self):
        parent = os.path.dirname(self.out)
        dead = [os.path.join(self.scratch, "kelvara-fit-abcd1234"),
                os.path.join(parent, ".out.kelvara-fit-efgh5678")]
        alive = os.path.join(self.scratch, "kelvara-fit-live0000")
        for d in dead + [alive]:
            os.makedirs(os.path.join(d, "0"))
        fd = os.open(alive, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        self.fit(self.obs[0])
        for d in dead:
            self.assertFalse(os.path.exists(d), d)
        self.assertTrue(os.path.isdir(alive))

    def test_bounded_reads(self):
        """/dev/zero as observations, or as the group file, forcing or results file the
        plot reads: one line, no memory spent."""
        done = self.fit("/dev/zero", status=2)
        self.assertEqual(done.stderr, "kelvara-fit: /dev/zero: the observations file is larger than "
                                      "16 MiB; not an observations file\n")
        subprocess.run([KELVARA], cwd=self.case, check=True, capture_output=True)
        for name in ("file_path.nml", "forcing/t_i.csv", "output/t_o.csv"):
            with self.subTest(name):
                case = os.path.join(self.tmp, "zero")
                shutil.rmtree(case, ignore_errors=True)
                shutil.copytree(self.case, case)
                os.remove(os.path.join(case, name))
                os.symlink("/dev/zero", os.path.join(case, name))
                done = subprocess.run([PLOT, case, "-o", os.path.join(self.tmp, "zero.png")],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(os.path.join(case, name).replace("output/", "./output/")
                              .replace("forcing/", "./forcing/"), done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "zero.png")))


class Names(Fixture):
    def test_names_in_any_encoding(self):
        """A base name and a forcing directory in UTF-8 run as kelvara runs them, for the fit
        and the plot; an output path that is not UTF-8 is written and reported byte for byte."""
        case = os.path.join(self.tmp, "été")
        shutil.copytree(self.case, case)
        os.rename(os.path.join(case, "forcing"), os.path.join(case, "forçage"))
        os.rename(os.path.join(case, "forçage", "t_i.csv"), os.path.join(case, "forçage", "sité_i.csv"))
        with open(os.path.join(case, "file_path.nml"), "w", encoding="utf-8") as f:
            f.write("&FPATH FNAME = 'sité', INFILE = './forçage', OUTFILE = './output' /\n")
        subprocess.run([KELVARA], cwd=case, check=True, capture_output=True)
        self.assertTrue(os.path.isfile(os.path.join(case, "output", "sité_o.csv")))
        out = os.fsdecode(os.path.join(os.fsencode(self.tmp), b"out-\xff"))
        done = subprocess.run(self.command(self.obs[0], out=out, case=case), capture_output=True,
                              env=self.env())
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"fit.json: " + os.fsencode(out) + b"/fit.json\n", done.stdout)
        with open(os.path.join(out, "fit.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["models"]["XMD"]["workdir"], os.path.join(out, "XMD"))
        self.assertTrue(os.path.isfile(os.path.join(out, "XMD", "forcing", "site_i.csv")))
        done = subprocess.run([PLOT, case, "-o", os.path.join(self.tmp, "été.png")],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
