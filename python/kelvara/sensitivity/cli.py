"""kelvara-sensitivity: which parameter or forcing factor drives the bloom metrics of a working
directory: Sobol first- and total-order indices with bootstrap intervals, or Morris elementary
effects, computed on the engine in memory."""

import argparse
import contextlib
import csv
import io
import json
import math
import os
import sys

import kelvara
from .. import errors, options, whole_file
from . import analysis
from .factors import Factor, FactorError, check_together, fit_ranges
from .runs import RunsError

PROG = "kelvara-sensitivity"
SCRATCH_PREFIX = ".kelvara-sensitivity-"
#: The files written into the output directory.
TABLE, DOCUMENT, INDICES, CONVERGENCE = "sensitivity.csv", "sensitivity.json", "indices.svg", "convergence.svg"

DESCRIPTION = """\
Sobol first- and total-order indices (with bootstrap 95 % intervals) or Morris
elementary effects (mu*, sigma) of kelvara's bloom metrics for the chosen
models of a working directory, over independent factors: model parameters and
changes of the forcing (held in memory: no directory is written a sample)."""

EPILOG = f"""\
Factors: --factor NAME=LOW:HIGH[:log|:linear], NAME one of
{', '.join(kelvara.PARAMETERS)} (INALG_S, GRALG_S and CAPALG_S
log-uniform unless :linear is given, the others uniform) or a forcing factor:
sst_offset (degC added to sst; never with ABSTMP, whose effect it duplicates;
all models), snowfall_factor (snowfall multiplied; XMDF only),
swdown_threshold (W m-2: short-wave at or below it taken as 0; XMD and XMDF),
swe_offset (mm w.e. added to swe, at least 0; all models). --from-fit DIR
takes the ranges of the fit's free parameters from its marginal 95 %
intervals (a factor given by --factor keeps its own range).

A metric that is missing at some samples (an onset never reached) is analysed
in two parts: the indicator "reached", and the metric "where_reached" (over
the rows whose evaluations all reached), with the share missing beside them.
The same --seed gives the same output bytes. Outputs in DIR: {TABLE},
{DOCUMENT}, {INDICES} and, for Sobol, {CONVERGENCE}; all of
them or none. Exit status: 0 done, 2 refused input, 1 any other failure.
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{PROG}: {message} (see --help)\n")


def _whole(text, option, least=1):
    try:
        n = int(text)
    except ValueError:
        n = least - 1
    if n < least:
        raise argparse.ArgumentTypeError(f"{option} needs a whole number of {least} or more, not {text!r}")
    return n


def _list(text, choices, option):
    names = [t.strip() for t in text.split(",") if t.strip()]
    for n in names:
        if n not in choices:
            raise argparse.ArgumentTypeError(f"{option}: no {n!r}; the choices are {', '.join(choices)}")
    if not names:
        raise argparse.ArgumentTypeError(f"{option} needs at least one name")
    return names


def factor_option(text):
    """A Factor from NAME=LOW:HIGH[:log|:linear]; FactorError naming what is wrong."""
    name, sep, rest = text.partition("=")
    parts = rest.split(":")
    if not sep or not name or len(parts) not in (2, 3):
        raise FactorError(f"--factor {text}: not NAME=LOW:HIGH[:log|:linear]")
    try:
        low, high = float(parts[0]), float(parts[1])
    except ValueError:
        raise FactorError(f"--factor {text}: LOW and HIGH must be numbers") from None
    try:
        return Factor(name, low, high, parts[2] if len(parts) == 3 else None)
    except FactorError as err:
        raise FactorError(f"--factor {text}: {err}") from None


def parser():
    p = _Parser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("workdir", metavar="WORKDIR", help="the working directory (its group files and forcing)")
    p.add_argument("-o", "--output", required=True, metavar="DIR",
                   help="the directory to write the table and figures into (made if missing)")
    p.add_argument("--method", choices=("sobol", "morris"), default="sobol", help="the analysis (default sobol)")
    p.add_argument("--factor", action="append", default=[], metavar="NAME=LOW:HIGH[:SCALE]",
                   help="a factor and its range; repeatable")
    p.add_argument("--from-fit", metavar="DIR", help="take the free parameters of the fit in DIR as factors, "
                                                     "with its marginal 95 %% intervals as ranges")
    p.add_argument("--fit-model", choices=kelvara.MODELS, metavar="MODEL",
                   help="the model of --from-fit whose intervals are taken (default: the fit's best)")
    p.add_argument("--models", default="XMD,XMDF", type=lambda t: _list(t, kelvara.MODELS, "--models"),
                   metavar="M,M", help="the models analysed (default XMD,XMDF)")
    p.add_argument("--metrics", default="onset_time,peak_cells",
                   type=lambda t: _list(t, kelvara.METRICS, "--metrics"), metavar="METRIC,METRIC",
                   help=f"the bloom metrics analysed ({', '.join(kelvara.METRICS)}; default "
                        "onset_time,peak_cells)")
    p.add_argument("-n", "--samples", default=4096, type=lambda t: _whole(t, "--samples", 2), metavar="N",
                   help="Sobol: the base sample size, a power of 2 (default 4096; N (k + 2) runs for k factors)")
    p.add_argument("--resamples", default=1000, type=lambda t: _whole(t, "--resamples", 0), metavar="R",
                   help="Sobol: bootstrap resamples for the 95 %% intervals (default 1000; 0: none)")
    p.add_argument("--first-order", choices=analysis.methods.FIRST_ORDER, default="saltelli",
                   help="Sobol: the first-order estimator (default saltelli; the total order is Jansen's)")
    p.add_argument("--trajectories", default=20, type=lambda t: _whole(t, "--trajectories", 2), metavar="R",
                   help="Morris: trajectories (default 20)")
    p.add_argument("--levels", default=4, type=lambda t: _whole(t, "--levels", 2), metavar="P",
                   help="Morris: levels of each factor's grid, even (default 4)")
    p.add_argument("--seed", default=0, type=lambda t: _whole(t, "--seed", 0), metavar="S",
                   help="the seed of the sample and of the bootstrap (default 0)")
    p.add_argument("--onset-factor", type=float, default=10.0, metavar="FACTOR",
                   help="the onset level in multiples of INALG_S (default 10)")
    options.add_cores_option(p, "threads of the engine that run the model at once")
    options.add_talk_options(p, quiet_help="print nothing but errors (no summary)",
                             verbose_help="also report each stage on standard error")
    p.add_argument("--version", action="version", version=f"{PROG} {kelvara.__version__}")
    return p


def main(argv=None):
    """kelvara-sensitivity's command line; its exit status."""
    return errors.main(PROG, _main, argv)


def _say(args, text):
    if args.verbose:
        print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def chosen_factors(args):
    """The factors of the command line: --factor's, then --from-fit's others."""
    factors = [factor_option(t) for t in args.factor]
    if args.fit_model and not args.from_fit:
        raise FactorError("--fit-model needs --from-fit")
    if args.from_fit:
        model, ranges = fit_ranges(args.from_fit, args.fit_model)
        given = {f.name for f in factors}
        for name, (low, high, source) in ranges.items():
            if name not in given:
                try:
                    factors.append(Factor(name, low, high, source=source))
                except FactorError as err:
                    raise FactorError(f"{args.from_fit}: {err}") from None
    check_together(factors)
    return factors


def _main(argv):
    args = parser().parse_args(argv)
    if not kelvara.HAS_ENGINE:
        raise errors.Failed("the Python package kelvara is built without its engine; build it with pybind11")
    if args.method == "sobol" and args.samples & (args.samples - 1):
        raise errors.Refused(f"--samples {args.samples}: not a power of 2 (the Sobol sequence's balance)")
    if args.method == "morris" and args.levels % 2:
        raise errors.Refused(f"--levels {args.levels}: not even")
    if not os.path.isdir(args.workdir):
        raise errors.Refused(f"{args.workdir}: no such directory" if not os.path.exists(args.workdir)
                             else f"{args.workdir}: not a directory")
    check_output(args.output)
    try:
        factors = chosen_factors(args)
    except FactorError as err:
        raise errors.Refused(str(err)) from None
    threads = args.cores
    _say(args, f"{len(factors)} factors: {', '.join(f.name for f in factors)}")
    try:
        if args.method == "sobol":
            result = analysis.sobol(args.workdir, factors, models=args.models, metrics=args.metrics,
                                    n=args.samples, seed=args.seed, resamples=args.resamples,
                                    first=args.first_order, onset_factor=args.onset_factor, threads=threads)
        else:
            result = analysis.morris(args.workdir, factors, models=args.models, metrics=args.metrics,
                                     trajectories=args.trajectories, levels=args.levels, seed=args.seed,
                                     onset_factor=args.onset_factor, threads=threads)
    except (FactorError, RunsError) as err:
        raise errors.Refused(str(err)) from None
    except kelvara.RunError as err:
        raise errors.Refused(f"{args.workdir}: {err}") from None
    _say(args, f"{result.settings['runs']} runs done; writing {args.output}")
    written = write_outputs(args.output, result)
    if not args.quiet:
        print(f"{PROG}: {result.settings['runs']} runs of {len(factors)} factors; wrote "
              f"{', '.join(os.path.join(args.output, w) for w in written)}")
    return 0


def check_output(directory):
    """Refuses an output directory that is a link or not a directory, and files in it that are
    links or not regular files."""
    if os.path.islink(directory):
        raise errors.Refused(f"{directory}: the output is a symbolic link; it is not followed")
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise errors.Refused(f"{directory}: the output is not a directory")
    for name in (TABLE, DOCUMENT, INDICES, CONVERGENCE):
        path = os.path.join(directory, name)
        if os.path.islink(path):
            raise errors.Refused(f"{path}: the output is a symbolic link; it is not followed")
        if os.path.exists(path) and not os.path.isfile(path):
            raise errors.Refused(f"{path}: the output is not a regular file")


def number(value):
    """A table's text of a number: the shortest that reads back the same; empty for none."""
    if isinstance(value, float) and not math.isfinite(value):
        return ""
    return repr(value)


def table_text(result):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(result.columns)
    for row in result.rows:
        w.writerow([number(row[c]) if isinstance(row[c], float) else row[c] for c in result.columns])
    return out.getvalue()


def _plain(value):
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def document_text(result):
    doc = {"format": 1, "tool": f"{PROG} {kelvara.__version__}", **result.settings,
           "factors": [f.document() for f in result.factors],
           "columns": list(result.columns), "rows": result.rows}
    if result.method == "sobol":
        doc["convergence"] = result.convergence
    return json.dumps(_plain(doc), indent=1, allow_nan=False) + "\n"


def write_outputs(directory, result):
    """Writes every output, all of them or none: each is written whole beside its place first,
    and they are put in place only when all are written. Returns the names written."""
    from . import figures

    made = not os.path.isdir(directory)
    if made:
        os.mkdir(directory)
    files = {TABLE: table_text(result), DOCUMENT: document_text(result)}
    names = [TABLE, DOCUMENT, INDICES] + ([CONVERGENCE] if result.method == "sobol" else [])
    try:
        with contextlib.ExitStack() as stack:
            scratches = {}
            for name in names:
                place = os.path.join(directory, name)
                scratches[name] = stack.enter_context(whole_file.replacing(place, SCRATCH_PREFIX, "." + name))
            for name, text in files.items():
                with open(scratches[name], "w", encoding="utf-8") as f:
                    f.write(text)
            figures.indices(scratches[INDICES], result)
            if result.method == "sobol":
                figures.convergence(scratches[CONVERGENCE], result)
    except BaseException:
        if made:
            with contextlib.suppress(OSError):
                os.rmdir(directory)
        raise
    return names
