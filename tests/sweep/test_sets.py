"""Tables of parameter sets for a sweep: a CSV of sets (with a site column or without) and a fit's
kept posterior draws become members, one per row and site; bad tables are refused in one line
naming the row and the column."""
import json
import os
import tempfile
import unittest

from kelvara.sweep import sets
from kelvara.sweep import file as ks

SITES = ("sites:\n  A: {forcing: a_i.csv, dtype: 60, cal_step: 3600}\n"
         "  B: {forcing: b_i.csv, dtype: 60, cal_step: 3600}\n")


class SetsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        for name in ("a_i.csv", "b_i.csv"):
            open(self.path(name), "w").close()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def load(self, sweep_text, table):
        return ks.load_sweep(self.write("s.yaml", sweep_text), sets=table)

    def test_rows_become_members_per_site(self):
        table = sets.read_table(self.write("sets.csv", "GRALG_S,capalg_s,Site\n0.01,1e6,A\n0.02,2e6,B\n"
                                           "0.03,3e6,A\n"))
        self.assertEqual(table.columns, ["gralg_s", "capalg_s"])
        sweep = self.load(SITES + "fixed: {inalg_s: 1000.0, volalg_s: 1.0e-6, abstmp: 0.0}\n", table)
        got = [(m.site.name, m.params["gralg_s"], m.params["capalg_s"], m.params["inalg_s"]) for m in sweep.members]
        self.assertEqual(got, [("A", 0.01, 1e6, 1000.0), ("B", 0.02, 2e6, 1000.0), ("A", 0.03, 3e6, 1000.0)])
        # Without a site column every row runs at every site; equal rows stay two members.
        table = sets.read_table(self.write("plain.csv", "gralg_s\n0.01\n0.01\n"))
        sweep = self.load(SITES + "fixed: {inalg_s: 1000.0, capalg_s: 1e6, volalg_s: 1.0e-6, abstmp: 0.0}\n",
                          table)
        self.assertEqual([m.site.name for m in sweep.members], ["A", "B", "A", "B"])
        self.assertEqual(len({m.id for m in sweep.members}), 4)

    def test_bad_tables_refused_naming_row_and_column(self):
        cases = [  # table, words of the message
            ("gralg_s,nope\n0.01,1\n", "line 1: column 2 ('nope'): not a parameter"),
            ("gralg_s,inalg_s\n0.01,nan\n", "line 2: column INALG_S: NaN is not a value"),
            ("gralg_s,inalg_s\n0.01,0\n", "line 2: column INALG_S: 0.0 is not positive"),
            ("gralg_s,capalg_s\n0.01,1e6\n-0.01,1e6\n", "line 3: column GRALG_S: -0.01 is not positive"),
            ("gralg_s,abstmp\n0.01,warm\n", "line 2: column ABSTMP: not a number: 'warm'"),
            ("gralg_s,abstmp\n0.01,inf\n", "line 2: column ABSTMP: not a finite number"),
            ("gralg_s,abstmp\n0.01\n", "line 2: 1 fields, not 2"),
            ("gralg_s,GRALG_S\n0.01,0.02\n", "column gralg_s: given twice"),
            ("gralg_s\n", "no set below the header"),
            ("", "empty"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                with self.assertRaises(ks.SweepError) as caught:
                    sets.read_table(self.write("bad.csv", text))
                self.assertIn(words, str(caught.exception))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)

    def test_sets_against_the_sweep_file(self):
        fixed = "fixed: {inalg_s: 1000.0, volalg_s: 1.0e-6, abstmp: 0.0}\n"
        table = sets.read_table(self.write("t.csv", "gralg_s,capalg_s,site\n0.01,1e6,C\n"))
        cases = [  # sweep text, table, words
            (SITES + fixed, table, "line 2: column site: no site 'C'"),
            (SITES + fixed, sets.read_table(self.write("u.csv", "gralg_s\n0.01\n")), "no value for capalg_s"),
            (SITES + fixed, sets.read_table(self.write("v.csv", "gralg_s,capalg_s,inalg_s\n0.01,1e6,5\n")),
             "inalg_s is given more than once"),
            (SITES + fixed + "vary: {capalg_s: [1e6, 2e6]}\n", sets.read_table(self.write("w.csv", "gralg_s\n0.01\n")),
             "takes the place of [vary]"),
        ]
        for text, given, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(ks.SweepError) as caught:
                    self.load(text, given)
                self.assertIn(words, str(caught.exception))

    def test_evenly_spaced_draws(self):
        cases = [  # kept draws, draws asked, indices
            (10, 4, [0, 3, 6, 9]),
            (11, 3, [0, 5, 10]),
            (10, 1, [5]),
            (5, None, [0, 1, 2, 3, 4]),
            (5, 9, [0, 1, 2, 3, 4]),
            (7, 7, [0, 1, 2, 3, 4, 5, 6]),
        ]
        for count, wanted, indices in cases:
            with self.subTest(count=count, wanted=wanted):
                self.assertEqual(sets.evenly_spaced(count, wanted).tolist(), indices)

    def test_fit_draws_as_sets(self):
        fit = self.path("fit")
        os.mkdir(fit)
        with open(os.path.join(fit, "fit.json"), "w") as f:
            json.dump({"comparison": [{"model": "XM"}], "models": {"XM": {"parameters": {
                "inalg_s": {"value": 900.0}, "gralg_s": {"value": 0.02}, "capalg_s": {"value": 1e6},
                "volalg_s": {"value": 1e-6}, "abstmp": {"value": 0.0}}}}}, f)
        with open(os.path.join(fit, "posterior.csv"), "w") as f:
            f.write("model,walker,step,INALG_S,GRALG_S,log_prob\n")
            for step in range(2, 5):
                for walker in range(2):
                    f.write(f"XM,{walker},{step},{1000 + 10 * step + walker},{0.01 * step},-1.5\n")
        table = sets.fit_sets(fit, draws=3)
        # Six draws, three evenly spaced: the first, the fourth (index 2.5 rounded up) and the last.
        self.assertEqual([(r["inalg_s"], r["gralg_s"]) for r in table.rows],
                         [(1020.0, 0.02), (1031.0, 0.03), (1041.0, 0.04)])
        self.assertEqual({r["capalg_s"] for r in table.rows}, {1e6})
        self.assertEqual(len(sets.fit_sets(fit).rows), 6)
        with self.assertRaises(ks.SweepError) as caught:
            sets.fit_sets(fit, model="XMD")
        self.assertIn("no fit of model XMD", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
