"""The estimators of variance-based and screening sensitivity, on a model given as a function of
points of the unit hypercube: nothing here knows the growth models.

Sobol indices (Saltelli sampling): the first half of the columns of a scrambled quasi-random
Sobol sequence of 2k dimensions is the matrix A, the second half B; AB_i is A with its column i
taken from B. The model is evaluated on A, B and every AB_i: N (k + 2) points. With V the
variance of f over A and B together,

- first order, Saltelli's estimator: S1_i = mean(f(B) (f(AB_i) - f(A))) / V;
- first order, Jansen's estimator: S1_i = 1 - mean((f(B) - f(AB_i))^2) / (2 V);
- total order, Jansen's estimator: ST_i = mean((f(A) - f(AB_i))^2) / (2 V).

The 95 % intervals are percentiles of the indices over bootstrap resamples of the N rows.

Morris elementary effects: trajectories of k + 1 points on a grid of `levels` levels in the unit
hypercube, each step moving one factor by delta = levels / (2 (levels - 1)); the effect of that
factor is the change of f divided by the signed step; mu* is the mean of the absolute effects,
sigma their standard deviation.
"""

import warnings

import numpy as np
from scipy.stats import qmc

#: The first-order estimators by name; the total order is always Jansen's.
FIRST_ORDER = ("saltelli", "jansen")


def saltelli_sample(k, n, seed):
    """(A, B, AB): A and B of n x k points and AB of k x n x k, from a scrambled Sobol sequence
    of 2k dimensions seeded with `seed`. n must be a power of 2 (the sequence's balance)."""
    if n < 2 or n & (n - 1):
        raise ValueError(f"the base sample size must be a power of 2, not {n}")
    points = qmc.Sobol(d=2 * k, scramble=True, seed=np.random.default_rng(seed)).random(n)
    a, b = points[:, :k], points[:, k:]
    ab = np.repeat(a[None, :, :], k, axis=0)
    for i in range(k):
        ab[i, :, i] = b[:, i]
    return a, b, ab


def stacked(a, b, ab):
    """The n (k + 2) points of a Saltelli sample in the order of evaluation: A, B, AB_1, ... AB_k."""
    return np.concatenate([a, b] + list(ab), axis=0)


def split(values, k):
    """(f(A), f(B), f(AB) as k x n) from the values of stacked() points."""
    values = np.asarray(values, dtype=np.float64)
    n = values.size // (k + 2)
    return values[:n], values[n:2 * n], values[2 * n:].reshape(k, n)


def indices(fa, fb, fab, first="saltelli"):
    """(S1, ST), each of k, from f(A), f(B) (n each) and f(AB) (k x n). NaN where the output
    does not vary."""
    variance = np.var(np.concatenate([fa, fb]))
    if not variance > 0:
        nan = np.full(fab.shape[0], np.nan)
        return nan, nan.copy()
    if first == "saltelli":
        s1 = np.mean(fb * (fab - fa), axis=1) / variance
    elif first == "jansen":
        s1 = 1.0 - np.mean((fb - fab) ** 2, axis=1) / (2.0 * variance)
    else:
        raise ValueError(f"no first-order estimator {first!r}; there are {', '.join(FIRST_ORDER)}")
    st = np.mean((fa - fab) ** 2, axis=1) / (2.0 * variance)
    return s1, st


def resample_counts(n, resamples, rng):
    """The bootstrap resamples of n rows, drawn from `rng`: resamples x n, the number of times
    each row is drawn (n draws with replacement a resample)."""
    rows = rng.integers(0, n, (resamples, n))
    counts = np.bincount((rows + n * np.arange(resamples)[:, None]).ravel(), minlength=resamples * n)
    return counts.reshape(resamples, n).astype(np.float64)


def bootstrap(fa, fb, fab, counts, first="saltelli", used=None):
    """(S1 low, S1 high, ST low, ST high): the 2.5 and 97.5 percentiles of the indices of
    indices() over the resamples `counts` (resample_counts() of these rows). With `used` (k x n,
    true where factor i's indices take row j), each factor's indices of a resample are over its
    rows used only.

    The estimators are means over the rows: a resample's means are the product of its counts
    with the rows' terms (0 where not used), divided by its number of rows used; every mean of
    every factor is one product, which reads the counts once."""
    if first not in FIRST_ORDER:
        raise ValueError(f"no first-order estimator {first!r}; there are {', '.join(FIRST_ORDER)}")
    k, n = fab.shape
    used = np.ones((k, n), dtype=bool) if used is None else np.asarray(used, dtype=bool)
    with np.errstate(invalid="ignore"):
        first_terms = fb * (fab - fa) if first == "saltelli" else (fb - fab) ** 2
        total_terms = (fa - fab) ** 2
    # The rows' terms: a count, the two moments, then the first- and total-order terms of each
    # factor; the first three once where every factor uses the same rows.
    shared = bool((used == used[0]).all())
    groups = [np.arange(k)] if shared else [np.array([i]) for i in range(k)]
    columns = np.zeros((n, len(groups) * 3 + 2 * k))
    for g, which in enumerate(groups):
        rows = used[which[0]]
        # The variance from the first two moments, about the mean (no cancellation of large values).
        centre = np.mean(np.concatenate([fa[rows], fb[rows]])) if rows.any() else 0.0
        ca, cb = fa[rows] - centre, fb[rows] - centre
        columns[rows, 3 * g] = 1.0
        columns[rows, 3 * g + 1] = ca + cb
        columns[rows, 3 * g + 2] = ca * ca + cb * cb
    terms = 3 * len(groups)
    for i in range(k):
        rows = used[i]
        columns[rows, terms + i] = first_terms[i, rows]
        columns[rows, terms + k + i] = total_terms[i, rows]
    sums = counts @ columns
    group_of = np.zeros(k, dtype=int) if shared else np.arange(k)
    size = sums[:, 3 * group_of]
    with np.errstate(divide="ignore", invalid="ignore"):
        mean, square = sums[:, 3 * group_of + 1] / size, sums[:, 3 * group_of + 2] / size
        variance = (square - mean ** 2 / 2.0) / 2.0
        one = sums[:, terms:terms + k] / size
        if first == "saltelli":
            s1 = one / variance
        else:
            s1 = 1.0 - one / (2.0 * variance)
        st = sums[:, terms + k:] / size / (2.0 * variance)
    flat = ~(variance > 0)
    s1[flat], st[flat] = np.nan, np.nan
    # A resample whose rows used hold one value has no indices: the percentiles are over the others.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        low1, high1 = np.nanpercentile(s1, [2.5, 97.5], axis=0)
        lowt, hight = np.nanpercentile(st, [2.5, 97.5], axis=0)
    return low1, high1, lowt, hight


def morris_sample(k, trajectories, levels, rng):
    """(points, moved, signs): `trajectories` trajectories of k + 1 points each (points of
    trajectories (k + 1) x k, trajectory by trajectory), the factor moved at each step
    (trajectories x k) and the sign of that step (+1 or -1)."""
    if levels < 2 or levels % 2:
        raise ValueError(f"the number of levels must be even and at least 2, not {levels}")
    delta = levels / (2.0 * (levels - 1))
    grid = np.arange(levels) / (levels - 1)
    points = np.empty((trajectories, k + 1, k))
    moved = np.empty((trajectories, k), dtype=np.int64)
    signs = np.empty((trajectories, k))
    for t in range(trajectories):
        up = rng.integers(0, 2, k).astype(bool)
        start = np.empty(k)
        for i in range(k):
            allowed = grid[grid <= 1.0 - delta + 1e-12] if up[i] else grid[grid >= delta - 1e-12]
            start[i] = allowed[rng.integers(0, allowed.size)]
        order = rng.permutation(k)
        x = start.copy()
        points[t, 0] = x
        for step, i in enumerate(order):
            x = x.copy()
            x[i] = x[i] + delta if up[i] else x[i] - delta
            points[t, step + 1] = x
        moved[t] = order
        signs[t] = np.where(up[order], 1.0, -1.0)
    return points.reshape(-1, k), moved, signs, delta


def elementary_effects(values, moved, signs, delta):
    """The elementary effects, trajectories x k (factor order), from the values of the points of
    morris_sample(); NaN where either end of a step is NaN."""
    trajectories, k = moved.shape
    f = np.asarray(values, dtype=np.float64).reshape(trajectories, k + 1)
    effects = np.empty((trajectories, k))
    steps = (f[:, 1:] - f[:, :-1]) / (signs * delta)
    rows = np.arange(trajectories)[:, None]
    effects[rows, moved] = steps
    return effects


def morris_measures(effects):
    """(mu*, mu, sigma, effects used) per factor over the effects that are numbers."""
    k = effects.shape[1]
    mu_star, mu, sigma, used = (np.full(k, np.nan) for _ in range(4))
    for i in range(k):
        e = effects[:, i][~np.isnan(effects[:, i])]
        used[i] = e.size
        if e.size:
            mu_star[i] = np.mean(np.abs(e))
            mu[i] = np.mean(e)
        if e.size > 1:
            sigma[i] = np.std(e, ddof=1)
    return mu_star, mu, sigma, used
