"""Property test of the map-file reader: any text, and any map file made of
its own keys with values of any kind, is read or refused with a Refused (a
one-line message), never another error; a map accepted then reads a small
table or refuses it the same way."""

import math
import os
import tempfile
import unittest

from hypothesis import HealthCheck, example, given, settings, strategies as st


from kelvara.forcing import csvsource
from kelvara.forcing.source import Refused

KEYS = sorted(csvsource._MAP_KEYS) + ["delimter", "map.x"]
TABLE = "time;T,R\n2019-03-01T00:00;1,5\n2019-03-01T01:00;NA,6\n2019-03-01T02:00;2,7\n"


def toml_value(v):
    """A TOML text of a Python value (numbers, texts, booleans, lists)."""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return "nan" if math.isnan(v) else ("inf" if v > 0 else "-inf") if math.isinf(v) else repr(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    return "[" + ", ".join(toml_value(x) for x in v) + "]"


scalars = st.one_of(st.integers(-10 ** 6, 10 ** 6), st.floats(allow_nan=True), st.booleans(),
                    st.sampled_from([",", ";", "whitespace", ".", "NA", "time", "T", "R", "%Y", ""]),
                    st.text(max_size=8))
values = st.one_of(scalars, st.lists(scalars, max_size=4))
tables = st.dictionaries(st.sampled_from(["sst", "swe", "swdown", "snowfall", "T", "R", "x"]),
                         st.one_of(st.sampled_from(["T", "R", "T+R", "degC", "1000", "W m-2"]), scalars),
                         max_size=3)


@st.composite
def map_files(draw):
    lines = []
    for key in draw(st.lists(st.sampled_from(KEYS), max_size=6, unique=True)):
        if key in ("map", "units", "set"):
            continue
        lines.append(f"{key} = {toml_value(draw(values))}")
    for key in draw(st.lists(st.sampled_from(["map", "units", "set"]), max_size=3, unique=True)):
        lines.append(f"[{key}]")
        lines += [f'"{k}" = {toml_value(v)}' for k, v in draw(tables).items()]
    return "\n".join(lines) + "\n"


class MapFileFuzzTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.map = os.path.join(self._tmp.name, "m.toml")
        self.table = os.path.join(self._tmp.name, "t.csv")
        with open(self.table, "w") as f:
            f.write(TABLE)

    def tearDown(self):
        self._tmp.cleanup()

    def read(self, data):
        with open(self.map, "wb") as f:
            f.write(data)
        try:
            got = csvsource.read_map_file(self.map)
        except Refused as err:
            self.assertNotIn("\n", str(err))
            return
        got["fields"] = ["T", "R"]
        try:
            csvsource.read(self.table, got)
        except Refused:
            pass

    @settings(max_examples=300, deadline=None, database=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(map_files())
    @example("lat = 0.0\ntime = []\n")  # found by this test: an empty list of time columns
    def test_map_files_of_its_own_keys(self, text):
        self.read(text.encode("utf-8"))

    @settings(max_examples=200, deadline=None, database=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(st.binary(max_size=200))
    def test_any_bytes(self, data):
        self.read(data)


if __name__ == "__main__":
    unittest.main()
