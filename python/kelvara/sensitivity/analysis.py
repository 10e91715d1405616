"""Sobol indices and Morris measures of the bloom metrics of a working directory, from the
estimators of methods.py and the engine's metrics (runs.py).

Where a metric is missing at some points (an onset never reached), its analysis has two parts:
the indices of the indicator "reached" (1 where the metric has a value, 0 where not) over every
point, and the indices of the metric "where_reached", over the rows whose evaluations all have a
value (for Sobol, per factor: the rows where f(A), f(B) and f(AB_i) all do; for Morris, the steps
whose two ends do); the share of points missing stands beside them. A metric present at every
point has one part, "value"."""

import os

import numpy as np

import kelvara

from . import methods
from .factors import Factor, check_together
from .runs import Runs

#: The columns of a Sobol table and of a Morris table.
SOBOL_COLUMNS = ("model", "metric", "part", "factor", "S1", "S1_low", "S1_high", "ST", "ST_low", "ST_high",
                 "missing", "rows", "note")
MORRIS_COLUMNS = ("model", "metric", "part", "factor", "mu_star", "mu", "sigma", "effects", "missing", "note")
# Why an index has no value.
FEW_ROWS = "fewer than 2 rows with every value reached"
CONSTANT = "the metric takes one value at every point used"
NO_STEP = "no step with both ends reached"
NO_INTERVAL = "no resample with more than one value: no interval"
ONE_STEP = "one step with both ends reached: no sigma"


def metric_keys(models, metrics):
    """The METRIC_MODEL names of every metric of every model, metric by metric."""
    for m in models:
        if m not in kelvara.MODELS:
            raise ValueError(f"no model {m!r}; the models are {', '.join(kelvara.MODELS)}")
    for m in metrics:
        if m not in kelvara.METRICS:
            raise ValueError(f"no metric {m!r}; the metrics are {', '.join(kelvara.METRICS)}")
    return [(model, metric, f"{metric}_{model}") for metric in metrics for model in models]


def _factors(factors):
    out = [f if isinstance(f, Factor) else Factor(*f) for f in factors]
    check_together(out)
    return out


class Result:
    """What an analysis gives: `rows` (dicts with the columns of `columns`), the `factors`, the
    settings, and for Sobol the `convergence` rows (the indices on the first n rows of the
    sample, n = 2^j, without intervals)."""

    def __init__(self, method, columns, rows, factors, settings, convergence=None):
        self.method = method
        self.columns = columns
        self.rows = rows
        self.factors = factors
        self.settings = settings
        self.convergence = convergence or []

    def to_pandas(self):
        """The table as a pandas DataFrame."""
        import pandas as pd

        return pd.DataFrame(self.rows, columns=list(self.columns))


def _sobol_part(fa, fb, fab, counts, first):
    """(S1, S1 low, S1 high, ST, ST low, ST high, rows used) per factor, each factor over the rows
    whose three values are numbers; the intervals over the resamples `counts` of all rows (None:
    no intervals), each resample's indices over its rows that are used."""
    k = fab.shape[0]
    out = {name: np.full(k, np.nan) for name in ("S1", "S1_low", "S1_high", "ST", "ST_low", "ST_high", "rows")}
    used = ~np.isnan(fa) & ~np.isnan(fb) & ~np.isnan(fab)
    if used.all():
        out["rows"][:] = len(fa)
        out["S1"], out["ST"] = methods.indices(fa, fb, fab, first)
    else:
        for i in range(k):
            rows = used[i]
            out["rows"][i] = int(rows.sum())
            if rows.sum() >= 2:
                s1, st = methods.indices(fa[rows], fb[rows], fab[i:i + 1, rows], first)
                out["S1"][i], out["ST"][i] = s1[0], st[0]
    wanted = np.isfinite(out["S1"])
    if counts is not None and wanted.any():
        lo1, hi1, lot, hit = methods.bootstrap(fa, fb, fab, counts, first, used & wanted[:, None])
        for name, values in (("S1_low", lo1), ("S1_high", hi1), ("ST_low", lot), ("ST_high", hit)):
            out[name][wanted] = values[wanted]
    return out


def _sobol_note(rows, s1, low, resamples):
    if rows < 2:
        return FEW_ROWS
    if np.isnan(s1):
        return CONSTANT
    return NO_INTERVAL if resamples and np.isnan(low) else ""


def _morris_note(used):
    return NO_STEP if used == 0 else ONE_STEP if used == 1 else ""


def _parts(values):
    """[(part, values)]: the value alone, or the indicator "reached" and the metric "where_reached"."""
    missing = np.isnan(values)
    if not missing.any():
        return [("value", values)], 0.0
    return [("reached", (~missing).astype(np.float64)), ("where_reached", values)], float(missing.mean())


def sobol(workdir, factors, *, models=("XMD", "XMDF"), metrics=("onset_time", "peak_cells"), n=4096, seed=0,
          resamples=1000, first="saltelli", onset_factor=10.0, threads=None):
    """Sobol first- and total-order indices of the bloom `metrics` of `models` of the working
    directory `workdir` over `factors` (Factor objects or (name, low, high[, scale]) tuples).

    The sample: Saltelli's, n (a power of 2) base rows of a scrambled Sobol sequence seeded
    with `seed`, n (k + 2) runs; the intervals: `resamples` bootstrap resamples of the rows
    (seeded from `seed` too), 2.5 and 97.5 %; `first`: the first-order estimator, "saltelli" or
    "jansen" (the total order is Jansen's). The same seed gives the same numbers."""
    factors = _factors(factors)
    keys = metric_keys(models, metrics)
    k = len(factors)
    a, b, ab = methods.saltelli_sample(k, int(n), seed)
    runs = Runs(workdir, factors, [key for _, _, key in keys], onset_factor=onset_factor, threads=threads)
    values = runs.metrics(methods.stacked(a, b, ab))
    # One set of resamples of the rows for every metric, drawn from the seed.
    counts = methods.resample_counts(len(a), int(resamples), np.random.default_rng([int(seed), 1])) \
        if resamples else None
    rows, convergence = [], []
    for model, metric, key in keys:
        parts, share = _parts(values[key])
        for part, v in parts:
            fa, fb, fab = methods.split(v, k)
            got = _sobol_part(fa, fb, fab, counts, first)
            for i, f in enumerate(factors):
                rows.append({"model": model, "metric": metric, "part": part, "factor": f.name,
                             **{c: float(got[c][i]) for c in SOBOL_COLUMNS[4:10]},
                             "missing": share, "rows": int(got["rows"][i]),
                             "note": _sobol_note(got["rows"][i], got["S1"][i], got["S1_low"][i], resamples)})
            size = min(64, len(fa))
            while size <= len(fa):
                step = _sobol_part(fa[:size], fb[:size], fab[:, :size], None, first)
                for i, f in enumerate(factors):
                    convergence.append({"model": model, "metric": metric, "part": part, "factor": f.name,
                                        "n": size, "S1": float(step["S1"][i]), "ST": float(step["ST"][i])})
                size *= 2
    settings = {"method": "sobol", "workdir": os.path.abspath(workdir), "n": int(n), "runs": int(len(a) * (k + 2)),
                "seed": int(seed), "resamples": int(resamples), "first_order": first, "total_order": "jansen",
                "models": list(models), "metrics": list(metrics), "onset_factor": float(onset_factor)}
    return Result("sobol", SOBOL_COLUMNS, rows, factors, settings, convergence)


def morris(workdir, factors, *, models=("XMD", "XMDF"), metrics=("onset_time", "peak_cells"), trajectories=20,
           levels=4, seed=0, onset_factor=10.0, threads=None):
    """Morris elementary effects of the bloom `metrics` of `models` over `factors`: mu* (the mean
    absolute effect), mu and sigma per factor, from `trajectories` trajectories on a grid of
    `levels` levels of each factor's unit range (effects per unit range), seeded with `seed`."""
    factors = _factors(factors)
    keys = metric_keys(models, metrics)
    k = len(factors)
    rng = np.random.default_rng(int(seed))
    points, moved, signs, delta = methods.morris_sample(k, int(trajectories), int(levels), rng)
    runs = Runs(workdir, factors, [key for _, _, key in keys], onset_factor=onset_factor, threads=threads)
    values = runs.metrics(points)
    rows = []
    for model, metric, key in keys:
        parts, share = _parts(values[key])
        for part, v in parts:
            effects = methods.elementary_effects(v, moved, signs, delta)
            mu_star, mu, sigma, used = methods.morris_measures(effects)
            for i, f in enumerate(factors):
                rows.append({"model": model, "metric": metric, "part": part, "factor": f.name,
                             "mu_star": float(mu_star[i]), "mu": float(mu[i]), "sigma": float(sigma[i]),
                             "effects": int(used[i]), "missing": share, "note": _morris_note(used[i])})
    settings = {"method": "morris", "workdir": os.path.abspath(workdir), "trajectories": int(trajectories),
                "levels": int(levels), "runs": int(len(points)), "seed": int(seed), "models": list(models),
                "metrics": list(metrics), "onset_factor": float(onset_factor)}
    return Result("morris", MORRIS_COLUMNS, rows, factors, settings)
