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

# scipy is imported by the functions that use it: the command line's --help, and the modules that
# take only this one's constants, load none of it.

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
# The profile of a parameter: at most this many points stepping out per side, the
# first step (in search units) when the Jacobian gives no standard error, how near
# the threshold (in its own units, the rise of -2 ln L with an uncertainty column)
# an end is solved, at most this many refits to solve a bracket and rounds of
# confirmation, the best points of the hypercube that a confirmation searches
# from (its screening costs 10 runs per other parameter, at least 20), and the
# evaluations of one refit (enough to converge in full).
PROFILE_FITS = 40
PROFILE_FIRST_STEP = 0.25
PROFILE_TOLERANCE = 0.01
PROFILE_SOLVE_FITS = 30
PROFILE_CONFIRMS = 3
PROFILE_CONFIRM_STARTS = 1
PROFILE_REFIT_EVALUATIONS = 400
# The p-value of the chi-square below which the uncertainty column is taken to
# understate the scatter, and the ratio chi-square / dof above which it looks
# like relative errors.
GOODNESS_LEVEL = 0.01
# The p-value of the runs test on the residuals' signs below which the model is
# taken to miss the data, and the number of samples from which the test uses the
# normal approximation instead of the exact distribution of the runs.
RUNS_LEVEL = 0.01
RUNS_EXACT_BELOW = 20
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
        self.unidentified = 0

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
        from scipy import stats
        if self.known:
            return float(stats.chi2.ppf(0.95, 1))
        dof = len(self.ln_obs) - self.estimated
        return float(stats.f.ppf(0.95, 1, dof)) if dof > 0 else math.inf

    def goodness_dof(self):
        """The degrees of freedom of the chi-square: the samples less the estimated parameters
        that the samples identify (`unidentified` counts those whose interval is open at an
        end: the fit does not spend a degree of freedom on them)."""
        return len(self.ln_obs) - self.estimated + self.unidentified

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

    def local(self, problem, x0, evaluations=80):
        """One bounded least-squares search from x0, of at most `evaluations` residual
        vectors besides the Jacobians': (x, ssr)."""
        from scipy import optimize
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
                                     gtol=1e-8, max_nfev=evaluations)
        return out.x, float(np.sum(out.fun ** 2))

    def search(self, problem, extra_starts=(), sample=None, minima=None):
        """Latin hypercube screening over the bounds, then local searches from the best
        points and from `extra_starts`.  Returns (x, ssr, number of starts, starts
        that reached the best); the list `minima`, when given, gets where every local
        search ended (other basins, for the profiles)."""
        from scipy.stats import qmc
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
        if minima is not None:
            minima.extend(x for x, _ in found)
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
    from scipy import stats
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


def _refit(fitter, problem, j, t, starts):
    """The profile at parameter j = t (search units): the others fitted in full (up to
    PROFILE_REFIT_EVALUATIONS) from each of `starts` (the others' values in search
    units; repeats tried once).  Returns the best as (the others' values, ssr)."""
    name = problem.free[j]
    sub = problem.with_fixed(name, from_x(name, t))
    if not sub.free:
        r = fitter.residuals_at(sub, [np.zeros(0)])[0]
        return np.zeros(0), float(np.sum(r ** 2))
    tried = []
    for start in starts:
        start = np.asarray(start, dtype=float)
        if not any(np.array_equal(start, s) for s in tried):
            tried.append(start)
    found = [fitter.local(sub, s, PROFILE_REFIT_EVALUATIONS) for s in tried]
    return min(found, key=lambda f: f[1])


class _Side:
    """One side of the profile of parameter j of `problem` from its optimum x (sum of
    squares ssr_min), towards the lower (side -1) or the upper (side +1) bound.

    Every point is a full refit of the other parameters from the point before it
    and from the optimum, the better of the two kept; a point whose sum of
    squares lies below the optimum's is kept in `better` (the search missed the
    optimum).  A refit can only miss the least sum of squares from above, so a
    profile found this way can only cross the threshold too early: an end is
    short, never long.  `find` therefore confirms an end by a global refit there
    (`confirm`); where that falls below the threshold the profile goes on beyond
    it.  It gives the end in search units, or None where the profile stays below
    the threshold up to the bound, or where no end could be confirmed within
    PROFILE_CONFIRMS rounds (`warning` says so)."""

    def __init__(self, fitter, problem, x, ssr_min, j, side, points=(), minima=()):
        self.fitter, self.problem, self.j, self.side = fitter, problem, j, side
        # Where the search's local searches ended (search units): other basins.
        self.minima = [np.delete(m, j) for m in minima]
        # Other points of the search (natural units, by name), where a confirmation starts too.
        self.points = [p for p in points if all(n in p for n in problem.free)]
        self.ssr_min, self.x = ssr_min, x
        self.home = np.delete(x, j)
        self.threshold = problem.threshold()
        self.bound = problem.lo[j] if side < 0 else problem.hi[j]
        self.better = None
        self.warning = None
        self.draws = 0

    def _keep(self, t, others, ssr):
        if self.problem.excess(ssr, self.ssr_min) < -1e-3 and (self.better is None or ssr < self.better[1]):
            self.better = (np.insert(others, self.j, t), ssr)
        return others, self.problem.excess(ssr, self.ssr_min)

    def point(self, t, *starts, home=True):
        """(the others' values, excess) at parameter j = t, refitted from `starts` and (unless a
        refit from there at t is known already) from the optimum."""
        starts = list(starts) + ([self.home] if home else [])
        return self._keep(t, *_refit(self.fitter, self.problem, self.j, t, starts))

    def confirm(self, t, others, excess):
        """(the others' values, excess) at parameter j = t from a global refit: searches from the
        best of a Latin hypercube over the other parameters' bounds and of the search's
        local minima (`minima`), and from `points`
        (the point drawn from the counts, which often lies in another basin), or `others` with
        `excess` (a refit there already) where that is no better.  The hypercube is drawn
        from a stream of this side's own (the seed, the parameter, the side and the round),
        so that the sides running at once give the same numbers in any order."""
        from scipy.stats import qmc
        name = self.problem.free[self.j]
        sub = self.problem.with_fixed(name, from_x(name, t))
        if not sub.free:
            return others, excess
        best = []
        if PROFILE_CONFIRM_STARTS:
            self.draws += 1
            stream = np.random.default_rng([self.fitter.seed, self.j, self.side + 1, self.draws])
            unit = qmc.LatinHypercube(d=len(sub.free), seed=stream).random(max(10 * len(sub.free), 20))
            xs = list(sub.lo + unit * (sub.hi - sub.lo)) + self.minima
            costs = [float(np.sum(r ** 2)) for r in self.fitter.residuals_at(sub, xs)]
            best = [xs[i] for i in np.argsort(costs)[:PROFILE_CONFIRM_STARTS]]
        best += [np.array([to_x(n, p[n]) for n in sub.free]) for p in self.points]
        found, e = self._keep(t, *_refit(self.fitter, self.problem, self.j, t, best))
        return (found, e) if e < excess else (others, excess)

    def find(self, first_step):
        """The end, walking out from the optimum with `first_step`."""
        return self._walk(self.x[self.j], 0.0, self.home, first_step)

    def _walk(self, t_in, e_in, start, step):
        """The end beyond t_in (excess e_in there, the others' values `start`), stepping out
        by `step` at first."""
        threshold, side, bound = self.threshold, self.side, self.bound
        fits = 0
        outer = None
        for _ in range(PROFILE_CONFIRMS):
            while outer is None:
                if (bound - t_in) * side <= 1e-12:
                    return None
                if fits >= PROFILE_FITS:
                    self.warning = (f"the profile did not reach the threshold within {PROFILE_FITS} "
                                    f"refits: the interval is taken as open there")
                    return None
                t_out = t_in + side * step
                if (t_out - bound) * side > 0:
                    t_out = bound
                others, e_out = self.point(t_out, start)
                fits += 1
                if e_out >= threshold:
                    outer = (t_out, e_out, others)
                    break
                # The next step reaches where the square root of the excess, straight on,
                # would meet the threshold's, a little beyond it; at least the last step,
                # at most four times it.
                rise = math.sqrt(max(e_out, 0.0)) - math.sqrt(max(e_in, 0.0))
                left = math.sqrt(threshold) - math.sqrt(max(e_out, 0.0))
                ahead = 1.2 * step * left / rise if rise > 0 else math.inf
                step = min(max(ahead, step), 4 * step)
                t_in, e_in, start = t_out, e_out, others
            t, others, e, b, start_b, e_b = self._solve(t_in, e_in, start, *outer)
            again, e_again = self.confirm(t, others, e)
            if e_again >= threshold - PROFILE_TOLERANCE:
                if e_again > threshold + PROFILE_TOLERANCE:
                    self.warning = (f"the profile jumps across the threshold there (to {e_again:.3g}, "
                                    f"threshold {threshold:.3g}): the end is the first value found above it")
                return t
            # The profile lies lower there than the refits found: the end is further out,
            # within the bracket if its outer point, refitted from the values just found,
            # stays above the threshold, else beyond it.
            t_in, e_in, start = t, e_again, again
            outer = None
            if b != t:
                b_others, e_b_again = self.point(b, again, home=False)
                if e_b_again < e_b:
                    e_b = e_b_again
                else:
                    b_others = start_b
                if e_b >= threshold:
                    outer = (b, e_b, b_others)
                else:
                    t_in, e_in, start = b, e_b, b_others
            step = max(abs(b - t), step)
        self.warning = (f"no end could be confirmed by a global refit within {PROFILE_CONFIRMS} rounds "
                        f"(the refits there fell below the threshold): the interval is taken as open there")
        return None

    def _solve(self, a, ea, start_a, b, eb, start_b):
        """The crossing within the bracket a (below the threshold) .. b (at or above), to within
        PROFILE_TOLERANCE of the threshold: by bisection while the excess at b is more than
        four times the threshold (a wall after a flat stretch), then by the Illinois form of
        regula falsi on the square root of the excess (a straight line where the likelihood
        is a parabola).  Returns the crossing, the others' values and the excess there, and
        the bracket's last outer point, its others' values and its excess.  A bracket that
        closes before that (the profile jumps) gives its outer point as the crossing, which
        lies above the threshold."""
        threshold = self.threshold
        target = math.sqrt(threshold)
        ga, gb = math.sqrt(max(ea, 0.0)) - target, math.sqrt(eb) - target
        kept = 0
        for _ in range(PROFILE_SOLVE_FITS):
            t = a - ga * (b - a) / (gb - ga) if gb != ga and gb < target else 0.5 * (a + b)
            if not min(a, b) < t < max(a, b):
                t = 0.5 * (a + b)
            others, e = self.point(t, start_a)
            if abs(e - threshold) <= PROFILE_TOLERANCE:
                return t, others, e, b, start_b, eb
            g = math.sqrt(max(e, 0.0)) - target
            if g < 0:
                a, ga, start_a = t, g, others
                if kept < 0:
                    gb *= 0.5
                kept = -1
            else:
                b, gb, start_b, eb = t, g, others, e
                if kept > 0:
                    ga *= 0.5
                kept = +1
            if abs(b - a) <= 1e-9 * (1.0 + abs(b)):
                break
        return b, start_b, eb, b, start_b, eb


def profiles(fitter, problem, x, ssr_min, wald, hints=None, points=(), minima=()):
    """The 95 % profile-likelihood interval of every free parameter of `problem` at its
    optimum x: {name: [low or None, high or None]} in natural units (None at an end
    where the profile does not cross the threshold within the bounds), warnings
    {name: [text]} about ends that could not be confirmed, and a better optimum
    found on the way as (x, ssr), or None.  The sides of every parameter run at
    once; the first step of each is a little beyond where the linear approximation
    (`wald`, a standard error in search units) puts the end, or beyond the end that
    `hints` ({name: [low, high]} as this returns them, from a profile of nearly the
    same fit) gives.  A confirmation of an end also starts from `points` (natural units,
    by name: the point drawn from the counts, say) and from the best of `minima` (search
    units: where the search's local searches ended)."""
    threshold = problem.threshold()
    reach = math.sqrt(threshold) if math.isfinite(threshold) else 2.0
    jobs = []
    for j, name in enumerate(problem.free):
        sd = wald.get(name, {}).get("sd_x")
        first = (min(max(1.1 * reach * sd, 1e-3), 2.0) if sd and math.isfinite(sd)
                 else PROFILE_FIRST_STEP)
        for k, side in enumerate((-1, +1)):
            hint = (hints or {}).get(name, [None, None])[k]
            step = first
            if hint is not None and (to_x(name, hint) - x[j]) * side > 1e-3:
                step = 1.05 * abs(to_x(name, hint) - x[j])
            jobs.append((_Side(fitter, problem, x, ssr_min, j, side, points, minima), step))
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        ends = list(pool.map(lambda job: job[0].find(job[1]), jobs))
    out, warnings = {}, {}
    better = None
    for (walk, _), end in zip(jobs, ends):
        name = problem.free[walk.j]
        out.setdefault(name, [None, None])[0 if walk.side < 0 else 1] = None if end is None else from_x(name, end)
        if walk.warning:
            warnings.setdefault(name, []).append(
                f"{'lower' if walk.side < 0 else 'upper'} end of the interval of {name}: {walk.warning}")
        b = walk.better
        if b is not None and (better is None or b[1] < better[1]):
            better = b
    return out, warnings, better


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
    from scipy import stats
    dof = problem.goodness_dof()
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


def runs_test(residuals):
    """The Wald-Wolfowitz runs test on the signs of `residuals` (in time order; zeros left
    out): {runs, expected, p} with p the probability of as few runs or fewer when the
    signs fall at random (too few runs: the model stays on one side of the data for
    long stretches), exact for fewer than RUNS_EXACT_BELOW signs, else by the normal
    approximation with a continuity correction; None when one sign is missing."""
    from scipy import stats
    signs = [v > 0 for v in residuals if v != 0]
    n1 = sum(signs)
    n2 = len(signs) - n1
    if n1 == 0 or n2 == 0:
        return None
    n = n1 + n2
    runs = 1 + sum(1 for a, b in zip(signs, signs[1:]) if a != b)
    expected = 1.0 + 2.0 * n1 * n2 / n
    if n < RUNS_EXACT_BELOW:
        total = math.comb(n, n1)

        def chance(r):
            k = r // 2
            if r % 2 == 0:
                return 2 * math.comb(n1 - 1, k - 1) * math.comb(n2 - 1, k - 1)
            return (math.comb(n1 - 1, k - 1) * math.comb(n2 - 1, k)
                    + math.comb(n1 - 1, k) * math.comb(n2 - 1, k - 1))

        p = sum(chance(r) for r in range(2, runs + 1)) / total
    else:
        variance = 2.0 * n1 * n2 * (2.0 * n1 * n2 - n) / (n * n * (n - 1.0))
        p = float(stats.norm.cdf((runs + 0.5 - expected) / math.sqrt(variance)))
    return {"runs": runs, "expected": expected, "p": min(float(p), 1.0)}


def extra_variance(problem, r_ln):
    """The variance tau^2 added to every sample's that makes the chi-square of the
    residuals `r_ln` (ln observed - ln model) equal its degrees of freedom; 0 when the
    chi-square is within them already."""
    from scipy import optimize
    dof = problem.goodness_dof()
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
    problem.minima = []
    x, ssr, starts, agree = fitter.search(problem, xs, minima=problem.minima)
    return x, ssr, starts, agree, None


def fit_model(fitter, problem, start=None, data_start=None, error_model=DEFAULT_ERROR_MODEL, order=None):
    """The whole fit of one model: a dict with everything the report and fit.json show.

    `start` is the working directory's values of the free parameters and
    `data_start` the point drawn from the counts (data_start above), each tried
    as one more starting point when inside the bounds.  With an uncertainty
    column whose chi-square has a p-value below GOODNESS_LEVEL, `error_model`
    decides the intervals: 'given' keeps them, 'scaled' widens them by
    sqrt(chi-square / dof), 'extra' adds one variance to every sample's (chosen
    so that the chi-square equals its degrees of freedom) and fits again.  The
    chi-square's degrees of freedom leave out the parameters whose interval is
    open at an end (the samples do not identify them).  `order` lists the
    samples in time order (file order when None), for the runs test."""
    began = time.monotonic()
    runs_before = fitter.forward.runs
    base = problem
    x, ssr, starts, agree, profile = _search(fitter, base, start, data_start)
    unidentified = None
    hints = None
    for attempt in range(4):
        problem = base.with_sigma(base.sigma)
        if unidentified is None:
            unidentified = _unidentified_at(fitter, base, x, ssr, profile)
        problem.unidentified = len(unidentified)
        p_value, warnings = goodness(problem, ssr)
        if p_value is not None and p_value < GOODNESS_LEVEL and error_model == "given":
            warnings[-1] += "; intervals from the column as given (--error-model given)"
        elif p_value is not None and p_value < GOODNESS_LEVEL:
            if error_model == "scaled":
                problem.scale = ssr / problem.goodness_dof()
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
        intervals, end_warnings, better = profiles(fitter, j_problem, x_rest, ssr, wald, hints,
                                                   [p for p in (data_start,) if p],
                                                   getattr(problem, "minima", []) if profile is None else [])
        if better is not None and attempt < 3:
            # The profile met a lower sum of squares: the search missed the optimum.
            x_better = better[0] if "ABSTMP" not in problem.free else np.insert(better[0], ja, x[ja])
            x, ssr, starts, agree, profile = _search(fitter, base, None, None, x_better)
            hints, unidentified = None, None
            continue
        if profile is not None:
            intervals["ABSTMP"] = profile["entry"]["ci95"]
        opened = tuple(n for n in problem.free if None in intervals[n])
        if opened == unidentified or not problem.known:
            unidentified = opened
            break
        # The chi-square's degrees of freedom change: so may its verdict and the intervals
        # (profiled again from the ends just found).
        hints = intervals
        before = goodness(problem, ssr)[0]
        unidentified = opened
        problem.unidentified = len(unidentified)
        after = goodness(problem, ssr)[0]
        flagged = [q is not None and q < GOODNESS_LEVEL for q in (before, after)]
        if flagged[0] == flagged[1] and (not flagged[0] or error_model == "given"):
            p_value, warnings = goodness(problem, ssr)
            if flagged[0]:
                warnings[-1] += "; intervals from the column as given (--error-model given)"
            break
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
    for name in problem.free:
        warnings += end_warnings.get(name, [])
    aic, aicc, k = information(problem, ssr, len(problem.free))
    values = problem.values(x)
    cells = fitter.forward.run(values)
    ln_fit = problem.ln_model(cells)
    fitted = cells[:, problem.column].copy()
    log10_res = (problem.ln_obs - ln_fit) / math.log(10)
    runs = runs_test(log10_res if order is None else log10_res[list(order)])
    meaningful = True
    if runs is not None and runs["p"] < RUNS_LEVEL:
        meaningful = False
        warnings.append(f"the model misses the data systematically: {runs['runs']} runs of residuals "
                        f"of one sign where about {runs['expected']:.3g} are expected (runs test, "
                        f"p-value {runs['p']:.3g}); its intervals are not meaningful")
    return {
        "model": problem.model, "problem": problem, "x": x, "values": values,
        "parameters": params, "correlation": correlation, "ssr": ssr,
        "dof": problem.goodness_dof(), "unidentified": list(unidentified), "p_value": p_value,
        "warnings": warnings, "error_model": error_model if problem.known else None,
        "scale": problem.scale, "extra_sigma_ln": getattr(problem, "extra", None),
        "aic": aic, "aicc": aicc, "k": k,
        "rmse_log10": float(np.sqrt(np.mean(log10_res ** 2))),
        "fitted": fitted, "residual_log10": log10_res,
        "runs_test": runs, "intervals_meaningful": meaningful,
        "starts": starts, "starts_at_best": agree, "profile": profile,
        "runs": fitter.forward.runs - runs_before, "seconds": time.monotonic() - began,
    }


def _unidentified_at(fitter, problem, x, ssr, profile):
    """The free parameters of `problem` that its optimum x predicts open at an end (at a bound,
    or not told apart by the samples, in the linear approximation; ABSTMP open in its grid
    profile `profile`): the profile then need not run twice for the chi-square's degrees of
    freedom, which leave them out."""
    if "ABSTMP" in problem.free:
        ja = problem.free.index("ABSTMP")
        held = problem.with_fixed("ABSTMP", from_x("ABSTMP", x[ja]))
        x = np.delete(x, ja)
    else:
        held = problem
    J = fitter.jacobian(held, x, h=FINAL_STEP, central=True)
    notes, _ = uncertainty(held, x, J, ssr)
    out = [n for n in held.free if notes[n]["note"]]
    if profile is not None and None in profile["entry"]["ci95"]:
        out.append("ABSTMP")
    return tuple(n for n in problem.free if n in out)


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
