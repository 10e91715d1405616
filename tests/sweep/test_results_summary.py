"""The summary of a results file, by the batch runner's own reader and by the compiled helper
(KELVARA_SWEEP_SUMMARY names it): both give the texts worked out here by hand."""
import os
import subprocess
import tempfile
import unittest

from kelvara.sweep import batch

HEADER = batch.RESULTS_HEADER.decode()
Z = "0.0000000E+00"


def line(date, time, gt, cl, bio, xmdf_gt=None):
    """A results line whose four models carry the same values, XMDF's growth time aside."""
    model = [gt, cl, bio]
    return ",".join([date, time] + model * 3 + [xmdf_gt or gt, cl, bio])


def fields(peak_cl, peak_date, peak_time, peak_bio, final_gt, longest_gt, xmdf_final=None, xmdf_longest=None):
    one = [peak_cl, peak_date, peak_time, peak_bio, final_gt, longest_gt]
    xmdf = [peak_cl, peak_date, peak_time, peak_bio, xmdf_final or final_gt, xmdf_longest or longest_gt]
    return one * 3 + xmdf


CASES = [
    # name, results lines, melt-out visible, rows, summary fields
    ("header only", [], True, 0, [""] * 24 + ["", ""]),
    # Snow for 3 steps, bare at 13:00, a 1-step snow at 14:00, bare again: the longest spell
    # (10:00-12:00) ends at 13:00.  The growth time peaks at 3, the last one is 0.
    ("melt-out after the longest spell", [
        line("2019-07-01", "10:00", "1.000000", "1001.000", "1.001000"),
        line("2019-07-01", "11:00", "2.000000", "1002.002", "1.002002"),
        line("2019-07-01", "12:00", "3.000000", "1003.005", "1.003005"),
        line("2019-07-01", "13:00", Z, Z, Z),
        line("2019-07-01", "14:00", "1.000000", "1001.000", "1.001000"),
        line("2019-07-01", "15:00", Z, Z, Z)], True, 6,
     fields("1003.005", "2019-07-01", "12:00", "1.003005", Z, "3.000000") + ["2019-07-01", "13:00"]),
    ("melt-out not visible", [
        line("2019-07-01", "10:00", "1.000000", "1001.000", "1.001000"),
        line("2019-07-01", "11:00", Z, Z, Z)], False, 2,
     fields("1001.000", "2019-07-01", "10:00", "1.001000", Z, "1.000000") + ["", ""]),
    # A short spell that melts, then a longer one that lasts to the end: no melt-out.
    ("snow to the end", [
        line("2019-01-01", "00:00", "1.000000", "1001.000", "1.001000"),
        line("2019-01-01", "01:00", Z, Z, Z),
        line("2019-01-01", "02:00", "1.000000", "1001.000", "1.001000"),
        line("2019-01-01", "03:00", "2.000000", "1002.002", "1.002002")], True, 4,
     fields("1002.002", "2019-01-01", "03:00", "1.002002", "2.000000", "2.000000") + ["", ""]),
    # Bare ground first, then snow (a NaN line is not bare) to the end: no melt-out.  NaN never
    # makes a peak; a tie goes to the first line; Infinity is the largest; the final growth time is
    # the last line's text whatever it is.
    ("NaN, ties and Infinity", [
        line("d1", "t1", Z, Z, Z),
        line("d2", "t2", "NaN", "NaN", "NaN"),
        line("d3", "t3", "5.000000", "7.5000000E+07", "75.00000"),
        line("d4", "t4", "5.000000", "7.5000000E+07", "Infinity"),
        line("d5", "t5", "-Infinity", "1.0000000E+07", "1.000000", xmdf_gt="4.000000")], True, 5,
     fields("7.5000000E+07", "d3", "t3", "Infinity", "-Infinity", "5.000000", "4.000000") + ["", ""]),
    ("a column of NaN only", [line("d1", "t1", "NaN", "NaN", "NaN")], True, 1,
     fields("NaN", "", "", "NaN", "NaN", "NaN") + ["", ""]),
]

REFUSED = [
    ("not a results file", "ymd,time\n", "its header line is not the results header"),
    ("a short line", HEADER + "\n" + line("d", "t", Z, Z, Z) + "\n2019,12:00,1.0\n", "line 3 has 3 fields, not 14"),
    ("an empty file", "", "its header line is not the results header"),
]


class ResultsSummaryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tool = os.environ.get("KELVARA_SWEEP_SUMMARY")

    def tearDown(self):
        self.dir.cleanup()

    def file(self, text):
        path = os.path.join(self.dir.name, "r_o.csv")
        with open(path, "w") as f:
            f.write(text)
        return path

    def readers(self):
        """The portable reader always; the compiled helper where it was built."""
        yield "python", None
        if self.tool:
            yield "compiled", self.tool

    def test_summaries(self):
        for name, lines, visible, rows, want in CASES:
            path = self.file("".join(f"{x}\n" for x in [HEADER] + lines))
            for reader, tool in self.readers():
                with self.subTest(case=name, reader=reader):
                    self.assertEqual(batch.summarize_file(path, visible, tool), (rows, want))

    def test_refused_files(self):
        for name, text, message in REFUSED:
            path = self.file(text)
            for reader, tool in self.readers():
                with self.subTest(case=name, reader=reader):
                    with self.assertRaises(ValueError) as e:
                        batch.summarize_file(path, True, tool)
                    self.assertEqual(str(e.exception), message)

    def test_the_compiled_helper_is_there_when_asked_for(self):
        if os.environ.get("KELVARA_SWEEP_SUMMARY_REQUIRED"):
            self.assertTrue(self.tool and os.access(self.tool, os.X_OK), "no kelvara-sweep-summary")
            done = subprocess.run([self.tool, "--help"], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0)

    def test_initial_concentration_seen_in_32_bits(self):
        for text, visible in (("1000.0", True), ("1e-50", False), ("0.0", False), ("1e-40", True), ("nan", True)):
            with self.subTest(text=text):
                self.assertEqual(batch.nonzero_as_32bit(text), visible)


if __name__ == "__main__":
    unittest.main()
