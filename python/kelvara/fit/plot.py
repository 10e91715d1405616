"""The picture of a fit: observations, fitted curves with their uncertainty band, residuals."""

import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import plot_tool  # noqa: E402
from .forward import MODELS  # noqa: E402
from .objective import from_x  # noqa: E402

COLOURS = {"mal": "tab:blue", "XM": "tab:orange", "XMD": "tab:green", "XMDF": "tab:red"}
MARKERS = "osD^v<>p*h"
# The residuals of each model: a marker of its own besides its colour, so that the
# legend tells them apart where colours do not.
RESIDUAL_MARKERS = {"mal": "o", "XM": "s", "XMD": "D", "XMDF": "^"}
BAND_DRAWS = 40


def _times(keys, cal_step):
    """Datetimes of the steps from their ymd and time texts, or None (then step numbers)."""
    tool = plot_tool()
    cache = {}
    stamps = [tool.parse_stamp(y.decode("utf-8", "replace"), t.decode("utf-8", "replace"), cache)
              for y, t in keys]
    return tool.step_axis(stamps, cal_step)


def open_ended(fit, name):
    """True when the 95 % interval of free parameter `name` is open at an end."""
    ci = fit["parameters"][name]["ci95"]
    return ci is None or ci[0] is None or ci[1] is None


def draws(fit, size, rng):
    """Parameter sets for the band: posterior samples when there are, else draws from the
    normal approximation at the optimum (search units, clipped to the bounds); the
    parameters without an interval stay at their best values."""
    problem = fit["problem"]
    mcmc = fit.get("mcmc")
    if mcmc and mcmc.get("samples") is not None:
        chain = mcmc["samples"]
        pick = chain[rng.choice(len(chain), size=min(size, len(chain)), replace=False)]
        return [problem.values(x) for x in pick]
    corr = fit["correlation"]
    if corr is None:
        return []
    index = corr["index"]
    if "ABSTMP" in problem.free:
        # The covariance belongs to the fit with ABSTMP held at its best value.
        j = problem.free.index("ABSTMP")
        index = [i if i < j else i + 1 for i in index]
    # A parameter whose interval is open stays at its best value: the normal
    # approximation of a likelihood that is flat on one side means nothing.
    closed = [k for k, i in enumerate(index) if not open_ended(fit, problem.free[i])]
    if not closed:
        return []
    index = [index[k] for k in closed]
    cov = corr["cov"][np.ix_(closed, closed)]
    out = []
    for _ in range(size):
        x = np.array(fit["x"], dtype=float)
        x[index] = rng.multivariate_normal(x[index], cov)
        x = np.clip(x, problem.lo, problem.hi)
        out.append(problem.values(x))
    return out


def draw(path, forward, fits, obs, steps, keys, cal_step, seed):
    """Writes the plot of every fit to `path` (format from its extension).  The band of each
    model is drawn from a random stream of its own begun at `seed`, so that it does not
    depend on which other models are shown."""
    times = _times(keys, cal_step)
    x_axis = np.array(times) if times is not None else np.arange(1, len(keys) + 1)
    obs_x = x_axis[[s - 1 for s, _ in steps]]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 8), sharex=True,
                                      gridspec_kw={"height_ratios": [3, 1]})
    for fit in fits:
        model = fit["model"]
        column = 1 + 3 * MODELS.index(model)
        _, table = forward.run(fit["values"], full=True)
        curve = table[:, column]
        shown = np.where(curve > 0, curve, np.nan)
        sets = draws(fit, BAND_DRAWS, np.random.default_rng(seed))
        if sets:
            band = np.array([t[:, column] for _, t in forward.run_many(sets, full=True)])
            band = np.where(band > 0, band, np.nan)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                low, high = np.nanpercentile(band, [2.5, 97.5], axis=0)
            top.fill_between(x_axis, low, high, color=COLOURS[model], alpha=0.2, linewidth=0)
        held = [n for n in fit["problem"].free if open_ended(fit, n)]
        if held and not fit.get("mcmc"):
            what = ", ".join(held)
            band_note = f"; band with {what} held: interval open" if sets else f"; no band: {what} open"
        else:
            band_note = ""
        if not fit.get("intervals_meaningful", True):
            band_note += "; band not meaningful: the model misses the data (runs test)"
        top.plot(x_axis, shown, color=COLOURS[model], linewidth=1.4,
                 label=f"{model} (RMSE {fit['rmse_log10']:.3f} log10{band_note})")
        bottom.plot(obs_x, fit["residual_log10"], RESIDUAL_MARKERS[model], color=COLOURS[model],
                    markersize=4, linestyle="none", label=model)
    cells = np.array([o.cells for o in obs.rows])
    sites = sorted({o.site for o in obs.rows})
    for k, site in enumerate(sites):
        pick = np.array([o.site == site for o in obs.rows])
        if obs.uncertainty is not None:
            factor = np.exp([o.sigma_ln for o in obs.rows])[pick]
            err = [cells[pick] - cells[pick] / factor, cells[pick] * factor - cells[pick]]
        else:
            err = None
        top.errorbar(obs_x[pick], cells[pick], yerr=err, fmt=MARKERS[k % len(MARKERS)],
                     color="black", markersize=5, capsize=2, linewidth=0.8,
                     label=f"observed{' ' + site if site else ''}")
    top.set_yscale("log")
    top.set_ylabel("cell concentration [cells m$^{-2}$]")
    band_what = "posterior" if any(f.get("mcmc") for f in fits) else "parameter uncertainty"
    top.set_title(f"Fit to {len(obs)} observations; bands: 95 % from the {band_what}")
    top.legend(loc="upper left", fontsize=8)
    top.grid(True, which="major", alpha=0.3)
    low, high = cells.min(), cells.max()
    top.set_ylim(low / 10, high * 10)
    bottom.axhline(0.0, color="grey", linewidth=0.8)
    bottom.set_ylabel("residual [log10]")
    bottom.legend(loc="best", fontsize=8, ncol=len(fits))
    bottom.grid(True, alpha=0.3)
    if times is not None:
        locator = mdates.AutoDateLocator()
        bottom.xaxis.set_major_locator(locator)
        bottom.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
        span = obs_x.max() - obs_x.min()
        if span:
            top.set_xlim(obs_x.min() - 0.1 * span, obs_x.max() + 0.1 * span)
    else:
        bottom.set_xlabel("step")
    fig.tight_layout()
    _save(fig, path)


def posterior(path, fits):
    """Marginal histograms of the posterior samples: one row per model."""
    sampled = [f for f in fits if f.get("mcmc")]
    width = max(len(f["problem"].free) for f in sampled)
    fig, axes = plt.subplots(len(sampled), width, figsize=(3.2 * width, 2.6 * len(sampled)),
                             squeeze=False)
    for row, fit in zip(axes, sampled):
        problem = fit["problem"]
        chain = fit["mcmc"]["samples"]
        for j, name in enumerate(problem.free):
            values = np.array([from_x(name, x) for x in chain[:, j]])
            ax = row[j]
            ax.hist(values, bins=40, color=COLOURS[fit["model"]], alpha=0.8)
            ax.axvline(fit["values"][name], color="black", linewidth=1)
            ax.set_title(f"{fit['model']}: {name}", fontsize=9)
            ax.tick_params(labelsize=7)
        for ax in row[len(problem.free):]:
            ax.set_visible(False)
    fig.tight_layout()
    _save(fig, path)


def _save(fig, path):
    fmt = "svg" if path.endswith(".svg") else "png"
    fig.savefig(path, format=fmt, dpi=100, metadata={"Date": None} if fmt == "svg" else None)
    plt.close(fig)
