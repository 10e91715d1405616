"""Observations as field people write them: dates in another form (--date-format), files without
a time column (--sample-time), samples between two steps (the nearest step within half a step)
and samples outside the forcing's period (--outside refuse|skip)."""

import os
import shutil
import subprocess
import tempfile
import unittest

KELVARA = os.environ["KELVARA_BIN"]
SRC = os.environ["KELVARA_SOURCE_DIR"]
TOOL = os.path.join(SRC, "tools", "kelvara-fit")
TINY = os.path.join(SRC, "tests", "data", "fit", "tiny")   # hourly steps, 1 to 3 June 2019


class ObservationRules(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fit-rules-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def fit(self, text, *args):
        obs = os.path.join(self.tmp, "obs.csv")
        with open(obs, "w") as f:
            f.write(text)
        out = os.path.join(self.tmp, "out")
        shutil.rmtree(out, ignore_errors=True)
        return subprocess.run([TOOL, "--kelvara", KELVARA, "--cores", "2", "--model", "mal", "--free",
                               "INALG_S,GRALG_S", "--no-plot", "--output", out, *args, TINY, obs],
                              capture_output=True, text=True)

    def test_day_month_year_without_a_time_column(self):
        text = "date,cells\n01.06.2019,1300\n02.06.2019,2000\n03.06.2019,2600\n"
        done = self.fit(text, "--date-format", "%d.%m.%Y", "--sample-time", "10:00")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("3 observations in", done.stdout)
        refused = {
            (): "obs.csv:1: no column 'time': the columns are date, time, cells and optionally sd or factor, "
                "site, note; for counts without a time of day give --sample-time HH:MM",
            ("--sample-time", "10:00"): "obs.csv:2: field date: '01.06.2019' is no date of the forcing's form "
                                        "YYYY-MM-DD; a day-first date: give --date-format %d.%m.%Y",
            ("--date-format", "%Y-%m-%d", "--sample-time", "10:00"):
                "obs.csv:2: field date: '01.06.2019' is not a date of --date-format '%Y-%m-%d'",
        }
        for args, message in refused.items():
            with self.subTest(args=args):
                done = self.fit(text, *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1)
        done = self.fit(text, "--sample-time", "9:5")
        self.assertEqual(done.returncode, 2)
        self.assertIn("not a time of day HH:MM: '9:5'", done.stderr)

    def test_spreadsheet_exports_are_named_with_the_option_that_reads_them(self):
        rows = [("2019-06-01", "10:00", "1300,5"), ("2019-06-02", "10:00", "2000,25"),
                ("2019-06-03", "10:00", "2600")]
        semicolons = "date;time;cells\n" + "".join(f"{d};{t};{c}\n" for d, t, c in rows)
        cases = [
            ("semicolons", semicolons, (), "unknown column 'date;time;cells'", "give --delimiter ';'"),
            ("decimal commas", semicolons, ("--delimiter", ";"), "field cells: not a number: '1300,5'",
             "give --decimal ,"),
            ("decimal commas between commas", 'date,time,cells\n2019-06-01,10:00,1300,5\n', (),
             "obs.csv:2: 4 fields, the header names 3", "give --decimal , with --delimiter ';'"),
            ("day first", "date,time,cells\n01/06/2019,10:00,1300\n", (), "field date: '01/06/2019'",
             "give --date-format %d/%m/%Y"),
        ]
        for label, text, args, message, hint in cases:
            with self.subTest(label):
                done = self.fit(text, *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertIn(hint, done.stderr)
        done = self.fit(semicolons, "--delimiter", ";", "--decimal", ",")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("3 observations in", done.stdout)

    def test_a_datetime_column_and_counts_per_millilitre(self):
        from kelvara.fit import observations as obsmod

        path = os.path.join(self.tmp, "counts.csv")
        with open(path, "w") as f:
            f.write("datetime,cells,sd\n2019-06-01 10:00:00,2.5,0.5\n2019-06-02T11:30,4,1\n")
        # 1 mm w.e. over a square metre is a litre: 2.5 cells per mL of a 4 mm layer are 10000 cells m-2.
        obs = obsmod.read(path, count_unit="cells/mL", sample_depth_mm=4.0)
        self.assertEqual([(o.date, o.time, o.cells) for o in obs.rows],
                         [("2019-06-01", "10:00", 10000.0), ("2019-06-02", "11:30", 16000.0)])
        same = obsmod.read(path)
        self.assertEqual([o.cells for o in same.rows], [2.5, 4.0])
        # The sd is converted with its count: the relative error stays.
        self.assertEqual([o.sigma_ln for o in obs.rows], [o.sigma_ln for o in same.rows])
        for kwargs, message in (({"count_unit": "cells/mL"}, "go together"),
                                ({"count_unit": "cells/mL", "sample_depth_mm": 0.0}, "must be more than 0"),
                                ({"sample_depth_mm": 3.0}, "go together")):
            with self.subTest(kwargs), self.assertRaisesRegex(obsmod.InputError, message):
                obsmod.read(path, **kwargs)
        done = self.fit("datetime,cells\n2019-06-01 10:00,1300\n2019-06-02 10:00,2000\n2019-06-03 10:00,2600\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("3 observations in", done.stdout)

    def test_models_as_a_list_as_free_parameters_are(self):
        from kelvara.fit import InputError, cli
        self.assertEqual(cli._models(["xmd,XMDF", "mal", "XMD"]), ["XMD", "XMDF", "mal"])
        with self.assertRaisesRegex(InputError, "--model: 'XMF' is not one of"):
            cli._models(["XM,XMF"])

    def test_between_steps_the_nearest_within_half_a_step(self):
        text = ("date,time,cells\n2019-06-01,10:20,1300\n2019-06-02,11:37,2000\n2019-06-03,12:00,2600\n"
                "2019-06-01,16:00,1500\n")
        done = self.fit(text)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("line 2: the sample at 2019-06-01 10:20 is taken at the step of 2019-06-01 10:00, "
                      "the nearest within half a step", done.stdout)
        self.assertIn("line 3: the sample at 2019-06-02 11:37 is taken at the step of 2019-06-02 12:00", done.stdout)

    def test_samples_on_made_up_forcing_are_warned_of(self):
        # the provenance file beside the forcing names sst made up at 10:30 on 1 June, from half-hourly
        # data: it went into the hourly record of 11:00 (record 12), where a sample is taken
        case = os.path.join(self.tmp, "case")
        shutil.copytree(TINY, case)
        forcing = os.path.join(case, "forcing", "t_i.csv")
        runs = ('{"column": "sst", "start": "2019-06-01 10:30", "end": "2019-06-01 10:30", "values": 1, '
                '"method": "interpolated", "records": [12, 12]}')
        with open(os.path.join(case, "forcing", "t_i.json"), "w") as f:
            f.write(f'{{"forcing_bytes": {os.path.getsize(forcing)}, "filled_runs": [{runs}]}}\n')
        obs = os.path.join(self.tmp, "obs.csv")
        with open(obs, "w") as f:
            f.write("date,time,cells\n2019-06-01,08:00,1200\n2019-06-01,11:00,1300\n2019-06-02,12:00,2000\n"
                    "2019-06-03,12:00,2600\n")
        done = subprocess.run([TOOL, "--kelvara", KELVARA, "--cores", "2", "--model", "mal", "--free",
                               "INALG_S,GRALG_S", "--no-plot", "--output", os.path.join(self.tmp, "out"), case, obs],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"warning: {obs}: line 3: sampled on forcing made up by kelvara-forcing --fill (first: sst "
                      "interpolated 2019-06-01 10:30 to 2019-06-01 11:00); the fit there rests on invented forcing",
                      done.stdout)

    def test_outside_the_period_refused_or_left_out(self):
        text = ("date,time,cells\n2019-06-01,10:00,1300\n2019-06-02,12:00,2000\n2019-06-03,12:00,2600\n"
                "2019-06-05,12:00,2600\n2019-06-01,16:00,1500\n")
        done = self.fit(text)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("obs.csv:5: fields date and time: no step of the forcing file", done.stderr)
        done = self.fit(text, "--outside", "skip")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("line 5: 2019-06-05 12:00 is outside the forcing's period; left out (--outside skip)",
                      done.stdout)
        self.assertIn("4 observations in", done.stdout)
        done = self.fit("date,time,cells\n2019-07-05,12:00,2600\n", "--outside", "skip")
        self.assertEqual(done.returncode, 2)
        self.assertIn("every sample is outside the period of the forcing file", done.stderr)


if __name__ == "__main__":
    unittest.main()
