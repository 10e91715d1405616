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
import warnings
from typing import Any, Mapping, NamedTuple, Sequence

import numpy as np

from . import workdir as _workdir

try:
    _engine = importlib.import_module(__name__ + "._engine")
except ModuleNotFoundError as missing:
    if missing.name != __name__ + "._engine":
        raise
    _engine = None

__all__ = ["COLUMNS", "COLUMN_UNITS", "EngineMissing", "Forcing", "HAS_ENGINE", "METRICS", "MODELS", "MODEL_COLUMNS",
           "NETCDF_NAMES", "PARAMETERS", "PARAMETER_UNITS", "ParameterValues", "Results", "RunError", "RunOutcome",
           "Simulation", "forcing_values", "printed", "results_columns", "run_captured", "run_directory",
           "__version__"]

# The version of the package, the programs and the tools: its one statement (CMakeLists.txt and
# pyproject.toml read it here).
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
PARAMETERS: tuple[str, ...] = _workdir.PARAMETERS
# Settings of the groups that are fixed once a directory is loaded.
_FIXED = _workdir.STEP_SETTINGS + _workdir.FILE_VARIABLES


def _netcdf_names() -> dict[str, str]:
    """Header name of each model column to its NetCDF name (QUANTITY_MODEL, as kelvara-export
    writes it)."""
    return {c["name"]: f"{c['quantity']}_{c['model']}" for c in results_columns() if c["model"] != "-"}


#: The NetCDF name of each model column (``cell_XMD`` for ``cl-XMD[cells*m-2]``), as
#: kelvara-export and :meth:`Results.to_xarray` name them; either name is taken as a key.
NETCDF_NAMES: dict[str, str] = _netcdf_names()
_HEADER_NAMES = {v: k for k, v in NETCDF_NAMES.items()}
#: The CF unit of each model column, by header name (``m-2`` for the cell concentrations).
COLUMN_UNITS: dict[str, str] = {c["name"]: c["cf_unit"] for c in results_columns() if c["model"] != "-"}


def _column_name(name: str) -> str:
    """The header name of a model column given by its header name or its NetCDF name."""
    if name in MODEL_COLUMNS:
        return name
    if name in _HEADER_NAMES:
        return _HEADER_NAMES[name]
    raise KeyError(f"no model column {name!r}; the columns are {', '.join(MODEL_COLUMNS)} "
                   f"(or their NetCDF names: {', '.join(NETCDF_NAMES.values())})")


def _units():
    from . import parameters as _p
    return {p.name: p.unit for p in _p.PARAMETERS}


#: The unit of each parameter (``INALG_S``: ``cells m-2``, ``GRALG_S``: ``h-1``, ``CAPALG_S``:
#: ``cells m-2``, ``VOLALG_S``: ``mL``, ``ABSTMP``: ``degC``).
PARAMETER_UNITS: dict[str, str] = _units()


class ParameterValues(dict):
    """Parameter name to value, as a dict, with ``.units``: parameter name to its unit."""

    @property
    def units(self) -> dict[str, str]:
        return {name: PARAMETER_UNITS[name] for name in self}


def _step_times(dates: np.ndarray, times: np.ndarray) -> np.ndarray:
    """The moment of each step on the station's clock as ``datetime64[m]``; NaT for a step whose
    texts are no date (``YYYY-MM-DD``) and time of day (``HH:MM``)."""
    from .cf_netcdf import clock_minutes

    minutes, common = clock_minutes(dates, times)
    out = np.where(common, minutes, np.datetime64("NaT").astype(np.int64)).astype("datetime64[m]")
    for i in np.flatnonzero(~common):      # texts of a less common shape, one by one
        d, t = dates[i], times[i]
        try:
            hour, _, minute = str(t).partition(":")
            out[i] = np.datetime64(str(d), "m") + np.timedelta64(int(hour) * 60 + int(minute or 0), "m")
        except ValueError:
            continue
    return out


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


def _directory(path: str | os.PathLike[str]) -> bytes:
    """The name of a working directory as the engine takes it: its bytes, as the system's own
    calls take a name (so that a name of bytes that are no UTF-8 is taken as it is); a NUL byte,
    which would cut the name short, is refused (ValueError)."""
    name = os.fspath(path)
    if ("\0" if isinstance(name, str) else b"\0") in name:
        raise ValueError(f"the directory name {name!r} holds a NUL byte")
    return os.fsencode(name)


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
    status, out, err = _engine.run_directory(_directory(path))
    return RunOutcome(int(status), bytes(out), bytes(err))


def _read_only(array: np.ndarray) -> np.ndarray:
    """A view of `array` that cannot be written, nor made writeable (`array` is kept read-only
    and never handed out itself)."""
    array.flags.writeable = False
    view = array.view()
    view.flags.writeable = False
    return view


class _Texts:
    """The date and time texts of a directory's steps, asked of the engine once, when first
    wanted, and then shared read-only by the Simulation and every one of its Results."""

    def __init__(self, engine: Any):
        self._engine = engine
        self._dates: np.ndarray | None = None
        self._times: np.ndarray | None = None

    def dates(self) -> np.ndarray:
        if self._dates is None:
            self._dates = np.array(self._engine.dates(), dtype=str)
            self._dates.flags.writeable = False
        return _read_only(self._dates)

    def blocks(self) -> tuple[Any, Any]:
        """The date texts and the time texts as numpy arrays of dtype S (UTF-8), each asked of the
        engine in one block, where it hands them out so; else the arrays of str."""
        if self._dates is None and hasattr(self._engine, "text_block"):
            return tuple(np.frombuffer(block, dtype=f"S{width}")
                         for block, width in (self._engine.text_block(0), self._engine.text_block(1)))
        return self.dates(), self.times()

    def times(self) -> np.ndarray:
        if self._times is None:
            self._times = np.array(self._engine.times(), dtype=str)
            self._times.flags.writeable = False
        return _read_only(self._times)


class Results:
    """The results of one run: the columns of the results file, one value per step.

    ``res[name]`` is a numpy ``float32`` array for a model column (the numbers that the results
    file prints), by its header name (``cl-XMD[cells*m-2]``) or its NetCDF name (``cell_XMD``),
    and an array of texts for ``ymd`` and ``time``. Units: growth times in h, cell concentrations
    in cells m-2, biomass in uL m-2 (:data:`COLUMN_UNITS`). Each is a read-only view
    (``writeable=False``) of arrays built once: the texts are the Simulation's, shared by all its
    results, so that none can change another's; ``np.array(res[name])`` is a copy to edit.
    """

    def __init__(self, values: np.ndarray, texts: _Texts, parameters: Mapping[str, float] | None = None):
        values.flags.writeable = False
        self._values = values
        self._texts = texts
        self._parameters = dict(parameters or {})

    def __repr__(self) -> str:
        return _results_repr(self)

    @property
    def columns(self) -> tuple[str, ...]:
        """The results header names, in order."""
        return COLUMNS

    def __getitem__(self, name: str) -> np.ndarray:
        if name == COLUMNS[0]:
            return self._texts.dates()
        if name == COLUMNS[1]:
            return self._texts.times()
        try:
            return _read_only(self._values[MODEL_COLUMNS.index(_column_name(name))])
        except KeyError:
            raise KeyError(f"no results column {name!r}; the columns are {', '.join(COLUMNS)} "
                           f"(or the NetCDF names: {', '.join(NETCDF_NAMES.values())})") from None

    def __len__(self) -> int:
        return int(self._values.shape[1])

    @property
    def time(self) -> np.ndarray:
        """The moment of each step on the station's clock, ``datetime64[m]`` (NaT where the
        step's texts are no date and time)."""
        return _step_times(self._texts.dates(), self._texts.times())

    def to_pandas(self) -> Any:
        """The results as a pandas DataFrame with the results file's columns, indexed by the
        step's moment (a DatetimeIndex named ``datetime``, on the station's clock; a RangeIndex
        where the texts are no dates). Needs pandas."""
        return _results_frame(self)

    def to_xarray(self) -> Any:
        """The results as an xarray Dataset over ``time`` laid out as kelvara-export's file: one
        variable per model column under its NetCDF name (``cell_XMD``) with ``units`` and the
        header name as ``results_column``, the parameters of the run as scalar coordinates with
        units; the step's moment as the coordinate ``time`` (which holds the date and time texts),
        or, where the texts are no dates, the step number ``step`` and the texts as ``date_text``
        and ``time_text``. Needs xarray."""
        return _results_dataset(self)


def _results_repr(res: Results) -> str:
    steps = len(res)
    span = ""
    if steps:
        span = f", {res._texts.dates()[0]} {res._texts.times()[0]} to {res._texts.dates()[-1]} {res._texts.times()[-1]}"
    return (f"<kelvara.Results: {steps} steps{span}, {len(MODEL_COLUMNS)} model columns "
            f"(4 models x grtime, cell, biomass)>")


def _results_frame(res: Results) -> Any:
    import pandas as pd

    frame = {COLUMNS[0]: res._texts.dates(), COLUMNS[1]: res._texts.times()}
    for i, name in enumerate(MODEL_COLUMNS):
        frame[name] = res._values[i]
    moments = res.time
    index = None
    if len(moments) and not np.isnat(moments).any():
        index = pd.DatetimeIndex(moments.astype("datetime64[ns]"), name="datetime")
    return pd.DataFrame(frame, index=index)


def _results_dataset(res: Results) -> Any:
    import xarray as xr

    moments = res.time
    dated = len(moments) > 0 and not np.isnat(moments).any()
    coords: dict[str, Any] = {}
    if dated:
        coords["time"] = ("time", moments.astype("datetime64[ns]"),
                          {"long_name": "time of the step (the station's clock)"})
    else:
        coords["step"] = ("time", np.arange(1, len(res) + 1, dtype=np.int32), {"units": "1"})
    from . import parameters as _p
    for name, value in res._parameters.items():
        p = _p.BY_NAME[name]
        coords[name.lower()] = ((), float(value), {"units": p.cf_unit, "long_name": p.description})
    data: dict[str, Any] = {}
    if not dated:
        data = {"date_text": ("time", np.asarray(res._texts.dates(), dtype=str)),
                "time_text": ("time", np.asarray(res._texts.times(), dtype=str))}
    for i, name in enumerate(MODEL_COLUMNS):
        data[NETCDF_NAMES[name]] = ("time", res._values[i], {"units": COLUMN_UNITS[name], "results_column": name})
    return xr.Dataset(data, coords=coords)


def _parameter_values(name: str, values: Any, ndim: int | None = None) -> np.ndarray:
    """The values of a parameter (a number or a 1-D array) or a table of sets (``ndim=2``) as
    64-bit reals; anything else is refused (ValueError) in the package's words."""
    try:
        raw = np.asarray(values)
        if raw.dtype == object and any(v is None for v in raw.flat):
            raise TypeError("None is no number")  # numpy would take it for NaN
        array = raw.astype(np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: {values!r} is not a number or an array of numbers") from None
    if ndim == 2 and array.ndim != 2:
        raise ValueError("parameter sets must be a dict of arrays or a 2-D array with names")
    if ndim is None and array.ndim > 1:
        raise ValueError(f"{name}: a parameter takes a number or a 1-D array, not an array of "
                         f"{array.ndim} dimensions")
    return array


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

    Loading reads ``file_path.nml``, ``model_param.nml`` and the forcing file as a run does,
    without the run log and the results file, and writes nothing into the directory.

    A forcing in memory takes its model ``parameters`` (a dict naming all five of
    :data:`PARAMETERS`) and its settings DTYPE and CAL_STEP (default: the forcing's interval, and
    60 times it, as kelvara-forcing sets them) from the call; its models see exactly what a run
    sees on the forcing file kelvara-forcing writes for the same values.

    Raises:
        RunError: where a run would end on those files, or on a step that the settings give no
            forcing row; for a missing group file (which a run would create empty), status 24 and
            a message naming the file.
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
            self._engine = _engine._Simulation(_directory(path))
        except _engine._RunError as error:
            raise _translated(error) from None
        self._cells = None
        self._gridded = False
        self._texts = _Texts(self._engine)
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
        self._texts = _Texts(self._cells)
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
        return _step_times(self._texts.dates(), self._texts.times())

    def __repr__(self) -> str:
        s = self.settings
        dates, times = self._texts.dates(), self._texts.times()
        span = f", {dates[0]} {times[0]} to {dates[-1]} {times[-1]}" if self.steps else ""
        values = ", ".join(f"{k}={v!r}" for k, v in self._parameters.items())
        return (f"<kelvara.Simulation {s.get('FNAME', '')!s}: {self.steps} steps{span}, "
                f"DTYPE={s.get('DTYPE')} min, CAL_STEP={s.get('CAL_STEP')} s, {values}>")

    @property
    def dates(self) -> np.ndarray:
        """The date text of each step, as the results file shows it (read-only)."""
        return self._texts.dates()

    @property
    def times(self) -> np.ndarray:
        """The time text of each step, as the results file shows it (read-only)."""
        return self._texts.times()

    @property
    def parameters(self) -> ParameterValues:
        """The model parameters of ``model_param.nml`` (a dict), in their units, which its
        ``.units`` gives (:data:`PARAMETER_UNITS`): INALG_S and CAPALG_S in cells m-2, GRALG_S in
        h-1, VOLALG_S in mL, ABSTMP in degC."""
        return ParameterValues(self._parameters)

    @property
    def settings(self) -> dict[str, Any]:
        """The other settings of the two group files (of a forcing in memory: DTYPE and CAL_STEP)."""
        return dict((self._engine if self._cells is None else self._cells).settings())

    def _set(self, overrides: Mapping[str, float]) -> list[float]:
        values = dict(self._parameters)
        for name, value in overrides.items():
            key = _parameter_name(name)
            number = _parameter_values(name, value)
            if number.ndim != 0:
                raise ValueError(f"{name}: run takes one number a parameter (run_many takes arrays)")
            values[key] = float(number)
        return [values[name] for name in PARAMETERS]

    def run(self, *, cell: int = 0, **overrides: float) -> Results:
        """Runs the models with the directory's parameters, some overridden (``GRALG_S=0.02``).

        Names are the group's, in any case. The values are exactly the program's. ``cell`` picks
        the cell of a forcing in memory.

        Raises:
            ValueError: for a parameter that the models cannot take (NaN, an infinity, INALG_S or
                CAPALG_S at or below 0), naming it; CAPALG_S at or below INALG_S is warned of.
        """
        values = self._set(overrides)
        _refuse_invalid(np.array([values], dtype=np.float64), "raise", one=True)
        if self._cells is None:
            if cell != 0:
                raise IndexError("a working directory has one cell, 0")
            result = self._engine.run(values)
        else:
            sets = np.array([values], dtype=np.float64)
            result = np.stack(self._cells.run_many([self._cell(cell)], sets, list(range(len(MODEL_COLUMNS))), 1))
            result = result[:, 0, 0, :]
        return Results(result, self._texts, dict(zip(PARAMETERS, values)))

    def _cell(self, cell):
        index = int(cell)
        if not 0 <= index < self.cells:
            raise IndexError(f"no cell {cell}; the forcing has {self.cells}")
        return index

    def run_many(self, parameters: Any, columns: Sequence[str] | None = None, *,
                 names: Sequence[str] | None = None, threads: int | None = None,
                 on_invalid: str = "raise", output: str = "dict", cells: Sequence[int] | None = None,
                 metrics: Sequence[str] | None = None, onset_factor: float = 10.0,
                 paired: bool = False) -> Any:
        """Runs many parameter sets at once (on many cells, for a forcing in memory), the
        interpreter's lock released.

        Args:
            parameters: a dict of parameter name to values (arrays of one length; scalars are
                broadcast), a pandas DataFrame of one set a row (its columns the parameter names),
                or a 2-D array of one set a row with ``names`` naming its columns. Parameters left
                out keep the directory's values. Units as :data:`PARAMETER_UNITS`.
            columns: the model columns wanted, by header name or NetCDF name (default: all
                twelve); only the models they need are run.
            threads: threads to use (default, or 0: one per core).
            on_invalid: "raise" (default): a set that the models cannot take (NaN, an infinity,
                INALG_S or CAPALG_S at or below 0) raises ValueError naming the parameter and the
                set's index; "nan": such sets are not run, their members are NaN and the mask of
                them is given (``"invalid"`` in the dict, the variable ``invalid`` of a Dataset).
                Sets with CAPALG_S at or below INALG_S run and are warned of.
            output: "dict" (default) or "xarray" (columns of a working directory or of one cell).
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
            with output "dict", a dict of column name (as asked) to a ``float32`` array of members
            x steps (cells x members x steps for a forcing of cells x records); with "xarray", an
            xarray Dataset over ``member`` x ``time`` (the step's moment on the station's clock),
            one variable per column under its NetCDF name with units, the parameters of each
            member as coordinates on ``member`` with units; with ``metrics``, a dict of metric name
            to an array of cells x members: ``float32`` for the ``*_cells`` and ``*_biomass``
            metrics, ``int32`` step indices into :attr:`time` for the ``*_time`` metrics (-1:
            never reached) and ``int32`` counts for ``growth_steps``.
        """
        if output not in ("dict", "xarray"):
            raise ValueError(f"output={output!r}: give 'dict' or 'xarray'")
        if on_invalid not in ("raise", "nan"):
            raise ValueError(f"on_invalid={on_invalid!r}: give 'raise' or 'nan'")
        sets = _parameter_sets(parameters, names, self._parameters)
        if threads is not None:
            try:
                count = int(threads)
            except (TypeError, ValueError):
                count = -1
            if count < 0:
                raise ValueError(f"threads must be a whole number, 1 or more (0 or None: one a core), "
                                 f"not {threads!r}")
            threads = min(count, max(sets.shape[0], 1))
        count = 0 if threads is None else int(threads)
        invalid = _refuse_invalid(sets, on_invalid)
        valid = ~invalid
        chosen = self._chosen(cells)
        if metrics is not None:
            if columns is not None:
                raise ValueError("ask for columns or for metrics, not both")
            if invalid.any():
                raise ValueError("metrics are computed for sets the models can take: leave out the invalid ones")
            keys, pairs = _metric_pairs(metrics)
            if paired and len(chosen) != sets.shape[0]:
                raise ValueError(f"paired runs need one cell a set: {len(chosen)} cells, {sets.shape[0]} sets")
            arrays = self._metric_engine().metrics(chosen, sets, pairs, float(onset_factor), count, bool(paired))
            return dict(zip(keys, arrays))
        if paired:
            raise ValueError("paired runs give metrics only")
        wanted = list(MODEL_COLUMNS if columns is None else [columns] if isinstance(columns, str) else columns)
        indices = [MODEL_COLUMNS.index(_column_name(name)) for name in wanted]
        run_sets = np.ascontiguousarray(sets[valid])
        if self._cells is None:
            arrays = self._engine.run_many(run_sets, indices, count)
        else:
            arrays = self._cells.run_many(chosen, run_sets, indices, count)
            if not self._gridded:
                arrays = [a[0] for a in arrays]
        if invalid.any():
            arrays = [_with_nan_members(a, valid) for a in arrays]
        result = dict(zip(wanted, arrays))
        if output == "xarray":
            return _members_dataset(self, sets, result, invalid)
        if on_invalid == "nan":
            result["invalid"] = invalid
        return result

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


def _parameter_sets(parameters: Any, names: Sequence[str] | None, defaults: Mapping[str, float]) -> np.ndarray:
    """The table of parameter sets (members x PARAMETERS) from a dict, a DataFrame or a 2-D array
    with names; what is left out takes `defaults`. Anything else is refused (ValueError) in the
    package's words."""
    rows = None  # the members a table gives, columns or not
    if hasattr(parameters, "columns") and hasattr(parameters, "to_numpy"):  # a pandas DataFrame
        pairs = [(_parameter_name(str(k)), _parameter_values(str(k), parameters[k].to_numpy()))
                 for k in parameters.columns]
        rows = len(parameters)
    elif isinstance(parameters, Mapping):
        pairs = [(_parameter_name(k), _parameter_values(k, v)) for k, v in parameters.items()]
    else:
        table = _parameter_values("the parameter sets", parameters, ndim=2)
        if names is None or isinstance(names, str) or len(names) != table.shape[1]:
            raise ValueError("a 2-D array of parameter sets needs one name a column (names=...)")
        pairs = [(_parameter_name(n), table[:, i]) for i, n in enumerate(names)]
        rows = table.shape[0]
    given = dict(pairs)
    if len(given) < len(pairs):
        twice = next(n for n in given if sum(p == n for p, _ in pairs) > 1)
        raise ValueError(f"the parameter {twice} is given twice")
    lengths = {v.size for v in given.values() if v.ndim > 0}
    if len(lengths) > 1:
        raise ValueError("the parameter arrays differ in length")
    members = lengths.pop() if lengths else (1 if rows is None else rows)
    sets = np.empty((members, len(PARAMETERS)), dtype=np.float64)
    for i, name in enumerate(PARAMETERS):
        sets[:, i] = np.broadcast_to(given.get(name, defaults[name]), (members,))
    return sets


def _refuse_invalid(sets: np.ndarray, on_invalid: str, one: bool = False) -> np.ndarray:
    """The mask of the sets that break the parameters' rule (kelvara.parameters); with "raise",
    ValueError for the first of them (naming its index unless `one`, the parameters of one run).
    Sets with CAPALG_S at or below INALG_S are warned of."""
    from . import parameters as _p

    bad, warned = _p.problems(sets, PARAMETERS)
    if bad and one:
        raise ValueError(f"{bad[0][2]}: the models cannot run on it")
    if bad and on_invalid == "raise":
        row, _name, problem = bad[0]
        more = len({b[0] for b in bad}) - 1
        also = f" (and {more} more set{'s' if more > 1 else ''})" if more else ""
        raise ValueError(f"parameter set {row}: {problem}{also}; on_invalid='nan' gives such sets as NaN")
    if warned and one:
        warnings.warn(warned[0][1], stacklevel=3)
    elif warned:
        rows = [w[0] for w in warned]
        shown = ", ".join(str(r) for r in rows[:5]) + (", ..." if len(rows) > 5 else "")
        warnings.warn(f"parameter set{'s' if len(rows) > 1 else ''} {shown}: {warned[0][1]}", stacklevel=3)
    mask = np.zeros(sets.shape[0], dtype=bool)
    mask[[b[0] for b in bad]] = True
    return mask


def _with_nan_members(values: np.ndarray, valid: np.ndarray) -> np.ndarray:
    """The members x steps array with the members not run (False in `valid`) as NaN."""
    out = np.full((valid.size, values.shape[1] if values.ndim == 2 else 0), np.nan, dtype=np.float32)
    out[valid] = values
    return out


def _members_dataset(sim: "Simulation", sets: np.ndarray, result: Mapping[str, np.ndarray],
                     invalid: np.ndarray) -> Any:
    import xarray as xr
    from . import parameters as _p

    moments = sim.time
    coords: dict[str, Any] = {"member": ("member", np.arange(sets.shape[0]))}
    if len(moments) and not np.isnat(moments).any():
        coords["time"] = ("time", moments.astype("datetime64[ns]"),
                          {"long_name": "time of the step (the station's clock)"})
    for i, name in enumerate(PARAMETERS):
        p = _p.BY_NAME[name]
        coords[name.lower()] = ("member", sets[:, i], {"units": p.cf_unit, "long_name": p.description})
    data: dict[str, Any] = {}
    for name, values in result.items():
        header = _column_name(name)
        data[NETCDF_NAMES[header]] = (("member", "time"), values,
                                      {"units": COLUMN_UNITS[header], "results_column": header})
    data["invalid"] = ("member", invalid, {"long_name": "set not run: a parameter the models cannot take"})
    return xr.Dataset(data, coords=coords)


from .memory import Forcing  # noqa: E402 (needs the names above)
from .values import forcing_values  # noqa: E402
