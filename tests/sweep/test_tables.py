"""The collected tables: long-table lines byte for byte as a CSV writer writes them, a table
rebuilt from what changed, the compressed and per-site layouts."""
import csv
import gzip
import io
import json
import os
import socket
import tempfile
import unittest

from kelvara.sweep import batch
from kelvara.sweep import tables as table_writer

HEADER = batch.RESULTS_HEADER.decode()
LINE = "2019-06-01,12:00," + ",".join(["1.000000", "1010.050", "1.010050"] * 4)


def csv_lines(head, lines):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    for ln in lines:
        w.writerow(head + ln.split(","))
    return out.getvalue().encode()


class LongRowsTest(unittest.TestCase):
    def test_rows_are_what_a_csv_writer_writes(self):
        head = ["A-0123456789", "A", "60", "3600", "1000.0", "0.01", "1000000.0", "1e-06", "0.0"]
        cases = [
            ("plain lines", [LINE, LINE.replace("12:00", "13:00")], True),
            ("no final line feed", [LINE], False),
            # A date text with a quotation mark or a tab: the writer quotes the first only.
            ("a quotation mark", [LINE.replace("2019-06-01", 'x"y'), LINE], True),
            ("a tab", [LINE.replace("2019-06-01", "2019\t06")], True),
        ]
        for name, lines, final in cases:
            with self.subTest(case=name):
                data = (HEADER + "\n" + "\n".join(lines) + ("\n" if final else "")).encode()
                self.assertEqual(batch.long_rows(head, data), csv_lines(head, lines))
        self.assertEqual(batch.long_rows(head, (HEADER + "\n").encode()), b"")


class CollectTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = self.dir.name
        self.members = []
        for site, k in (("A", 1), ("A", 2), ("B", 3)):
            self.add_member(site, f"{site}-{k}", [LINE.replace("1010.050", f"{k}010.050")] * k)

    def tearDown(self):
        self.dir.cleanup()

    def add_member(self, site, name, lines, ok=True):
        d = os.path.join(self.out, "members", name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "r_o.csv"), "w") as f:
            f.write(HEADER + "\n" + "".join(x + "\n" for x in lines))
        rows, summary = batch.summarize_file(os.path.join(d, "r_o.csv"))
        status = {"ok": ok, "exit_status": 0 if ok else 59, "rows": rows, "summary": summary}
        if not ok:
            status["problem"] = "kelvara ended with exit status 59"
        batch.write_atomically(os.path.join(d, "status.json"), json.dumps(status))
        if not any(m["id"] == name for m in self.members):
            fields = ["60", "3600", "1000.0", f"0.00{len(lines)}", "1000000.0", "1e-06", "0.0"]
            self.members.append({"id": name, "site": site, "fields": fields,
                                 "directory": d, "results": "r_o.csv"})

    def collect(self, layout="csv"):
        path = os.path.join(self.out, "members.json")
        with open(path, "w") as f:
            json.dump({"long_table": layout, "members": self.members}, f)
        return table_writer.collect(path, self.out)

    def expected(self, names):
        out = table_writer.LONG_HEADER
        for m in self.members:
            if m["id"] in names:
                with open(os.path.join(m["directory"], "r_o.csv"), "rb") as f:
                    out += batch.long_rows([m["id"], m["site"]] + m["fields"], f.read())
        return out

    def read(self, name):
        with open(os.path.join(self.out, name), "rb") as f:
            return f.read()

    def test_long_table_rebuilt_from_what_changed(self):
        self.assertEqual(self.collect(), (3, 0))
        self.assertEqual(self.read("long.csv"), self.expected({"A-1", "A-2", "B-3"}))
        # A member that did not run again is copied from the old table: a mark put into its
        # rows there (same length) is carried over; the member that ran again is read afresh.
        old = self.read("long.csv")
        marked = old.replace(b"1010.050", b"1010.051")
        with open(os.path.join(self.out, "long.csv"), "wb") as f:
            f.write(marked)
        self.add_member("A", "A-2", [LINE.replace("1010.050", "9999.999")] * 2)
        self.assertEqual(self.collect(), (3, 0))
        want = self.expected({"A-1", "A-2", "B-3"}).replace(b"1010.050", b"1010.051")
        self.assertEqual(self.read("long.csv"), want)
        self.assertIn(b"9999.999", self.read("long.csv"))

    def test_a_table_that_nothing_changed_is_left_as_it_was(self):
        self.collect()
        before = os.stat(os.path.join(self.out, "long.csv"))
        self.collect()
        after = os.stat(os.path.join(self.out, "long.csv"))
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
        # A member left out of the sweep: the table is written again without it.
        del self.members[1]
        self.collect()
        self.assertEqual(self.read("long.csv"), self.expected({"A-1", "B-3"}))

    def test_failed_members_have_no_rows_and_are_grouped_by_cause(self):
        self.add_member("A", "A-1", [LINE], ok=False)
        self.add_member("A", "A-2", [LINE], ok=False)
        self.assertEqual(self.collect(), (3, 2))
        self.assertEqual(self.read("long.csv"), self.expected({"B-3"}))
        report = self.read("failures.txt").decode()
        self.assertTrue(report.startswith("2 members failed: kelvara ended with exit status 59\n"
                                          "  members: A-1, A-2\n"), report)
        rows = list(csv.DictReader(io.StringIO(self.read("summary.csv").decode())))
        self.assertEqual([(r["member"], r["status"], r["exit_status"]) for r in rows],
                         [("A-1", "failed", "59"), ("A-2", "failed", "59"), ("B-3", "ok", "0")])

    def test_compressed_and_per_site_tables(self):
        self.collect("gzip")
        self.assertEqual(gzip.decompress(self.read("long.csv.gz")), self.expected({"A-1", "A-2", "B-3"}))
        self.collect("per-site")
        self.assertEqual(self.read("long/A.csv"), self.expected({"A-1", "A-2"}))
        self.assertEqual(self.read("long/B.csv"), self.expected({"B-3"}))

    def test_tables_change_in_one_step_and_leftovers_go(self):
        self.collect()
        tables = os.path.join(self.out, ".sweep", "tables")
        first = os.readlink(os.path.join(tables, "current"))
        for name in ("long.csv", "summary.csv", "failures.txt"):
            self.assertEqual(os.readlink(os.path.join(self.out, name)),
                             os.path.join(".sweep", "tables", "current", name))
        # What a collection stopped half way leaves: a generation being written, a half-made link.
        os.mkdir(os.path.join(tables, "g99"))
        with open(os.path.join(tables, "g99", "long.csv"), "w") as f:
            f.write("half")
        os.symlink("g99", os.path.join(tables, "current.new"))
        self.add_member("A", "A-2", [LINE.replace("1010.050", "9999.999")] * 2)
        self.collect()
        self.assertEqual(sorted(os.listdir(tables)), sorted(["current", os.readlink(os.path.join(tables, "current"))]))
        self.assertNotEqual(os.readlink(os.path.join(tables, "current")), first)
        self.assertIn(b"9999.999", self.read("long.csv"))
        self.assertEqual(len(self.read("summary.csv").splitlines()), 4)

    def test_tables_collected_before_generations_are_taken_over(self):
        for name, text in (("long.csv", "old"), ("summary.csv", "old"), ("long.csv.index", "{}")):
            with open(os.path.join(self.out, name), "w") as f:
                f.write(text)
        self.collect()
        self.assertEqual(self.read("long.csv"), self.expected({"A-1", "A-2", "B-3"}))
        self.assertTrue(os.path.islink(os.path.join(self.out, "summary.csv")))
        self.assertFalse(os.path.exists(os.path.join(self.out, "long.csv.index")))

    def test_links_planted_among_the_outputs_are_refused_not_followed(self):
        victim = os.path.join(self.out, "victim")
        for name in ("summary.csv", "long.csv", "failures.txt", ".sweep"):
            with self.subTest(link=name):
                with open(victim, "w") as f:
                    f.write("keep")
                path = os.path.join(self.out, name)
                os.symlink(victim, path)
                with self.assertRaises(table_writer.Refused) as e:
                    self.collect()
                self.assertIn(path, str(e.exception))
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep")
                os.remove(path)
        # A table name that is a FIFO or a socket is refused, never replaced by the sweep's link.
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        for name, kind, make in (("summary.csv", "a FIFO", os.mkfifo), ("long.csv", "a socket", sock.bind)):
            with self.subTest(special=name):
                path = os.path.join(self.out, name)
                make(path)
                with self.assertRaises(table_writer.Refused) as e:
                    self.collect()
                self.assertEqual(str(e.exception), f"{path}: the output is {kind}, not a regular file: nothing written")
                self.assertFalse(os.path.islink(path))
                self.assertFalse(os.path.isfile(path))
                os.remove(path)
        # Temporary names of the batch runner are never followed either.
        target = os.path.join(self.out, "m", "status.json")
        os.makedirs(os.path.dirname(target))
        os.symlink(victim, f"{target}.{os.getpid()}.tmp")
        with self.assertRaises(OSError) as e:
            batch.write_atomically(target, "{}")
        self.assertIn("status.json", e.exception.filename)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")


if __name__ == "__main__":
    unittest.main()
