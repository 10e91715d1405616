"""Progress lines: members done, failed and left with the time to go, in place on a terminal."""
import io
import json
import os
import tempfile
import unittest

from kelvara.sweep import progress


class ProgressTest(unittest.TestCase):
    def test_durations(self):
        for seconds, text in ((0, "0 s"), (59.4, "59 s"), (60, "1 min 0 s"), (3599, "59 min 59 s"),
                              (3600, "1 h 0 min"), (7322, "2 h 2 min")):
            with self.subTest(seconds=seconds):
                self.assertEqual(progress._duration(seconds), text)

    def test_lines_in_place_on_a_terminal_and_plain_in_a_file(self):
        class Terminal(io.StringIO):
            def isatty(self):
                return True

        class Plan:
            def __init__(self, top):
                self.top = top

            def directory(self, m):
                return os.path.join(self.top, m)

        with tempfile.TemporaryDirectory() as top:
            for m, ok in (("a", True), ("b", False)):
                os.makedirs(os.path.join(top, m))
                with open(os.path.join(top, m, "status.json"), "w") as f:
                    json.dump({"ok": ok} if ok else {"ok": ok, "problem": "kelvara ended with exit status 59"}, f)
            for stream, start, end in ((io.StringIO(), "kelvara-sweep: ", "\n"),
                                       (Terminal(), "\rkelvara-sweep: ", "\x1b[K\n")):
                with self.subTest(terminal=stream.isatty()):
                    p = progress.Progress(Plan(top), [("a", ""), ("b", ""), ("c", "")], stream)
                    p.start -= 10
                    p.begin()
                    p.end()
                    text = stream.getvalue()
                    self.assertTrue(text.startswith(start) and text.endswith(end), repr(text))
                    self.assertEqual(text.count("\n"), 1, repr(text))
                    self.assertIn("2 done, 1 failed, 1 left, about 5 s to go (10 s so far)", text)
            # Each member as it ends, then the count (-v).
            stream = io.StringIO()
            p = progress.Progress(Plan(top), [("a", ""), ("b", ""), ("c", "")], stream, each=True)
            p.begin()
            p.end()
            self.assertEqual(stream.getvalue().splitlines()[:2],
                             ["kelvara-sweep: a: ok", "kelvara-sweep: b: failed: kelvara ended with exit status 59"])


if __name__ == "__main__":
    unittest.main()
