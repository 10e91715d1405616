# Batch runner of kelvara-sweep: runs kelvara for the members of one batch and records each member's outcome.
"""Runs one batch of a sweep: kelvara in each member's directory, in turn or on several workers.

    python3 -m kelvara.sweep.batch BATCH_FILE

The batch file (JSON, written by kelvara-sweep) gives the kelvara program, the
number of workers, the timeout, what to do with run logs, and the members:
their directory, results file name, forcing link and input signature.

For every member the runner removes what an earlier run left, runs kelvara
with no arguments, keeps its console output in console.txt, reads the results
file once for the summary, and then writes status.json, atomically and last:
a member is done exactly when its status file exists.  A member's failure is
recorded in its status and never stops the batch.  On SIGINT or SIGTERM (or
when the sweep that started the batch is gone: its process on the same host, or
on Slurm the counter that the sweep rewrites every 10 s in the output directory,
unchanged for 60 s by the runner's own clock) the runner stops its kelvara runs,
records nothing for the members it stopped, and exits with status 130.

Once every member has its status the runner writes the batch's marker file.

Exit status: 0 every member has its status; 130 interrupted; 2 unusable batch file.
"""

import csv
import errno
import io
import json
import math
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

from .. import programs
from .. import results as results_columns

MODELS = results_columns.MODELS
RESULTS_HEADER = results_columns.HEADER
FIELDS = results_columns.FIELDS
# Per model: peak cell concentration with its date and time, peak biomass, final and longest growth time.
SUMMARY_KINDS = ("peak_cl", "peak_ymd", "peak_time", "peak_bio", "final_gt", "longest_gt")
SUMMARY_COLUMNS = tuple(f"{kind}-{m}" for m in MODELS for kind in SUMMARY_KINDS) + ("melt_out_ymd", "melt_out_time")
INTERRUPTED = 130
# Signals that stop a batch; a run ended by one of them waits this long for the batch's own stop.
STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGKILL, signal.SIGTERM)
STOP_GRACE_SECONDS = 2.0


class Interrupted(Exception):
    """The batch was told to stop."""


# ---------------------------------------------------------------- the results file

def _number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def _numbers(rows, column):
    """The numbers of one column; a text that is not a number counts as NaN."""
    texts = [r[column] for r in rows]
    try:
        return list(map(float, texts))
    except ValueError:
        return [_number(t) for t in texts]


def _first_largest(rows, column):
    """The first row holding the largest number of a column (NaN never counts), or None."""
    values = _numbers(rows, column)
    if any(v != v for v in values):
        best, best_value = None, None
        for r, v in zip(rows, values):
            if v == v and (best is None or v > best_value):
                best, best_value = r, v
        return best
    return rows[max(range(len(values)), key=values.__getitem__)] if values else None


def melt_out(rows, snow_can_show):
    """The date and time of melt-out: the first step on bare ground after the longest
    spell of snow-covered steps ('', '' when there is none, or the snow lies to the end).

    On bare ground (snow water equivalent 0 or below) every growth time restarts at 0
    and mal's cell concentration is 0; with snow mal's concentration is never 0 at
    growth time 0 (it equals the initial concentration), so a step is bare exactly when
    mal's growth time and concentration are both 0.  That needs an initial concentration
    that is not 0 in the results' 32-bit numbers (`snow_can_show`); otherwise melt-out
    cannot be seen and stays empty."""
    if not snow_can_show:
        return ["", ""]
    best_length, found, start = 0, ["", ""], None
    mal_gt, mal_cl = results_columns.field("mal", "grtime"), results_columns.field("mal", "cell")
    for i, (gt, cl) in enumerate(zip(_numbers(rows, mal_gt), _numbers(rows, mal_cl))):
        bare = gt == 0.0 and cl == 0.0
        if not bare and start is None:
            start = i
        elif bare and start is not None:
            if i - start > best_length:
                best_length, found = i - start, [rows[i][0], rows[i][1]]
            start = None
    if start is not None and len(rows) - start > best_length:
        return ["", ""]
    return found


def summarize(rows, snow_can_show=True):
    """The summary columns of one member's results rows (texts as kelvara wrote them)."""
    out = []
    for model in MODELS:
        gt, cl, bio = (results_columns.field(model, q) for q in ("grtime", "cell", "biomass"))
        if not rows:
            out += [""] * len(SUMMARY_KINDS)
            continue
        pc, pb, pg = _first_largest(rows, cl), _first_largest(rows, bio), _first_largest(rows, gt)
        out += [pc[cl] if pc else "NaN", pc[0] if pc else "", pc[1] if pc else "",
                pb[bio] if pb else "NaN", rows[-1][gt], pg[gt] if pg else "NaN"]
    return out + melt_out(rows, snow_can_show)


def summarize_file(path, melt_out_visible=True, tool=None):
    """(rows, summary) of a results file, by the compiled summary tool when there is one
    (it reads the numbers faster) and else here; both give the same texts."""
    if tool:
        command = [tool] + ([] if melt_out_visible else ["--no-melt-out"]) + [path]
        done = subprocess.run(command, capture_output=True)
        if done.returncode == 0:
            lines = done.stdout.decode("utf-8", "surrogateescape").split("\n")
            return int(lines[0]), lines[1:1 + len(SUMMARY_COLUMNS)]
        if done.returncode == 2:
            raise ValueError(done.stderr.decode("utf-8", "replace").strip())
    with open(path, "rb") as f:
        rows = results_columns.rows(f.read())
    return len(rows), summarize(rows, melt_out_visible)


def nonzero_as_32bit(text):
    """Whether a real given as text stays other than 0 when rounded to a 32-bit real."""
    try:
        return struct.unpack("f", struct.pack("f", float(text)))[0] != 0.0
    except (OverflowError, ValueError):
        return True


def long_rows(head, data):
    """The long-table lines of one member (bytes-like): each data line of its results file
    (`data`, bytes that begin with the header line) behind the member's fields, written as
    a CSV writer writes it."""
    if not data.endswith(b"\n"):
        data += b"\n"
    start = len(RESULTS_HEADER) + 1
    prefix = ",".join(head).encode() + b","
    if b'"' not in data and b"\r" not in data:
        # No field needs quoting: one pass puts the fields in front of every line (and, past
        # the last line feed, once too often, which the view leaves out).
        joined = data.replace(b"\n", b"\n" + prefix)
        return memoryview(joined)[start:len(joined) - len(prefix)]
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    for line in data[start:-1].split(b"\n") if len(data) > start else []:
        writer.writerow(list(head) + line.decode("utf-8", "surrogateescape").split(","))
    return out.getvalue().encode("utf-8", "surrogateescape")


# ---------------------------------------------------------------- one member

def create_exclusive(path, mode=0o644):
    """A descriptor of a new file at `path`, never following a link there.  A leftover
    regular file of that name is removed first; a link (or anything else) is refused
    with an OSError naming it."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        return os.open(path, flags, mode)
    except FileExistsError:
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            raise OSError(errno.ELOOP, "refused: a link is in the way of a file to write", path) from None
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EEXIST, "refused: not a regular file", path) from None
        os.remove(path)
        return os.open(path, flags, mode)


def named(error, path):
    """The OSError `error`, naming `path` when it names no file itself."""
    if isinstance(error, OSError) and error.filename is None:
        return OSError(error.errno, error.strerror, path)
    return error


def write_atomically(path, text):
    """Writes `text` to `path` in one step: under a temporary name first, renamed into place;
    the temporary file is gone whatever happens."""
    tmp = f"{path}.{os.getpid()}.tmp"
    fd = create_exclusive(tmp)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
    except OSError as e:
        _remove(tmp)
        raise named(e, path) from None
    except BaseException:
        _remove(tmp)
        raise


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


class Runner:
    """Runs the members of one batch; `stop()` ends it from a signal handler or watchdog.

    A member runs in this process by the engine of the package kelvara that belongs to the
    program (its files byte for byte the program's), on as many threads as the batch has
    workers; a program per member where no such engine is found, where the batch has a time
    limit (a run in the process cannot be stopped half way) or where the batch asks for it."""

    def __init__(self, batch):
        self.batch = batch
        self.kelvara = batch["kelvara"]
        self.timeout = batch.get("timeout")
        self.engine = None
        if self.timeout is None and batch.get("engine", "auto") != "process":
            self.engine = programs.engine_of_program(self.kelvara)
        self.run_logs = batch.get("run_logs", "keep")
        self.stopping = threading.Event()
        self.lock = threading.RLock()  # also taken by the signal handler
        self.running = set()

    def stop(self):
        self.stopping.set()
        with self.lock:
            for proc in self.running:
                try:
                    proc.terminate()
                except OSError:
                    pass

    def _start(self, directory, console):
        with self.lock:
            if self.stopping.is_set():
                raise Interrupted()
            proc = subprocess.Popen([self.kelvara], cwd=directory, stdin=subprocess.DEVNULL,
                                    stdout=console, stderr=subprocess.STDOUT)
            self.running.add(proc)
        return proc

    def _wait(self, proc):
        try:
            return proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return None
        finally:
            with self.lock:
                self.running.discard(proc)

    def run_member(self, m):
        """Runs one member and writes its status file; raises Interrupted when stopped."""
        directory = m["directory"]
        status_path = os.path.join(directory, "status.json")
        # The status goes first: a member stopped half way is never taken as done.
        for stale in ("status.json", "log.txt", m["results"], "console.txt"):
            _remove(os.path.join(directory, stale))
        if m.get("link"):
            forcing, name = m["link"]
            target = os.path.join(directory, name)
            if os.path.lexists(target):
                os.remove(target)
            os.symlink(forcing, target)
        status = {"member": m["id"], "directory": directory, "signature": m["signature"],
                  "kelvara": self.batch.get("kelvara_id"), "exit_status": None}
        started = time.monotonic()
        with os.fdopen(create_exclusive(os.path.join(directory, "console.txt")), "wb") as console:
            if self.engine is not None:
                if self.stopping.is_set():
                    raise Interrupted()
                # What the program would write to its standard output, then to its standard
                # error: the order in which it writes them.
                code, out, err = self.engine.run_captured(directory)
                console.write(out + err)
            else:
                try:
                    code = self._wait(self._start(directory, console))
                except OSError as e:
                    code = None
                    status["problem"] = f"kelvara could not be started ({self.kelvara}): {e.strerror}"
        if code is not None and -code in STOP_SIGNALS:
            # Killed as the batch is being stopped (a cluster's cancel signals every process of
            # the job at once): give this runner's own signal the moment it needs to arrive.
            self.stopping.wait(STOP_GRACE_SECONDS)
        if self.stopping.is_set():
            raise Interrupted()
        if "problem" in status:
            pass
        elif code is None:
            status["problem"] = f"kelvara did not end within {self.timeout:g} seconds and was stopped"
        elif code < 0:
            status["problem"] = f"kelvara was ended by signal {-code}"
        else:
            status["exit_status"] = code
            if code != 0:
                status["problem"] = f"kelvara ended with exit status {code}"
                if disk_full(directory):
                    # Not the member's fault: it counts as not run, and the next sweep runs it.
                    status["not_run"] = True
                    status["problem"] = f"the disk was full (kelvara ended with exit status {code})"
        status["seconds"] = round(time.monotonic() - started, 3)
        if "problem" not in status:
            self._collect(m, status)
        status["ok"] = "problem" not in status
        if self.run_logs == "drop" or (self.run_logs == "failed" and status["ok"]):
            _remove(os.path.join(directory, "log.txt"))
        write_atomically(status_path, json.dumps(status, indent=1) + "\n")

    def _collect(self, m, status):
        """Reads the member's results file once: its row count and summary go into the status."""
        path = os.path.join(m["directory"], m["results"])
        if not os.path.isfile(path):
            status["problem"] = f"kelvara ended with exit status 0 but wrote no {m['results']}"
            return
        visible = nonzero_as_32bit(m.get("inalg_s", "1"))
        try:
            rows, summary = summarize_file(path, visible, self.batch.get("summary_tool"))
        except (OSError, ValueError) as e:
            status["problem"] = f"results file {m['results']} cannot be collected: {e}"
            return
        status["rows"] = rows
        status["summary"] = summary

    def run(self):
        """Runs every member; returns 0, or INTERRUPTED when stopped."""
        members = list(self.batch["members"])
        workers = max(1, min(int(self.batch.get("workers", 1)), len(members)))
        queue_lock = threading.Lock()
        outcome = []

        def work():
            while not self.stopping.is_set():
                with queue_lock:
                    if not members:
                        return
                    m = members.pop(0)
                try:
                    self.run_member(m)
                except Interrupted:
                    return
                except Exception as e:  # a member's own trouble is never the batch's end
                    outcome.append(f"member {m['id']}: {e}")
                    if isinstance(e, OSError) and e.errno == errno.ENOSPC:
                        continue               # no status: the member counts as not run
                    try:
                        write_atomically(os.path.join(m["directory"], "status.json"), json.dumps(
                            {"member": m["id"], "directory": m["directory"], "signature": m["signature"],
                             "exit_status": None, "ok": False,
                             "problem": f"the member could not be run: {e}"}, indent=1) + "\n")
                    except OSError:
                        pass                   # no status: the member counts as not run

        threads = [threading.Thread(target=work, daemon=True) for _ in range(workers - 1)]
        for t in threads:
            t.start()
        work()
        for t in threads:
            t.join()
        for line in outcome:
            print(f"sweep_batch: {line}", file=sys.stderr)
        if self.stopping.is_set():
            return INTERRUPTED
        if self.batch.get("marker"):
            try:
                write_atomically(self.batch["marker"], f"{len(self.batch['members'])} members\n")
            except OSError as e:
                print(f"sweep_batch: {self.batch['marker']}: {e.strerror}", file=sys.stderr)
                return 1
        return 0


# Free space below which a failed run is taken as one that met a full disk.
DISK_FULL_BYTES = 1 << 20


def disk_full(directory):
    """Whether the file system of `directory` has (next to) no room left."""
    try:
        st = os.statvfs(directory)
    except OSError:
        return False
    return st.f_bavail * st.f_frsize < DISK_FULL_BYTES


def process_start(pid):
    """The start time of a process (clock ticks after boot), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else int(fields[19])


def watch_owner(runner, owner):
    """Stops the runner once the sweep that started it has ended (same host only)."""
    if not owner or owner.get("host") != socket.gethostname():
        return

    def watch():
        while not runner.stopping.wait(0.5):
            if process_start(owner["pid"]) != owner["start"]:
                runner.stop()
                return

    threading.Thread(target=watch, daemon=True).start()


# Seconds for which the sweep's counter may stay the same before the sweep is taken as gone,
# and between two looks at it.
HEARTBEAT_SECONDS = 60
HEARTBEAT_LOOK_SECONDS = 2


def watch_heartbeat(runner, path):
    """Stops the runner once the sweep's counter at `path` (a file that the sweep rewrites,
    on a file system shared with it) has not changed for HEARTBEAT_SECONDS."""
    if not path:
        return

    def read():
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def watch():
        last, since = read(), time.monotonic()
        while not runner.stopping.wait(HEARTBEAT_LOOK_SECONDS):
            now = read()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since > HEARTBEAT_SECONDS:
                print(f"sweep_batch: the sweep's counter {path} has not changed for {HEARTBEAT_SECONDS} s: "
                      "the sweep is gone; stopping", file=sys.stderr, flush=True)
                runner.stop()
                return

    threading.Thread(target=watch, daemon=True).start()


def main(argv):
    if len(argv) != 1 or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    try:
        with open(argv[0], encoding="utf-8") as f:
            batch = json.load(f)
        batch["members"], batch["kelvara"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"sweep_batch: {argv[0]}: not a batch file: {e}", file=sys.stderr)
        return 2
    runner = Runner(batch)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: runner.stop())
    watch_owner(runner, batch.get("owner"))
    watch_heartbeat(runner, batch.get("heartbeat"))
    return runner.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
