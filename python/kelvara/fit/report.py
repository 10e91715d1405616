"""The fit report on standard output and fit.json."""

import json
import math

import numpy as np

from .. import __version__
from .objective import unused_reason
from ..workdir import PARAMETERS

UNCERTAINTY = {
    "sd": "column sd, a standard deviation in cells m-2 per sample (weights from it)",
    "factor": "column factor, a multiplicative standard deviation per sample (weights from it)",
    None: "none given: equal weights, the spread estimated from the residuals",
}


def parameter_table(fit):
    """Every parameter of one model: the fitted ones from the fit, the others as held
    (status 'not used' with the reason where the model's cells do not depend on it)."""
    table = {}
    for name in PARAMETERS:
        if name in fit["parameters"]:
            entry = dict(fit["parameters"][name])
            entry["bounds"] = list(fit["problem"].bounds[name])
        else:
            reason = unused_reason(fit["model"], name)
            entry = {"value": fit["values"][name], "stderr": None, "ci95": None, "ci95_wald": None,
                     "status": "not used" if reason else "fixed", "note": reason}
        table[name] = entry
    return table


def open_end_remarks(fit):
    """{name: remark} for the fitted parameters whose 95 % interval is open at an end: the
    value written for them is one of many that fit about as well, and the fitted working
    directory says so beside it."""
    out = {}
    for name, e in fit["parameters"].items():
        ci = e.get("ci95")
        if not ci or (ci[0] is not None and ci[1] is not None):
            continue
        if ci[0] is None and ci[1] is None:
            out[name] = "open ends: the samples do not determine it within the search bounds"
        elif ci[1] is None:
            out[name] = f"open end: the samples set only {name} > {ci[0]:.4g} (95 %)"
        else:
            out[name] = f"open end: the samples set only {name} < {ci[1]:.4g} (95 %)"
    return out


def criterion(fits):
    """'aicc' when some model has few samples for its parameters (n / k below 40) and
    every model has an AICc, else 'aic'."""
    few = any(len(f["problem"].ln_obs) / f["k"] < 40 for f in fits)
    if few and all(f["aicc"] is not None for f in fits):
        return "aicc"
    return "aic"


def comparison(fits):
    """Rows of the model comparison, best first, with the difference to the best and Akaike weights."""
    key = criterion(fits)
    rows = sorted(({"model": f["model"], "free": len(f["problem"].free), "k": f["k"],
                    "aic": f["aic"], "aicc": f["aicc"], "rmse_log10": f["rmse_log10"]}
                   for f in fits), key=lambda r: r[key])
    best = rows[0][key]
    weights = [math.exp(-(r[key] - best) / 2) for r in rows]
    total = sum(weights)
    for r, w in zip(rows, weights):
        r["delta"] = r[key] - best
        r["weight"] = w / total
    return key, rows


def interval_text(ci):
    """An interval as the report shows it: "a .. b", "> a" or "< b" where it is open at an
    end, "-" where there is none."""
    if not ci or (ci[0] is None and ci[1] is None):
        return "-"
    if ci[1] is None:
        return f"> {ci[0]:.4g}"
    if ci[0] is None:
        return f"< {ci[1]:.4g}"
    return f"{ci[0]:.4g} .. {ci[1]:.4g}"


def _g(value, digits=4):
    return "-" if value is None else f"{value:.{digits}g}"


def text(context, fits, tables, notes):
    """The readable report."""
    obs = context["observations"]
    out = [f"kelvara-fit: {len(obs)} observations in {obs.path}, working directory "
           f"{context['workdir']} ({context['steps']} steps)",
           f"  uncertainty: {UNCERTAINTY[obs.uncertainty]}",
           "  fit: least squares on ln(cells), bounded, from the best points of a Latin "
           "hypercube over the bounds"]
    for line in obs.warnings:
        out.append(f"  warning: {line}")
    for line in notes:
        out.append(f"  note: {line}")
    for fit in fits:
        out.append("")
        out += _model_text(fit, tables[fit["model"]], obs)
    out.append("")
    out += _residual_text(fits, obs)
    if len(fits) > 1:
        key, rows = comparison(fits)
        why = "AICc: few samples for the parameters" if key == "aicc" else "AIC"
        out += ["", f"model comparison, best first ({why})",
                f"  {'model':<6} {'free':>4} {'RMSE log10':>10} {'AICc' if key == 'aicc' else 'AIC':>10} "
                f"{'delta':>8} {'weight':>7}"]
        for r in rows:
            out.append(f"  {r['model']:<6} {r['free']:>4} {r['rmse_log10']:>10.4f} "
                       f"{r[key]:>10.2f} {r['delta']:>8.2f} {r['weight']:>7.3f}")
    out += ["", f"{context['runs']} kelvara runs in {context['seconds']:.2f} s "
            f"({context['runs'] / max(context['seconds'], 1e-9):.0f} runs per second on "
            f"{context['cores']} cores)"]
    for line in context.get("written", []):
        out.append(line)
    return "\n".join(out) + "\n"


def _model_text(fit, table, obs):
    n = len(obs)
    p = len(fit["problem"].free)
    meaningful = fit.get("intervals_meaningful", True)
    out = [f"{fit['model']}: {p} free parameter{'s' if p != 1 else ''}, {n} observations, {fit['runs']} runs in "
           f"{fit['seconds']:.2f} s; {fit['starts_at_best']} of {fit['starts']} starts "
           f"reached the best fit",
           f"  {'parameter':<9} {'value':>12} {'stderr':>10}  {'95 % interval':<23} note"
           + ("" if meaningful else " (intervals not meaningful: the model misses the data)")]
    for name, e in table.items():
        interval = interval_text(e["ci95"])
        if not meaningful and interval != "-":
            interval = f"({interval})"
        note = e["note"] or ""
        if e["status"] != "free":
            note = e["status"] + (f": {note}" if note else "")
        out.append(f"  {name:<9} {e['value']:>12.6g} {_g(e['stderr'], 3):>10}  "
                   f"{interval:<23} {note}".rstrip())
    corr = fit["correlation"]
    if corr is not None and len(corr["names"]) > 1:
        out.append("  correlation " + " ".join(f"{n:>9}" for n in corr["names"]))
        for name, row in zip(corr["names"], corr["matrix"]):
            out.append(f"    {name:<9} " + " ".join(f"{v:>9.3f}" for v in row))
    line = f"  RMSE {fit['rmse_log10']:.4f} (log10)"
    unidentified = fit.get("unidentified") or []
    if fit["problem"].known:
        line += f", chi-square {fit['ssr']:.2f} for {fit['dof']} degrees of freedom"
        if unidentified:
            line += f" ({', '.join(unidentified)} open, not counted)"
        if fit["p_value"] is not None:
            line += f" (p-value {fit['p_value']:.3g})"
    line += f", AIC {fit['aic']:.2f}"
    if fit["aicc"] is not None:
        line += f", AICc {fit['aicc']:.2f}"
    out.append(line)
    runs = fit.get("runs_test")
    if runs is not None:
        out.append(f"  runs test on the residuals' signs: {runs['runs']} runs, about "
                   f"{runs['expected']:.3g} expected (p-value {runs['p']:.3g})")
    remarks = open_end_remarks(fit)
    if remarks:
        out.append(f"  open ends, marked with a \"!\" comment in {fit['model']}/model_param.nml: "
                   + ", ".join(remarks))
    for w in fit["warnings"]:
        out.append(f"  warning: {w}")
    if fit.get("mcmc"):
        out += _mcmc_text(fit["mcmc"])
    return out


def _residual_text(fits, obs):
    """One table of the samples with each model's residual beside them."""
    out = ["residuals, log10 observed - log10 fitted:",
           f"  {'line':>5}  {'date':<10} {'time':<8} {'site':<8} {'observed':>10} "
           + " ".join(f"{f['model']:>7}" for f in fits)]
    for k, o in enumerate(obs.rows):
        out.append(f"  {o.line:>5}  {o.date:<10} {o.time:<8} {o.site:<8} {o.cells:>10.4g} "
                   + " ".join(f"{f['residual_log10'][k]:>+7.3f}" for f in fits))
    return out


def _mcmc_text(m):
    out = [f"  posterior: {m['walkers']} walkers x {m['steps']} steps ({m['discard']} discarded), "
           f"acceptance {m['acceptance']:.2f}, "
           + ("converged" if m["converged"] else f"not converged within {m['cap']} steps"),
           f"    {'parameter':<9} {'median':>12} {'2.5 %':>12} {'97.5 %':>12} {'autocorr':>9}"]
    for name, e in m["parameters"].items():
        tau = "-" if e["autocorr"] is None else f"{e['autocorr']:.1f}"
        where = e.get("prior")
        if where is None:
            out.append(f"    {name:<9} {e['median']:>12.6g} {e['p2_5']:>12.6g} {e['p97_5']:>12.6g} {tau:>9}")
            continue
        if where == "both":
            said = "not constrained by the data"
        elif where == "above":
            said = f"{name} > {e['bound95']:.4g} (95 %), not constrained above by the data"
        else:
            said = f"{name} < {e['bound95']:.4g} (95 %), not constrained below by the data"
        out.append(f"    {name:<9} {said:<38} {tau:>9}")
    for w in m["warnings"]:
        out.append(f"    warning: {w}")
    return out


def document(context, fits, tables, notes, directories):
    """The content of fit.json."""
    obs = context["observations"]
    models = {}
    for fit in fits:
        corr = fit["correlation"]
        models[fit["model"]] = {
            "free": [n.lower() for n in fit["problem"].free],
            "parameters": {name.lower(): e for name, e in tables[fit["model"]].items()},
            "correlation": None if corr is None else {
                "names": [n.lower() for n in corr["names"]],
                "matrix": np.asarray(corr["matrix"]).tolist()},
            "aic": fit["aic"], "aicc": fit["aicc"], "k": fit["k"],
            "rmse_log10": fit["rmse_log10"],
            "chi_square": fit["ssr"] if fit["problem"].known else None,
            "p_value": fit["p_value"], "error_model": fit["error_model"],
            "variance_scale": fit["scale"] if fit["problem"].known else None,
            "extra_sigma_ln": fit["extra_sigma_ln"],
            "warnings": list(fit["warnings"]) + (fit["mcmc"]["warnings"] if fit.get("mcmc") else []),
            "ssr_ln": fit["ssr"], "dof": fit["dof"],
            "unidentified": [n.lower() for n in fit.get("unidentified", [])],
            "runs_test": fit.get("runs_test"),
            "intervals_meaningful": fit.get("intervals_meaningful", True),
            "open_ends": [n.lower() for n in open_end_remarks(fit)],
            "runs": fit["runs"], "seconds": fit["seconds"],
            "starts": fit["starts"], "starts_at_best": fit["starts_at_best"],
            "residuals": [
                {"line": o.line, "date": o.date, "time": o.time, "site": o.site,
                 "step": step, "observed": o.cells, "fitted": float(f), "residual_log10": float(r)}
                for o, (step, _), f, r in zip(obs.rows, context["steps_of"], fit["fitted"],
                                              fit["residual_log10"])],
            "workdir": directories[fit["model"]],
            "mcmc": _mcmc_document(fit.get("mcmc")),
            "converged": fit["mcmc"]["converged"] if fit.get("mcmc") else None,
        }
        if fit["profile"] is not None:
            models[fit["model"]]["abstmp_profile"] = {"grid": fit["profile"]["grid"],
                                                      "ssr_ln": fit["profile"]["ssr"]}
    key, rows = comparison(fits)
    return {
        "version": __version__, "observations": obs.path, "observations_sha256": obs.sha256,
        "workdir": context["workdir"], "n_observations": len(obs),
        "uncertainty": obs.uncertainty, "criterion": key, "comparison": rows,
        "models": models, "notes": notes, "warnings": obs.warnings,
        "runs": context["runs"], "seconds": context["seconds"], "cores": context["cores"],
        "seed": context["seed"], "kelvara": context["kelvara"],
    }


def _mcmc_document(m):
    if not m:
        return None
    out = {k: v for k, v in m.items() if k not in ("samples", "log_prob", "parameters")}
    out["parameters"] = {name.lower(): e for name, e in m["parameters"].items()}
    return out


def write_json(path, doc):
    """fit.json; a number without a JSON form (an infinite fitted count, say) is written as null."""
    with open(path, "x", encoding="utf-8") as f:
        json.dump(_plain(doc), f, indent=1, allow_nan=False)
        f.write("\n")


def _plain(value):
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value
