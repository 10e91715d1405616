"""kelvara-grid: every cell of a grid in each layout gives what kelvara-forcing --index on that
cell followed by a run gives; cells masked, all missing or refused are missing in every map with
their reason; seasons restart the models; the area fraction; the CF layout; the refusals."""

import io
import os
import shutil
import stat
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

import netCDF4
import numpy as np

import kelvara
import grids
from kelvara.forcing import cli as forcing_cli
from kelvara.grid import cli as grid_cli

PARAMS = {"INALG_S": 1000.0, "GRALG_S": 0.05, "CAPALG_S": 1.0e6, "VOLALG_S": 1.0e-6, "ABSTMP": -1.0}
PARAM_OPTIONS = [f"--param={k}={v!r}" for k, v in PARAMS.items()]
OK, MASKED, MISSING, REFUSED = range(4)


def quietly(main, argv):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        try:
            status = main(argv)
        except SystemExit as exit_:
            status = exit_.code
    return status, out.getvalue() + err.getvalue()


class GridCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvara-grid-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def grid(self, *options, source=None, maps="maps.nc", expect=0):
        status, text = quietly(grid_cli.main, [source, "-o", self.path(maps), *PARAM_OPTIONS, *options])
        self.assertEqual(status, expect, text)
        return text

    def by_kelvara_forcing(self, source, i, j, *options):
        """The metrics of cell i,j by kelvara-forcing --index and a run (None when it refuses)."""
        wd = self.path(f"wd-{i}-{j}-{len(os.listdir(self.dir))}")
        status, text = quietly(forcing_cli.main, [source, wd, "--index", f"{i},{j}", "--no-check", "-q",
                                                  *PARAM_OPTIONS, *options])
        if status != 0:
            self.assertEqual(status, 2, text)
            return None
        sim = kelvara.Simulation(wd)
        got = sim.run_many({}, metrics=list(kelvara.METRICS))
        return sim, {k: v[0, 0] for k, v in got.items()}

    def assert_cell(self, nc, source, i, j, season=None, options=()):
        """Every map of cell i,j (in season `season`) equals what kelvara-forcing and a run give."""
        expected = self.by_kelvara_forcing(source, i, j, *options)
        self.assertIsNotNone(expected, (i, j))
        sim, metrics = expected
        where = (i, j) if season is None else (season, i, j)
        for name, value in metrics.items():
            got = nc[name][where]
            if name.split("_")[1] == "time":
                first = np.datetime64(nc[name].units.split(" since ")[1].replace(" ", "T"), "m")
                want = np.nan if value < 0 else float((sim.time[value] - first).astype("timedelta64[m]")
                                                      .astype(np.int64))
                self.assertTrue(np.ma.is_masked(got) if np.isnan(want) else float(got) == want, (name, i, j))
            else:
                self.assertEqual(np.asarray(got).item(), value.item(), (name, i, j))


class EveryCellAsKelvaraForcingAndARun(GridCase):
    def test_each_layout(self):
        for layout in grids.LAYOUTS:
            with self.subTest(layout=layout):
                source = grids.write(self.path(f"{layout}.nc"), layout)
                with mock.patch.object(grid_cli, "BAND_BYTES", 2 * 48 * 6 * 8 * 4):   # bands of 2 rows
                    text = self.grid("--mask", "mask", "--cores", "2", source=source, maps=f"{layout}-maps.nc")
                self.assertIn("27 ok, 1 outside mask, 1 all missing, 1 refused", text)
                with netCDF4.Dataset(self.path(f"{layout}-maps.nc")) as nc:
                    status = nc["cell_status"][:]
                    self.assertEqual(status[0, 5], MASKED)
                    self.assertEqual(status[4, 5], MISSING)
                    self.assertEqual(status[2, 3], REFUSED)
                    for i in range(5):
                        for j in range(6):
                            if status[i, j] == OK:
                                self.assert_cell(nc, source, i, j)
                            else:
                                for metric in ("peak_cells_XMD", "onset_time_mal", "growth_steps_XMDF"):
                                    v = nc[metric][i, j]
                                    self.assertTrue(np.ma.is_masked(v), (layout, metric, i, j))
                    # What kelvara-forcing refuses, the grid leaves out.
                    self.assertIsNone(self.by_kelvara_forcing(source, 2, 3))
                    self.assert_layout(nc, layout)

    def assert_layout(self, nc, layout):
        self.assertEqual(nc.Conventions, "CF-1.8")
        dims = {"latlon": ("latitude", "longitude"), "rotated": ("rlat", "rlon"), "projected": ("y", "x")}[layout]
        self.assertEqual(nc["peak_cells_XMD"].dimensions, dims)
        for d in dims:
            self.assertIn(d, nc.variables)
        if layout == "latlon":
            self.assertEqual(nc["latitude"][:].tolist(), [70.0, 69.5, 69.0, 68.5, 68.0])
            self.assertEqual(nc["longitude"][0], 350.0)
        else:
            mapping = "rotated_pole" if layout == "rotated" else "polar_stereographic"
            self.assertEqual(nc["peak_cells_XMD"].grid_mapping, mapping)
            self.assertIn(mapping, nc.variables)
            self.assertEqual(nc["lat"].dimensions, dims)
            self.assertEqual(nc["peak_cells_XMD"].coordinates, "lat lon")
        for metric in kelvara.METRICS:
            for model in kelvara.MODELS:
                v = nc[f"{metric}_{model}"]
                for attribute in ("units", "long_name", "cell_methods"):
                    self.assertTrue(getattr(v, attribute, ""), (v.name, attribute))
        self.assertEqual(nc["peak_cells_XM"].cell_methods, "time: maximum")
        self.assertEqual(nc["onset_time_XM"].calendar, "standard")
        self.assertEqual(float(nc["GRALG_S"][...]), 0.05)
        self.assertEqual(nc["ABSTMP"].units, "degC")
        self.assertEqual(nc["cell_status"].flag_meanings, "ok outside_mask all_missing refused")
        self.assertNotIn("--cores", nc.history)
        self.assertIn("--mask mask", nc.history)

    def test_era5_land_snow_temperature(self):
        source = grids.write(self.path("land.nc"), "latlon", names={"skt": "tsn"}, partly_missing=None)
        self.grid(source=source)
        with netCDF4.Dataset(self.path("maps.nc")) as nc:
            for i, j in [(0, 1), (3, 4)]:
                self.assert_cell(nc, source, i, j)

    def test_fill_takes_kelvara_forcing_s_filling_cell_by_cell(self):
        source = grids.write(self.path("g.nc"), "latlon", all_missing=None, masked=None)
        self.grid("--fill", "interpolate", source=source)
        with netCDF4.Dataset(self.path("maps.nc")) as nc:
            self.assertEqual(int(nc["cell_status"][2, 3]), OK)
            for i, j in [(2, 3), (0, 0), (4, 5), (1, 1)]:
                self.assert_cell(nc, source, i, j, options=("--fill", "interpolate"))


class Seasons(GridCase):
    def test_each_season_restarts_the_models_as_a_run_of_that_period(self):
        source = grids.write(self.path("g.nc"), "latlon", hours=72, partly_missing=None, all_missing=None,
                             masked=None)
        self.grid("--season", "06-01:06-01", "--season", "06-02:06-03", source=source)
        with netCDF4.Dataset(self.path("maps.nc")) as nc:
            self.assertEqual(nc["peak_cells_XMD"].dimensions, ("season", "latitude", "longitude"))
            self.assertEqual(nc["season_bounds"][:].tolist(), [[0.0, 1440.0], [1440.0, 4320.0]])
            self.assertEqual(nc["season"].bounds, "season_bounds")
            for k, (start, end) in enumerate([("2019-06-01", "2019-06-01T23:00"),
                                              ("2019-06-02", "2019-06-03T23:00")]):
                for i, j in [(0, 0), (2, 3), (4, 5)]:
                    self.assert_cell(nc, source, i, j, season=k, options=("--start", start, "--end", end))

    def test_fraction_of_the_area_whose_peak_reaches_the_threshold(self):
        # Two cells at 0 and 60 degrees north, areas 1 and 0.5: only the one at 0 grows.
        path = self.path("two.nc")
        with netCDF4.Dataset(path, "w") as nc:
            nc.createDimension("time", 10)
            nc.createDimension("lat", 2)
            nc.createDimension("lon", 1)
            t = nc.createVariable("time", "f8", ("time",))
            t.units, t.standard_name = "hours since 2019-06-01 00:00", "time"
            t[:] = np.arange(10)
            la = nc.createVariable("lat", "f8", ("lat",))
            la.units, la[:] = "degrees_north", [0.0, 60.0]
            lo = nc.createVariable("lon", "f8", ("lon",))
            lo.units, lo[:] = "degrees_east", [5.0]
            for name, unit, values in (("sd", "m of water equivalent", 0.1), ("skt", "K", [[274.0], [260.0]]),
                                       ("ssrd", "J m**-2", 3.6e6), ("sf", "m of water equivalent", 0.0)):
                v = nc.createVariable(name, "f8", ("time", "lat", "lon"))
                v.units = unit
                v[:] = np.broadcast_to(np.asarray(values, dtype=float), (10, 2, 1))
        self.grid("--fraction", "1200", source=path)
        with netCDF4.Dataset(self.path("maps.nc")) as nc:
            # mal at the warm cell: 1000 exp(0.05 x 10) = 1648.7 cells; the cold one stays at 1000.
            self.assertAlmostEqual(float(nc["peak_cells_mal"][0, 0]), 1648.7213, places=3)
            self.assertEqual(float(nc["peak_cells_mal"][1, 0]), 1000.0)
            for model in kelvara.MODELS:
                self.assertAlmostEqual(float(nc[f"bloom_fraction_{model}"][...]), 1.0 / 1.5, places=12)


class Refusals(GridCase):
    def test_each_fault_in_one_line(self):
        cases = [
            (dict(names={"sd": "snowdepth_we"}), [], "no variable for the swe column (looked for"),
            (dict(units={"skt": "furlong"}), [], "furlong"),
            (dict(step_minutes=30), [], "the time step is 30 minutes, not 60"),
            (dict(calendar="360_day"), [], "calendar '360_day'"),
            ({}, ["--mask", "nothing"], "--mask nothing: no such variable"),
        ]
        for k, (fixture, options, message) in enumerate(cases):
            with self.subTest(message=message):
                source = grids.write(self.path(f"bad{k}.nc"), "latlon", hours=12, **fixture)
                text = self.grid(*options, source=source, maps=f"bad{k}.nc.out", expect=2)
                self.assertIn(message, text)
                self.assertEqual(len(text.strip().splitlines()), 1, text)
                self.assertFalse(os.path.exists(self.path(f"bad{k}.nc.out")))
        # --any-step takes a step of 30 minutes all the same.
        source = grids.write(self.path("half.nc"), "latlon", hours=12, step_minutes=30)
        self.grid("--any-step", source=source, maps="half-maps.nc")

    def test_a_full_disk_leaves_the_maps_before_it_and_nothing_else(self):
        import subprocess
        source = grids.write(self.path("g.nc"), "latlon", hours=12)
        disk = self.path("disk")
        os.mkdir(disk)
        try:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk], capture_output=True)
        except FileNotFoundError:
            self.skipTest("no mount(8) here")
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small file system here")
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        maps = os.path.join("disk", "maps.nc")
        self.grid(source=source, maps=maps)
        with open(self.path(maps), "rb") as f:
            before = f.read()
        try:
            with open(os.path.join(disk, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        text = self.grid("--season", "06-01:06-01", "--season", "06-02:06-02", source=source, maps=maps, expect=1)
        self.assertEqual(len(text.strip().splitlines()), 1, text)
        self.assertIn("cannot be written (No space left on device); nothing written", text)
        self.assertEqual(sorted(os.listdir(disk)), ["filler", "maps.nc"])
        with open(self.path(maps), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_parameters_from_a_group_file(self):
        source = grids.write(self.path("g.nc"), "latlon", hours=12)
        with open(self.path("model_param.nml"), "w") as f:
            f.write("&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 1000.0, GRALG_S = 0.05,\n"
                    " CAPALG_S = 1.0E6, VOLALG_S = 1.0E-6, ABSTMP = -1.0 /\n")
        status, text = quietly(grid_cli.main, [source, "-o", self.path("a.nc"), "--params",
                                               self.path("model_param.nml")])
        self.assertEqual(status, 0, text)
        self.grid(source=source, maps="b.nc")
        with netCDF4.Dataset(self.path("a.nc")) as a, netCDF4.Dataset(self.path("b.nc")) as b:
            for name in ("peak_cells_XMD", "onset_time_mal", "growth_steps_XMDF", "GRALG_S", "ABSTMP"):
                np.testing.assert_array_equal(np.ma.filled(a[name][:], -7), np.ma.filled(b[name][:], -7))
        with open(self.path("bad.nml"), "w") as f:
            f.write("&MPARA INALG_S = 1000.0, GRALG_S = fast /\n")
        status, text = quietly(grid_cli.main, [source, "-o", self.path("c.nc"), "--params", self.path("bad.nml")])
        self.assertEqual(status, 2, text)
        self.assertIn("GRALG_S", text)
        # - reads the group file from standard input: the same maps, its faults named "standard input".
        with open(self.path("model_param.nml"), "rb") as f:
            group = f.read()
        for given, maps, want in ((group, "d.nc", 0),
                                  (b"&MPARA INALG_S = 1000.0, GRALG_S = fast /\n", "e.nc",
                                   "standard input: GRALG_S = fast: not a number"),
                                  (b"&OTHER INALG_S = 1000.0 /\n", "f.nc", "standard input: no group &MPARA"),
                                  (b"&MPARA INALG_S = 1000.0, GRALG_S = 0.05 /\xff\n", "utf.nc",
                                   "standard input: not a text file")):
            with self.subTest(maps=maps), mock.patch("sys.stdin", io.TextIOWrapper(io.BytesIO(given))):
                status, text = quietly(grid_cli.main, [source, "-o", self.path(maps), "--params", "-"])
                if want == 0:
                    self.assertEqual(status, 0, text)
                    with open(self.path("a.nc"), "rb") as a, open(self.path(maps), "rb") as b:
                        a_bytes, b_bytes = a.read(), b.read()
                    # The same maps; the history attribute names "--params -" instead of the file.
                    with netCDF4.Dataset(self.path("a.nc")) as a, netCDF4.Dataset(self.path(maps)) as b:
                        np.testing.assert_array_equal(a["peak_cells_XMD"][:], b["peak_cells_XMD"][:])
                        self.assertIn("--params -", b.history)
                    self.assertTrue(a_bytes and b_bytes)
                else:
                    self.assertEqual(status, 2, text)
                    self.assertIn(f"kelvara-grid: {want}", text)
                    self.assertFalse(os.path.exists(self.path(maps)))
        # A group file without the group is refused as input, not a fault of the tool.
        with open(self.path("none.nml"), "w") as f:
            f.write("&FPATH FNAME = 'x' /\n")
        status, text = quietly(grid_cli.main, [source, "-o", self.path("h.nc"), "--params", self.path("none.nml")])
        self.assertEqual(status, 2, text)
        self.assertIn("none.nml: no group &MPARA", text)

    def test_missing_parameters_and_outputs_that_are_no_regular_file(self):
        source = grids.write(self.path("g.nc"), "latlon", hours=12)
        status, text = quietly(grid_cli.main, [source, "-o", self.path("m.nc"), "--param", "INALG_S=1000"])
        self.assertEqual(status, 2)
        self.assertIn("model parameters missing: GRALG_S, CAPALG_S, VOLALG_S, ABSTMP", text)
        os.symlink(self.path("elsewhere.nc"), self.path("link.nc"))
        os.mkfifo(self.path("fifo.nc"))
        for name, message in (("link.nc", "symbolic link"), ("fifo.nc", "not a regular file")):
            text = self.grid(source=source, maps=name, expect=2)
            self.assertIn(message, text)
        self.assertFalse(os.path.lexists(self.path("elsewhere.nc")))
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("fifo.nc")).st_mode))
        self.assertEqual(sorted(os.listdir(self.dir)), ["fifo.nc", "g.nc", "link.nc"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])


class SyntheticIceCap(GridCase):
    """The generator's ice cap in each layout: the corners, the cells beside the mask and 50 random
    cells (seed fixed) as kelvara-forcing --index and a run give them; then its maps drawn."""

    def test_sampled_cells_of_each_layout(self):
        from kelvara.grid import synthetic
        rng = np.random.default_rng(50)
        for layout in synthetic.LAYOUTS:
            with self.subTest(layout=layout):
                source = synthetic.write(self.path(f"cap-{layout}.nc"), layout, ny=12, nx=14, hours=96)
                self.grid("--mask", "ice_mask", source=source, maps=f"cap-{layout}-maps.nc")
                with netCDF4.Dataset(source) as f:
                    inside = f["ice_mask"][:] == 1
                beside = inside & ~(np.roll(inside, 1, 0) & np.roll(inside, -1, 0) & np.roll(inside, 1, 1)
                                    & np.roll(inside, -1, 1))
                sample = {(0, 0), (0, 13), (11, 0), (11, 13)} | {tuple(map(int, c)) for c in np.argwhere(beside)}
                cells = np.argwhere(inside)
                sample |= {tuple(map(int, cells[k])) for k in rng.choice(len(cells), 50, replace=False)}
                with netCDF4.Dataset(self.path(f"cap-{layout}-maps.nc")) as nc:
                    for i, j in sorted(sample):
                        if inside[i, j]:
                            self.assert_cell(nc, source, i, j)
                        else:
                            self.assertEqual(int(nc["cell_status"][i, j]), MASKED)

    def test_the_same_bytes_on_any_number_of_cores_and_in_bands_of_rows(self):
        from kelvara.grid import synthetic
        # Blocks of 64 cells; chunks of 3 rows, which the bands follow.
        source = synthetic.write(self.path("cap.nc"), "rotated", ny=16, nx=18, hours=48, chunks=(24, 3, 18))
        files = []
        for cores, band_bytes in ((1, grid_cli.BAND_BYTES), (3, grid_cli.BAND_BYTES), (2, 4 * 48 * 18 * 8 * 4)):
            with mock.patch.object(grid_cli, "BAND_BYTES", band_bytes):   # the last: 4 rows, cut to a chunk: 3
                self.grid("--mask", "ice_mask", "--cores", str(cores), source=source, maps=f"maps-{len(files)}.nc")
            with open(self.path(f"maps-{len(files)}.nc"), "rb") as f:
                files.append(f.read())
        self.assertEqual(files[0], files[1])
        self.assertEqual(files[0], files[2])

    def test_tasks_give_the_same_bytes_and_a_rerun_skips_the_blocks_done(self):
        from kelvara.grid import synthetic
        source = synthetic.write(self.path("cap.nc"), "latlon", ny=10, nx=12, hours=48, chunks=(48, 2, 12))
        self.grid("--mask", "ice_mask", source=source, maps="whole.nc")
        with netCDF4.Dataset(source) as f:
            # Whole chunks of 2 rows each, as many cells to run in each block as they allow.
            inside = np.flatnonzero(f["ice_mask"][:] == 1).tolist()
            fields = {"swe": "sd", "sst": "skt", "swdown": "ssrd", "snowfall": "sf"}
            blocks = grid_cli.task_blocks(grid_cli.parser().parse_args([source, "-o", "x"]), grid_cli.held_dataset(f),
                                          grid_cli.Grid(source, f, "sd"), inside, 3, fields)
        chunks = [{c // 12 // 2 for c in b} for b in blocks]
        self.assertTrue(all(blocks))
        self.assertEqual(sum(len(c) for c in chunks), len(set().union(*chunks)))   # no chunk in two blocks
        self.assertEqual(sorted(sum(blocks, [])), inside)
        for k in (1, 3):
            text = self.grid("--mask", "ice_mask", "--tasks", "3", "--task", str(k), source=source, maps="maps.nc")
            self.assertIn(f"task {k} of 3 done", text)
        self.assertFalse(os.path.exists(self.path("maps.nc")))
        text = self.grid("--mask", "ice_mask", "--tasks", "3", "-v", source=source, maps="maps.nc")
        self.assertIn("task 1 of 3: done before", text)
        self.assertIn("task 2 of 3: ", text)
        self.assertNotIn("task 2 of 3: done before", text)
        self.assertIn("task 3 of 3: done before", text)
        with open(self.path("whole.nc"), "rb") as a, open(self.path("maps.nc"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(sorted(os.listdir(self.dir)), ["cap.nc", "maps.nc", "whole.nc"])
        # A block kept from other parameters does not count.
        self.grid("--mask", "ice_mask", "--tasks", "2", "--task", "1", "--param", "GRALG_S=0.5", source=source)
        text = self.grid("--mask", "ice_mask", "--tasks", "2", "-v", source=source, maps="maps.nc")
        self.assertNotIn("done before", text)
        with open(self.path("whole.nc"), "rb") as a, open(self.path("maps.nc"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Nor one kept from a group file of --params that has changed since under the same name.
        group = self.path("model_param.nml")
        tasks = [source, "-o", self.path("again.nc"), "--mask", "ice_mask", "--params", group, "--tasks", "2"]
        for gralg_s, argv in ((0.5, ["--task", "1"]), (PARAMS["GRALG_S"], ["-v"])):
            with open(group, "w") as f:
                f.write(f"&MPARA {', '.join(f'{n} = {v!r}' for n, v in {**PARAMS, 'GRALG_S': gralg_s}.items())} /\n")
            status, text = quietly(grid_cli.main, [*tasks, *argv])
            self.assertEqual(status, 0, text)
        self.assertNotIn("done before", text)
        with netCDF4.Dataset(self.path("whole.nc")) as a, netCDF4.Dataset(self.path("again.nc")) as b:
            for name in ("peak_cells_XMD", "onset_time_mal", "growth_steps_XMDF"):
                np.testing.assert_array_equal(np.ma.filled(a[name][:], -7), np.ma.filled(b[name][:], -7))

    def test_kelvara_plot_draws_a_maps_file(self):
        from kelvara.grid import synthetic
        from kelvara.plot import cli as plot_cli
        source = synthetic.write(self.path("cap.nc"), "projected", ny=8, nx=9, hours=48)
        self.grid("--mask", "ice_mask", source=source)
        for metric in ("peak_cells", "onset_time"):
            status, text = quietly(plot_cli.main, [self.path("maps.nc"), "--metric", metric, "-o",
                                                   self.path(f"{metric}.pdf")])
            self.assertEqual(status, 0, text)
            with open(self.path(f"{metric}.pdf"), "rb") as f:
                pdf = f.read()
            self.assertIn(b"/FontFile2", pdf)          # TrueType (Type 42) fonts embedded
            self.assertNotIn(b"/Type3", pdf)
        status, text = quietly(plot_cli.main, [self.path("maps.nc"), "--metric", "bloom", "-o", self.path("x.pdf")])
        self.assertEqual(status, 2)
        self.assertIn("no maps of bloom (the file has growth_steps, last_biomass", text)
        self.assertFalse(os.path.exists(self.path("x.pdf")))
