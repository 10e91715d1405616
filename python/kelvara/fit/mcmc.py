"""The optional posterior: emcee's ensemble sampler over the free parameters of one fit.

The likelihood is the fit's own (Gaussian in ln cells); with no uncertainty
column the unknown spread is integrated out under a 1/sigma prior, which
leaves -(n/2) ln SSR.  The priors are flat over the bounds in search units:
log-uniform for N0, r and K, uniform for ABSTMP.
"""

import math

import emcee
import numpy as np

from .objective import LOG_SCALE, from_x

# A chain shorter than this many autocorrelation times gives unreliable percentiles.
CHAIN_PER_TAU = 50
# The chain grows by this many steps between two estimates of the autocorrelation
# times, and counts as converged once it is CHAIN_PER_TAU times the longest and
# that estimate changed by less than TAU_CHANGE since the last.
CHUNK = 100
TAU_CHANGE = 0.05
# How far the walkers start from the optimum, in standard errors.
START_SPREAD = 0.5
# Where the prior speaks: a posterior whose 97.5 % point lies within EDGE of the
# prior's width (in search units) of its upper bound is not constrained above by
# the data (likewise below), and one whose 95 % interval covers at least COVERS of
# the width is not constrained at all.  Another parameter depends on such a one
# when its median moves by more than DEPENDS of its own 95 % interval between the
# halves of the chain below and above that one's median.
EDGE = 0.05
COVERS = 0.90
DEPENDS = 0.10


def _start_scale(fit, problem):
    """Per free parameter a spread in search units for the start: the standard error of
    the linear approximation where there is one, else a quarter of the profile
    interval, else a tenth of a unit (never more than a tenth of the bounds)."""
    p = len(problem.free)
    span = problem.hi - problem.lo
    scale = np.full(p, 0.1)
    corr = fit["correlation"]
    for j, name in enumerate(problem.free):
        entry = fit["parameters"][name]
        ci = entry.get("ci95")
        if ci and ci[0] is not None and ci[1] is not None and name != "ABSTMP":
            scale[j] = abs(math.log(ci[1] / ci[0])) / 4 if name in LOG_SCALE else (ci[1] - ci[0]) / 4
    if corr is not None and "ABSTMP" not in problem.free:
        sd = np.sqrt(np.diag(corr["cov"]))
        for k, j in enumerate(corr["index"]):
            if math.isfinite(sd[k]) and sd[k] > 0:
                scale[j] = sd[k]
    return np.minimum(scale, 0.1 * span)


def prior_speaks(name, xs, lo, hi):
    """Where the flat prior over lo .. hi (search units) rather than the data shapes the
    posterior draws `xs` of parameter `name`: {"prior": None, "above", "below" or "both",
    "bound95": the one-sided 95 % bound (natural units) where only one side is the
    prior's, else None}.  A posterior shaped by the prior has no median: it is then
    None, and the 2.5 and 97.5 % points stay for the record."""
    width = hi - lo
    q2_5, q5, q95, q97_5 = np.percentile(xs, [2.5, 5, 95, 97.5])
    above = hi - q97_5 <= EDGE * width
    below = q2_5 - lo <= EDGE * width
    if q97_5 - q2_5 >= COVERS * width or (above and below):
        return {"prior": "both", "bound95": None, "median": None}
    if above:
        return {"prior": "above", "bound95": from_x(name, q5), "median": None}
    if below:
        return {"prior": "below", "bound95": from_x(name, q95), "median": None}
    return {"prior": None, "bound95": None}


def _prior_warnings(problem, chain, params):
    """What the report says of each parameter whose posterior the prior shapes, and of its
    effect on the others: how far their medians move between the halves of the chain
    below and above its median, in their own 95 % intervals (search units)."""
    out = []
    for j, name in enumerate(problem.free):
        where = params[name]["prior"]
        if where is None:
            continue
        lo, hi = from_x(name, problem.lo[j]), from_x(name, problem.hi[j])
        if where == "both":
            text = (f"{name} is not constrained by the data: its posterior is the prior's, flat "
                    f"over the bounds {lo:.4g} .. {hi:.4g}")
        elif where == "above":
            text = (f"{name} is not constrained above by the data: its upper tail is the prior's, "
                    f"up to the bound {hi:.4g}; reported as {name} > {params[name]['bound95']:.4g} (95 %)")
        else:
            text = (f"{name} is not constrained below by the data: its lower tail is the prior's, "
                    f"down to the bound {lo:.4g}; reported as {name} < {params[name]['bound95']:.4g} (95 %)")
        split = chain[:, j] <= np.median(chain[:, j])
        moves = []
        for k, other in enumerate(problem.free):
            if k == j or params[other]["prior"] is not None:
                continue
            span = np.subtract(*np.percentile(chain[:, k], [97.5, 2.5]))
            if not split.any() or split.all() or span <= 0:
                continue
            shift = abs(float(np.median(chain[split, k]) - np.median(chain[~split, k]))) / span
            moves.append((other, shift))
        depends = [(o, m) for o, m in moves if m > DEPENDS]
        if depends:
            text += ("; the percentiles of " + ", ".join(o for o, _ in depends) + " depend on it (the "
                     "median moves by " + ", ".join(f"{100 * m:.0f} %" for _, m in depends)
                     + " of the 95 % interval across its range): they hold for these bounds only")
        elif moves:
            text += ("; " + ", ".join(o for o, _ in moves) + " hardly depend on it (medians move by at most "
                     f"{100 * max(m for _, m in moves):.0f} % of their 95 % intervals across its range)")
        out.append(text)
    return out


def sample(fitter, fit, walkers, cap, seed, progress=None):
    """Samples the posterior of `fit` until the chain is CHAIN_PER_TAU autocorrelation times
    long, or `cap` steps; returns the summary that the report and fit.json show (and
    the flat chain, under 'samples', for the plots).  `progress`, when given, is called
    with a line of text after each chunk of steps."""
    problem = fit["problem"]
    p = len(problem.free)
    n = len(problem.ln_obs)
    walkers = walkers or max(12, 4 * p)
    walkers += walkers % 2
    if walkers < 2 * p:
        walkers = 2 * p

    def log_prob(xs):
        out = np.full(len(xs), -np.inf)
        inside = [i for i, x in enumerate(xs) if problem.inside(x)]
        for i, r in zip(inside, fitter.residuals_at(problem, [xs[i] for i in inside])):
            ssr = float(np.sum(r ** 2))
            if problem.known:
                out[i] = -0.5 * ssr / problem.scale
            else:
                out[i] = -0.5 * n * math.log(max(ssr, 1e-300))
        return out

    rng = np.random.default_rng(seed)
    span = problem.hi - problem.lo
    scale = _start_scale(fit, problem)
    start = np.array(fit["x"], dtype=float)
    initial = start + START_SPREAD * scale * rng.standard_normal((walkers, p))
    # Walkers that would start outside the bounds are mirrored back in.
    initial = np.where(initial < problem.lo, 2 * problem.lo - initial, initial)
    initial = np.where(initial > problem.hi, 2 * problem.hi - initial, initial)
    initial = np.clip(initial, problem.lo + 1e-9 * span, problem.hi - 1e-9 * span)
    moves = [(emcee.moves.DEMove(), 0.8), (emcee.moves.DESnookerMove(), 0.2)]
    sampler = emcee.EnsembleSampler(walkers, p, log_prob, vectorize=True, moves=moves)
    sampler.random_state = np.random.RandomState(seed).get_state()
    state = initial
    steps = 0
    tau = np.full(p, math.nan)
    converged = False
    while steps < cap:
        chunk = min(CHUNK, cap - steps)
        state = sampler.run_mcmc(state, chunk, progress=False)
        steps += chunk
        previous = tau
        tau = sampler.get_autocorr_time(quiet=True, tol=0)
        longest = float(np.max(tau)) if np.all(np.isfinite(tau)) else math.nan
        if progress:
            progress(f"{fit['model']}: posterior {steps} of at most {cap} steps, longest "
                     f"autocorrelation time {longest:.1f} steps (needs {CHAIN_PER_TAU * longest:.0f})")
        if (math.isfinite(longest) and steps >= CHAIN_PER_TAU * longest
                and np.all(np.abs(tau - previous) < TAU_CHANGE * tau)):
            converged = True
            break
    finite = [t for t in tau if math.isfinite(t)]
    longest = max(finite) if finite else math.nan
    discard = min(steps // 2, int(math.ceil(2 * longest))) if finite else steps // 2
    chain = sampler.get_chain(discard=discard, flat=True)
    warnings = []
    if not converged:
        warnings.append(f"the chain of {steps} steps did not converge: it is shorter than "
                        f"{CHAIN_PER_TAU} autocorrelation times ({longest:.1f} steps), or their "
                        f"estimate still moves; its percentiles are rough; raise the cap with "
                        f"--mcmc-steps")
    acceptance = float(np.mean(sampler.acceptance_fraction))
    if acceptance < 0.1:
        warnings.append(f"acceptance fraction {acceptance:.2f} is low: the walkers hardly move")
    params = {}
    for j, name in enumerate(problem.free):
        values = np.array([from_x(name, x) for x in chain[:, j]])
        lo, med, hi = np.percentile(values, [2.5, 50, 97.5])
        params[name] = {"median": float(med), "p2_5": float(lo), "p97_5": float(hi),
                        "autocorr": float(tau[j]) if math.isfinite(tau[j]) else None}
        params[name].update(prior_speaks(name, chain[:, j], problem.lo[j], problem.hi[j]))
    warnings += _prior_warnings(problem, chain, params)
    # The kept draws' log-probabilities, in the order of the flat chain (step by step, each
    # step walker by walker), for posterior.csv.
    log_prob = sampler.get_log_prob(discard=discard, flat=True)
    return {"walkers": walkers, "steps": steps, "cap": cap, "converged": converged,
            "discard": discard, "acceptance": acceptance,
            "parameters": params, "warnings": warnings, "samples": chain, "log_prob": log_prob}
