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
        path = os.path.join(self.work, "output", "site_o.nc")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stderr.endswith(f"kelvara-export: results of {self.work} written to {path}\n"),
                        done.stderr)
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
        self.assertEqual(export("-q", self.work).stderr, "")

    def test_times_in_utc_by_the_station_clock(self):
        import xarray

        def provenance(text):
            with open(os.path.join(self.work, "forcing", "site_i.json"), "w") as f:
                f.write(text)

        # The forcing's first record is 2019-06-01 10:00 on the station's clock.
        cases = [
            ("UTC+01:00 from the provenance", '{"utc_offset_minutes": 60, "position": [45.5, 7.25]}', [],
             "hours since 2019-06-01 09:00:00", "UTC+01:00", (45.5, 7.25)),
            ("--utc-offset over the provenance", '{"utc_offset_minutes": 60}', ["--utc-offset=-03:30"],
             "hours since 2019-06-01 13:30:00", "UTC-03:30", None),
            ("no provenance: unknown, counted as UTC", None, [],
             "hours since 2019-06-01 10:00:00", "unknown", None),
            ("a provenance without an offset", '{"position": null}', ["--utc-offset", "+0"],
             "hours since 2019-06-01 10:00:00", "UTC+00:00", None),
        ]
        for label, text, args, units, zone, position in cases:
            with self.subTest(label):
                json_path = os.path.join(self.work, "forcing", "site_i.json")
                if os.path.exists(json_path):
                    os.remove(json_path)
                if text is not None:
                    provenance(text)
                out = os.path.join(self.scratch, "utc.nc")
                done = export("-o", out, *args, self.work)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual("note: the forcing's offset from UTC is unknown" in done.stderr, zone == "unknown",
                                 done.stderr)
                import netCDF4
                with netCDF4.Dataset(out) as nc:
                    self.assertEqual(nc["time"].units, units)
                    self.assertEqual(nc["time"].time_zone, zone)
                    # The time with its time_zone holds the forcing's texts: no text variables.
                    self.assertFalse({"date_text", "time_text"} & set(nc.variables))
                    self.assertEqual(nc.featureType, "timeSeries")
                    self.assertEqual(nc["station"].cf_role, "timeseries_id")
                    # Every numeric variable but the texts carries units.
                    for name, v in nc.variables.items():
                        if v.dtype != str:
                            self.assertTrue(getattr(v, "units", ""), f"{name} has no units")
                    self.assertEqual(nc["capalg_s"].units, "m-2")
                    self.assertEqual(nc["gralg_s"].units, "h-1")
                    if position:
                        self.assertEqual((float(nc["lat"][...]), float(nc["lon"][...])), position)
                        self.assertEqual(nc["lat"].units, "degrees_north")
                    else:
                        self.assertNotIn("lat", nc.variables)
                with xarray.open_dataset(out) as ds:
                    # The station's clock: the UTC time plus the offset of time_zone (none where unknown).
                    shift = {"UTC+01:00": 60, "UTC-03:30": -210}.get(zone, 0)
                    local = ds.time.values + np.timedelta64(shift, "m")
                    self.assertEqual([str(t)[:16] for t in local],
                                     [f"2019-06-01T{h}:00" for h in ("10", "11", "12", "13")])
        refused = export("-o", os.path.join(self.scratch, "x.nc"), "--utc-offset", "+25:00", self.work)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--utc-offset", refused.stderr)

    def test_step_times_read_every_shape_of_text_alike(self):
        """The texts' moments, read a block at a time for YYYY-MM-DD and HH:MM and one by one for
        other shapes, as hours from the first step and the first step in UTC (clock UTC+01:00)."""
        import datetime

        from kelvara import cf_netcdf

        first = datetime.datetime(2020, 2, 28, 22, 0)
        cases = [
            ("leap day and the turn of a month", ["2020-02-28", "2020-02-29", "2020-03-01"],
             ["23:00", "23:30", "00:00"], ([0.0, 24.5, 25.0], first)),
            ("other shapes among the common ones", ["2020-02-28", "20200229", "2020-02-29"],
             ["23:00", "7", "07:05"], ([0.0, 8.0, 8 + 5 / 60], first)),
            ("a day that no month has", ["2020-02-28", "2019-02-29"], ["23:00", "00:00"], None),
            ("a time that is no number", ["2020-02-28", "2020-02-28"], ["23:00", "2x:00"], None),
            ("a text that is no date", ["day-one"], ["10:00"], None),
            ("no steps", [], [], None),
        ]
        for label, dates, times, expected in cases:
            for form in ("str", "bytes"):
                with self.subTest(label, form=form):
                    if form == "bytes":
                        dates, times = (np.array([t.encode() for t in texts], dtype="S") for texts in (dates, times))
                    got = cf_netcdf.step_times(dates, times, 60)
                    if expected is None:
                        self.assertIsNone(got)
                    else:
                        self.assertEqual(list(got[0]), expected[0])
                        self.assertEqual(got[1], expected[1])

    def test_a_full_disk_is_named_in_one_line(self):
        if os.geteuid() == 0:
            unshare = ["unshare", "-m"]
        else:
            unshare = ["unshare", "-rm"]
        if subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace for a small disk")
        disk = os.path.join(self.scratch, "disk")
        os.mkdir(disk)
        # A disk too small for the file, and a disk with no room at all.
        script = f"""
set -u
for size in 32k 4k; do
  mount -t tmpfs -o size=$size tmpfs '{disk}' || exit 3
  [ $size = 4k ] && dd if=/dev/zero of='{disk}/fill' bs=4k count=8 2>/dev/null
  '{sys.executable}' '{TOOL}' -q -o '{disk}/out.nc' '{self.work}' 2>'{self.scratch}/err-'$size
  echo "$size $?"
  ls -A '{disk}' | sed "s/^/$size left /"
  umount '{disk}'
done
"""
        import datetime
        start = datetime.datetime(2019, 3, 1)
        records = [f"{start + datetime.timedelta(hours=k):%Y-%m-%d,%H:%M},100,1.0,{k % 700},0"
                   for k in range(24 * 150)]
        big = FORCING.split("\n")[:2] + records
        work = working_directory(os.path.join(self.scratch, "big"), forcing="\n".join(big) + "\n")
        script = script.replace(self.work, work)
        done = subprocess.run(unshare + ["sh", "-c", script], capture_output=True, text=True)
        self.assertEqual(done.stdout.splitlines(), ["32k 1", "4k 1", "4k left fill"], done.stderr)
        for size in ("32k", "4k"):
            with open(os.path.join(self.scratch, f"err-{size}")) as f:
                said = f.read()
            self.assertEqual(said, f"kelvara-export: {disk}/out.nc: No space left on device\n")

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
