"""The figures of a sensitivity analysis, as SVG whose bytes depend only on the numbers: a panel
per model, metric and part, with the Sobol indices and their intervals (or Morris mu* against
sigma), and the indices' convergence with the sample size."""

import math

import numpy as np


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({"svg.hashsalt": "kelvara", "font.size": 8})
    return plt


def _panels(rows):
    """[(title, rows of the panel)] in the order of the rows."""
    order, groups = [], {}
    for row in rows:
        key = (row["model"], row["metric"], row["part"])
        if key not in groups:
            order.append(key)
            groups[key] = []
        groups[key].append(row)
    return [(f"{m} {metric}" + ("" if part == "value" else f" ({part.replace('_', ' ')})"), groups[(m, metric, part)])
            for m, metric, part in order]


def _grid(plt, count):
    columns = min(2, count)
    lines = math.ceil(count / columns)
    fig, axes = plt.subplots(lines, columns, figsize=(4.2 * columns, 2.6 * lines), squeeze=False)
    for ax in axes.flat[count:]:
        ax.set_visible(False)
    return fig, axes.flat


def _save(plt, fig, path):
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)


def _value(v):
    return np.nan if v is None else v


def indices(path, result):
    """The indices figure of `result` (kelvara.sensitivity.Result) at `path`."""
    plt = _pyplot()
    panels = _panels(result.rows)
    fig, axes = _grid(plt, len(panels))
    for ax, (title, rows) in zip(axes, panels):
        names = [r["factor"] for r in rows]
        y = np.arange(len(rows))
        if result.method == "sobol":
            for shift, key, label in ((-0.18, "S1", "first order"), (0.18, "ST", "total order")):
                v = np.array([_value(r[key]) for r in rows])
                low = np.array([_value(r[f"{key}_low"]) for r in rows])
                high = np.array([_value(r[f"{key}_high"]) for r in rows])
                err = np.vstack([np.clip(v - low, 0, None), np.clip(high - v, 0, None)])
                err = np.where(np.isfinite(err), err, 0.0)
                ax.barh(y + shift, np.nan_to_num(v), height=0.34, xerr=err, label=label, capsize=2)
            ax.set_yticks(y, names)
            ax.invert_yaxis()
            ax.set_xlabel("Sobol index")
            ax.axvline(0, color="0.5", linewidth=0.5)
            ax.legend(fontsize=6, loc="lower right")
        else:
            mu_star = np.array([_value(r["mu_star"]) for r in rows])
            sigma = np.array([_value(r["sigma"]) for r in rows])
            ax.scatter(mu_star, sigma, s=12)
            for name, a, b in zip(names, mu_star, sigma):
                if np.isfinite(a) and np.isfinite(b):
                    ax.annotate(name, (a, b), fontsize=6, xytext=(3, 2), textcoords="offset points")
            ax.set_xlabel("mu* (per factor range)")
            ax.set_ylabel("sigma")
        missing = rows[0]["missing"]
        ax.set_title(title + (f", {100 * missing:.1f} % missing" if missing else ""), fontsize=8)
    _save(plt, fig, path)


def convergence(path, result):
    """The convergence figure of a Sobol `result`: each index on the first n rows against n."""
    plt = _pyplot()
    panels = _panels(result.convergence)
    fig, axes = _grid(plt, len(panels))
    for ax, (title, rows) in zip(axes, panels):
        factors = list(dict.fromkeys(r["factor"] for r in rows))
        for i, name in enumerate(factors):
            mine = [r for r in rows if r["factor"] == name]
            n = [r["n"] for r in mine]
            colour = f"C{i % 10}"
            ax.plot(n, [_value(r["S1"]) for r in mine], color=colour, label=f"{name} S1")
            ax.plot(n, [_value(r["ST"]) for r in mine], color=colour, linestyle="--", label=f"{name} ST")
        ax.set_xscale("log", base=2)
        ax.set_xlabel("base sample size N")
        ax.set_ylabel("index")
        ax.set_title(title, fontsize=8)
        ax.legend(fontsize=5, ncol=2)
    _save(plt, fig, path)
