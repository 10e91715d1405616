"""Sweep files: YAML keys given twice, the member limit, values listed twice, member names, merge
keys and shared site settings, and hostile files refused in one line within bounds of time and memory."""
import os
import tempfile
import time
import unittest

from kelvara.sweep import file as ks

SITE = "sites:\n  A: {forcing: a_i.csv, dtype: 60, cal_step: 3600}\n"
FIXED = "fixed: {inalg_s: 1000.0, gralg_s: 0.01, capalg_s: 1.0e+6, volalg_s: 1.0e-6, abstmp: 0.0}\n"


class SweepFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        open(os.path.join(self.dir.name, "a_i.csv"), "w").close()
        open(os.path.join(self.dir.name, "b_i.csv"), "w").close()

    def tearDown(self):
        self.dir.cleanup()

    def load(self, text, name="s.yaml"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return ks.load_sweep(path)

    def refused(self, text, message, name="s.yaml"):
        with self.assertRaises(ks.SweepError) as e:
            self.load(text, name)
        self.assertIn(message, str(e.exception))

    def test_yaml_key_given_twice_is_refused_with_its_line(self):
        cases = [
            # a second sites block would drop the first site's members
            (SITE + FIXED + "sites:\n  B: {forcing: b_i.csv, dtype: 60, cal_step: 3600}\n",
             "s.yaml:4: 'sites' is given twice (first on line 1)"),
            # a parameter given twice in one block would take the last value
            (SITE + "fixed:\n  inalg_s: 1000.0\n  gralg_s: 0.01\n  gralg_s: 0.02\n",
             "s.yaml:6: 'gralg_s' is given twice (first on line 5)"),
            # a site named twice
            ("sites:\n  A: {forcing: a_i.csv, dtype: 60, cal_step: 3600}\n"
             "  A: {forcing: b_i.csv, dtype: 60, cal_step: 3600}\n" + FIXED,
             "s.yaml:3: 'A' is given twice (first on line 2)"),
            # a key twice inside a flow mapping
            (SITE.replace("dtype: 60,", "dtype: 60, dtype: 30,") + FIXED,
             "s.yaml:2: 'dtype' is given twice (first on line 2)"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                self.refused(text, message)

    def test_a_site_name_is_refused_at_once_when_its_members_directories_cannot_be_named(self):
        # A member's directory is SITE-DIGEST (10 hexadecimal digits), one name of at most 255 bytes.
        for length in (244, 245, 300):
            with self.subTest(length=length):
                text = SITE.replace("A:", "a" * length + ":") + FIXED
                if length > 244:
                    self.refused(text, f"s.yaml: site '{'a' * 20}...': the name has {length} characters; a site "
                                       "name has at most 244 (it names the members' directories)")
                    continue
                member, = self.load(text).members
                os.makedirs(os.path.join(self.dir.name, member.directory))
                self.assertEqual(len(os.path.basename(member.directory)), 255)

    def test_toml_table_given_twice_is_refused(self):
        self.refused('[sites.A]\nforcing = "a_i.csv"\ndtype = 60\ncal_step = 3600\n[sites.A]\ndtype = 30\n',
                     "not a valid TOML file", "s.toml")

    def test_member_count_over_the_limit_is_refused_before_anything_is_built(self):
        # 3 ranges of 1300 values: 1300^3 = 2,197,000,000 members of the one site.
        text = SITE + "fixed: {inalg_s: 1000.0, volalg_s: 1.0e-6}\nvary:\n" + "".join(
            f"  {p}: {{start: 1, stop: 1300, step: 1}}\n" for p in ("gralg_s", "capalg_s", "abstmp"))
        self.refused(text, f"the sweep has 2197000000 members; at most {ks.MEMBER_LIMIT} are run")
        # One range of 10^9 + 1 values, refused by its count before a value is made.
        text = SITE + FIXED.replace("gralg_s: 0.01, ", "") + "vary: {gralg_s: {start: 0, stop: 1, step: 1.0e-9}}\n"
        self.refused(text, "the sweep has 1000000001 members")

    def test_sets_the_models_cannot_take_are_refused_by_the_parameters_rule(self):
        fixed = "fixed: {inalg_s: 1000.0, gralg_s: 0.01, volalg_s: 1.0e-6, abstmp: 0.0}\n"
        cases = [
            (fixed + "vary: {capalg_s: [1.0e+6, 0.0]}\n", "parameter set 2", "CAPALG_S = 0.0 must be more than 0"),
            (fixed.replace("inalg_s: 1000.0", "inalg_s: -1.0") + "vary: {capalg_s: [1.0e+6]}\n",
             "parameter set 1", "INALG_S = -1.0 must be more than 0"),
        ]
        for extra, number, message in cases:
            with self.subTest(message):
                with self.assertRaises(ks.SweepError) as e:
                    self.load(SITE + extra)
                self.assertIn(number, str(e.exception))
                self.assertIn(message, str(e.exception))
        # K at or below N0 is a set the models run (with a flat or falling curve).
        self.assertEqual(len(self.load(SITE + fixed + "vary: {capalg_s: [1000.0, 10.0]}\n").members), 2)

    def test_a_value_listed_twice_is_refused(self):
        text = SITE + FIXED.replace("gralg_s: 0.01, ", "") + "vary: {gralg_s: [0.1, 0.2, 0.1]}\n"
        self.refused(text, "vary.gralg_s[3]: 0.1 is already listed at [1]")

    def test_member_names_follow_the_values_not_their_places(self):
        base = SITE + FIXED.replace("gralg_s: 0.01, ", "")
        first = self.load(base + "vary: {gralg_s: [0.1, 0.2]}\n")
        later = self.load(base + "vary: {gralg_s: [0.05, 0.1, 0.2]}\n")
        names = [m.id for m in first.members]
        self.assertEqual(names, [m.id for m in later.members][1:])
        self.assertEqual(len(set(m.id for m in later.members)), 3)
        for name in names:
            self.assertRegex(name, r"^A-[0-9a-f]{10}$")
        # The same values at another site make other names.
        two = self.load(SITE + "  B: {forcing: b_i.csv, dtype: 60, cal_step: 3600}\n"
                        + FIXED.replace("gralg_s: 0.01, ", "") + "vary: {gralg_s: [0.1]}\n")
        self.assertEqual(two.members[0].id, names[0])
        self.assertNotEqual(two.members[1].id[2:], names[0][2:])

    def test_shared_site_settings_by_merge_keys_and_defaults(self):
        yaml_text = ("sites:\n  A: &site {forcing: a_i.csv, dtype: 60, cal_step: 3600}\n"
                     "  B:\n    <<: *site\n    forcing: b_i.csv\n    cal_step: 1800\n" + FIXED)
        toml_text = ('[defaults]\ndtype = 60\ncal_step = 3600\n[sites.A]\nforcing = "a_i.csv"\n'
                     '[sites.B]\nforcing = "b_i.csv"\ncal_step = 1800\n[fixed]\ninalg_s = 1000.0\n'
                     'gralg_s = 0.01\ncapalg_s = 1e6\nvolalg_s = 1e-6\nabstmp = 0.0\n')
        yaml_defaults = ("defaults: {dtype: 60, cal_step: 3600}\nsites:\n  A: {forcing: a_i.csv}\n"
                         "  B: {forcing: b_i.csv, cal_step: 1800}\n" + FIXED)
        for name, text in (("s.yaml", yaml_text), ("s.toml", toml_text), ("d.yaml", yaml_defaults)):
            with self.subTest(file=name):
                sweep = self.load(text, name)
                got = [(s.name, os.path.basename(s.forcing), s.dtype, s.cal_step) for s in sweep.sites]
                self.assertEqual(got, [("A", "a_i.csv", 60, 3600), ("B", "b_i.csv", 60, 1800)])
        # A key of the mapping itself still may not come twice beside a merge.
        self.refused("sites:\n  A: &site {forcing: a_i.csv, dtype: 60, cal_step: 3600}\n"
                     "  B:\n    <<: *site\n    dtype: 30\n    dtype: 60\n" + FIXED, "'dtype' is given twice")
        self.refused("defaults: {delt_t: 0}\n" + SITE + FIXED, "[defaults]: unknown setting 'delt_t'")

    def test_hostile_files_are_refused_in_one_line_within_bounds(self):
        laughs = "a0: &a0 [" + ",".join(['"lol"'] * 9) + "]\n" + "".join(
            f"a{k}: &a{k} [" + ",".join([f"*a{k - 1}"] * 9) + "]\n" for k in range(1, 9))
        cases = [
            ("deep YAML", "a: " + "[" * 5000 + "]" * 5000 + "\n", "s.yaml", "nested deeper than 32 levels"),
            ("deep TOML", "a = " + "[" * 5000 + "]" * 5000 + "\n", "s.toml", "nested deeper than"),
            ("deep TOML tables", "a = " + "{b = " * 40 + "1" + "}" * 40 + "\n", "s.toml", "nested deeper than 32"),
            ("401 digits", SITE + FIXED.replace("abstmp: 0.0", "abstmp: " + "9" * 401), "s.yaml",
             "fixed.abstmp: a whole number of 401 digits is too large"),
            ("401 digits TOML", "timeout = " + "9" * 401 + "\n", "s.toml",
             "timeout: a whole number of 401 digits is too large"),
            ("a date that is none", SITE + FIXED + "timeout: 2019-02-30\n", "s.yaml", "'2019-02-30' is not a number"),
            ("billion laughs", laughs, "s.yaml", "stands for more than"),
            ("many aliases", "a: &a 1\nb: [" + ",".join(["*a"] * 2000) + "]\n", "s.yaml", "more than 1000 aliases"),
            ("not UTF-8", "a: \xff\n", "s.yaml", "not UTF-8"),
            ("a brace in a path", SITE.replace("a_i.csv", "'x{y}_i.csv'"), "s.yaml", "holds '{', which the workflow"),
            ("a line feed in a path", SITE.replace("a_i.csv", '"x\\ny_i.csv"'), "s.yaml", "holds '\\n'"),
            ("a site name of 300 characters", SITE.replace("  A:", "  " + "s" * 300 + ":") + FIXED, "s.yaml",
             "the name has 300 characters; a site name has at most 244"),
        ]
        for name, text, file_name, message in cases:
            with self.subTest(case=name):
                path = os.path.join(self.dir.name, file_name)
                with open(path, "wb") as f:
                    f.write(text.encode("latin-1"))
                began = time.monotonic()
                with self.assertRaises(ks.SweepError) as e:
                    ks.load_sweep(path)
                self.assertLess(time.monotonic() - began, 5)
                self.assertIn(message, str(e.exception))
                self.assertNotIn("\n", str(e.exception))
        for special in ("/dev/zero", self.dir.name):
            with self.subTest(case=special):
                link = os.path.join(self.dir.name, "z.yaml")
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(special, link)
                with self.assertRaises(ks.SweepError) as e:
                    ks.load_sweep(link)
                self.assertIn("not a regular file", str(e.exception))
        big = os.path.join(self.dir.name, "big.yaml")
        with open(big, "wb") as f:
            f.truncate(ks.SWEEP_FILE_LIMIT + 1)
        with self.assertRaises(ks.SweepError) as e:
            ks.load_sweep(big)
        self.assertIn(f"larger than {ks.SWEEP_FILE_LIMIT} bytes", str(e.exception))


if __name__ == "__main__":
    unittest.main()
