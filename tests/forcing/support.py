"""What the forcing tests share: the tools, and fixtures written on the spot."""

import io
import os
import subprocess
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

SOURCE_DIR = os.environ.get("KELVARA_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
TOOLS = os.path.join(SOURCE_DIR, "tools")
TOOL = os.path.join(TOOLS, "kelvara-forcing")
KELVARA = os.environ.get("KELVARA_BIN", os.path.join(SOURCE_DIR, "build", "kelvara"))
CHECK = os.environ.get("KELVARA_CHECK_BIN", os.path.join(SOURCE_DIR, "build", "kelvara-check"))


class TempDirCase(unittest.TestCase):
    """A test case with a scratch directory `self.dir`."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        return path

    def workdir(self, name="wd"):
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        return path


def run_tool(*args):
    """(exit status, standard output, standard error) of the command."""
    done = subprocess.run([TOOL, *args], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def run_main(*args):
    """The same in this process (faster, for the many refusals)."""
    from kelvara.forcing import cli
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        try:
            status = cli.main(list(args))
        except SystemExit as exit_:
            status = exit_.code
    return status, out.getvalue(), err.getvalue()


def read_forcing(path):
    """(header lines, rows of (date, time, swe, sst, swdown, snfall)) of a forcing file."""
    with open(path, encoding="ascii") as f:
        lines = f.read().split("\n")
    assert lines[-1] == "", "the last record has no line end"
    rows = []
    for line in lines[2:-1]:
        d, t, *values = line.split(",")
        rows.append((d, t, *[float(v) for v in values]))
    return lines[:2], rows


def run_kelvara(workdir):
    """Runs kelvara in `workdir`; returns (exit status, standard output + error)."""
    done = subprocess.run([KELVARA], cwd=workdir, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def smet_text(fields, rows, *, station="S1", tz=1, lat=46.83, lon=9.81, nodata=-999, extra=""):
    """A SMET file's text: `fields` after timestamp, `rows` of (ISO time, values...)."""
    head = ["SMET 1.1 ASCII", "[HEADER]", f"station_id = {station}"]
    if lat is not None:
        head += [f"latitude = {lat}", f"longitude = {lon}"]
    if tz is not None:
        head.append(f"tz = {tz}")
    head += [f"nodata = {nodata}", "fields = timestamp " + " ".join(fields)]
    if extra:
        head.append(extra)
    head.append("[DATA]")
    return "\n".join(head + [" ".join(str(v) for v in row) for row in rows]) + "\n"


def hourly(start, n):
    """n ISO time stamps an hour apart from `start` (YYYY-MM-DDTHH:MM)."""
    import datetime as dt
    t0 = dt.datetime.fromisoformat(start)
    return [(t0 + dt.timedelta(hours=i)).strftime("%Y-%m-%dT%H:%M") for i in range(n)]
