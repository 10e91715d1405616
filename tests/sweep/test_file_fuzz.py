"""The sweep-file reader under generated input: documents of random shape and mutated valid files,
in TOML and YAML.  Every one is either read or refused with a SweepError of one line; nothing else
is raised, and none takes long."""
import os
import tempfile
import time
import unittest

from hypothesis import HealthCheck, given, settings, strategies as st

from kelvara.sweep import file as ks

VALID_TOML = """output = "out"
[defaults]
dtype = 60
cal_step = 3600
[sites.A]
forcing = "a_i.csv"
[fixed]
inalg_s = 1000.0
volalg_s = 1e-06
abstmp = 0.0
[vary]
gralg_s = [0.0005, 0.001]
capalg_s = { start = 1e6, stop = 3e6, step = 1e6 }
[latin_hypercube]
size = 3
seed = 42
ranges = { abstmp = [-1.0, 1.0] }
""".replace("abstmp = 0.0\n", "")
VALID_YAML = """output: out
sites:
  A: &site {forcing: a_i.csv, dtype: 60, cal_step: 3600}
  B:
    <<: *site
    cal_step: 1800
fixed: {inalg_s: 1000.0, volalg_s: 1.0e-6, abstmp: 0.0}
vary:
  gralg_s: [0.0005, 0.001]
  capalg_s: {start: 1.0e+6, stop: 3.0e+6, step: 1.0e+6}
"""
KEYS = list(ks.TOP_KEYS) + list(ks.SITE_KEYS) + list(ks.REAL_PARAMETERS) + ["start", "stop", "step", "A", "<<"]
SCALARS = st.one_of(st.integers(), st.integers(min_value=10 ** 300, max_value=10 ** 420), st.floats(),
                    st.booleans(), st.text(max_size=20), st.sampled_from(["a_i.csv", "x{y}_i.csv", "2019-02-30",
                                                                          "1e-6", "nan", "-inf", "\n"]))
DOCUMENTS = st.recursive(SCALARS, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(st.sampled_from(KEYS), inner, max_size=5)), max_leaves=30)


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value).replace("inf", "inf").replace("nan", "nan")
    if isinstance(value, str):
        return '"' + "".join(c if c.isprintable() and c not in '"\\' else f"\\u{ord(c):04x}" for c in value) + '"'
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    return "{" + ", ".join(f'"{k}" = {_toml_value(v)}' for k, v in value.items()) + "}"


class SweepFileFuzzTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        open(os.path.join(cls.dir.name, "a_i.csv"), "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def read(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        began = time.monotonic()
        try:
            ks.load_sweep(path)
        except ks.SweepError as e:
            self.assertNotIn("\n", str(e))
            self.assertTrue(str(e))
        self.assertLess(time.monotonic() - began, 5.0)

    @settings(max_examples=300, deadline=None, database=None, derandomize=True,
              suppress_health_check=[HealthCheck.too_slow])
    @given(DOCUMENTS)
    def test_documents_of_any_shape(self, document):
        import yaml
        self.read("g.yaml", yaml.safe_dump(document, allow_unicode=True).encode("utf-8", "surrogatepass"))
        if isinstance(document, dict):
            self.read("g.toml", "\n".join(f'"{k}" = {_toml_value(v)}' for k, v in document.items())
                      .encode("utf-8", "surrogatepass"))

    @settings(max_examples=400, deadline=None, database=None, derandomize=True,
              suppress_health_check=[HealthCheck.too_slow])
    @given(st.sampled_from([("m.toml", VALID_TOML), ("m.yaml", VALID_YAML)]),
           st.lists(st.tuples(st.integers(0, 10 ** 6), st.integers(0, 4), st.binary(max_size=8)), max_size=6))
    def test_mutated_valid_files(self, case, edits):
        name, text = case
        data = bytearray(text.encode())
        for at, cut, insert in edits:
            at %= len(data) + 1
            data[at:at + cut] = insert
        self.read(name, bytes(data))


if __name__ == "__main__":
    unittest.main()
