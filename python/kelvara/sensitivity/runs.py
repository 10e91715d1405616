"""The bloom metrics of a working directory's models at many points of the factors, computed in
the engine (Simulation.run_many with metrics).

Parameter factors become the parameter sets of one run_many. Forcing factors need a forcing a
point: the directory's forcing is read once into memory as the run reads it, and each point's
copy (in blocks, so that memory stays bounded) runs with that point's parameters alone (paired
cells and sets); no file is written."""

import os

import numpy as np

import kelvara

from .factors import FactorError

# Forcing copies held at once (each the four quantities of every record).
BLOCK = 1024


class RunsError(ValueError):
    """The directory cannot be run as asked, with the reason."""


def read_forcing_file(path):
    """(time stamps as datetime64[m], {quantity: values}) of a forcing file, each value the
    number a run reads from its field; RunsError naming the line where a record is not a date, a
    time and four numbers."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().splitlines()
    except OSError as err:
        raise RunsError(f"{path}: {err.strerror}") from None
    records = [(number, line) for number, line in enumerate(lines[2:], start=3) if line.strip()]
    stamps, fields = [], []
    for number, line in records:
        parts = [p.strip() for p in line.split(",")]
        if len(parts) < 6:
            raise RunsError(f"{path}: line {number}: not a date, a time and four numbers")
        stamps.append(f"{parts[0]}T{parts[1]}")
        fields.extend(parts[2:6])
    numbers = np.asarray(kelvara._engine.read_numbers(fields), dtype=np.float64).reshape(-1, 4)
    if np.isnan(numbers).any():
        row, column = np.argwhere(np.isnan(numbers))[0]
        raise RunsError(f"{path}: line {records[row][0]}: field {column + 3} is not a number")
    try:
        time = np.array(stamps, dtype="datetime64[m]")
    except ValueError:
        raise RunsError(f"{path}: a record's date and time is not YYYY-MM-DD,HH:MM") from None
    return time, dict(zip(("swe", "sst", "swdown", "snfall"), numbers.T.copy()))


def changed_forcing(values, forcing_factors):
    """The four quantities with the forcing factors {name: values a point} applied, each a points x
    records array: sst + sst_offset, snfall x snowfall_factor, swdown 0 where at or below
    swdown_threshold, swe + swe_offset (at least 0)."""
    points = len(next(iter(forcing_factors.values()))) if forcing_factors else 1
    out = {name: np.broadcast_to(v, (points, v.size)) for name, v in values.items()}
    if "sst_offset" in forcing_factors:
        out["sst"] = values["sst"][None, :] + forcing_factors["sst_offset"][:, None]
    if "snowfall_factor" in forcing_factors:
        out["snfall"] = values["snfall"][None, :] * forcing_factors["snowfall_factor"][:, None]
    if "swdown_threshold" in forcing_factors:
        sw = values["swdown"][None, :]
        out["swdown"] = np.where(sw <= forcing_factors["swdown_threshold"][:, None], 0.0, sw)
    if "swe_offset" in forcing_factors:
        out["swe"] = np.maximum(values["swe"][None, :] + forcing_factors["swe_offset"][:, None], 0.0)
    return out


class Runs:
    """The working directory `workdir` loaded once, for the metric names `keys` (METRIC_MODEL)
    at points of `factors` (kelvara.sensitivity.factors.Factor)."""

    def __init__(self, workdir, factors, keys, *, onset_factor=10.0, threads=None):
        self.factors = list(factors)
        self.keys = list(keys)
        self.onset_factor = float(onset_factor)
        self.threads = threads
        self.simulation = kelvara.Simulation(workdir)
        self.time = self.simulation.time
        self._held = None
        if any(f.forcing for f in self.factors):
            self._hold(workdir)

    def _hold(self, workdir):
        from ..workdir import Case

        path = Case(os.path.abspath(workdir)).forcing_path
        time, values = read_forcing_file(path)
        settings = self.simulation.settings
        self._dtype, self._cal_step = int(settings["DTYPE"]), int(settings["CAL_STEP"])
        self._time, self._values = time, values
        held = self._simulation(values, 1)
        # The copy must be what the run reads, or a point's metrics would not be that run's.
        mine = held.run(**self.simulation.parameters)
        theirs = self.simulation.run()
        for column in kelvara.MODEL_COLUMNS:
            if not np.array_equal(mine[column], theirs[column], equal_nan=True):
                raise RunsError(f"{path}: its records cannot be held in memory as the run reads them (column "
                                f"{column} differs); forcing factors need a forcing file as kelvara-forcing "
                                "writes it")
        self._held = True

    def _simulation(self, values, cells):
        try:
            forcing = kelvara.Forcing(self._time, values["swe"], values["sst"], values["swdown"],
                                      values["snfall"])
        except ValueError as err:
            raise FactorError(f"a forcing factor takes the forcing outside its range: {err}") from None
        return kelvara.Simulation(forcing, parameters=self.simulation.parameters, dtype=self._dtype,
                                  cal_step=self._cal_step)

    def parameters(self, u):
        """{parameter: values} of the parameter factors at the points `u` (points x factors)."""
        return {f.name: f.values(u[:, i]) for i, f in enumerate(self.factors) if not f.forcing}

    def metrics(self, u):
        """{key: float64 values a point} at the points `u` (points x factors in [0, 1]); NaN where
        a metric is missing (a time metric never reached)."""
        u = np.atleast_2d(np.asarray(u, dtype=np.float64))
        sets = self.parameters(u)
        if self._held is None:
            got = self.simulation.run_many(sets or {"INALG_S": np.full(len(u), self.simulation.parameters["INALG_S"])},
                                           metrics=self.keys, onset_factor=self.onset_factor,
                                           threads=self.threads)
            return {k: _numbers(v[0]) for k, v in got.items()}
        out = {k: np.empty(len(u)) for k in self.keys}
        for start in range(0, len(u), BLOCK):
            block = u[start:start + BLOCK]
            changes = {f.name: f.values(block[:, i]) for i, f in enumerate(self.factors) if f.forcing}
            held = self._simulation(changed_forcing(self._values, changes), len(block))
            block_sets = {k: v[start:start + BLOCK] for k, v in sets.items()}
            got = held.run_many(block_sets or {"INALG_S": np.full(len(block), self.simulation.parameters["INALG_S"])},
                                metrics=self.keys, onset_factor=self.onset_factor, threads=self.threads,
                                paired=True)
            for k, v in got.items():
                out[k][start:start + len(block)] = _numbers(v[0])
        return out


def _numbers(values):
    """Metric values as float64, the step indices' -1 (never reached) as NaN."""
    if np.issubdtype(values.dtype, np.integer):
        out = values.astype(np.float64)
        out[values < 0] = np.nan
        return out
    return values.astype(np.float64)
