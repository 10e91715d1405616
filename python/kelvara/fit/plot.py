"""The picture of a fit: observations, fitted curves with their uncertainty band, residuals; and the
posterior's marginal histograms. The figure style (each model's colour, line style and marker, the
fonts, the formats) is the tools' own, kelvara.style."""

import numpy as np

from .. import parameters as parameter_statement
from .. import style
from ..workdir import parse_stamp, step_axis
from .forward import CELL_FIELD
from .objective import LOG_SCALE, from_x

from . import bands
from .posterior import evenly_spaced

COLOURS = style.MODEL_COLOURS
LINE_STYLES = style.MODEL_STYLES
MARKERS = "osD^v<>p*h"
# The residuals of each model: a marker of its own besides its colour, so that the
# legend tells them apart where colours do not.
RESIDUAL_MARKERS = style.MODEL_MARKERS
BAND_DRAWS = 40


def _times(keys, cal_step):
    """Datetimes of the steps from their ymd and time texts, or None (then step numbers)."""
    cache = {}
    stamps = [parse_stamp(y.decode("utf-8", "replace"), t.decode("utf-8", "replace"), cache)
              for y, t in keys]
    return step_axis(stamps, cal_step)


def open_ended(fit, name):
    """True when the 95 % interval of free parameter `name` is open at an end."""
    ci = fit["parameters"][name]["ci95"]
    return ci is None or ci[0] is None or ci[1] is None


def draws(fit, size, rng):
    """Parameter sets for the band: posterior draws when there are, else draws from the
    normal approximation at the optimum (search units, clipped to the bounds); the
    parameters without an interval stay at their best values."""
    problem = fit["problem"]
    mcmc = fit.get("mcmc")
    if mcmc and mcmc.get("samples") is not None:
        # Evenly spaced through the kept chain, as an ensemble of `size` draws of the fit takes
        # them (kelvara-sweep --from-fit --draws): the figure's band is that ensemble's.
        chain = mcmc["samples"]
        return [problem.values(x) for x in chain[evenly_spaced(len(chain), size)]]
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


def draw(path, forward, fits, obs, steps, keys, cal_step, seed, fmt="png", dpi=style.DEFAULT_DPI, zone=None):
    """Writes the plot of every fit to `path` in format `fmt` (figure() draws it)."""
    fig = figure(forward, fits, obs, steps, keys, cal_step, seed, zone)
    style.save(fig, path, fmt, dpi)
    style.pyplot().close(fig)


def figure(forward, fits, obs, steps, keys, cal_step, seed, zone=None):
    """The figure of every fit: (a) the observations, each model's curve and its band, (b) the
    residuals; the time axis on the station's clock (`zone`: "UTC+01:00", or None where unknown).
    The band of each model is drawn from a random stream of its own begun at `seed`, so that it
    does not depend on which other models are shown."""
    plt = style.pyplot()
    import matplotlib.dates as mdates

    times = _times(keys, cal_step)
    x_axis = np.array(times) if times is not None else np.arange(1, len(keys) + 1)
    obs_x = x_axis[[s - 1 for s, _ in steps]]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(7.0, 6.0), sharex=True, constrained_layout=True,
                                      gridspec_kw={"height_ratios": [3, 1]})
    for fit in fits:
        model = fit["model"]
        column = CELL_FIELD[model] - 2  # the table holds the columns after ymd and time
        _, table = forward.run(fit["values"], full=True)
        curve = table[:, column]
        shown = np.where(curve > 0, curve, np.nan)
        sets = draws(fit, BAND_DRAWS, np.random.default_rng(seed))
        if sets:
            curves = np.array([t[:, column] for _, t in forward.run_many(sets, full=True)])
            credible = bands.band(curves).curve
            top.fill_between(x_axis, credible["p2_5"], credible["p97_5"], color=COLOURS[model], alpha=0.2,
                             linewidth=0)
        held = [n for n in fit["problem"].free if open_ended(fit, n)]
        if held and not fit.get("mcmc"):
            what = ", ".join(held)
            band_note = f"; band with {what} held: interval open" if sets else f"; no band: {what} open"
        else:
            band_note = ""
        if not fit.get("intervals_meaningful", True):
            band_note += "; band not meaningful: the model misses the data (runs test)"
        top.plot(x_axis, shown, color=COLOURS[model], linestyle=LINE_STYLES[model], linewidth=1.4,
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
    top.set_title(f"Fit to {len(obs)} observations; bands: 95 % from the {band_what}", fontsize=9)
    top.legend(loc="best", fontsize=7, framealpha=0.8)
    top.grid(True, which="major", alpha=0.3)
    low, high = cells.min(), cells.max()
    top.set_ylim(low / 10, high * 10)
    bottom.axhline(0.0, color="grey", linewidth=0.8)
    bottom.set_ylabel("residual [log10 cells m$^{-2}$]")
    bottom.legend(loc="best", fontsize=7, ncol=len(fits), framealpha=0.8)
    bottom.grid(True, alpha=0.3)
    style.panel_letter(top, "a")
    style.panel_letter(bottom, "b")
    if times is not None:
        locator = mdates.AutoDateLocator(maxticks=7)
        bottom.xaxis.set_major_locator(locator)
        bottom.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, show_offset=False))
        bottom.set_xlabel(style.time_label(zone))
        span = obs_x.max() - obs_x.min()
        if span:
            top.set_xlim(obs_x.min() - 0.1 * span, obs_x.max() + 0.1 * span)
    else:
        bottom.set_xlabel("step")
    style.thin_crowded_ticks(fig)
    return fig


def posterior(path, fits, fmt="png", dpi=style.DEFAULT_DPI):
    """Writes the marginal histograms of the posterior samples to `path` (posterior_figure)."""
    fig = posterior_figure(fits)
    style.save(fig, path, fmt, dpi)
    style.pyplot().close(fig)


def parameter_label(name):
    """The axis label of parameter `name` with its unit."""
    p = parameter_statement.BY_NAME.get(name)
    if p is None:
        return name
    return f"{name} [{style.unit_label(p.unit)}]"


def posterior_figure(fits):
    """Marginal histograms of the posterior samples: one row per model, one panel per free
    parameter, each lettered, its axis labelled with the unit and logarithmic where the search is
    (N0, K, r) and the samples span more than a decade."""
    plt = style.pyplot()
    from matplotlib.ticker import MaxNLocator, NullFormatter

    sampled = [f for f in fits if f.get("mcmc")]
    width = max(len(f["problem"].free) for f in sampled)
    fig, axes = plt.subplots(len(sampled), width, figsize=(2.6 * width, 2.4 * len(sampled)),
                             squeeze=False, constrained_layout=True)
    letters = iter("abcdefghijklmnopqrstuvwxyz")
    for row, fit in zip(axes, sampled):
        problem = fit["problem"]
        chain = fit["mcmc"]["samples"]
        model = fit["model"]
        for j, name in enumerate(problem.free):
            values = np.array([from_x(name, x) for x in chain[:, j]])
            ax = row[j]
            logarithmic = name in LOG_SCALE and style.decades(values) > 1
            if logarithmic and np.all(values > 0):
                ax.hist(values, bins=np.geomspace(values.min(), values.max(), 41), color=COLOURS[model], alpha=0.8)
                ax.set_xscale("log")
                ax.xaxis.set_minor_formatter(NullFormatter())
            else:
                ax.hist(values, bins=40, color=COLOURS[model], alpha=0.8)
                ax.xaxis.set_major_locator(MaxNLocator(nbins=3))
            ax.axvline(fit["values"][name], color="black", linewidth=1, linestyle=LINE_STYLES[model])
            ax.set_title(f"{model}: {name}", fontsize=8)
            ax.set_xlabel(parameter_label(name), fontsize=7)
            ax.set_ylabel("samples" if j == 0 else "", fontsize=7)
            ax.tick_params(labelsize=6)
            ax.xaxis.get_offset_text().set_fontsize(6)
            style.panel_letter(ax, next(letters), size=8)
        for ax in row[len(problem.free):]:
            ax.set_visible(False)
    style.thin_crowded_ticks(fig)
    return fig
