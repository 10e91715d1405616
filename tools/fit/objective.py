"""The fit of one growth model: free parameters, bounds, residuals, the search and the uncertainty.

The residual of a sample is (ln observed - ln model) / sigma, with sigma the
sample's own standard deviation on the log scale, or 1 when the file gives
none (the spread is then estimated from the residuals).  N0, r, K and V are
searched as their natural logarithms, ABSTMP as it is; the models are step
functions of ABSTMP, so it is searched over a grid (a profile), each point
with the other parameters fitted.
"""

import math
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy import optimize, stats
from scipy.stats import qmc

from . import InputError
from .forward import MODELS

LOG_SCALE = ("INALG_S", "GRALG_S", "CAPALG_S", "VOLALG_S")
DEFAULT_FREE = ("INALG_S", "GRALG_S", "CAPALG_S")
# Steps of the finite differences, in log-parameter units: large enough to see
# through the 7 to 8 significant digits of a results file (a relative change of
# about 1e-6), small enough for the curvature of the models.
SEARCH_STEP = 3e-3
FINAL_STEP = 1e-2
# A parameter whose 95 % interval spans more than this factor either way is
# reported as poorly determined: a linear interval would mean nothing.
DETERMINED_FACTOR = 10.0
ABSTMP_GRID = 13
# How far the bounds of N0 and K reach past the earliest and the largest count
# when the file gives no uncertainty.
UNKNOWN_MARGIN = 2.0


def unused_reason(model, name):
    """Why `model`'s cell concentration does not depend on parameter `name`, or None."""
    if name == "VOLALG_S":
        return "it changes only the biomass, not the cell concentration"
    if name == "CAPALG_S" and model == "mal":
        return "mal has no carrying capacity"
    return None


def to_x(name, value):
    return math.log(value) if name in LOG_SCALE else float(value)


def from_x(name, x):
    return math.exp(x) if name in LOG_SCALE else float(x)


def abstmp_bounds(abstmp):
    """Default bounds of the threshold: from 3 degrees below the working directory's
    value (or 0) up to 0 (or the value)."""
    return (min(abstmp, 0.0) - 3.0, max(abstmp, 0.0))


def default_bounds(observations, steps, growth, abstmp):
    """Bounds drawn from the data, before the user's own.

    N0 at most the earliest count and K at least the largest, each widened for
    the error of that count: by two of the sample's standard deviations when the
    file gives them, else by a factor of 2 (a count is rarely better); N0 down
    to 1e-4 of that, K up to 1e4 times the largest count.  r around the mean
    rate that takes the earliest count to the largest in the growth time at the
    observed steps (`growth`: growth time per observation), a factor 100 either
    way.  ABSTMP from 3 degrees below the working directory's value (or 0) to
    0 (or the value)."""
    rows = observations.rows
    margin = [math.exp(2 * o.sigma_ln) if o.sigma_ln else UNKNOWN_MARGIN for o in rows]
    first_step = min(s for s, _ in steps)
    first = max(o.cells * m for o, m, (s, _) in zip(rows, margin, steps) if s == first_step)
    largest = max(o.cells for o in rows)
    bounds = {
        "INALG_S": (first * 1e-4, first),
        "CAPALG_S": (max(o.cells / m for o, m in zip(rows, margin)), largest * 1e4),
        "VOLALG_S": None,
        "ABSTMP": abstmp_bounds(abstmp),
    }
    most = max(growth)
    if most > 0:
        rate = max(math.log(largest / min(o.cells for o in rows)), 1.0) / most
        bounds["GRALG_S"] = (rate / 100, rate * 100)
    else:
        bounds["GRALG_S"] = None
    return bounds


class Problem:
    """One model's fit: the free parameters (in search order), every parameter's
    value for a run (`base`, the free ones overwritten by a trial), the search
    bounds in search units, and the samples."""

    def __init__(self, model, free, base, bounds, observations):
        self.model = model
        self.free = tuple(free)
        self.base = dict(base)
        self.bounds = {n: bounds[n] for n in self.free}
        self.lo = np.array([to_x(n, bounds[n][0]) for n in self.free])
        self.hi = np.array([to_x(n, bounds[n][1]) for n in self.free])
        self.ln_obs = np.log([o.cells for o in observations.rows])
        self.known = observations.uncertainty is not None
        self.sigma = (np.array([o.sigma_ln for o in observations.rows]) if self.known
                      else np.ones(len(observations.rows)))
        self.column = MODELS.index(model)

    def with_fixed(self, name, value):
        """The same fit with `name` held at `value`."""
        base = dict(self.base, **{name: value})
        free = [n for n in self.free if n != name]
        sub = Problem.__new__(Problem)
        sub.__dict__.update(self.__dict__)
        sub.free, sub.base = tuple(free), base
        keep = [i for i, n in enumerate(self.free) if n != name]
        sub.lo, sub.hi = self.lo[keep], self.hi[keep]
        sub.bounds = {n: self.bounds[n] for n in free}
        return sub

    def values(self, x):
        out = dict(self.base)
        for name, xi in zip(self.free, x):
            out[name] = from_x(name, xi)
        return out

    def ln_model(self, cells):
        """ln of the model's cells at the samples; a value without a logarithm (0, a
        negative or NaN) becomes ln 1e-30 and an infinity ln 1e38, so that a trial
        far off is a large but finite miss."""
        c = np.nan_to_num(cells[:, self.column], nan=1e-30, posinf=1e38, neginf=1e-30)
        return np.log(np.clip(c, 1e-30, 1e38))

    def residuals(self, cells):
        return (self.ln_obs - self.ln_model(cells)) / self.sigma

    def m2loglik(self, ssr):
        """-2 ln L of the log counts for a sum of squared residuals (spread estimated when unknown)."""
        n = len(self.ln_obs)
        if self.known:
            return ssr + float(np.sum(np.log(2 * math.pi * self.sigma ** 2)))
        return n * (math.log(2 * math.pi * max(ssr, 1e-300) / n) + 1)

    def inside(self, x):
        return bool(np.all(x >= self.lo) and np.all(x <= self.hi))


class Fitter:
    """Multistart least squares of Problems on one forward model."""

    def __init__(self, forward, cores, seed, starts):
        self.forward, self.cores, self.starts = forward, max(1, cores), max(1, starts)
        self.rng = np.random.default_rng(seed)

    def residuals_at(self, problem, xs):
        cells = self.forward.run_many([problem.values(x) for x in xs])
        return [problem.residuals(c) for c in cells]

    def _steps(self, problem, x, h):
        """Per coordinate a step of size h, away from the nearer bound when x + h leaves them."""
        return np.where(x + h <= problem.hi, h, -h)

    def jacobian(self, problem, x, r0=None, h=SEARCH_STEP, central=False):
        p = len(x)
        if central:
            points = []
            for j in range(p):
                for s in (+1, -1):
                    xj = x.copy()
                    xj[j] = min(max(x[j] + s * h, problem.lo[j]), problem.hi[j])
                    points.append(xj)
            rs = self.residuals_at(problem, points)
            J = np.empty((len(problem.ln_obs), p))
            for j in range(p):
                span = points[2 * j][j] - points[2 * j + 1][j]
                J[:, j] = (rs[2 * j] - rs[2 * j + 1]) / span if span else 0.0
            return J
        hs = self._steps(problem, x, np.full(p, h))
        points = []
        for j in range(p):
            xj = x.copy()
            xj[j] += hs[j]
            points.append(xj)
        rs = self.residuals_at(problem, points)
        return np.column_stack([(rs[j] - r0) / hs[j] for j in range(p)])

    def local(self, problem, x0):
        """One bounded least-squares search from x0: (x, ssr)."""
        last = {}

        def fun(x):
            r = self.residuals_at(problem, [x])[0]
            last[x.tobytes()] = r
            return r

        def jac(x):
            r0 = last.get(x.tobytes())
            if r0 is None:
                r0 = fun(x)
            return self.jacobian(problem, x, r0)

        span = problem.hi - problem.lo
        x0 = np.clip(x0, problem.lo + 1e-6 * span, problem.hi - 1e-6 * span)
        out = optimize.least_squares(fun, x0, jac=jac, bounds=(problem.lo, problem.hi),
                                     method="trf", x_scale=1.0, ftol=1e-8, xtol=1e-8,
                                     gtol=1e-8, max_nfev=80)
        return out.x, float(np.sum(out.fun ** 2))

    def search(self, problem, extra_starts=(), sample=None):
        """Latin hypercube screening over the bounds, then local searches from the best
        points and from `extra_starts`.  Returns (x, ssr, number of starts, starts
        that reached the best)."""
        p = len(problem.free)
        size = sample if sample is not None else max(10 * p, 20)
        xs = []
        if size:
            unit = qmc.LatinHypercube(d=p, seed=self.rng).random(size)
            xs = list(problem.lo + unit * (problem.hi - problem.lo))
        starts = []
        if xs:
            costs = [float(np.sum(r ** 2)) for r in self.residuals_at(problem, xs)]
            starts = [xs[i] for i in np.argsort(costs)[:self.starts]]
        starts += [np.asarray(x, dtype=float) for x in extra_starts if problem.inside(np.asarray(x))]
        with ThreadPoolExecutor(max_workers=min(len(starts), self.cores)) as pool:
            found = list(pool.map(lambda x0: self.local(problem, x0), starts))
        best_x, best = min(found, key=lambda f: f[1])
        agree = sum(1 for _, ssr in found if ssr <= best * (1 + 1e-4) + 1e-12)
        return best_x, best, len(starts), agree


def uncertainty(problem, x, J, ssr):
    """Per free parameter (value, stderr, ci95, status, note) and the correlation matrix,
    from the Jacobian J of the residuals at the optimum x.

    A parameter at one of its bounds, or one that no sample responds to, is
    not determined: no interval; the others' intervals are then those with it
    held there.  The interval is the linear one in search units (log units for
    N0, r, K), with Student's t when the spread is estimated."""
    n, p = J.shape
    span = problem.hi - problem.lo
    out = {}
    keep = []
    for j, name in enumerate(problem.free):
        value = from_x(name, x[j])
        entry = {"value": value, "stderr": None, "ci95": None, "status": "free", "note": None}
        if x[j] - problem.lo[j] <= 1e-4 * span[j]:
            entry["note"] = f"at its lower bound {problem.bounds[name][0]:.6g}: not determined within the bounds"
        elif problem.hi[j] - x[j] <= 1e-4 * span[j]:
            entry["note"] = f"at its upper bound {problem.bounds[name][1]:.6g}: not determined within the bounds"
        elif not np.any(np.abs(J[:, j]) > 1e-9):
            entry["note"] = "no sample responds to it: not determined"
        else:
            keep.append(j)
        out[name] = entry
    dof = n - p
    correlation = None
    if keep and dof >= 0:
        Jk = J[:, keep]
        scale = 1.0 if problem.known else (ssr / dof if dof > 0 else math.nan)
        t = stats.norm.ppf(0.975) if problem.known else (stats.t.ppf(0.975, dof) if dof > 0 else math.nan)
        u, s, vt = np.linalg.svd(Jk, full_matrices=False)
        if s[0] > 0 and s[-1] > s[0] * 1e-10 and math.isfinite(scale):
            cov = scale * (vt.T / s ** 2) @ vt
            sd = np.sqrt(np.diag(cov))
            correlation = {"names": [problem.free[j] for j in keep],
                           "matrix": cov / np.outer(sd, sd), "cov": cov, "index": keep}
            for k, j in enumerate(keep):
                name = problem.free[j]
                entry = out[name]
                half = t * sd[k]
                linear = name not in LOG_SCALE
                if not linear and half > math.log(DETERMINED_FACTOR):
                    entry["note"] = (f"poorly determined: the 95 % interval would span more than "
                                     f"a factor of {DETERMINED_FACTOR:g} either way")
                    continue
                if linear:
                    entry["stderr"] = float(sd[k])
                    entry["ci95"] = [x[j] - half, x[j] + half]
                else:
                    entry["stderr"] = entry["value"] * float(sd[k])
                    entry["ci95"] = [math.exp(x[j] - half), math.exp(x[j] + half)]
        else:
            for j in keep:
                out[problem.free[j]]["note"] = ("not determined: the samples do not separate it "
                                                "from the other parameters")
    elif keep:
        for j in keep:
            out[problem.free[j]]["note"] = "not determined: no samples to spare for an interval"
    return out, correlation


def information(problem, ssr, free_count):
    """(AIC, AICc or None, number of estimated quantities): the spread counts as one when estimated."""
    n = len(problem.ln_obs)
    k = free_count + (0 if problem.known else 1)
    aic = problem.m2loglik(ssr) + 2 * k
    aicc = aic + 2 * k * (k + 1) / (n - k - 1) if n - k - 1 > 0 else None
    return aic, aicc, k


def fit_model(fitter, problem, start=None):
    """The whole fit of one model: a dict with everything the report and fit.json show.

    `start` is the working directory's values of the free parameters, tried as
    one more starting point when inside the bounds."""
    began = time.monotonic()
    runs_before = fitter.forward.runs
    profile = None
    if "ABSTMP" in problem.free:
        x, ssr, starts, agree, profile = _profile_abstmp(fitter, problem, start)
        j_problem = problem.with_fixed("ABSTMP", from_x("ABSTMP", x[problem.free.index("ABSTMP")]))
        x_rest = np.delete(x, problem.free.index("ABSTMP"))
    else:
        extra = [np.array([to_x(n, start[n]) for n in problem.free])] if start else []
        x, ssr, starts, agree = fitter.search(problem, extra)
        j_problem, x_rest = problem, x
    r = fitter.residuals_at(j_problem, [x_rest])[0]
    ssr = float(np.sum(r ** 2))
    J = fitter.jacobian(j_problem, x_rest, h=FINAL_STEP, central=True)
    params, correlation = uncertainty(j_problem, x_rest, J, ssr)
    if profile is not None:
        params["ABSTMP"] = profile["entry"]
    aic, aicc, k = information(problem, ssr, len(problem.free))
    values = problem.values(x)
    cells = fitter.forward.run(values)
    ln_fit = problem.ln_model(cells)
    fitted = cells[:, problem.column].copy()
    log10_res = (problem.ln_obs - ln_fit) / math.log(10)
    return {
        "model": problem.model, "problem": problem, "x": x, "values": values,
        "parameters": params, "correlation": correlation, "ssr": ssr,
        "dof": len(problem.ln_obs) - len(problem.free),
        "aic": aic, "aicc": aicc, "k": k,
        "rmse_log10": float(np.sqrt(np.mean(log10_res ** 2))),
        "fitted": fitted, "residual_log10": log10_res,
        "starts": starts, "starts_at_best": agree, "profile": profile,
        "runs": fitter.forward.runs - runs_before, "seconds": time.monotonic() - began,
    }


def _profile_abstmp(fitter, problem, start):
    """ABSTMP over a grid of its bounds, the other free parameters fitted at each point:
    a full search at the middle of the grid, then every grid point from its optimum."""
    j = problem.free.index("ABSTMP")
    lo, hi = problem.bounds["ABSTMP"]
    grid = np.linspace(lo, hi, ABSTMP_GRID)
    others = [n for n in problem.free if n != "ABSTMP"]
    if others:
        first = [np.array([to_x(n, start[n]) for n in others])] if start else []
        x_mid, _, _, _ = fitter.search(problem.with_fixed("ABSTMP", float(grid[len(grid) // 2])), first)

        def at(value):
            x, ssr, starts, agree = fitter.search(problem.with_fixed("ABSTMP", float(value)),
                                                  [x_mid], sample=0)
            return x, ssr, starts, agree
    else:
        def at(value):
            x = np.zeros(0)
            sub = problem.with_fixed("ABSTMP", float(value))
            return x, float(np.sum(fitter.residuals_at(sub, [x])[0] ** 2)), 1, 1
    with ThreadPoolExecutor(max_workers=fitter.cores) as pool:
        found = list(pool.map(at, grid))
    points = [(float(v), f[1]) for v, f in zip(grid, found)]
    k = int(np.argmin([f[1] for f in found]))
    x_rest, ssr, starts, agree = found[k]
    value = float(grid[k])
    x = np.insert(x_rest, j, value)
    m2 = np.array([problem.m2loglik(s) for _, s in points])
    inside = [v for (v, _), m in zip(points, m2) if m - m2.min() <= stats.chi2.ppf(0.95, 1)]
    entry = {"value": value, "stderr": None, "ci95": None, "status": "free", "note": None}
    step = (hi - lo) / (ABSTMP_GRID - 1)
    if inside[0] <= grid[0] or inside[-1] >= grid[-1]:
        entry["note"] = ("not determined within the bounds: the profile stays within the 95 % "
                         "threshold at an end of the grid")
    else:
        entry["ci95"] = [inside[0], inside[-1]]
        entry["note"] = f"interval from the profile over a grid of step {step:.3g}"
    profile = {"grid": [v for v, _ in points], "ssr": [s for _, s in points], "entry": entry}
    return x, ssr, starts, agree, profile


def check_counts(problem):
    """Refuses a fit with fewer samples than it estimates."""
    n, p = len(problem.ln_obs), len(problem.free)
    need = p + (0 if problem.known else 1)
    if n < need:
        spread = "" if problem.known else " and the spread (give an uncertainty column to fix it)"
        raise InputError(f"{n} observations for {p} free parameters of {problem.model}{spread}: "
                         f"at least {need} are needed")
