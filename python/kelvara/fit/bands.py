"""Bands of an ensemble of simulated cell series: the one rule for the fit's figure and for
ensembles run from a fit's posterior (kelvara.fit.band).

Two bands, said apart in every table and figure:

- the curve's credible band: per step the median, the 50 % band (25 to 75 %) and the 95 % band
  (2.5 to 97.5 %) of the simulated cells over the members;
- the posterior predictive band: the same of the counts one would observe, each member's cells
  times exp(sigma_ln z) with z standard normal (the error model's spread in ln cells, drawn
  from a stream seeded by `seed`).

Members with no cells at a step (bare ground: 0) are left out of that step's percentiles, as the
logarithmic axis of the figures leaves them out; a step where no member has cells has none.
"""

import os

import numpy as np

#: The percentiles of a band and the names of its columns.
PERCENTILES = (("p2_5", 2.5), ("p25", 25.0), ("median", 50.0), ("p75", 75.0), ("p97_5", 97.5))


def _percentiles(values):
    """The PERCENTILES of each column over the members with cells: np.nanpercentile's numbers. The
    steps where every member has cells, the usual case, by np.percentile (a partition); the others
    by one sort of them all, the members without cells sorted last, and np.nanpercentile's linear
    interpolation term for term, in place of its pass per column (20 times faster on the fit's
    figure of 40 draws; bench/fit-benchmark)."""
    percents = [p for _, p in PERCENTILES]
    qs = np.array(percents) / 100  # as np.percentile takes them
    shown = values > 0
    counts = shown.sum(axis=0)
    got = np.full((len(qs), values.shape[1]), np.nan)
    whole = counts == values.shape[0]
    if whole.any():
        got[:, whole] = np.percentile(values[:, whole], percents, axis=0)
    have = (counts > 0) & ~whole
    if have.any():
        ordered = np.sort(np.where(shown[:, have], values[:, have], np.nan), axis=0)
        last = counts[have] - 1
        at = last[None, :] * qs[:, None]  # the virtual index of each percentile in each column
        below = np.floor(at)
        ends = at >= last
        lower = np.where(ends, last, below).astype(np.intp)
        upper = np.where(ends, last, below + 1).astype(np.intp)
        gamma = at - below
        a = np.take_along_axis(ordered, lower, axis=0)
        b = np.take_along_axis(ordered, upper, axis=0)
        step = b - a
        got[:, have] = np.where(gamma >= 0.5, b - step * (1 - gamma), a + step * gamma)
    return {name: got[k] for k, (name, _) in enumerate(PERCENTILES)}


class Band:
    """The bands of an ensemble: `curve` and, where a spread was given, `predictive`, each a
    dict of PERCENTILES name to an array a step; `members`, `sigma_ln`."""

    def __init__(self, cells, sigma_ln=None, seed=0):
        cells = np.asarray(cells, dtype=np.float64)
        if cells.ndim != 2 or cells.shape[0] < 1:
            raise ValueError("cells must be an array of members x steps")
        self.members = cells.shape[0]
        self.sigma_ln = None if sigma_ln is None else float(sigma_ln)
        self.curve = _percentiles(cells)
        self.predictive = None
        if sigma_ln is not None:
            if not sigma_ln >= 0:
                raise ValueError(f"the spread sigma_ln must be 0 or more, not {sigma_ln!r}")
            z = np.random.default_rng(seed).standard_normal(cells.shape)
            self.predictive = _percentiles(cells * np.exp(float(sigma_ln) * z))

    def table(self, time=None):
        """The bands as a pandas DataFrame: a row a step (with `time` where given), the columns
        curve_<percentile> and predictive_<percentile>."""
        import pandas as pd

        columns = {} if time is None else {"time": np.asarray(time)}
        for part, values in (("curve", self.curve), ("predictive", self.predictive)):
            if values is None:
                continue
            for name, _ in PERCENTILES:
                columns[f"{part}_{name}"] = values[name]
        return pd.DataFrame(columns)

    def draw(self, ax, x, colour, label):
        """Draws the bands on the matplotlib axes `ax` over `x`: the median as a line, the 50 %
        and 95 % credible bands shaded, the 95 % predictive band dashed; each labelled."""
        c = self.curve
        ax.fill_between(x, c["p2_5"], c["p97_5"], color=colour, alpha=0.15, linewidth=0,
                        label=f"{label}: 95 % credible band of the curve")
        ax.fill_between(x, c["p25"], c["p75"], color=colour, alpha=0.3, linewidth=0,
                        label=f"{label}: 50 % credible band")
        ax.plot(x, c["median"], color=colour, linewidth=1.2, label=f"{label}: median")
        if self.predictive is not None:
            p = self.predictive
            ax.plot(x, p["p2_5"], color=colour, linewidth=0.8, linestyle="--",
                    label=f"{label}: 95 % posterior predictive band")
            ax.plot(x, p["p97_5"], color=colour, linewidth=0.8, linestyle="--")


def band(cells, *, sigma_ln=None, seed=0):
    """The Band of `cells` (members x steps of simulated cells): the curve's credible band and,
    with `sigma_ln` (the error model's spread in ln cells), the posterior predictive band."""
    return Band(cells, sigma_ln, seed)


def spread_of(document, model):
    """The error model's spread in ln cells of `model` in a fit's fit.json `document`: the
    residual spread sqrt(ssr_ln / dof), with the extra variance where the fit added one."""
    entry = document["models"][model]
    ssr, dof = entry.get("ssr_ln"), entry.get("dof")
    if ssr is None or not dof:
        return None
    extra = entry.get("extra_sigma_ln") or 0.0
    return float(np.sqrt(ssr / dof + extra ** 2))


def from_fit(directory, model=None, *, draws=None, seed=0, threads=None):
    """(Band, time of each step, observations) of a fit's output `directory`: its kept posterior
    draws (`draws` of them evenly spaced, default all) run on the fit's working directory in
    the engine, with the fit's spread; the observations as (step time texts, counts)."""
    import json

    import kelvara
    from ..sweep.sets import fit_sets

    with open(os.path.join(directory, "fit.json"), encoding="utf-8") as f:
        document = json.load(f)
    model = model or document["comparison"][0]["model"]
    table = fit_sets(directory, model, draws)
    simulation = kelvara.Simulation(document["workdir"])
    parameters = {name.upper(): np.array([r[name] for r in table.rows]) for name in table.columns}
    column = next(c["name"] for c in kelvara.results_columns() if c["model"] == model and c["quantity"] == "cell")
    cells = simulation.run_many(parameters, [column], threads=threads)[column]
    residuals = document["models"][model]["residuals"]
    observed = ([(r["date"], r["time"]) for r in residuals], np.array([r["observed"] for r in residuals]))
    return band(cells, sigma_ln=spread_of(document, model), seed=seed), simulation.time, observed


def figure(path, band_, time, observed=None, label="ensemble"):
    """Writes a figure of `band_` over `time` (one a step) with the observed counts (`observed`:
    (stamps as (date, time) texts or times, counts), drawn as points) at `path` (its format from
    its extension; an SVG's bytes depend only on the numbers)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({"svg.hashsalt": "kelvara"})
    fig, ax = plt.subplots(figsize=(9, 5))
    x = np.asarray(time)
    band_.draw(ax, x, "tab:green", label)
    if observed is not None:
        stamps, counts = observed
        at = np.array([np.datetime64(f"{d}T{t}", "m") if isinstance(d, str) else d for d, t in stamps]) \
            if len(stamps) and isinstance(stamps[0], tuple) else np.asarray(stamps)
        ax.plot(at, counts, "o", color="black", markersize=4, label="observed")
    ax.set_yscale("log")
    ax.set_ylabel("cell concentration [cells m$^{-2}$]")
    what = f"{band_.members} members"
    if band_.sigma_ln is not None:
        what += f"; predictive spread {band_.sigma_ln:.3g} in ln cells"
    ax.set_title(f"Bands of {what}")
    ax.legend(loc="upper left", fontsize=7)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fmt = os.path.splitext(path)[1].lstrip(".") or "svg"
    fig.savefig(path, format=fmt, metadata={"Date": None} if fmt == "svg" else None)
    plt.close(fig)


def from_sweep(path, model, *, site=None, sigma_ln=None, seed=0):
    """(Band, time of each step) of the members of a sweep's long table `path` (long.csv or
    long.csv.gz; of `site`, which must be given where the table holds several), each member's
    cells of `model` one series, in the table's order of steps."""
    import pandas as pd

    import kelvara

    column = next(c["name"] for c in kelvara.results_columns() if c["model"] == model and c["quantity"] == "cell")
    table = pd.read_csv(path, dtype={"member": str, "site": str, "ymd": str, "time": str})
    if column not in table.columns:
        raise ValueError(f"{path}: no column {column}")
    sites = list(dict.fromkeys(table["site"]))
    if site is None:
        if len(sites) != 1:
            raise ValueError(f"{path}: the table holds the sites {', '.join(sites)}; name one")
        site = sites[0]
    table = table[table["site"] == site]
    if table.empty:
        raise ValueError(f"{path}: no member of site {site!r}")
    series = [group[column].to_numpy(dtype=np.float64) for _, group in table.groupby("member", sort=False)]
    if len({len(s) for s in series}) != 1:
        raise ValueError(f"{path}: the members of site {site} differ in their number of steps")
    first = table[table["member"] == table["member"].iloc[0]]
    time = np.array([f"{d}T{t}" for d, t in zip(first["ymd"], first["time"])], dtype="datetime64[m]")
    return band(np.vstack(series), sigma_ln=sigma_ln, seed=seed), time
