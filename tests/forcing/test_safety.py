"""Hostile and unlucky inputs: every fault a one-line refusal before anything
is written, bounded reads, outputs never written through links, a checker
that must say it is one, and a conversion killed at any moment leaving the
old files or the new ones once the next run has started."""

import json
import os
import random
import signal
import stat
import subprocess
import sys
import time
import unittest

import numpy as np

import support
from support import hourly, run_main, run_tool, smet_text

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "tests", "scripts"))
import no_locks  # noqa: E402

FIELDS = ["TSS", "ISWR", "SWE", "PSUM_S"]


def rows(n=3):
    return [(t, 270.15, 0, 100, 0) for t in hourly("2019-03-01T00:00", n)]


class OneLineRefusalTest(support.TempDirCase):
    def netcdf_with(self, attrs):
        """A one-station NetCDF file with odd attributes: name -> (variable, value)."""
        from kelvara.forcing import netcdf
        path = f"{self.dir}/odd.nc"
        with netcdf._library().Dataset(path, "w") as ds:
            ds.createDimension("time", 2)
            t = ds.createVariable("time", "f8", ("time",))
            t.units = "hours since 2019-03-01 00:00"
            t[:] = [0, 1]
            for name, unit in (("tss", "K"), ("rsds", "W m-2"), ("swe", "kg m-2"), ("snowfall_flux", "kg m-2 s-1")):
                v = ds.createVariable(name, "f8", ("time",))
                v.units = unit
                v[:] = [271.0 if name == "tss" else 0.0] * 2
            for (var, attr), value in attrs.items():
                target = ds if var is None else ds.variables[var]
                target.setncattr(attr, value)
        return path

    def test_each_input_fault_is_one_line_with_status_2_and_nothing_written(self):
        smet = lambda **kw: self.write("s.smet", smet_text(FIELDS, rows(), **kw))  # noqa: E731
        long_value = smet_text(FIELDS, rows()).replace(" 270.15 ", " " + "1" * 200 + " ", 1)
        cases = [
            (lambda: smet(tz="nan"), ":6: tz: nan must be whole minutes between -14 and 14 hours"),
            (lambda: smet(tz="inf"), ":6: tz: inf must be whole minutes between -14 and 14 hours"),
            (lambda: smet(tz="1e300"), ":6: tz: 1e+300 must be whole minutes between -14 and 14 hours"),
            (lambda: self.write("s.smet", smet_text(FIELDS, rows()).replace("T00:00 ", "T00:00+99:00 ")),
             ":10: field timestamp: '2019-03-01T00:00+99:00' is not a date and time (YYYY-MM-DDTHH:MM[:SS])"),
            (lambda: self.write("s.smet", smet_text(["TSS", "ISWR", "SWE", "PSUM_S"], [])
                                .replace("timestamp TSS", "julian TSS") + "-1000000 270 0 100 0\n"),
             ":10: field julian: julian date -1000000 is not in the years 1 to 9999"),
            (lambda: self.write("s.smet", long_value),
             ":10: field TSS: a value of 200 characters, longer than any number or time stamp (100)"),
            (lambda: self.netcdf_with({("time", "calendar"): np.int32(3)}),
             ": variable time: attribute calendar is not a text ('3')"),
            (lambda: self.netcdf_with({("tss", "units"): np.array([1.0, 2.0])}),
             ": variable tss: attribute units is not a text ('[1. 2.]')"),
            (lambda: self.netcdf_with({("rsds", "cell_methods"): np.int8(1)}),
             ": variable rsds: attribute cell_methods is not a text ('1')"),
        ]
        for make, message in cases:
            with self.subTest(message):
                path = make()
                wd = os.path.join(self.dir, "wd")
                status, out, err = run_tool(path, wd, "--no-check")
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(err, f"kelvara-forcing: {path}{message}\n")
                self.assertFalse(os.path.exists(wd))

    def test_a_workdir_that_begins_with_a_dash_is_a_directory(self):
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        done = subprocess.run([support.TOOL, path, "--check", support.CHECK, "--", "-wd"], cwd=self.dir,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("check: kelvara-check reports:\n  -wd/model_param.nml", done.stdout)
        self.assertTrue(os.path.isfile(os.path.join(self.dir, "-wd", "forcing", "S1_i.csv")))

    def test_check_runs_only_a_checker(self):
        # kelvara given as the checker would run in its directory: it is asked what it is
        # in an empty one, and refused; the caller's directory stays as it was.
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        caller = self.workdir("caller")
        for name, text in (("file_path.nml", "&FPATH FNAME='x' INFILE='.' OUTFILE='.' /\n"),
                           ("model_param.nml", "&MPARA DTYPE = 60 /\n")):
            self.write(os.path.join("caller", name), text)
        before = sorted(os.listdir(caller))
        done = subprocess.run([support.TOOL, path, os.path.join(self.dir, "wd"), "--check", support.KELVARA],
                              cwd=caller, capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, f"kelvara-forcing: {support.KELVARA}: is not kelvara-check (its --version "
                                      "does not say so); give --check the path of kelvara-check; nothing written\n")
        self.assertEqual(sorted(os.listdir(caller)), before)
        self.assertEqual(os.listdir(os.path.join(self.dir, "wd")), [])


class BoundedReadTest(support.TempDirCase):
    def test_devices_pipes_and_huge_files_are_refused_at_once(self):
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        wd = self.workdir()
        os.symlink("/dev/zero", os.path.join(wd, "file_path.nml"))
        t0 = time.monotonic()
        status, _, err = run_main(path, wd, "--no-check")
        self.assertEqual(status, 2)
        self.assertEqual(err, f"kelvara-forcing: {wd}/file_path.nml: not a regular file (a group file must be one)\n")
        os.unlink(os.path.join(wd, "file_path.nml"))
        os.mkfifo(os.path.join(wd, "model_param.nml"))
        status, _, err = run_main(path, wd, "--no-check")
        self.assertIn("model_param.nml: not a regular file", err)
        os.unlink(os.path.join(wd, "model_param.nml"))
        status, _, err = run_main(path, wd, "--no-check", "--map-file", "/dev/zero")
        self.assertEqual(err, "kelvara-forcing: /dev/zero: not a regular file (a map file must be one)\n")
        big = self.write("big.toml", "# " + "x" * (2 * 1024 * 1024) + "\n")
        status, _, err = run_main(path, wd, "--no-check", "--map-file", big)
        self.assertEqual(err, f"kelvara-forcing: {big}: larger than 1 MiB, more than a map file can sanely hold\n")
        self.assertLess(time.monotonic() - t0, 20)
        self.assertEqual(os.listdir(wd), [])


class LinkTest(support.TempDirCase):
    def test_an_output_that_is_a_link_is_refused_and_its_target_kept(self):
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        victim = self.write("victim.txt", "precious\n")
        for planted in ("forcing/S1_i.csv", "forcing/S1_i.json", "file_path.nml",
                        "forcing/.S1_i.csv.kelvara-forcing.tmp"):
            with self.subTest(planted):
                wd = os.path.join(self.dir, "wd-" + planted.replace("/", "-"))
                os.makedirs(os.path.join(wd, "forcing"))
                os.makedirs(os.path.join(wd, "output"))
                os.symlink(victim, os.path.join(wd, planted))
                status, _, err = run_main(path, wd, "--no-check")
                with open(victim) as f:
                    self.assertEqual(f.read(), "precious\n")
                if planted.endswith(".tmp"):
                    # a temporary name is never opened through a link: the link is replaced
                    self.assertEqual(status, 0, err)
                    self.assertFalse(os.path.lexists(os.path.join(wd, planted)))
                    continue
                self.assertEqual(status, 2)
                self.assertIn(f"{os.path.join(wd, planted)}: is a symbolic link; an output is never written "
                              "through one", err)

    def test_a_workdir_named_through_a_link_is_the_directory_it_leads_to(self):
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        real = self.workdir("real")
        link = os.path.join(self.dir, "link")
        os.symlink(real, link)
        for _ in range(2):      # made, then replaced: the lock is taken on the directory itself
            status, _, err = run_main(path, link, "--no-check", "-q")
            self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(os.listdir(real)), ["file_path.nml", "forcing", "model_param.nml", "output"])

    def test_an_output_that_is_a_fifo_is_refused_before_anything_is_written(self):
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        # A group file is read before it is written: refused as an input.
        for planted, reason in (("forcing/S1_i.csv", "the output is a FIFO, not a regular file: nothing written"),
                                ("forcing/S1_i.json", "the output is a FIFO, not a regular file: nothing written"),
                                ("file_path.nml", "not a regular file (a group file must be one)")):
            with self.subTest(planted):
                wd = os.path.join(self.dir, "wd-" + planted.replace("/", "-"))
                os.makedirs(os.path.join(wd, "forcing"))
                os.makedirs(os.path.join(wd, "output"))
                fifo = os.path.join(wd, planted)
                os.mkfifo(fifo)
                status, _, err = run_main(path, wd, "--no-check")
                self.assertEqual((status, err), (2, f"kelvara-forcing: {fifo}: {reason}\n"))
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                self.assertEqual(sorted(os.listdir(wd)),
                                 sorted(["forcing", "output"] + (["file_path.nml"] if "/" not in planted else [])))
                self.assertEqual(os.listdir(os.path.join(wd, "forcing")),
                                 [os.path.basename(planted)] if planted.startswith("forcing") else [])


class JournalTest(support.TempDirCase):
    def test_a_commit_killed_after_it_was_marked_done_is_finished(self):
        from kelvara.forcing import write
        wd = self.workdir()
        old = self.write("wd/a.txt", "old\n")
        commit = write.Commit(wd)
        commit.lock()
        commit.plan([old, os.path.join(wd, "b.txt")])
        commit.add(old, "new\n")
        commit.add(os.path.join(wd, "b.txt"), "b\n")
        commit.install()
        commit._write_journal("done")
        commit.release()      # killed here: the old file and the journal stay
        self.assertIn(".a.txt.kelvara-forcing.old", os.listdir(wd))
        later = write.Commit(wd)
        later.lock()
        self.assertEqual(later.recover(), "finished")
        later.release()
        self.assertEqual(sorted(os.listdir(wd)), ["a.txt", "b.txt"])
        with open(old) as f:
            self.assertEqual(f.read(), "new\n")

    def test_a_second_conversion_in_the_same_directory_is_refused(self):
        from kelvara.forcing import write
        wd = self.workdir()
        holder = write.Commit(wd)
        holder.lock()
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        status, _, err = run_main(path, wd, "--no-check")
        holder.release()
        self.assertEqual(status, 1)
        self.assertEqual(err, f"kelvara-forcing: {wd}: another kelvara-forcing is writing this directory; "
                              "nothing written\n")
        self.assertEqual(os.listdir(wd), [])


class NoLockTest(support.TempDirCase):
    def test_without_flock_a_record_lock_and_without_any_lock_a_refusal(self):
        shim = no_locks.build(self.dir)
        if shim is None:
            self.skipTest("no C compiler to build the preload shim")
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        cases = [("no flock", no_locks.environment(shim), 0, ""),
                 ("no lock", no_locks.environment(shim, False), 2,
                  "kelvara-forcing: {wd}: this file system takes neither flock nor fcntl locks (Function not "
                  "implemented); set KELVARA_NO_LOCK=1 to run without a lock\n"),
                 ("no lock, KELVARA_NO_LOCK=1", no_locks.environment(shim, False, KELVARA_NO_LOCK="1"), 0,
                  "kelvara-forcing: {wd}: no locks on this file system; running without a lock "
                  "(KELVARA_NO_LOCK=1)\n")]
        for name, env, status, err in cases:
            with self.subTest(name):
                wd = self.workdir(name.replace(" ", "-").replace(",", ""))
                done = subprocess.run([support.TOOL, path, wd, "--no-check", "-q"], capture_output=True,
                                      text=True, env=env, timeout=120)
                self.assertEqual((done.returncode, done.stderr), (status, err.format(wd=wd)))
                made = sorted(os.listdir(wd))
                self.assertEqual(made, ["file_path.nml", "forcing", "model_param.nml", "output"] if status == 0
                                 else [])


class LeftoverTest(support.TempDirCase):
    def test_what_earlier_versions_left_when_killed_is_removed(self):
        path = self.write("s.smet", smet_text(FIELDS, rows()))
        wd = self.workdir()
        planted = ["forcing/.S1_i.csv.k2j3_4g5", "forcing/.S1_i.csv.old.abcd_123", ".file_path.nml.old.zz9yy8xx"]
        kept = ["forcing/.S1_i.csv.notmine", "forcing/S1_i.csv.old.abcd_123"]
        for name in planted + kept:
            self.write(os.path.join("wd", name), "x\n")
        status, _, err = run_main(path, wd, "--no-check")
        self.assertEqual((status, err), (0, ""))
        for name in planted:
            self.assertFalse(os.path.lexists(os.path.join(wd, name)), name)
        for name in kept:
            self.assertTrue(os.path.exists(os.path.join(wd, name)), name)


# A child that converts and dies (as by kill -9) at its Nth rename.
_DIE_AT_RENAME = """
import os, sys
n = int(sys.argv[1]); calls = [0]; real = os.replace
def replace(a, b, **kw):
    calls[0] += 1
    if calls[0] == n:
        os._exit(137)
    real(a, b, **kw)
os.replace = replace
from kelvara.forcing import cli
sys.exit(cli.main(sys.argv[2:]))
"""


class KilledCommitTest(support.TempDirCase):
    def setUp(self):
        super().setUp()
        n = 20000
        self.source = self.write("k.smet", smet_text(FIELDS, [(t, 270.15, 0, 100, 0)
                                                              for t in hourly("2019-01-01T00:00", n)]))
        self.wd = os.path.join(self.dir, "wd")

    def state(self):
        """(DTYPE, minutes between the first two forcing records, whether the
        provenance file describes the forcing file, leftovers)."""
        with open(os.path.join(self.wd, "model_param.nml")) as f:
            dtype = int(next(line for line in f if "DTYPE" in line).split("=")[1].split()[0])
        forcing = os.path.join(self.wd, "forcing", "S1_i.csv")
        with open(forcing) as f:
            lines = [next(f) for _ in range(4)]
        step = (int(lines[3].split(",")[1][:2]) - int(lines[2].split(",")[1][:2])) * 60
        with open(os.path.join(self.wd, "forcing", "S1_i.json")) as f:
            described = json.load(f)["forcing_bytes"] == os.path.getsize(forcing)
        left = [os.path.join(d, n) for d, _, names in os.walk(self.wd) for n in names if "kelvara-forcing" in n]
        return dtype, step, described, left

    def recover(self, how="refused"):
        """What puts back what a killed run left: a later run that is refused (a bad setting,
        a source that is missing), or --recover, which says what it did."""
        if how == "--recover":
            return run_tool(os.path.join(self.dir, "gone.smet"), self.wd, "--recover")
        if how == "missing source":
            status, _, err = run_tool(os.path.join(self.dir, "gone.smet"), self.wd, "--no-check")
        else:
            status, _, err = run_tool(self.source, self.wd, "--no-check", "--param", "NOPE=1")
        self.assertEqual(status, 2, err)

    def test_a_kill_at_each_rename_leaves_the_old_files_after_the_next_start(self):
        self.assertEqual(run_tool(self.source, self.wd, "--no-check")[0], 0)
        self.assertEqual(self.state(), (60, 60, True, []))
        # renames: the journal, the four files, the journal marked done
        for n in range(1, 8):
            with self.subTest(rename=n):
                done = subprocess.run([sys.executable, "-c", _DIE_AT_RENAME, str(n), self.source,
                                       self.wd, "--no-check", "--dtype", "120"], capture_output=True, text=True)
                self.recover(("refused", "missing source")[n % 2])
                if n < 7:
                    self.assertEqual(done.returncode, 137)
                    self.assertEqual(self.state(), (60, 60, True, []))
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(self.state(), (120, 120, True, []))
                    self.assertEqual(run_tool(self.source, self.wd, "--no-check")[0], 0)

    def test_recover_puts_back_the_files_from_before_a_kill_between_renames(self):
        """Killed after the forcing file was renamed in and before model_param.nml was: new
        forcing data beside the old DTYPE, until --recover puts the old files back."""
        self.assertEqual(run_tool(self.source, self.wd, "--no-check")[0], 0)
        done = subprocess.run([sys.executable, "-c", _DIE_AT_RENAME, "3", self.source, self.wd,
                               "--no-check", "--dtype", "120"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 137)
        dtype, step, _, _ = self.state()
        self.assertEqual((dtype, step), (60, 120))      # the mix
        self.assertTrue(os.path.exists(os.path.join(self.wd, ".kelvara-forcing.journal")))
        said = [self.recover("--recover"), self.recover("--recover")]
        self.assertEqual(said, [(0, f"{self.wd}: the interrupted conversion was rolled back: the files from "
                                    "before it are back\n", ""),
                                (0, f"{self.wd}: no interrupted conversion to recover\n", "")])
        self.assertEqual(self.state(), (60, 60, True, []))
        self.assertFalse(os.path.exists(os.path.join(self.wd, ".kelvara-forcing.journal")))
        self.assertEqual(run_tool(self.source, os.path.join(self.dir, "none"), "--recover"),
                         (2, "", f"kelvara-forcing: {os.path.join(self.dir, 'none')}: no such directory\n"))

    def test_random_kills_leave_one_whole_state(self):
        self.assertEqual(run_tool(self.source, self.wd, "--no-check")[0], 0)
        rng = random.Random(20261220)
        t0 = time.monotonic()
        dtype = 60
        for k in range(10):
            if time.monotonic() - t0 > 60:
                break
            dtype = 120 if dtype == 60 else 60
            proc = subprocess.Popen([support.TOOL, self.source, self.wd, "--check", support.CHECK,
                                     "--dtype", str(dtype)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.3, 2.0))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.recover()
            got = self.state()
            self.assertIn(got[:2], [(60, 60), (120, 120)], k)
            self.assertEqual(got[2:], (True, []), k)


if __name__ == "__main__":
    unittest.main()
