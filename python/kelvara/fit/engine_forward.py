"""The forward model in the calling process: the engine of the package kelvara.

It gives what the program gives, trial for trial: the engine's numbers are the program's, bit for
bit, and each is taken as the number that its text in a results file denotes (what the program
path reads back), so that both paths fit the same numbers. The engine is the package built
beside the kelvara program in use (its build tree's python/), else the one installed.
"""

import tempfile
import warnings

import numpy as np

from .. import workdir as wd
from ..programs import engine_of_program
from . import FitError
from . import forward as fw


# A call of fewer sets than this many set-steps' worth runs on the calling thread: starting the
# engine's threads costs more than they save below it. Measured by bench/fit-benchmark (the fit's
# four cell columns, 15 cores at a load of 13): at the example's 3,672 steps threads lose up to
# 24 sets (1.2 to 2.8 times one thread) and win from 32 (0.7 times), so K = 32 sets there, and
# a longer forcing, each set costing more, gets its threads sooner.
CALLING_THREAD_SET_STEPS = 32 * 3672


def threads_for(sets, steps, threads):
    """The threads for a run_many call of `sets` sets of `steps` steps with `threads` at hand:
    1 (the calling thread) below CALLING_THREAD_SET_STEPS set-steps, else up to one a set."""
    if sets * steps < CALLING_THREAD_SET_STEPS:
        return 1
    return max(1, min(threads, sets))


def find_engine(kelvara):
    """The package kelvara that belongs to the program `kelvara` (engine_finder); None when none."""
    return engine_of_program(kelvara)


class EngineForward:
    """The forward model of a fit, in-process: parameters in, the simulated cells out, with the
    contract of forward.Forward (run_many, run, select, runs, stop)."""

    def __init__(self, engine, kelvara, case, changed, cores):
        # The program stays the one that runs the ready working directories.
        self.kelvara = kelvara
        self.case, self.changed = case, tuple(n for n in changed if n in wd.PARAMETERS)
        self._engine = engine
        self._threads = max(1, cores)
        self._stopped = None
        self.runs = 0
        self.rows = None
        self.keys = None
        # No scratch of its own; what killed fits left is removed all the same.
        from .outputs import remove_leftovers
        remove_leftovers(tempfile.gettempdir(), "kelvara-fit-")
        # A directory that a run would end on fails the first trial, as a program's run would.
        self._failure = None
        try:
            self._sim = engine.Simulation(case.workdir)
        except engine.RunError as error:
            said = (error.report or error.output).strip().splitlines()
            quoted = f": {said[0]!r}" if said else ""
            self._failure = f"kelvara ended with exit status {error.status}{quoted}"
            return
        self._all_keys = [(fw._results_text(str(d)), fw._results_text(str(t)))
                          for d, t in zip(self._sim.dates, self._sim.times)]
        names = engine.MODEL_COLUMNS
        self._cells = [names[fw.CELL_FIELD[m] - 2] for m in fw.MODELS]

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def stop(self, signum):
        """From now on no trial starts (from a signal handler)."""
        self._stopped = signum

    select = fw.Forward.select

    def run_many(self, trials, full=False):
        """Every trial (a mapping of parameter values) in order: the cells at the selected rows,
        or with `full` the whole table, as forward.Forward gives them."""
        if self._stopped is not None:
            raise fw.Stopped(self._stopped)
        if self._failure is not None:
            raise fw.RunFailed(self._failure)
        if not trials:
            return []
        sets = {name: np.array([float(t[name]) for t in trials]) for name in self.changed}
        columns = list(self._engine.MODEL_COLUMNS) if full else self._cells
        # A trial with K at or below N0 is one the fit may try: run without a warning. The
        # bounds keep N0 and K above 0, so no trial is one the models cannot take.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            threads = threads_for(len(trials), len(self._all_keys), self._threads)
            arrays = self._sim.run_many(sets, columns, threads=threads, on_invalid="nan")
        if self._stopped is not None:
            raise fw.Stopped(self._stopped)
        self.runs += len(trials)
        printed = self._engine.printed
        if full:
            table = np.stack([printed(arrays[c]) for c in columns], axis=2)  # trials x steps x model columns
            return [(list(self._all_keys), table[i]) for i in range(len(trials))]
        at = np.asarray(self.rows, dtype=np.int64) - 1
        cells = np.stack([printed(arrays[c][:, at]) for c in columns], axis=2)  # trials x rows x 4
        return [cells[i] for i in range(len(trials))]

    def run(self, values, full=False):
        return self.run_many([values], full)[0]


def forward_for(engine_choice, kelvara, case, changed, cores):
    """The forward model that --engine chooses: in-process where the engine is found (auto, the
    default) or asked for (inprocess), else the program per trial."""
    if engine_choice != "process":
        engine = find_engine(kelvara)
        if engine is not None:
            return EngineForward(engine, kelvara, case, changed, cores)
        if engine_choice == "inprocess":
            raise FitError("--engine inprocess: the Python package kelvara is not found beside "
                           f"{kelvara} nor installed")
    return fw.Forward(kelvara, case, changed, cores)
