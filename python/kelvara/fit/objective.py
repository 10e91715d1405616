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
ABSTMP_GRID = 13
# The bounds of the search when the command line gives none: what is physically
# possible, never what one noisy count suggests.  A concentration of snow algae
# (N0 and K) lies between one cell per 1000 m2 and 1e15 cells m-2, far beyond the
# densest red snow; no alga grows faster than e-fold per hour (doubling in 42
# minutes) or slower than e-fold in a million hours.  The rate is per step, so
# its bounds follow the step length.
CELLS_BOUNDS = (1e-3, 1e15)
RATE_PER_HOUR_BOUNDS = (1e-6, 1.0)
# The profile of a parameter: at most this many fits per side, the first step
# (in search units) when the Jacobian gives no standard error, and how near
# the threshold a crossing is taken as found.
PROFILE_FITS = 40
PROFILE_FIRST_STEP = 0.25
PROFILE_CROSSING_TOLERANCE = 0.02
# The p-value of the chi-square below which the uncertainty column is taken to
# understate the scatter, and the ratio chi-square / dof above which it looks
# like relative errors.
GOODNESS_LEVEL = 0.01
RELATIVE_ERRORS_RATIO = 100.0
ERROR_MODELS = ("given", "scaled", "extra")
DEFAULT_ERROR_MODEL = "scaled"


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


def default_bounds(cal_step, abstmp):
    """Bounds of the search before the user's own: N0 and K over CELLS_BOUNDS, r over
    RATE_PER_HOUR_BOUNDS per hour of a step of `cal_step` seconds (an hour when the
    step length is not positive), ABSTMP as abstmp_bounds gives.  VOLALG_S has none:
    no cell concentration depends on it."""
    hours = cal_step / 3600.0 if cal_step > 0 else 1.0
    return {
        "INALG_S": CELLS_BOUNDS,
        "CAPALG_S": CELLS_BOUNDS,
        "GRALG_S": (RATE_PER_HOUR_BOUNDS[0] * hours, RATE_PER_HOUR_BOUNDS[1] * hours),
        "VOLALG_S": None,
        "ABSTMP": abstmp_bounds(abstmp),
    }


def data_start(observations, steps, growth, bounds):
    """A starting point drawn from the counts (never a bound): N0 the earliest count, K
    twice the largest, r the mean rate that takes the smallest count to the largest in
    the most growth time of the observed steps (`growth`, per observation); each
    clipped into `bounds`.  Missing where a parameter has no bounds."""
    rows = observations.rows
    first_step = min(s for s, _ in steps)
    first = min(o.cells for o, (s, _) in zip(rows, steps) if s == first_step)
    largest = max(o.cells for o in rows)
    most = max(growth)
    rate = max(math.log(largest / min(o.cells for o in rows)), 1.0) / most if most > 0 else 1e-3
    out = {}
    for name, guess in (("INALG_S", first), ("CAPALG_S", 2 * largest), ("GRALG_S", rate)):
        b = bounds.get(name)
        if b is not None:
            out[name] = min(max(guess, b[0]), b[1])
    return out


class Problem:
    """One model's fit: the free parameters (in search order), every parameter's
    value for a run (`base`, the free ones overwritten by a trial), the search
    bounds in search units, and the samples.

    `sigma` is each sample's standard deviation of ln cells (ones when the file
    gives none: the spread is then estimated); `scale` the factor on the
    variances that the error model sets after the fit (1 until then); `estimated`
    the number of parameters of the whole fit, which a profile (the same fit with
    one held) keeps for its threshold."""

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
        self.scale = 1.0
        self.estimated = len(self.free)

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

    def with_sigma(self, sigma):
        """The same fit with other standard deviations of the samples."""
        other = Problem.__new__(Problem)
        other.__dict__.update(self.__dict__)
        other.sigma = np.asarray(sigma, dtype=float)
        return other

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

    def excess(self, ssr, ssr_min):
        """How far a profile point with sum of squares `ssr` lies above the optimum `ssr_min`,
        in the units of `threshold`: the rise of the chi-square over the variance scale
        with a known spread; with an estimated one (n - p) (ssr - ssr_min) / ssr_min, the
        statistic whose F(1, n - p) quantile is the square of Student's t, so that a model
        linear in its parameters gets the t interval exactly."""
        if self.known:
            return (ssr - ssr_min) / self.scale
        dof = len(self.ln_obs) - self.estimated
        return dof * (ssr - ssr_min) / max(ssr_min, 1e-300)

    def threshold(self):
        """The 95 % threshold of `excess`: chi-square(1) or F(1, n - p); infinite with no
        degree of freedom to spare."""
        if self.known:
            return float(stats.chi2.ppf(0.95, 1))
        dof = len(self.ln_obs) - self.estimated
        return float(stats.f.ppf(0.95, 1, dof)) if dof > 0 else math.inf

    def inside(self, x):
        return bool(np.all(x >= self.lo) and np.all(x <= self.hi))


class Fitter:
    """Multistart least squares of Problems on one forward model.

    Each model draws its hypercubes from a random stream of its own, begun at `seed`
    when the model is first searched: a model's fit depends on its own problem and
    the seed only, never on which other models the same call fits, nor in which
    order."""

    def __init__(self, forward, cores, seed, starts):
        self.forward, self.cores, self.starts = forward, max(1, cores), max(1, starts)
        self.seed = seed
        self._streams = {}

    def stream(self, model):
        """The random stream of `model`'s searches."""
        if model not in self._streams:
            self._streams[model] = np.random.default_rng(self.seed)
        return self._streams[model]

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
            unit = qmc.LatinHypercube(d=p, seed=self.stream(problem.model)).random(size)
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
    """Per free parameter (value, stderr, ci95_wald, note) and the correlation matrix, from
    the Jacobian J of the residuals at the optimum x: the linear (Wald) approximation.

    A parameter at one of its bounds, or one that no sample responds to, gets no
    standard error; the others' are then those with it held there.  The interval
    is the linear one in search units (log units for N0, r, K), with Student's t
    when the spread is estimated, cut at the bounds; the variances carry the
    error model's scale."""
    n, p = J.shape
    span = problem.hi - problem.lo
    out = {}
    keep = []
    for j, name in enumerate(problem.free):
        entry = {"value": from_x(name, x[j]), "stderr": None, "ci95_wald": None, "note": None}
        if x[j] - problem.lo[j] <= 1e-4 * span[j]:
            entry["note"] = f"at its lower bound {problem.bounds[name][0]:.6g}"
        elif problem.hi[j] - x[j] <= 1e-4 * span[j]:
            entry["note"] = f"at its upper bound {problem.bounds[name][1]:.6g}"
        elif not np.any(np.abs(J[:, j]) > 1e-9):
            entry["note"] = "no sample responds to it"
        else:
            keep.append(j)
        out[name] = entry
    dof = n - p
    correlation = None
    if keep and dof >= 0:
        Jk = J[:, keep]
        scale = getattr(problem, "scale", 1.0) if problem.known else (ssr / dof if dof > 0 else math.nan)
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
                low, high = max(x[j] - half, problem.lo[j]), min(x[j] + half, problem.hi[j])
                entry["sd_x"] = float(sd[k])
                if name in LOG_SCALE:
                    entry["stderr"] = entry["value"] * float(sd[k])
                    entry["ci95_wald"] = [from_x(name, low), from_x(name, high)]
                else:
                    entry["stderr"] = float(sd[k])
                    entry["ci95_wald"] = [low, high]
        else:
            for j in keep:
                out[problem.free[j]]["note"] = "the samples do not separate it from the other parameters"
    elif keep:
        for j in keep:
            out[problem.free[j]]["note"] = "no samples to spare for an interval"
    return out, correlation


def information(problem, ssr, free_count):
    """(AIC, AICc or None, number of estimated quantities): the spread counts as one when
    estimated, and so does the extra variance of the error model `extra`."""
    n = len(problem.ln_obs)
    k = free_count + (0 if problem.known else 1) + (1 if getattr(problem, "extra", None) else 0)
    aic = problem.m2loglik(ssr) + 2 * k
    aicc = aic + 2 * k * (k + 1) / (n - k - 1) if n - k - 1 > 0 else None
    return aic, aicc, k


def _refit(fitter, problem, j, t, start):
    """The profile at parameter j = t (search units): the others fitted from `start`.
    Returns (the others' values, ssr)."""
    name = problem.free[j]
    sub = problem.with_fixed(name, from_x(name, t))
    if not sub.free:
        r = fitter.residuals_at(sub, [np.zeros(0)])[0]
        return np.zeros(0), float(np.sum(r ** 2))
    return fitter.local(sub, start)


def _walk(fitter, problem, x, ssr_min, j, side, first_step):
    """One side of the profile of parameter j from the optimum x, towards its bound.

    Steps out (doubling where the profile rises slowly), each point refitted from
    the last, until the profile crosses the threshold; the crossing is then found
    between the last two points by regula falsi on the square root of the excess
    (linear where the likelihood is a parabola).  Returns (the end in search units,
    or None where the profile stays below the threshold up to the bound; a better
    optimum met on the way as (x, ssr), or None)."""
    threshold = problem.threshold()
    bound = problem.lo[j] if side < 0 else problem.hi[j]
    t_in, e_in, start = x[j], 0.0, np.delete(x, j)
    step = first_step
    better = None

    def note_better(t, others, ssr):
        nonlocal better
        if problem.excess(ssr, ssr_min) < -1e-3 and (better is None or ssr < better[1]):
            better = (np.insert(others, j, t), ssr)

    for _ in range(PROFILE_FITS):
        if (bound - t_in) * side <= 1e-12:
            return None, better
        t_out = t_in + side * step
        if (t_out - bound) * side > 0:
            t_out = bound
        others, ssr = _refit(fitter, problem, j, t_out, start)
        note_better(t_out, others, ssr)
        e_out = problem.excess(ssr, ssr_min)
        if e_out >= threshold:
            crossing = t_out
            for _ in range(4):
                a, b, target = math.sqrt(max(e_in, 0.0)), math.sqrt(e_out), math.sqrt(threshold)
                crossing = t_in + (t_out - t_in) * (target - a) / (b - a)
                others_c, ssr_c = _refit(fitter, problem, j, crossing, start)
                note_better(crossing, others_c, ssr_c)
                e_c = problem.excess(ssr_c, ssr_min)
                if abs(e_c - threshold) <= PROFILE_CROSSING_TOLERANCE * threshold:
                    break
                if e_c >= threshold:
                    t_out, e_out = crossing, e_c
                else:
                    t_in, e_in, start = crossing, e_c, others_c
            return crossing, better
        if math.sqrt(max(e_out, 0.0)) - math.sqrt(max(e_in, 0.0)) < 0.5 * math.sqrt(threshold):
            step *= 2
        t_in, e_in, start = t_out, e_out, others
    return None, better


def profiles(fitter, problem, x, ssr_min, wald):
    """The 95 % profile-likelihood interval of every free parameter of `problem` at its
    optimum x: {name: [low or None, high or None]} in natural units (None at an end
    where the profile does not cross the threshold within the bounds), and a better
    optimum found on the way as (x, ssr), or None.  The sides of every parameter run
    at once; `wald` gives the first step (a standard error in search units)."""
    jobs = []
    for j, name in enumerate(problem.free):
        sd = wald.get(name, {}).get("sd_x")
        first = min(max(sd, 1e-3), 1.0) if sd and math.isfinite(sd) else PROFILE_FIRST_STEP
        jobs += [(j, -1, first), (j, +1, first)]
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        found = list(pool.map(lambda job: _walk(fitter, problem, x, ssr_min, *job), jobs))
    out = {}
    better = None
    for (j, side, _), (end, b) in zip(jobs, found):
        name = problem.free[j]
        out.setdefault(name, [None, None])[0 if side < 0 else 1] = None if end is None else from_x(name, end)
        if b is not None and (better is None or b[1] < better[1]):
            better = b
    return out, better


def interval_note(name, ci):
    """What an interval with open ends says, or None when both ends are closed."""
    low, high = ci
    if low is None and high is None:
        return ("not determined within the bounds: the profile stays within the 95 % "
                "threshold over the whole range")
    if high is None:
        return f"open above: the samples set only a lower limit of {name}"
    if low is None:
        return f"open below: the samples set only an upper limit of {name}"
    return None


def goodness(problem, ssr):
    """(p-value, warnings) of the chi-square of a fit with an uncertainty column; (None, [])
    without one or without a degree of freedom."""
    dof = len(problem.ln_obs) - problem.estimated
    if not problem.known or dof <= 0:
        return None, []
    p_value = float(stats.chi2.sf(ssr, dof))
    warnings = []
    if ssr > RELATIVE_ERRORS_RATIO * dof:
        warnings.append(f"chi-square {ssr:.4g} is more than {RELATIVE_ERRORS_RATIO:g} times its "
                        f"{dof} degrees of freedom: the uncertainty column looks like relative "
                        f"errors (give sd in cells m-2, or factor = 1 + the relative error)")
    if p_value < GOODNESS_LEVEL:
        warnings.append(f"chi-square {ssr:.4g} for {dof} degrees of freedom, p-value {p_value:.3g}: "
                        f"the scatter about the model exceeds what the uncertainty column states "
                        f"(the column understates it, or the model misses the data)")
    return p_value, warnings


def extra_variance(problem, r_ln):
    """The variance tau^2 added to every sample's that makes the chi-square of the
    residuals `r_ln` (ln observed - ln model) equal its degrees of freedom; 0 when the
    chi-square is within them already."""
    dof = len(r_ln) - problem.estimated
    sigma2 = problem.sigma ** 2

    def excess(tau2):
        return float(np.sum(r_ln ** 2 / (sigma2 + tau2))) - dof

    if dof <= 0 or excess(0.0) <= 0:
        return 0.0
    high = max(float(np.max(r_ln ** 2)), 1e-12)
    while excess(high) > 0:
        high *= 2
    return float(optimize.brentq(excess, 0.0, high, xtol=1e-12, rtol=1e-10))


def _search(fitter, problem, start, data_start, x_from=None):
    """The optimum of `problem`: (x, ssr, starts, agree, ABSTMP profile or None)."""
    extra = []
    for point in (start, data_start):
        if point and all(n in point for n in problem.free if n != "ABSTMP"):
            extra.append(point)
    if "ABSTMP" in problem.free:
        return _profile_abstmp(fitter, problem, extra, x_from)
    xs = [np.array([to_x(n, p[n]) for n in problem.free]) for p in extra]
    if x_from is not None:
        xs.append(np.asarray(x_from, dtype=float))
    x, ssr, starts, agree = fitter.search(problem, xs)
    return x, ssr, starts, agree, None


def fit_model(fitter, problem, start=None, data_start=None, error_model=DEFAULT_ERROR_MODEL):
    """The whole fit of one model: a dict with everything the report and fit.json show.

    `start` is the working directory's values of the free parameters and
    `data_start` the point drawn from the counts (data_start above), each tried
    as one more starting point when inside the bounds.  With an uncertainty
    column whose chi-square has a p-value below GOODNESS_LEVEL, `error_model`
    decides the intervals: 'given' keeps them, 'scaled' widens them by
    sqrt(chi-square / dof), 'extra' adds one variance to every sample's (chosen
    so that the chi-square equals its degrees of freedom) and fits again."""
    began = time.monotonic()
    runs_before = fitter.forward.runs
    x, ssr, starts, agree, profile = _search(fitter, problem, start, data_start)
    p_value, warnings = goodness(problem, ssr)
    widened = None
    if p_value is not None and p_value < GOODNESS_LEVEL and error_model == "given":
        widened = "intervals from the column as given (--error-model given)"
    elif p_value is not None and p_value < GOODNESS_LEVEL:
        dof = len(problem.ln_obs) - problem.estimated
        if error_model == "scaled":
            problem.scale = ssr / dof
            widened = f"intervals widened by sqrt(chi-square / dof) = {math.sqrt(problem.scale):.3g}"
        else:
            r_ln = (problem.ln_obs - problem.ln_model(fitter.forward.run(problem.values(x))))
            tau2 = extra_variance(problem, r_ln)
            problem = problem.with_sigma(np.sqrt(problem.sigma ** 2 + tau2))
            problem.extra = math.sqrt(tau2)
            x, ssr, starts, agree, profile = _search(fitter, problem, None, None, x)
            widened = (f"fitted again with an extra standard deviation of {problem.extra:.3g} in ln "
                       f"cells added to every sample's")
        warnings[-1] += "; " + widened
    for attempt in range(3):
        if "ABSTMP" in problem.free:
            ja = problem.free.index("ABSTMP")
            j_problem = problem.with_fixed("ABSTMP", from_x("ABSTMP", x[ja]))
            x_rest = np.delete(x, ja)
        else:
            j_problem, x_rest = problem, x
        r = fitter.residuals_at(j_problem, [x_rest])[0]
        ssr = float(np.sum(r ** 2))
        J = fitter.jacobian(j_problem, x_rest, h=FINAL_STEP, central=True)
        wald, correlation = uncertainty(j_problem, x_rest, J, ssr)
        intervals, better = profiles(fitter, j_problem, x_rest, ssr, wald)
        if better is None or attempt == 2:
            break
        # The profile met a lower sum of squares: the search missed the optimum.
        x_better = better[0] if "ABSTMP" not in problem.free else np.insert(better[0], ja, x[ja])
        x, ssr, starts, agree, profile = _search(fitter, problem, None, None, x_better)
    params = {}
    for name in j_problem.free:
        w = wald[name]
        ci = intervals[name]
        note = interval_note(name, ci)
        if w["note"]:
            note = w["note"] + (f"; {note}" if note else "")
        params[name] = {"value": w["value"], "stderr": w["stderr"], "ci95": ci,
                        "ci95_wald": w["ci95_wald"], "status": "free", "note": note}
    if profile is not None:
        params["ABSTMP"] = profile["entry"]
    params = {n: params[n] for n in problem.free}
    aic, aicc, k = information(problem, ssr, len(problem.free))
    values = problem.values(x)
    cells = fitter.forward.run(values)
    ln_fit = problem.ln_model(cells)
    fitted = cells[:, problem.column].copy()
    log10_res = (problem.ln_obs - ln_fit) / math.log(10)
    return {
        "model": problem.model, "problem": problem, "x": x, "values": values,
        "parameters": params, "correlation": correlation, "ssr": ssr,
        "dof": len(problem.ln_obs) - len(problem.free), "p_value": p_value,
        "warnings": warnings, "error_model": error_model if problem.known else None,
        "scale": problem.scale, "extra_sigma_ln": getattr(problem, "extra", None),
        "aic": aic, "aicc": aicc, "k": k,
        "rmse_log10": float(np.sqrt(np.mean(log10_res ** 2))),
        "fitted": fitted, "residual_log10": log10_res,
        "starts": starts, "starts_at_best": agree, "profile": profile,
        "runs": fitter.forward.runs - runs_before, "seconds": time.monotonic() - began,
    }


def _profile_abstmp(fitter, problem, extra, x_from=None):
    """ABSTMP over a grid of its bounds, the other free parameters fitted at each point:
    a full search at the middle of the grid, then every grid point from its optimum.
    Returns (x, ssr, starts, agree, profile)."""
    j = problem.free.index("ABSTMP")
    lo, hi = problem.bounds["ABSTMP"]
    grid = np.linspace(lo, hi, ABSTMP_GRID)
    others = [n for n in problem.free if n != "ABSTMP"]
    if others:
        first = [np.array([to_x(n, p[n]) for n in others]) for p in extra]
        if x_from is not None:
            first.append(np.delete(np.asarray(x_from, dtype=float), j))
        middle = problem.with_fixed("ABSTMP", float(grid[len(grid) // 2]))
        x_mid, _, _, _ = fitter.search(middle, first)

        def at(value):
            return fitter.search(problem.with_fixed("ABSTMP", float(value)), [x_mid] + first, sample=0)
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
    threshold = problem.threshold()
    inside = [v for v, s in points if problem.excess(s, ssr) <= threshold]
    step = (hi - lo) / (ABSTMP_GRID - 1)
    ci = [None if inside[0] <= grid[0] else inside[0], None if inside[-1] >= grid[-1] else inside[-1]]
    entry = {"value": value, "stderr": None, "ci95": ci, "ci95_wald": None, "status": "free",
             "note": interval_note("ABSTMP", ci) or f"interval from the profile over a grid of step {step:.3g}"}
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
