"""Kelvara in Python: the snow-algae growth models run in the calling process.

Three ways in:

- :func:`run_directory` does what the program ``kelvara`` does when started in a working
  directory: the same files, byte for byte, and its exit status.
- :class:`Simulation` reads a working directory's group files and forcing file once, then runs
  the four models for any parameters (:meth:`Simulation.run`) or for many parameter sets at once
  on threads (:meth:`Simulation.run_many`), giving numpy ``float32`` arrays that hold exactly the
  numbers the program's results file prints.
- :class:`RunError` is raised wherever the program would end abnormally, with the exit status it
  would end with and the text it would write.

The engine is the extension module ``kelvara._engine``. A package built without it (no pybind11, a
sanitizer build) still holds the tools (``kelvara.forcing``, ``kelvara.fit``, ``kelvara.sweep``,
``kelvara.plot``), which then run the program ``kelvara``; :data:`HAS_ENGINE` is false and the
functions above raise :class:`EngineMissing`.
"""

from __future__ import annotations

import importlib
import os
import sys
from typing import Any, Mapping, NamedTuple, Sequence

import numpy as np

try:
    _engine = importlib.import_module(__name__ + "._engine")
except ModuleNotFoundError as missing:
    if missing.name != __name__ + "._engine":
        raise
    _engine = None

__all__ = ["COLUMNS", "EngineMissing", "Forcing", "HAS_ENGINE", "METRICS", "MODELS", "MODEL_COLUMNS",
           "PARAMETERS", "Results", "RunError", "RunOutcome", "Simulation", "forcing_values", "printed",
           "results_columns", "run_captured", "run_directory", "__version__"]

__version__ = "1.0.0"

#: True where the engine is built into the package.
HAS_ENGINE: bool = _engine is not None


class EngineMissing(RuntimeError):
    """Raised by what needs the engine where the package was built without it."""


class _NoEngine:
    """Stands in for the engine module where it is not built: every use raises EngineMissing."""

    def __getattr__(self, name):
        raise EngineMissing("the package kelvara was built without its engine (kelvara._engine); "
                            "build it with pybind11 installed, or run the program kelvara")


if _engine is None:
    from . import results as _results

    _engine = _NoEngine()
    _COLUMN_NAMES = tuple(c.name for c in _results.COLUMNS)
    _COLUMNS_TEXT = _results.statement_text()
else:
    _COLUMN_NAMES = tuple(_engine.COLUMNS)
    _COLUMNS_TEXT = _engine.RESULTS_COLUMNS_TEXT

#: The results file's column names, in order: ``ymd``, ``time``, then three per model.
COLUMNS: tuple[str, ...] = _COLUMN_NAMES
#: The columns that hold model values (all but ``ymd`` and ``time``).
MODEL_COLUMNS: tuple[str, ...] = COLUMNS[2:]
#: The models, in the order of their columns.
MODELS: tuple[str, ...] = ("mal", "XM", "XMD", "XMDF")
#: The bloom metrics that :meth:`Simulation.run_many` computes in the engine.
METRICS: tuple[str, ...] = ("onset_time", "peak_cells", "peak_time", "peak_biomass", "growth_steps",
                            "last_cells", "last_biomass")


def results_columns() -> list[dict[str, str]]:
    """The statement of the results columns, one dict a column in file order (name, model,
    quantity, unit, cf_unit, description), as the engine has it built in."""
    rows = [line.split("\t") for line in _COLUMNS_TEXT.splitlines()
            if line and not line.startswith("#")]
    fields = rows[0]
    return [dict(zip(fields, row)) for row in rows[1:]]


#: The model parameters of group MPARA that a run may override, in the engine's order.
PARAMETERS: tuple[str, ...] = ("INALG_S", "GRALG_S", "CAPALG_S", "VOLALG_S", "ABSTMP")
# Settings of the groups that are fixed once a directory is loaded.
_FIXED = ("DELT_T", "DTYPE", "CAL_STEP", "FNAME", "INFILE", "OUTFILE")


class RunError(Exception):
    """An ending of a run other than the normal end.

    Attributes:
        status: the exit status that the program would end with.
        report: the text it would write to standard error (the fatal error report, or the line of
            a stop with text; empty for a quiet stop).
        output: the text it would write to standard output.
    """

    def __init__(self, status: int, report: str, output: str = ""):
        first = report.split("\n", 1)[0] if report else f"the run stopped (exit status {status})"
        super().__init__(first)
        self.status = status
        self.report = report
        self.output = output


def _text(data: bytes) -> str:
    return data.decode("utf-8", errors="surrogateescape")


def _translated(error: Exception) -> RunError:
    return RunError(int(error.status), _text(error.report), _text(error.output))


def run_directory(path: str | os.PathLike[str], *, echo: bool = True) -> int:
    """Runs the working directory ``path`` in-process exactly as ``kelvara`` started there would.

    Every file is the program's, byte for byte; relative names in the group files are taken from
    ``path`` and ``~/`` from ``HOME``. With ``echo``, what the program would write to standard
    output and standard error goes to ``sys.stdout`` and ``sys.stderr``.

    Returns:
        the program's exit status (0 at the normal end). The interpreter never exits.
    """
    status, out, err = run_captured(path)
    if echo:
        for data, stream in ((out, sys.stdout), (err, sys.stderr)):
            if not data:
                continue
            stream.flush()
            raw = getattr(stream, "buffer", None)
            if raw is not None:
                raw.write(data)
                raw.flush()
            else:
                stream.write(_text(data))
    return int(status)


def printed(values: np.ndarray) -> np.ndarray:
    """The numbers that the results file's texts of these 32-bit values denote, as 64-bit reals.

    The file prints each value with seven or eight significant digits; a tool that reads the file
    back gets these numbers, not the 32-bit values themselves.
    """
    return _engine.printed(np.asarray(values, dtype=np.float32))


class RunOutcome(NamedTuple):
    """What a whole run left besides its files: the exit status and the bytes the program would
    write to standard output and to standard error."""

    status: int
    stdout: bytes
    stderr: bytes


def run_captured(path: str | os.PathLike[str]) -> RunOutcome:
    """Runs ``path`` as :func:`run_directory` does and returns the status with the texts of the
    standard streams, writing nothing but the run's files. The interpreter's lock is released
    while the run goes on, so that runs on several threads go on at once."""
    status, out, err = _engine.run_directory(os.fspath(path))
    return RunOutcome(int(status), bytes(out), bytes(err))


class Results:
    """The results of one run: the columns of the results file, one value per step.

    ``res[name]`` is a numpy ``float32`` array for a model column (the numbers that the results
    file prints) and an array of texts for ``ymd`` and ``time``.
    """

    def __init__(self, values: np.ndarray, dates: np.ndarray, times: np.ndarray):
        self._values = values
        self._dates = dates
        self._times = times

    @property
    def columns(self) -> tuple[str, ...]:
        """The results header names, in order."""
        return COLUMNS

    def __getitem__(self, name: str) -> np.ndarray:
        if name == COLUMNS[0]:
            return self._dates
        if name == COLUMNS[1]:
            return self._times
        try:
            return self._values[MODEL_COLUMNS.index(name)]
        except ValueError:
            raise KeyError(f"no results column {name!r}; the columns are {', '.join(COLUMNS)}") from None

    def __len__(self) -> int:
        return int(self._values.shape[1])

    def to_pandas(self) -> Any:
        """The results as a pandas DataFrame with the results file's columns (needs pandas)."""
        import pandas as pd

        frame = {COLUMNS[0]: self._dates, COLUMNS[1]: self._times}
        for i, name in enumerate(MODEL_COLUMNS):
            frame[name] = self._values[i]
        return pd.DataFrame(frame)


def _parameter_name(name: str) -> str:
    upper = name.upper()
    if upper in PARAMETERS:
        return upper
    if upper in _FIXED:
        raise ValueError(f"{upper} is read when the directory is loaded; it cannot be overridden in a run")
    raise ValueError(f"no model parameter {name!r}; the parameters are {', '.join(PARAMETERS)}")


class Simulation:
    """A working directory loaded once: its configuration, its forcing and the row of each step;
    or a :class:`Forcing` held in memory, of one cell or many.

    Loading reads ``file_path.nml``, ``model_param.nml`` and the forcing file as a run does (a
    missing group file is created empty, as by a run), without the run log and the results file.

    A forcing in memory takes its model ``parameters`` (a dict naming all five of
    :data:`PARAMETERS`) and its settings DTYPE and CAL_STEP (default: the forcing's interval, and
    60 times it, as kelvara-forcing sets them) from the call; its models see exactly what a run
    sees on the forcing file kelvara-forcing writes for the same values.

    Raises:
        RunError: where a run would end on those files, or on a step that the settings give no
            forcing row.
        ValueError: for a forcing in memory, parameters missing or settings that give a step no
            record (with the run's reason).
    """

    def __init__(self, path: str | os.PathLike[str] | Forcing, *, parameters: Mapping[str, float] | None = None,
                 dtype: int | None = None, cal_step: int | None = None):
        if isinstance(path, Forcing):
            self._held(path, parameters, dtype, cal_step)
            return
        if parameters is not None or dtype is not None or cal_step is not None:
            raise ValueError("parameters, dtype and cal_step are a working directory's own (model_param.nml)")
        try:
            self._engine = _engine._Simulation(os.fspath(path))
        except _engine._RunError as error:
            raise _translated(error) from None
        self._cells = None
        self._gridded = False
        self._dates = np.array(self._engine.dates(), dtype=str)
        self._times = np.array(self._engine.times(), dtype=str)
        self._parameters = dict(zip(PARAMETERS, self._engine.parameters()))

    def _held(self, forcing, parameters, dtype, cal_step):
        if parameters is None:
            raise ValueError(f"a forcing in memory needs its parameters: {', '.join(PARAMETERS)}")
        given = {_parameter_name(k): float(v) for k, v in parameters.items()}
        missing = [n for n in PARAMETERS if n not in given]
        if missing:
            raise ValueError(f"parameters missing: {', '.join(missing)}")
        if dtype is None:
            dtype = forcing.interval if forcing.interval is not None else 60
        if cal_step is None:
            cal_step = int(dtype) * 60
        v = forcing.values
        try:
            self._cells = _engine._Cells(forcing.seconds.tolist(), v["swe"], v["sst"], v["swdown"], v["snfall"],
                                         int(dtype), int(cal_step))
        except OverflowError:
            raise ValueError("DTYPE and CAL_STEP must be 32-bit integers") from None
        self._engine = None
        self._gridded = forcing.gridded
        self._dates = np.array(self._cells.dates(), dtype=str)
        self._times = np.array(self._cells.times(), dtype=str)
        self._parameters = given

    @property
    def steps(self) -> int:
        """The number of steps of a run (the forcing file's data records)."""
        return int((self._engine if self._cells is None else self._cells).steps)

    @property
    def cells(self) -> int:
        """The number of cells: a forcing's in memory, 1 for a working directory."""
        return 1 if self._cells is None else int(self._cells.cells)

    @property
    def time(self) -> np.ndarray:
        """The time of each step (datetime64, minutes): the index of a step in this array is the
        step index that the ``*_time`` metrics give. A date or time text of a working directory
        that is no date and time gives NaT."""
        if self._cells is not None:
            return np.array(self._cells.seconds(), dtype=np.int64).astype("datetime64[s]").astype("datetime64[m]")
        out = np.full(self.steps, np.datetime64("NaT"), dtype="datetime64[m]")
        for i, (d, t) in enumerate(zip(self._dates, self._times)):
            try:
                out[i] = np.datetime64(f"{d}T{t}", "m")
            except ValueError:
                pass
        return out

    @property
    def dates(self) -> np.ndarray:
        """The date text of each step, as the results file shows it."""
        return self._dates

    @property
    def times(self) -> np.ndarray:
        """The time text of each step, as the results file shows it."""
        return self._times

    @property
    def parameters(self) -> dict[str, float]:
        """The model parameters of ``model_param.nml``."""
        return dict(self._parameters)

    @property
    def settings(self) -> dict[str, Any]:
        """The other settings of the two group files (of a forcing in memory: DTYPE and CAL_STEP)."""
        return dict((self._engine if self._cells is None else self._cells).settings())

    def _set(self, overrides: Mapping[str, float]) -> list[float]:
        values = dict(self._parameters)
        for name, value in overrides.items():
            values[_parameter_name(name)] = float(value)
        return [values[name] for name in PARAMETERS]

    def run(self, *, cell: int = 0, **overrides: float) -> Results:
        """Runs the models with the directory's parameters, some overridden (``GRALG_S=0.02``).

        Names are the group's, in any case. The values are exactly the program's. ``cell`` picks
        the cell of a forcing in memory.
        """
        if self._cells is None:
            if cell != 0:
                raise IndexError("a working directory has one cell, 0")
            values = self._engine.run(self._set(overrides))
        else:
            sets = np.array([self._set(overrides)], dtype=np.float64)
            values = np.stack(self._cells.run_many([self._cell(cell)], sets, list(range(len(MODEL_COLUMNS))), 1))
            values = values[:, 0, 0, :]
        return Results(values, self._dates, self._times)

    def _cell(self, cell):
        index = int(cell)
        if not 0 <= index < self.cells:
            raise IndexError(f"no cell {cell}; the forcing has {self.cells}")
        return index

    def run_many(self, parameters: Mapping[str, Any] | np.ndarray, columns: Sequence[str] | None = None, *,
                 names: Sequence[str] | None = None, threads: int | None = None, cells: Sequence[int] | None = None,
                 metrics: Sequence[str] | None = None, onset_factor: float = 10.0,
                 paired: bool = False) -> dict[str, np.ndarray]:
        """Runs many parameter sets at once (on many cells, for a forcing in memory), the
        interpreter's lock released.

        Args:
            parameters: a dict of parameter name to values (arrays of one length; scalars are
                broadcast), or a 2-D array of one set a row with ``names`` naming its columns.
                Parameters left out keep the directory's values.
            columns: the model columns wanted (default: all twelve); only the models they need
                are run.
            threads: threads to use (default: one per core).
            cells: the cells to run, by index (default: every cell).
            metrics: in place of columns, summaries of each series computed in the engine without
                keeping it: names ``METRIC_MODEL`` (``peak_cells_XMD``) or a bare metric for all
                four models, the metrics being those of :data:`METRICS`: ``onset_time`` (the first
                step whose printed cells reach ``onset_factor`` x INALG_S), ``peak_cells``,
                ``peak_time`` (the first step of the peak), ``peak_biomass``, ``growth_steps``
                (the steps on which the model's growth time advances by its rule: snow, sst >=
                ABSTMP and, for XMD and XMDF, swdown > 0, whatever a snowfall then does),
                ``last_cells`` and ``last_biomass``.
            onset_factor: the onset level in multiples of INALG_S.
            paired: with ``metrics``, cell ``cells[i]`` runs with set ``i`` alone (a forcing copy
                a set, as many cells as sets) and each metric is an array of one row of sets.

        Returns:
            a dict of column name to a ``float32`` array of members x steps (cells x members x
            steps for a forcing of cells x records); with ``metrics``, a dict of metric name to
            an array of cells x members: ``float32`` for the ``*_cells`` and ``*_biomass``
            metrics, ``int32`` step indices into :attr:`time` for the ``*_time`` metrics (-1:
            never reached) and ``int32`` counts for ``growth_steps``.
        """
        if isinstance(parameters, Mapping):
            given = {_parameter_name(k): np.asarray(v, dtype=np.float64) for k, v in parameters.items()}
        else:
            table = np.asarray(parameters, dtype=np.float64)
            if table.ndim != 2:
                raise ValueError("parameter sets must be a dict of arrays or a 2-D array with names")
            if names is None or len(names) != table.shape[1]:
                raise ValueError("a 2-D array of parameter sets needs one name a column (names=...)")
            given = {_parameter_name(n): table[:, i] for i, n in enumerate(names)}
        lengths = {v.size for v in given.values() if v.ndim > 0}
        if len(lengths) > 1:
            raise ValueError("the parameter arrays differ in length")
        members = lengths.pop() if lengths else 1
        sets = np.empty((members, len(PARAMETERS)), dtype=np.float64)
        for i, name in enumerate(PARAMETERS):
            sets[:, i] = np.broadcast_to(given.get(name, self._parameters[name]), (members,))
        chosen = self._chosen(cells)
        count = 0 if threads is None else int(threads)
        if metrics is not None:
            if columns is not None:
                raise ValueError("ask for columns or for metrics, not both")
            keys, pairs = _metric_pairs(metrics)
            if paired and len(chosen) != members:
                raise ValueError(f"paired runs need one cell a set: {len(chosen)} cells, {members} sets")
            arrays = self._metric_engine().metrics(chosen, sets, pairs, float(onset_factor), count, bool(paired))
            return dict(zip(keys, arrays))
        if paired:
            raise ValueError("paired runs give metrics only")
        wanted = list(MODEL_COLUMNS if columns is None else columns)
        indices = []
        for name in wanted:
            if name not in MODEL_COLUMNS:
                raise KeyError(f"no model column {name!r}; the columns are {', '.join(MODEL_COLUMNS)}")
            indices.append(MODEL_COLUMNS.index(name))
        if self._cells is None:
            arrays = self._engine.run_many(sets, indices, count)
        else:
            arrays = self._cells.run_many(chosen, sets, indices, count)
            if not self._gridded:
                arrays = [a[0] for a in arrays]
        return dict(zip(wanted, arrays))

    def _chosen(self, cells):
        if cells is None:
            return list(range(self.cells))
        return [self._cell(c) for c in np.atleast_1d(np.asarray(cells)).tolist()]

    def _metric_engine(self):
        if self._cells is None:
            self._cells_view = getattr(self, "_cells_view", None) or _engine._cells_of(self._engine)
            return self._cells_view
        return self._cells


def _metric_pairs(metrics):
    """(the names of the metrics asked for, (metric index, model index) of each)."""
    keys, pairs = [], []
    for name in [metrics] if isinstance(metrics, str) else metrics:
        if name in METRICS:
            for j, model in enumerate(MODELS):
                keys.append(f"{name}_{model}")
                pairs.append((METRICS.index(name), j))
            continue
        metric, _, model = str(name).rpartition("_")
        if metric not in METRICS or model not in MODELS:
            raise KeyError(f"no metric {name!r}; the metrics are {', '.join(METRICS)}, each alone or "
                           f"followed by _ and a model ({', '.join(MODELS)})")
        keys.append(name)
        pairs.append((METRICS.index(metric), MODELS.index(model)))
    return keys, pairs


from .memory import Forcing  # noqa: E402 (needs the names above)
from .values import forcing_values  # noqa: E402
