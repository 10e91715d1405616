# Progress of a sweep run: members done, failed and left, and the time to go.
"""Progress lines of a sweep run: in place on a terminal, plain lines into a file."""

import json
import os
import sys
import threading
import time


class Progress:
    """Members done, failed and left with the time left, in place on a terminal, as lines in a file;
    with `each`, also a line for each member as it ends."""

    def __init__(self, plan, pending, stream=sys.stderr, each=False):
        self.paths = [(os.path.join(plan.directory(m), "status.json"), os.path.basename(plan.directory(m)))
                      for m, _ in pending]
        self.each = each
        self.done = 0
        self.failed = 0
        self.stream = stream
        self.tty = stream.isatty()
        self.start = time.monotonic()
        self.stop = threading.Event()
        self.last_line = 0.0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _count(self):
        left = []
        for path, member in self.paths:
            try:
                with open(path, encoding="utf-8") as f:
                    status = json.load(f)
                ok = status.get("ok")
            except (OSError, ValueError):
                left.append((path, member))
                continue
            self.done += 1
            self.failed += 0 if ok else 1
            if self.each:
                said = "ok" if ok else f"failed: {status.get('problem', 'failed')}"
                self.stream.write(("\r\x1b[K" if self.tty else "") + f"kelvara-sweep: {member}: {said}\n")
        self.paths = left

    def line(self):
        left = len(self.paths)
        elapsed = time.monotonic() - self.start
        text = f"{self.done} done, {self.failed} failed, {left} left"
        if self.done and left:
            text += f", about {_duration(elapsed / self.done * left)} to go"
        return text + f" ({_duration(elapsed)} so far)"

    def _run(self):
        interval = 0.5 if self.tty else 10.0
        while not self.stop.wait(0.5):
            self._count()
            now = time.monotonic()
            if self.tty:
                self.stream.write(f"\rkelvara-sweep: {self.line()}\x1b[K")
                self.stream.flush()
            elif now - self.last_line >= interval:
                self.stream.write(f"kelvara-sweep: {self.line()}\n")
                self.stream.flush()
                self.last_line = now

    def begin(self):
        self.last_line = time.monotonic()
        self.thread.start()

    def end(self):
        self.stop.set()
        self.thread.join()
        self._count()
        self.stream.write(("\r" if self.tty else "") + f"kelvara-sweep: {self.line()}" +
                          ("\x1b[K\n" if self.tty else "\n"))
        self.stream.flush()


def _duration(seconds):
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60} s"
    return f"{seconds // 3600} h {seconds % 3600 // 60} min"
