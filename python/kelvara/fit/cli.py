"""The command line of kelvara-fit: kelvara-fit [options] WORKDIR OBSERVATIONS."""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np

import kelvara
from .. import cf_netcdf, errors, options, programs, style
from .. import results as results_columns
from ..workdir import PARAMETERS, Case, write_ready_directory
from . import FitError, InputError, finite_number
from . import objective as ob
from . import observations as obsmod
from . import posterior as kept_draws
from . import report
from .forward import CELL_FIELD, MODELS, RESULTS_LIMIT, RunFailed, Stopped, stamp_moment
from .engine_forward import forward_for
from .outputs import Output

PROG = "kelvara-fit"
VERSION = kelvara.__version__  # the project's version, stated once


def parse_arguments(argv):
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Fit the growth parameters of kelvara's models to observed cell "
                    "concentrations, with uncertainties and a model comparison.",
        epilog="The observations file is CSV with a header: date, time (texts as in the "
               "forcing file), cells (cells m-2, more than 0), optionally sd (standard "
               "deviation, cells m-2) or factor (multiplicative standard deviation, more "
               "than 1), site, note.  Exit status: 0 fitted, 2 input refused, 1 any other "
               "failure.")
    p.add_argument("workdir", metavar="WORKDIR", help="working directory of a kelvara run")
    p.add_argument("observations", metavar="OBSERVATIONS",
                   help="the observations file (CSV); - reads standard input")
    p.add_argument("--model", action="append", metavar="NAME",
                   help=f"model to fit: {results_columns.MODELS_TEXT} (any case), or a comma-separated list of "
                        f"them (XMD,XMDF); repeatable; default all {results_columns.MODELS_COUNT}")
    p.add_argument("--free", metavar="LIST", default=",".join(ob.DEFAULT_FREE),
                   help="comma-separated parameters to fit, among INALG_S, GRALG_S, CAPALG_S, "
                        "VOLALG_S, ABSTMP (default INALG_S,GRALG_S,CAPALG_S); the others are held")
    p.add_argument("--fix", action="append", default=[], metavar="NAME=VALUE",
                   help="hold a parameter at VALUE instead of the working directory's; repeatable")
    p.add_argument("--bound", action="append", default=[], metavar="NAME=LO:HI",
                   help="search bounds of a free parameter instead of the physical defaults; repeatable")
    options.add_cores_option(p, "kelvara runs at once")
    p.add_argument("--output", metavar="DIR",
                   help="output directory (default: fit/ beside the observations file, or in the "
                        "current directory for standard input)")
    p.add_argument("--starts", type=int, default=4, metavar="N",
                   help="local searches per model, from the best points of the hypercube (default 4)")
    p.add_argument("--error-model", choices=ob.ERROR_MODELS, default=ob.DEFAULT_ERROR_MODEL,
                   help="intervals when the chi-square of an uncertainty column has a p-value below "
                        "0.01: given (as the column says), scaled (widened by sqrt(chi-square/dof), "
                        "the default) or extra (one variance added to every sample's, fitted again)")
    p.add_argument("--mcmc", action="store_true",
                   help="also sample the posterior with emcee (bounds as flat priors)")
    p.add_argument("--mcmc-steps", type=int, default=5000, metavar="N",
                   help="the most steps per walker: the chain runs until it is 50 autocorrelation "
                        "times long, or this many steps (default 5000)")
    p.add_argument("--mcmc-walkers", type=int, metavar="N",
                   help="walkers (default 4 per free parameter, at least 12)")
    p.add_argument("--seed", type=int, default=1, metavar="N", help="seed of the hypercube and the sampler (default 1)")
    p.add_argument("--format", choices=style.FORMATS, default="png",
                   help="format of the plots: png (the default), pdf, svg, eps or tif")
    p.add_argument("--dpi", type=_positive_dpi, default=style.DEFAULT_DPI, metavar="N",
                   help=f"resolution of a png or tif plot, dots per inch (default {style.DEFAULT_DPI})")
    p.add_argument("--date-format", metavar="FORMAT",
                   help="the form of the observations' dates, as strptime writes it (e.g. %%d.%%m.%%Y); "
                        "default: as the forcing file writes them (YYYY-MM-DD)")
    p.add_argument("--delimiter", metavar="CHAR", type=_delimiter, default=",",
                   help="the observations file's field separator: one character, or tab (default ,)")
    p.add_argument("--decimal", choices=(".", ","), default=".",
                   help="the decimal mark of the observations' numbers (default .; , with --delimiter ';' "
                        "for a spreadsheet of a decimal-comma locale)")
    p.add_argument("--count-unit", choices=obsmod.COUNT_UNITS, default="cells/m2",
                   help="the unit of the counts (and sd): cells/m2 (the default, the models' unit) or "
                        "cells/mL of meltwater, with --sample-depth")
    p.add_argument("--sample-depth", metavar="MM", type=float,
                   help="with --count-unit cells/mL: the water equivalent of the sampled layer in mm w.e. "
                        "(cells m-2 = cells/mL x MM x 1000)")
    p.add_argument("--sample-time", metavar="HH:MM", type=_time_of_day,
                   help="the time of day of every sample, for an observations file without a time column")
    p.add_argument("--outside", choices=("refuse", "skip"), default="refuse",
                   help="samples before the forcing's first step or after its last: refuse the fit "
                        "(default), or leave them out with a note; a sample between two steps is taken at "
                        "the nearest step within half a step either way")
    p.add_argument("--no-plot", action="store_true", help="write no plot")
    options.add_talk_options(
        p,
        quiet_help="print nothing but errors (no report; the files are written all the same)",
        verbose_help="also say on standard error what the fit is doing, model by model")
    p.add_argument("--version", action="version", version=f"kelvara-fit {VERSION}")
    p.add_argument("--kelvara", metavar="PATH",
                   help=f"the kelvara program (default: {programs.search_order('kelvara')})")
    p.add_argument("--engine", choices=("auto", "inprocess", "process"), default="auto",
                   help="how a trial runs: in this process by the engine of the package kelvara that "
                        "belongs to the program (inprocess), the program itself once per trial (process), "
                        "or in-process wherever that engine is found (auto, the default); the ready "
                        "working directories are run by the program either way")
    args = p.parse_args(argv)
    if args.starts < 1:
        p.error("--starts must be 1 or more")
    if args.mcmc_steps < 2:
        p.error("--mcmc-steps must be 2 or more")
    return args


def _name(text, what):
    name = text.strip().upper()
    if name not in PARAMETERS:
        raise InputError(f"{what}: {text.strip()!r} is not one of {', '.join(PARAMETERS)}")
    return name


def _models(given):
    if not given:
        return list(MODELS)
    canonical = {m.lower(): m for m in MODELS}
    out = []
    for text in (name for item in given for name in item.split(",")):
        m = canonical.get(text.strip().lower())
        if m is None:
            raise InputError(f"--model: {text!r} is not one of {', '.join(MODELS)}")
        if m not in out:
            out.append(m)
    return out


def _assignments(items, option):
    out = {}
    for item in items:
        if "=" not in item:
            raise InputError(f"{option} {item!r}: write NAME=VALUE")
        name, value = item.split("=", 1)
        out[_name(name, option)] = value.strip()
    return out


def _delimiter(text):
    if text in ("tab", "\\t", "\t"):
        return "\t"
    if len(text) != 1 or text in ('"', "\n", "\r"):
        raise argparse.ArgumentTypeError(f"not one character (or tab): {text!r}")
    return text


def _positive_dpi(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text!r}")
    return value


def _time_of_day(text):
    """A time of day as the forcing file writes it: HH:MM (or HH:MM:SS)."""
    import argparse
    parts = text.split(":")
    if not 2 <= len(parts) <= 3 or not all(p.isdigit() and len(p) == 2 for p in parts) or int(parts[0]) > 23 \
            or any(int(p) > 59 for p in parts[1:]):
        raise argparse.ArgumentTypeError(f"not a time of day HH:MM: {text!r}")
    return text


def _bounds(args, defaults, free):
    bounds = dict(defaults)
    for name, text in _assignments(args.bound, "--bound").items():
        if name not in free:
            raise InputError(f"--bound {name}: {name} is not free (see --free)")
        if ":" not in text:
            raise InputError(f"--bound {name}={text}: write LO:HI")
        lo, hi = (finite_number(t, f"--bound {name}") for t in text.split(":", 1))
        bounds[name] = (lo, hi)
    for name in free:
        b = bounds.get(name)
        if b is None:
            continue
        lo, hi = b
        if name in ob.LOG_SCALE and lo <= 0:
            raise InputError(f"--bound {name}: the lower bound {lo:g} must be more than 0 "
                             f"(the parameter is positive)")
        if not lo < hi:
            raise InputError(f"bounds of {name}: {lo:g} to {hi:g} exclude every value "
                             f"(the lower bound must be below the upper; hold a value with --fix)")
    if "INALG_S" in free and "CAPALG_S" in free and bounds["INALG_S"][0] >= bounds["CAPALG_S"][1]:
        raise InputError(f"bounds of INALG_S ({bounds['INALG_S'][0]:g} and up) and CAPALG_S (up to "
                         f"{bounds['CAPALG_S'][1]:g}) exclude every value: the capacity must exceed "
                         f"the initial concentration")
    return bounds


def _reference_values(values, obs, free, args):
    """Parameters of the first run: the working directory's, with positive N0, r and K
    where they are free, so that only bare ground gives no cells, and a free ABSTMP at
    its lowest value, so that the growth time is the most the bounds allow."""
    out = dict(values)
    if "ABSTMP" in free:
        given = _assignments(args.bound, "--bound").get("ABSTMP", "")
        low = ob.abstmp_bounds(values["ABSTMP"])[0]
        if ":" in given:
            low = finite_number(given.split(":", 1)[0], "--bound ABSTMP")
        out["ABSTMP"] = low
    cells = [o.cells for o in obs.rows]
    for name, guess in (("INALG_S", min(cells)), ("GRALG_S", 1e-3), ("CAPALG_S", 10 * max(cells))):
        if name in free and not out[name] > 0:
            out[name] = guess
    return out


def _choices(args):
    """The models, the free parameters and the held values the command line asks for."""
    models = _models(args.model)
    free = []
    for text in args.free.split(","):
        if text.strip():
            name = _name(text, "--free")
            if name not in free:
                free.append(name)
    if not free:
        raise InputError("--free: no parameter named")
    fixed = {name: finite_number(v, f"--fix {name}") for name, v in _assignments(args.fix, "--fix").items()}
    both = set(fixed) & set(free)
    if both:
        raise InputError(f"--fix {sorted(both)[0]}: the parameter is also free (see --free)")
    for name, value in fixed.items():
        if name in ob.LOG_SCALE and value <= 0:
            raise InputError(f"--fix {name}={value:g}: must be more than 0")
    return models, free, fixed


def _match(forward, obs, values, free, args):
    """The first run: kelvara on the working directory, each sample matched to its step.

    Returns (ymd and time of every step, the samples' (step, steps sharing its
    stamp), the growth time of mal at the samples, notes for the report)."""
    try:
        keys, table = forward.run(_reference_values(values, obs, free, args), full=True)
    except RunFailed as err:
        raise InputError(f"{args.workdir}: kelvara fails on the working directory: {err}") from None
    notes = []
    half = int(forward.case.cal_step) / 2
    if args.outside == "skip":
        _leave_out_outside(keys, obs, half, notes)
    matched = forward.select(keys, obs, nearest_within=half)
    steps = [(step, count) for step, count, _ in matched]
    for o, (step, count, taken) in zip(obs.rows, matched):
        if taken is not None:
            notes.append(f"line {o.line}: the sample at {o.date} {o.time} is taken at the step of "
                         f"{taken[0].decode(errors='replace')} {taken[1].decode(errors='replace')}, "
                         f"the nearest within half a step")
        if table[step - 1, 1] == 0.0:
            raise InputError(f"{obs.path}:{o.line}: fields date and time: at {o.date} {o.time} "
                             f"the forcing has no snow, so every model gives 0 cells; leave the "
                             f"sample out")
        if count > 1:
            notes.append(f"line {o.line}: {count} steps share {o.date} {o.time}; the last is used")
    growth = [table[s - 1, 0] for s, _ in steps]
    return keys, steps, growth, notes


def _on_made_up_forcing(forcing_path, obs):
    """A warning naming the samples taken at forcing records that kelvara-forcing --fill made up, by the
    runs its provenance file beside the forcing file lists (none when there is none, or it describes
    another forcing file)."""
    import json
    try:
        with open(os.path.splitext(forcing_path)[0] + ".json", "rb") as f:
            prov = json.loads(f.read(1 << 20))
        runs = [(r["start"], r["end"], r["column"], r["method"], r.get("records")) for r in prov.get("filled_runs", [])]
        if prov["forcing_bytes"] != os.path.getsize(forcing_path):
            return []
        stamps = None
        if any(isinstance(r[4], list) for r in runs):
            # the stamps of the forcing records, for the records a run's values went into (a coarser
            # record holds values made up before its stamp)
            with open(forcing_path, encoding="ascii", errors="replace") as f:
                stamps = [" ".join(line.split(",")[:2]) for line in f.read().splitlines()[2:]]
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return []
    spans = []
    for start, end, column, method, records in runs:
        if stamps and isinstance(records, list) and len(records) == 2 and \
                all(isinstance(k, int) and 1 <= k <= len(stamps) for k in records):
            end = max(str(end), stamps[records[1] - 1])
        spans.append((start, end, column, method))
    runs = spans
    hits = {}
    for o in obs.rows:
        at = f"{o.date} {o.time[:5]}"
        for start, end, column, method in runs:
            if isinstance(start, str) and isinstance(end, str) and start <= at <= end:
                hits.setdefault(o.line, f"{column} {method} {start} to {end}")
                break
    if not hits:
        return []
    lines = sorted(hits)
    shown = ", ".join(str(n) for n in lines[:10]) + (f" and {len(lines) - 10} more" if len(lines) > 10 else "")
    return [f"{obs.path}: line{'s' if len(lines) > 1 else ''} {shown}: sampled on forcing made up by "
            f"kelvara-forcing --fill (first: {hits[lines[0]]}); the fit there rests on invented forcing"]


def _leave_out_outside(keys, obs, half, notes):
    """--outside skip: the samples before the first step or after the last (by more than half
    a step) are left out, each with a note; all of them outside is still a refusal."""
    moments = [m for m in (stamp_moment(*k) for k in keys) if m is not None]
    if not moments:
        return
    first, last = min(moments) - half, max(moments) + half
    kept = []
    for o in obs.rows:
        m = stamp_moment(o.date, o.time)
        if m is not None and not first <= m <= last:
            notes.append(f"line {o.line}: {o.date} {o.time} is outside the forcing's period; left out "
                         f"(--outside skip)")
        else:
            kept.append(o)
    if not kept:
        raise InputError(f"{obs.path}: every sample is outside the period of the forcing file")
    obs.rows = kept


def _check_capacity_bound(obs, bounds, free, models):
    """Refuses a count above the upper search bound of CAPALG_S where a model fits it: no
    capacity the fit may take reaches it, so it is a count in other units or a slip of
    the pen.  A fit of mal alone has no capacity, and no such bound."""
    if "CAPALG_S" not in free or all(ob.unused_reason(m, "CAPALG_S") for m in models):
        return
    top = bounds["CAPALG_S"][1]
    for o in obs.rows:
        if o.cells > top:
            raise InputError(f"{obs.path}:{o.line}: field cells: the sample of {o.date} {o.time}"
                             + (f" at site {o.site}" if o.site else "")
                             + f" counts {o.cells:g} cells m-2, above the upper search bound of "
                             f"CAPALG_S ({top:g}): no capacity within the bounds reaches it; check its "
                             f"units, or raise the bound with --bound CAPALG_S=LO:HI if the count is right")


def _problems(models, free, values, bounds, obs, notes):
    """One Problem per model, with the free parameters that the model uses."""
    problems = []
    for model in models:
        own = [n for n in free if ob.unused_reason(model, n) is None]
        for n in free:
            if n not in own:
                notes.append(f"{n} is not free for {model}: {ob.unused_reason(model, n)}")
        if not own:
            raise InputError(f"--free {','.join(free)}: nothing for {model} to fit; choose other "
                             f"parameters or leave {model} out with --model")
        problem = ob.Problem(model, own, values, bounds, obs)
        ob.check_counts(problem)
        problems.append(problem)
    return problems


def run(args):
    began = time.monotonic()
    models, free, fixed = _choices(args)
    kelvara = programs.find_kelvara(args.kelvara, FitError, "give --kelvara PATH")
    case = Case.runnable(args.workdir)
    obs = obsmod.read(args.observations, args.date_format, args.sample_time, args.delimiter, args.decimal,
                      args.count_unit, args.sample_depth)
    obs.warnings += _on_made_up_forcing(case.forcing_path, obs)
    values = dict(case.values, **fixed)
    if "INALG_S" not in free and not values["INALG_S"] > 0:
        raise InputError(f"INALG_S is {values['INALG_S']:g} and held: the models then have no "
                         f"cells; free it or give a value with --fix INALG_S=VALUE")
    changed = set(free) | set(fixed)
    output = Output(args.output or os.path.join(os.path.dirname(os.path.abspath(args.observations)), "fit"))
    _say(args, f"output directory {output.shown}: locked ({output.lock_kind or 'without a lock'})")
    try:
        _fit(args, models, free, kelvara, case, obs, values, changed, output, began)
    finally:
        output.discard()


def _fit(args, models, free, kelvara, case, obs, values, changed, output, began):
    global _forward, _signalled
    with forward_for(args.engine, kelvara, case, changed, args.cores) as forward:
        _forward = forward
        keys, steps, growth, notes = _match(forward, obs, values, free, args)
        bounds = _bounds(args, ob.default_bounds(case.cal_step, values["ABSTMP"]), free)
        _check_capacity_bound(obs, bounds, free, models)
        if "GRALG_S" in free and max(growth) <= 0:
            raise InputError(f"{obs.path}: no observed step has any growth time (no warm step under "
                             "snow before a sample): GRALG_S cannot be fitted; hold it with --fix")
        _say(args, f"{len(obs)} samples matched to the {len(keys)} steps of {args.workdir}")
        problems = _problems(models, free, values, bounds, obs, notes)
        fitter = ob.Fitter(forward, args.cores, args.seed, args.starts)
        fits = []
        from_data = ob.data_start(obs, steps, growth, bounds)
        in_time = sorted(range(len(steps)), key=lambda i: steps[i][0])
        for problem in problems:
            _say(args, f"fitting {problem.model}: {', '.join(problem.free)}")
            start = {n: values[n] for n in problem.free}
            ok = all(v > 0 for n, v in start.items() if n in ob.LOG_SCALE)
            fits.append(ob.fit_model(fitter, problem, start if ok else None, from_data,
                                     args.error_model, in_time))
            _say(args, f"{problem.model}: {fits[-1]['runs']} runs in {fits[-1]['seconds']:.2f} s")
        if args.mcmc:
            from . import mcmc
            shown = sys.stderr.isatty() and not args.quiet
            for fit in fits:
                _say(args, f"sampling the posterior of {fit['model']}")
                fit["mcmc"] = mcmc.sample(fitter, fit, args.mcmc_walkers, args.mcmc_steps, args.seed,
                                          _progress_line if shown else None)
            if shown:
                sys.stderr.write("\r\033[K")
        _say(args, "writing the ready working directories" + ("" if args.no_plot else " and the plot"))
        context = {"observations": obs, "workdir": args.workdir, "steps": len(keys),
                   "steps_of": steps, "cores": args.cores, "seed": args.seed, "kelvara": kelvara}
        text = _write(args, output, case, forward, fits, changed, context, keys, notes, began)
        _forward = None
    # Once the new output is in place the fit is done: a signal from then on ends nothing.
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        output.commit()
        _signalled = _signalled or "done"
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)
    if output.stale:
        text += (f"replaced the previous fit in {output.shown}; gone from it: "
                 + ", ".join(output.stale) + "\n")
    if not args.quiet:
        sys.stdout.write(text)


def _say(args, text):
    """A line of progress on standard error, with --verbose only."""
    if args.verbose:
        sys.stderr.write(f"{PROG}: {text}\n")
        sys.stderr.flush()


def _progress_line(text):
    """A progress line on the terminal, overwritten by the next."""
    sys.stderr.write("\r\033[K" + text)
    sys.stderr.flush()


def _write(args, output, case, forward, fits, changed, context, keys, notes, began):
    """The ready working directories, the plots and fit.json, into the new output; returns
    the report."""
    steps, obs = context["steps_of"], context["observations"]
    directories = {}
    for f in fits:
        _ready(case, output.inside(f["model"]), f, changed, forward, steps)
        directories[f["model"]] = output.final_path(f["model"])
    tables = {f["model"]: report.parameter_table(f) for f in fits}
    written = [f"fit.json: {output.final_path('fit.json')}",
               "fitted working directories: " + ", ".join(directories[f["model"]] for f in fits)]
    if not args.no_plot:
        from . import plot
        picture = f"fit.{args.format}"
        zone = cf_netcdf.zone_text(cf_netcdf.station_of(case.forcing_path).utc_offset_minutes)
        plot.draw(output.inside(picture), forward, fits, obs, steps, keys, case.cal_step, args.seed,
                  args.format, args.dpi, None if zone == "unknown" else zone)
        written.append(f"plot: {output.final_path(picture)}")
        if args.mcmc:
            posterior = f"posterior.{args.format}"
            plot.posterior(output.inside(posterior), fits, args.format, args.dpi)
            written.append(f"posterior plot: {output.final_path(posterior)}")
    context["runs"] = forward.runs
    context["seconds"] = time.monotonic() - began
    context["written"] = written
    if args.mcmc:
        kept_draws.write(output.inside(kept_draws.FILE), fits)
        written.append(f"posterior draws: {output.final_path(kept_draws.FILE)}")
    report.write_json(output.inside("fit.json"),
                      kept_draws.complete(report.document(context, fits, tables, notes, directories), fits))
    return report.text(context, fits, tables, notes)


def _ready(case, directory, fit, changed, forward, steps):
    """Writes the model's ready working directory, runs kelvara there, and checks that the
    run gives exactly the cells of the fit."""
    comment = (f"Parameters fitted by {PROG} for model {fit['model']} "
               f"(RMSE {fit['rmse_log10']:.4f} in log10).")
    results = write_ready_directory(case, directory, fit["values"], changed, comment,
                                    report.open_end_remarks(fit))
    done = subprocess.run([forward.kelvara], cwd=directory, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0 or not os.path.isfile(results):
        said = (done.stderr or done.stdout).decode("latin-1").strip().splitlines()
        raise FitError(f"{directory}: kelvara fails in the fitted working directory"
                       + (f": {said[0]!r}" if said else ""))
    with open(results, "rb") as f:
        lines = f.read(RESULTS_LIMIT + 1).split(b"\n")
    column = CELL_FIELD[fit["model"]]
    again = np.array([float(lines[s].split(b",")[column]) for s, _ in steps])
    if not np.array_equal(again, fit["fitted"]):
        raise FitError(f"{directory}: kelvara there does not reproduce the fitted cells")


# The signals that would end the tool: each stops the fit and removes its scratch.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGALRM,
                  signal.SIGUSR1, signal.SIGUSR2)
# The forward model of the fit under way, for the signal handler.
_forward = None
_signalled = None


def _on_signal(signum, frame):
    """The first signal stops the trials and unwinds the fit (its scratch removed, the
    previous output kept); later ones only wait for that."""
    global _signalled
    if _forward is not None:
        _forward.stop(signum)
    if _signalled is None:
        _signalled = signum
        # A trial being started raises the stop itself once it is known (Forward._start).
        if not getattr(_forward, "starting", False):
            raise Stopped(signum)


def main(argv=None):
    """kelvara-fit's command line; its exit status."""
    return errors.main(PROG, _main, argv)


def _main(argv):
    global _signalled
    _signalled = None
    # Paths reach the terminal byte for byte, whatever their encoding.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for signum in ENDING_SIGNALS:
            previous[signum] = signal.signal(signum, _on_signal)
    try:
        args = parse_arguments(argv)
        run(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 1
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    return 0
