"""The forward model: the kelvara program itself, run with trial parameters in scratch directories.

Each scratch directory holds a link to the user's forcing file, a
file_path.nml that names it and writes the results beside it, and the
model_param.nml of the trial.  One kelvara process runs per directory at a
time; there are as many directories as cores.  A run gives every model at
once, so one run serves any model.
"""

import os
import queue
import shutil
import subprocess
import threading

import numpy as np

from .. import results as results_columns
from .. import workdir as wd
from . import FitError, InputError

MODELS = results_columns.MODELS
# Fields of a results line, from the statement of the results columns.
CELL_FIELD = {m: results_columns.field(m, "cell") for m in MODELS}
GROWTH_FIELD = {m: results_columns.field(m, "grtime") for m in MODELS}
RESULTS_FIELDS = results_columns.FIELDS
# The most bytes of a trial's results file that a fit reads: about 7 million steps.
RESULTS_LIMIT = 1 << 30
_BASE = "k"


class RunFailed(FitError):
    """kelvara failed on the working directory; the message quotes its report."""


class Stopped(FitError):
    """The fit was told to stop (a signal): no further run starts."""

    def __init__(self, signum):
        super().__init__(f"ended by signal {signum}; nothing written")
        self.signum = signum


def _quote_failure(directory, status):
    """One line that says how a run ended and quotes what kelvara printed."""
    texts = []
    for name in ("err.txt", "out.txt"):
        try:
            with open(os.path.join(directory, name), encoding="latin-1") as f:
                texts += [line.strip() for line in f if line.strip()]
        except OSError:
            pass
    said = f": {texts[0]!r}" if texts else ""
    if status < 0:
        return f"kelvara was ended by signal {-status}{said}"
    if status != 0:
        return f"kelvara ended with exit status {status}{said}"
    return f"kelvara ended with exit status 0 but wrote no complete results file{said}"


class Forward:
    """The forward model of a fit: parameters in, the simulated cells out.

    This class is the only place that knows how a trial is computed (today the
    kelvara program, one process per trial, `cores` at a time, each in its own
    scratch directory).  What the statistics use of it is its whole contract:

      run_many(trials, full=False)  a list of parameter mappings (every name of
          workdir.PARAMETERS) -> per trial an array (observed steps x models)
          of the cells of each model at the rows chosen by `select`; with
          `full`, (ymd and time texts of every step, array steps x columns of the
          model values of the results table); RunFailed when a trial fails
      run(values, full=False)       the same for one trial
      select(keys, observations)    matches the samples to steps (see there)
      runs                          trials computed so far
      stop(signum)                  no trial starts any more; those under way end

    `changed` names the parameters a trial sets; the others keep the user's
    texts.  `rows` and `keys` (set by `select`) are the observed steps."""

    def __init__(self, kelvara, case, changed, cores):
        from .outputs import scratch_root
        self.kelvara, self.case, self.changed = kelvara, case, tuple(changed)
        self._scratch = scratch_root()
        self.root = self._scratch.path
        self._free = queue.Queue()
        self._lock = threading.Lock()
        self._active = set()
        self._stopped = None
        self.starting = False
        self.runs = 0
        self.rows = None
        self.keys = None
        for i in range(max(1, cores)):
            d = os.path.join(self.root, str(i))
            os.mkdir(d)
            os.symlink(case.forcing_path, os.path.join(d, f"{_BASE}_i.csv"))
            with open(os.path.join(d, "file_path.nml"), "w") as f:
                f.write(wd.file_path_text(_BASE, ".", "."))
            self._free.put(d)

    def close(self):
        # Trials still under way (a stop killed them, or a failure ends the fit) are ended and
        # waited for first, so that none writes into the scratch while it is removed.
        for process in list(self._active):
            try:
                process.kill()
            except OSError:
                pass
            process.wait()
        self._active.clear()
        shutil.rmtree(self.root, ignore_errors=True)
        self._scratch.release()

    def stop(self, signum):
        """From now on no trial starts and those under way are ended (from a signal handler)."""
        self._stopped = signum
        for process in list(self._active):
            try:
                process.kill()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self, directory, values):
        with open(os.path.join(directory, "model_param.nml"), "w", encoding="utf-8",
                  errors="surrogateescape") as f:
            f.write(wd.model_param_text(self.case, values, self.changed))
        results = os.path.join(directory, f"{_BASE}_o.csv")
        if os.path.exists(results):
            os.remove(results)
        out = open(os.path.join(directory, "out.txt"), "wb")
        err = open(os.path.join(directory, "err.txt"), "wb")
        # While `starting`, a stop only takes note (the signal handler raises nothing), so that
        # the trial is known before the fit unwinds and a stop ends every trial.
        self.starting = True
        try:
            if self._stopped is not None:
                raise Stopped(self._stopped)
            process = subprocess.Popen([self.kelvara], cwd=directory, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err)
            self._active.add(process)
        except OSError as e:
            raise FitError(f"kelvara could not be started ({self.kelvara}): {e.strerror}") from None
        finally:
            self.starting = False
            out.close()
            err.close()
        if self._stopped is not None:
            raise Stopped(self._stopped)
        return process

    def _finish(self, directory, process, full):
        status = process.wait()
        self._active.discard(process)
        if self._stopped is not None:
            raise Stopped(self._stopped)
        with self._lock:
            self.runs += 1
        try:
            with open(os.path.join(directory, f"{_BASE}_o.csv"), "rb") as f:
                data = f.read(RESULTS_LIMIT + 1)
        except OSError:
            data = None
        if data is not None and len(data) > RESULTS_LIMIT:
            raise FitError(f"the results of a trial run exceed {RESULTS_LIMIT >> 20} MiB: the forcing "
                           f"file {self.case.forcing_path} is too long for a fit")
        if status != 0 or data is None:
            raise RunFailed(_quote_failure(directory, status))
        lines = data.split(b"\n")
        if full:
            return self._full_table(lines, directory, status)
        return self._rows(lines, directory, status)

    def _rows(self, lines, directory, status):
        """Cells of the models at the selected lines, shape (rows, models)."""
        out = np.empty((len(self.rows), len(MODELS)))
        for k, (row, key) in enumerate(zip(self.rows, self.keys)):
            fields = lines[row].split(b",") if row < len(lines) else []
            if len(fields) != RESULTS_FIELDS or (fields[0], fields[1]) != key:
                raise RunFailed(_quote_failure(directory, status))
            out[k] = [float(fields[CELL_FIELD[m]]) for m in MODELS]
        return out

    def _full_table(self, lines, directory, status):
        """(ymd and time texts of every step, array steps x model columns of the model values)."""
        if lines and lines[-1] == b"":
            lines.pop()
        if not lines or len(lines[0].split(b",")) != RESULTS_FIELDS:
            raise RunFailed(_quote_failure(directory, status))
        keys, values = [], []
        for line in lines[1:]:
            fields = line.split(b",")
            if len(fields) != RESULTS_FIELDS:
                raise RunFailed(_quote_failure(directory, status))
            keys.append((fields[0], fields[1]))
            values.append([float(v) for v in fields[2:]])
        return keys, np.array(values, dtype=float).reshape(-1, RESULTS_FIELDS - 2)

    def run_many(self, trials, full=False):
        """Run every trial (a mapping of parameter values) and return their results in order:
        the cells at the selected rows, or with `full` the whole table."""
        results = [None] * len(trials)
        pending = list(enumerate(trials))
        active = []
        try:
            while pending or active:
                while pending:
                    try:
                        d = self._free.get(block=not active)
                    except queue.Empty:
                        break
                    i, values = pending.pop(0)
                    try:
                        active.append((i, d, self._start(d, values)))
                    except BaseException:
                        self._free.put(d)
                        raise
                i, d, process = active.pop(0)
                try:
                    results[i] = self._finish(d, process, full)
                finally:
                    self._free.put(d)
        finally:
            for _, d, process in active:
                process.wait()
                self._active.discard(process)
                self._free.put(d)
        return results

    def run(self, values, full=False):
        return self.run_many([values], full)[0]

    def select(self, keys, observations, nearest_within=0):
        """Match each observation to a step by its date and time texts and read those lines
        from now on.  `keys` are the (ymd, time) fields of every step of a full run.  A sample
        whose stamp no step has is taken at the nearest step within `nearest_within` seconds
        (half a step), where the texts read as a date (YYYY-MM-DD) and a time of day (HH:MM).

        Returns, per observation, the step number, how many steps carry its stamp, and the
        stamp of the step taken where it is not the sample's own (else None)."""
        where = {}
        count = {}
        for step, key in enumerate(keys, 1):
            where[key] = step          # the last step that carries the stamp
            count[key] = count.get(key, 0) + 1
        moments = None
        steps = []
        for obs in observations.rows:
            key = (_results_text(obs.date), _results_text(obs.time))
            taken = None
            if key not in where and nearest_within > 0:
                moments = moments if moments is not None else [stamp_moment(*k) for k in keys]
                near = nearest_step(moments, stamp_moment(*key), nearest_within)
                if near is not None:
                    taken = keys[near - 1]
                    key = taken
            if key not in where:
                raise InputError(f"{observations.path}:{obs.line}: fields date and time: no step of "
                                 f"the forcing file {self.case.forcing_path} has {obs.date} {obs.time}"
                                 + (" nor one within half a step of it" if nearest_within > 0 else ""))
            steps.append((where[key], count[key], taken))
        self.rows = [s for s, _, _ in steps]      # line 0 is the header, line s is step s
        self.keys = [keys[s - 1] for s, _, _ in steps]
        return steps


def stamp_moment(date, time):
    """The moment of a step's or a sample's date and time texts (bytes or text), in seconds;
    None when they are no date (YYYY-MM-DD) and time of day (HH:MM or HH:MM:SS)."""
    import datetime as dt
    if isinstance(date, bytes):
        date, time = date.decode("utf-8", "replace"), time.decode("utf-8", "replace")
    try:
        day = dt.date.fromisoformat(date)
        parts = [int(p) for p in time.split(":")]
        if not 2 <= len(parts) <= 3:
            return None
        clock = dt.time(*parts)
    except ValueError:
        return None
    return dt.datetime.combine(day, clock).replace(tzinfo=dt.timezone.utc).timestamp()


def nearest_step(moments, moment, within):
    """The step (from 1) whose moment is nearest to `moment`, less than `within` seconds away
    (half a step: a sample halfway between two steps has no nearest one); None when there is
    none or `moment` is None."""
    if moment is None:
        return None
    best = None
    for step, m in enumerate(moments, 1):
        if m is None or abs(m - moment) >= within:
            continue
        if best is None or abs(m - moment) < abs(moments[best - 1] - moment):
            best = step
    return best


def _results_text(text):
    """A date or time text as a results line shows it: blanks removed."""
    return text.replace(" ", "").encode("utf-8", errors="surrogateescape")
