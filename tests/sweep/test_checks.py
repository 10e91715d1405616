"""kelvara-check on every member's parameters: a value that makes columns of the results useless is
found wherever it stands in its list, marked in summary.csv and failures.txt, and checked once."""
import csv
import json
import os
import tempfile
import unittest
from unittest import mock

from kelvara.sweep import file as ks
from kelvara.sweep import checks as param_checks
from kelvara.sweep import tables

CHECKER = os.path.join(os.path.dirname(os.environ.get("KELVARA_SWEEP_SUMMARY", "")), "kelvara-check")
FORCING = ("date,time,swe,sst,swdown,snfall\n-,-,mm w.e.,degC,W/m2,m w.e./h\n"
           + "".join(f"2019-06-01,{h:02d}:00,120.0,0.0,300.0,0.0\n" for h in range(6, 16)))


@unittest.skipUnless(os.access(CHECKER, os.X_OK), "no kelvara-check beside the summary helper")
class MemberCheckTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "a_i.csv"), "w") as f:
            f.write(FORCING)
        path = os.path.join(self.dir.name, "s.yaml")
        with open(path, "w") as f:
            f.write("sites:\n  A: {forcing: a_i.csv, dtype: 60, cal_step: 3600}\n"
                    "fixed: {inalg_s: 1000.0, gralg_s: 0.001, volalg_s: 1.0e-6, abstmp: 0.0}\n"
                    "vary: {capalg_s: [1.0e+6, 500.0, 2.0e+6]}\n")
        self.sweep = ks.load_sweep(path)
        os.makedirs(os.path.join(self.sweep.output, ".sweep"))

    def tearDown(self):
        self.dir.cleanup()

    def test_the_second_value_of_a_list_is_checked_and_answers_are_kept(self):
        scratch = os.path.join(self.dir.name, "scratch")
        found = param_checks.check_members(self.sweep, CHECKER, scratch)
        second = self.sweep.members[1].id
        self.assertEqual(list(found), [second])
        self.assertEqual(len(found[second]), 1)
        self.assertRegex(found[second][0], r"^model_param\.nml:\d+: warning: CAPALG_S = 500 is not above INALG_S")
        self.assertFalse(os.path.exists(os.path.join(scratch, "params")))
        # Checked once: a second look asks the cache, not the checker.
        with mock.patch("subprocess.run", side_effect=AssertionError("the checker ran again")):
            self.assertEqual(param_checks.check_members(self.sweep, CHECKER, scratch), found)

    def test_warned_members_are_marked_in_the_tables(self):
        out = self.sweep.output
        members = []
        for k, m in enumerate(self.sweep.members):
            d = os.path.join(out, "members", m.id)
            os.makedirs(d)
            with open(os.path.join(d, "status.json"), "w") as f:
                json.dump({"ok": False, "problem": "kelvara ended with exit status 59", "exit_status": 59}, f)
            record = {"id": m.id, "site": "A", "fields": m.parameter_fields(), "directory": d, "results": "a_o.csv"}
            if k == 1:
                record["warnings"] = ["model_param.nml:7: warning: CAPALG_S = 0 is not above INALG_S = 1000: x"]
            members.append(record)
        path = os.path.join(out, "members.json")
        with open(path, "w") as f:
            json.dump({"long_table": "csv", "members": members}, f)
        tables.collect(path, out)
        with open(os.path.join(out, "summary.csv"), newline="") as f:
            checks = [r["check"] for r in csv.DictReader(f)]
        self.assertEqual(checks, ["", "CAPALG_S = 0 is not above INALG_S = 1000: x", ""])
        with open(os.path.join(out, "failures.txt")) as f:
            report = f.read()
        self.assertIn(f"1 member warned by kelvara-check: CAPALG_S = 0 is not above INALG_S = 1000: x\n"
                      f"  members: {members[1]['id']}\n", report)


if __name__ == "__main__":
    unittest.main()
