"""The long table as CF NetCDF (kelvara-sweep --long-table netcdf): what xarray reads from it is
what the CSV long table of the same sweep holds, member by member and step by step."""
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

KELVARA = os.environ.get("KELVARA_BIN")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(SOURCE, "tools", "kelvara-sweep")
FIXTURES = os.path.join(SOURCE, "tests", "data", "sweep")

# Sites A (8 hourly steps from 2019-06-01 06:00) and C (7 from 2019-07-01 10:00), two rates each.
SWEEP = """output = "out"
kelvara = "{kelvara}"
[sites.A]
forcing = "siteA_i.csv"
dtype = 60
cal_step = 3600
{site_c}
[fixed]
inalg_s = 1000.0
capalg_s = 1e6
volalg_s = 1e-06
abstmp = 0.0
[vary]
gralg_s = [0.0005, 0.25]
"""
SITE_C = """[sites.C]
forcing = "siteC_i.csv"
dtype = 60
cal_step = 3600
"""


def sweep(tmp, name, sites, *options, env=None):
    """Runs a sweep of `sites` ("A" or "AC") into tmp/name; returns the finished process."""
    path = os.path.join(tmp, f"{name}.toml")
    with open(path, "w") as f:
        f.write(SWEEP.format(kelvara=KELVARA, site_c=SITE_C if "C" in sites else ""))
    return subprocess.run([sys.executable, TOOL, path, "--cores", "2", "-o", os.path.join(tmp, name),
                           *options], capture_output=True, text=True, env=env)


def long_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@unittest.skipUnless(KELVARA, "no kelvara build")
class NetCDFLongTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sweep-netcdf-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        for name in ("siteA_i.csv", "siteC_i.csv"):
            shutil.copy(os.path.join(FIXTURES, name), cls.tmp)
        cls.done = {name: sweep(cls.tmp, name, sites, *options) for name, sites, options in (
            ("csv", "AC", ()), ("nc", "AC", ("--long-table", "netcdf")), ("one", "A", ("--long-table", "netcdf")))}

    def open(self, name):
        import xarray
        self.assertEqual(self.done[name].returncode, 0, self.done[name].stderr)
        return xarray.open_dataset(os.path.join(self.tmp, name, "long.nc"))

    def test_values_units_and_coordinates_are_the_csv_table_s(self):
        rows = long_rows(os.path.join(self.tmp, "csv", "long.csv"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "nc", "long.csv")))
        with self.open("nc") as ds:
            self.assertEqual(ds.attrs["Conventions"], "CF-1.8")
            # Four members; time as long as the longer site (A, 8 steps).
            self.assertEqual((ds.sizes["member"], ds.sizes["time"]), (4, 8))
            self.assertEqual(ds.cell_XMD.dims, ("member", "time"))
            for name, unit in (("cell_XM", "m-2"), ("biomass_XMDF", "uL m-2"), ("grtime_mal", "h")):
                self.assertEqual(ds[name].attrs["units"], unit)
            self.assertEqual(sorted(ds.site.values), ["A", "A", "C", "C"])
            self.assertEqual(sorted(ds.gralg_s.values), [0.0005, 0.0005, 0.25, 0.25])
            self.assertTrue({"site", "gralg_s", "capalg_s", "member_time"} <= set(ds.cell_mal.coords))
            at = {str(m): i for i, m in enumerate(ds.member.values)}
            step = {}
            for row in rows:
                i = at[row["member"]]
                k = step[i] = step.get(i, -1) + 1
                self.assertEqual(float(ds.gralg_s[i]), float(row["gralg_s"]))
                self.assertEqual(str(ds.date_text.values[i, k]), row["ymd"])
                for column in ("cl-XMD[cells*m-2]", "bio-mal[uL*m-2]", "gt-XMDF[hour-1]"):
                    variable = {"cl": "cell", "bio": "biomass", "gt": "grtime"}[column.split("-")[0]]
                    name = f"{variable}_{column.split('-')[1].split('[')[0]}"
                    self.assertEqual(ds[name].values[i, k], np.float32(row[column]), (row["member"], k, column))
            # Site C has 7 steps: the eighth is empty; its first step is 2019-07-01 10:00.
            for i in (i for i, s in enumerate(ds.site.values) if s == "C"):
                self.assertEqual(step[i], 6)
                self.assertTrue(np.isnan(ds.cell_XM.values[i, 7]))
                self.assertEqual(str(ds.member_time.values[i, 0])[:16], "2019-07-01T10:00")

    def test_times_in_utc_by_each_site_s_clock(self):
        """Site A's provenance says UTC+02:00 at 46.5 N 8 E; site C has none: its clock is unknown
        and its texts are counted as UTC. The texts stay as the stations' clocks show them."""
        import xarray
        top = os.path.join(self.tmp, "clock")
        os.makedirs(top)
        for name in ("siteA_i.csv", "siteC_i.csv"):
            shutil.copy(os.path.join(FIXTURES, name), top)
        with open(os.path.join(top, "siteA_i.json"), "w") as f:
            f.write('{"utc_offset_minutes": 120, "position": [46.5, 8.0]}\n')
        for sites, name in (("A", "one"), ("AC", "two")):
            done = sweep(top, name, sites, "--long-table", "netcdf")
            self.assertEqual(done.returncode, 0, done.stderr)
        with xarray.open_dataset(os.path.join(top, "one", "long.nc")) as ds:
            self.assertEqual(ds.attrs["featureType"], "timeSeries")
            self.assertEqual(str(ds.time.values[0])[:16], "2019-06-01T04:00")
            self.assertEqual(ds.time.attrs["time_zone"], "UTC+02:00")
            # The time with its time_zone holds the station's texts (06:00 at UTC+02:00): no text variables.
            self.assertFalse({"date_text", "time_text"} & set(ds.variables))
            self.assertEqual(list(ds.lat.values), [46.5, 46.5])
            self.assertEqual(ds.lon.attrs["units"], "degrees_east")
            for name in ("dtype", "cal_step", "gralg_s", "inalg_s", "lat"):
                self.assertTrue(ds[name].attrs.get("units"), name)
        with xarray.open_dataset(os.path.join(top, "two", "long.nc")) as ds:
            first = {str(s): str(ds.member_time.values[i, 0])[:16] for i, s in enumerate(ds.site.values)}
            self.assertEqual(first, {"A": "2019-06-01T04:00", "C": "2019-07-01T10:00"})
            self.assertEqual(ds.member_time.attrs["time_zone"], "by site: A UTC+02:00, C unknown")
            self.assertNotIn("lat", ds.variables)  # C's position is unknown

    def test_one_site_has_one_time_coordinate(self):
        with self.open("one") as ds:
            self.assertEqual(ds.cell_XM.dims, ("member", "time"))
            self.assertEqual([str(t)[11:16] for t in ds.time.values],
                             ["06:00", "07:00", "08:00", "09:00", "10:00", "11:00", "12:00", "13:00"])
            self.assertEqual(ds.sizes["member"], 2)
            self.assertNotIn("member_time", ds.variables)


@unittest.skipUnless(KELVARA, "no kelvara build")
class WithoutNetCDF4(unittest.TestCase):
    def test_refused_in_one_line_before_anything_runs(self):
        """An interpreter without the module netCDF4: the NetCDF long table cannot be written,
        and the sweep says so in one line before it runs a member."""
        tmp = tempfile.mkdtemp(prefix="sweep-netcdf-")
        self.addCleanup(shutil.rmtree, tmp, True)
        shutil.copy(os.path.join(FIXTURES, "siteA_i.csv"), tmp)
        # A module netCDF4 that cannot be imported, first on the path.
        hidden = os.path.join(tmp, "hidden", "netCDF4")
        os.makedirs(hidden)
        with open(os.path.join(hidden, "__init__.py"), "w") as f:
            f.write("raise ImportError('netCDF4 is hidden by the test')\n")
        given = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        path = os.pathsep.join([os.path.dirname(hidden)] + given)
        done = sweep(tmp, "out", "A", "--long-table", "netcdf", env=dict(os.environ, PYTHONPATH=path))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("--long-table netcdf: the Python module netCDF4 is missing", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(tmp, "out", "members")))


if __name__ == "__main__":
    unittest.main()
