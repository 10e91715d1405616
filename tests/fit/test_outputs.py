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
import sys
import tempfile
import time
import unittest
import unittest.mock

import synthetic
from kelvara.fit import outputs

sys.path.insert(0, os.path.join(os.environ["KELVARA_SOURCE_DIR"], "tests", "scripts"))
import no_locks  # noqa: E402

KELVARA = os.environ["KELVARA_BIN"]
SRC = os.environ["KELVARA_SOURCE_DIR"]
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

    def leftovers(self, out=None):
        """The scratch directories of fits in TMPDIR, beside the output and in it."""
        out = out or self.out
        inside = os.listdir(out) if os.path.isdir(out) else []
        return ([n for n in os.listdir(self.scratch) if n.startswith("kelvara-fit-")]
                + [n for n in os.listdir(os.path.dirname(out)) if n.startswith(".out.kelvara-fit-")]
                + [n for n in inside if n.startswith(".kelvara-fit-")])

    def assert_listed(self, out):
        """fit.json is there, whole, and every file it lists is there; returns it and the files
        that are not of its generation (`generation`)."""
        doc, left = outputs.generation(out)
        self.assertIsNotNone(doc, "no whole fit.json")
        self.assertIsNotNone(left, "fit.json lists no files")
        for rel in doc["files"]:
            self.assertTrue(os.path.isfile(os.path.join(out, rel)), rel)
        return doc, left

    def assert_whole(self, out):
        """The output directory is one fit's, complete: fit.json, the plot, and one ready
        directory per model whose parameters are the ones fit.json reports, every file as
        fit.json lists it (size and hash) and nothing else.  Returns the observations file it
        was fitted to."""
        doc, left = self.assert_listed(out)
        self.assertEqual(left, [])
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
        delay, every other one while the fit has its scratch: fit.json is always the last
        complete fit's or the new one's, with every file it lists, and a file that does not
        match it is told as a leftover; the next fit removes what the killed ones left."""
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
                # A fit.json at every moment, each file it lists there; a file it does not
                # match (a killed fit renamed it in) is a leftover, never taken for the fit's.
                doc, foreign = self.assert_listed(self.out)
                now = doc["observations"]
                self.assertIn(now, (done_with, obs))
                if status == 0:
                    self.assertEqual((now, foreign), (obs, []))
                for model, entry in doc["models"].items():
                    if f"{model}/model_param.nml" in foreign:
                        continue
                    with open(os.path.join(self.out, model, "model_param.nml")) as f:
                        text = f.read()
                    for name in ("inalg_s", "gralg_s"):
                        self.assertIn(f"{name.upper():<9}= {entry['parameters'][name]['value']!r}", text)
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


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Stopped(Exception):
    """Stands for kill -9 at one step of a commit."""


class Renames(Fixture):
    """The new fit's files renamed into DIR one by one, fit.json last: a fit stopped at
    each step leaves DIR with a whole fit.json whose listed files are all there, the files
    renamed in before it told as leftovers, and the next fit whole again."""

    def stop_commit(self, out, source, at, step):
        """A commit into `out` of the files of the fit in `source`, stopped before rename
        number `at` (or, with step "cleanup", after fit.json, before the old files go)."""
        output = outputs.Output(out)
        for rel in outputs._files(source):
            os.makedirs(os.path.dirname(output.inside(rel)), exist_ok=True)
            shutil.copyfile(os.path.join(source, rel), output.inside(rel))
        renames = []
        real = os.rename

        def rename(a, b):
            if step == "rename" and len(renames) == at:
                raise Stopped()
            renames.append(os.path.relpath(b, out))
            real(a, b)

        def cleanup(ours):
            raise Stopped()

        try:
            with unittest.mock.patch.object(outputs.os, "rename", rename), \
                    unittest.mock.patch.object(output, "_remove_all_but", cleanup):
                output.commit()
        except Stopped:
            output._scratch.release()     # the process is gone: its lock goes, its scratch stays
        return renames

    def test_a_commit_stopped_at_each_step(self):
        self.fit(self.obs[0])
        other = os.path.join(self.tmp, "other")
        self.fit(self.obs[1], out=other, extra=("--format", "svg"))
        before = {rel: read(os.path.join(self.out, rel)) for rel in outputs._files(self.out)}
        last = len(outputs._files(other)) - 1          # the rename of fit.json
        for at, step in ((0, "rename"), (1, "rename"), (last // 2, "rename"), (last, "rename"),
                         (last + 1, "cleanup")):
            with self.subTest(at=at, step=step):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                for rel, data in before.items():
                    os.makedirs(os.path.dirname(os.path.join(self.out, rel)), exist_ok=True)
                    with open(os.path.join(self.out, rel), "wb") as f:
                        f.write(data)
                renamed = self.stop_commit(self.out, other, at, step)
                doc, foreign = self.assert_listed(self.out)
                if step == "cleanup":
                    # fit.json is the new one's; the old plot is not of its generation
                    self.assertEqual(doc["observations"], self.obs[1])
                    self.assertEqual(foreign, ["fit.png"])
                else:
                    self.assertEqual(doc["observations"], self.obs[0])
                    self.assertEqual(len(renamed), at)
                    # what came in is the other fit's: each file that differs is a leftover
                    differ = sorted(r for r in renamed if before.get(r) != read(os.path.join(self.out, r)))
                    self.assertEqual(foreign, differ)
                    if at == last:
                        self.assertIn("XMD/model_param.nml", foreign)
                self.fit(self.obs[0])
                self.assertEqual(self.assert_whole(self.out), self.obs[0])
                self.assertEqual(self.leftovers(), [])

    def test_what_the_previous_fit_had_and_the_new_lacks_goes_and_is_named(self):
        """A fit of two models, then of one with an SVG plot: the other model's directory and
        the PNG go and the report names them; a leftover of a stopped commit is removed
        unnamed, as it was no fit's."""
        self.fit(self.obs[0], extra=("--model", "XM"))
        self.assertEqual(sorted(os.listdir(self.out)), ["XM", "XMD", "fit.json", "fit.png"])
        other = os.path.join(self.tmp, "other")
        self.fit(self.obs[1], out=other, extra=("--model", "XM", "--mcmc", "--mcmc-steps", "20"))
        self.stop_commit(self.out, other, len(outputs._files(other)) - 1, "rename")
        self.assertIn("posterior.png", outputs.generation(self.out)[1])
        done = self.fit(self.obs[1], extra=("--format", "svg"))
        self.assertIn(f"replaced the previous fit in {self.out}; gone from it: XM, fit.png\n", done.stdout)
        self.assertEqual(sorted(os.listdir(self.out)), ["XMD", "fit.json", "fit.svg"])
        self.assertEqual(outputs.generation(self.out)[1], [])

    def test_a_mount_point_is_written_into(self):
        """DIR a mount point (a bind mount of itself: it cannot be renamed): fits replace
        each other in it."""
        os.mkdir(self.out)
        mounted = subprocess.run(["mount", "--bind", self.out, self.out], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot make a mount point here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.out])
        with self.assertRaises(OSError):
            os.rename(self.out, self.out + "-moved")
        self.fit(self.obs[0])
        self.assertEqual(self.assert_whole(self.out), self.obs[0])
        self.fit(self.obs[1])
        self.assertEqual(self.assert_whole(self.out), self.obs[1])
        self.assertEqual(self.leftovers(), [])


class Locks(Fixture):
    def test_without_flock_record_locks_and_without_any_lock_a_refusal(self):
        """Where flock answers ENOSYS the scratch directories are held by record locks (a
        leftover is still told from a running fit's); where no lock works the fit is refused
        at once naming KELVARA_NO_LOCK=1, which runs it unlocked and says so."""
        shim = no_locks.build(self.tmp)
        if shim is None:
            self.skipTest("no C compiler to build the preload shim")
        env = no_locks.environment(shim, TMPDIR=self.scratch)
        alive = os.path.join(self.scratch, "kelvara-fit-live0000")
        dead = os.path.join(self.scratch, "kelvara-fit-dead0000")
        for d in (alive, dead):
            os.mkdir(d)
        holder = subprocess.Popen([sys.executable, "-c", "import sys; from kelvara import locks; "
                                   "locks.lock_directory(sys.argv[1], '.kelvara-fit.lock', 't'); "
                                   "print(flush=True); sys.stdin.read()", alive],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        done = subprocess.run(self.command(self.obs[0]), capture_output=True, text=True, env=env)
        holder.communicate()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(self.assert_whole(self.out), self.obs[0])
        self.assertEqual(sorted(os.listdir(self.scratch)), ["kelvara-fit-live0000"])
        refusal = (f"kelvara-fit: {self.out}: this file system takes neither flock nor fcntl locks (Function not "
                   "implemented); set KELVARA_NO_LOCK=1 to run without a lock\n")
        done = subprocess.run(self.command(self.obs[1]), capture_output=True, text=True,
                              env=no_locks.environment(shim, False, TMPDIR=self.scratch))
        self.assertEqual((done.returncode, done.stdout, done.stderr), (2, "", refusal))
        self.assertEqual(self.assert_whole(self.out), self.obs[0])
        done = subprocess.run(self.command(self.obs[1]), capture_output=True, text=True,
                              env=no_locks.environment(shim, False, TMPDIR=self.scratch, KELVARA_NO_LOCK="1"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"kelvara-fit: {self.out}: no locks on this file system; running without a lock "
                      "(KELVARA_NO_LOCK=1)\n", done.stderr)
        self.assertEqual(self.assert_whole(self.out), self.obs[1])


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
                os.path.join(parent, ".out.kelvara-fit-efgh5678"),
                os.path.join(self.out, ".kelvara-fit-ijkl9012")]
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
        # A scratch in DIR that a running fit holds: a second fit into DIR is refused at once.
        running = os.path.join(self.out, ".kelvara-fit-live1111")
        os.makedirs(running)
        held = os.open(running, os.O_RDONLY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            done = self.fit(self.obs[1], status=1)
        finally:
            os.close(held)
        self.assertEqual(done.stderr, f"kelvara-fit: {self.out}: another kelvara-fit is writing this output "
                                      "directory; nothing written\n")
        self.assertEqual(sorted(os.listdir(self.out)), sorted([".kelvara-fit-live1111", "fit.json", "fit.png", "XMD"]))
        self.fit(self.obs[1])
        self.assertEqual(self.assert_whole(self.out), self.obs[1])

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
