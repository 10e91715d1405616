"""The optional posterior: emcee's ensemble sampler over the free parameters of one fit.

The likelihood is the fit's own (Gaussian in ln cells); with no uncertainty
column the unknown spread is integrated out under a 1/sigma prior, which
leaves -(n/2) ln SSR.  The priors are flat over the bounds in search units:
log-uniform for N0, r and K, uniform for ABSTMP.
"""

import math

import emcee
import numpy as np

from .objective import from_x

# A chain shorter than this many autocorrelation times gives unreliable percentiles.
CHAIN_PER_TAU = 50


def sample(fitter, fit, walkers, steps, seed):
    """Samples the posterior of `fit`; returns the summary that the report and fit.json show
    (and the flat chain, under 'samples', for the plots)."""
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
            out[i] = -0.5 * ssr if problem.known else -0.5 * n * math.log(max(ssr, 1e-300))
        return out

    rng = np.random.default_rng(seed)
    span = problem.hi - problem.lo
    scale = np.full(p, 1e-2) * np.minimum(span, 1.0)
    corr = fit["correlation"]
    if corr is not None and "ABSTMP" not in problem.free:
        scale[corr["index"]] = np.sqrt(np.diag(corr["cov"]))
    start = np.array(fit["x"], dtype=float)
    initial = start + 0.1 * scale * rng.standard_normal((walkers, p))
    initial = np.clip(initial, problem.lo + 1e-9 * span, problem.hi - 1e-9 * span)
    sampler = emcee.EnsembleSampler(walkers, p, log_prob, vectorize=True)
    sampler.random_state = np.random.RandomState(seed).get_state()
    sampler.run_mcmc(initial, steps, progress=False)
    tau = sampler.get_autocorr_time(quiet=True, tol=0)
    finite = [t for t in tau if math.isfinite(t)]
    longest = max(finite) if finite else math.nan
    discard = min(steps // 2, int(math.ceil(2 * longest))) if finite else steps // 2
    chain = sampler.get_chain(discard=discard, flat=True)
    warnings = []
    if not finite or steps < CHAIN_PER_TAU * longest:
        warnings.append(f"the chain of {steps} steps is shorter than {CHAIN_PER_TAU} autocorrelation "
                        f"times ({longest:.1f} steps): its percentiles are rough; run longer with "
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
    return {"walkers": walkers, "steps": steps, "discard": discard, "acceptance": acceptance,
            "parameters": params, "warnings": warnings, "samples": chain}
