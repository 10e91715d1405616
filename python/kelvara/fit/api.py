"""kelvara.fit.fit: a fit from Python, the same fit as kelvara-fit's (its options, its checks,
its statistics), giving a FitResult in place of a report."""

import json
import os
import shutil
import tempfile

from . import posterior


class FitResult:
    """What a fit gives, model by model.

    Attributes:
        models: the models fitted, best first (the order of fit.json's comparison).
        parameters: {model: {PARAMETER: value}}, every parameter (the held ones as held).
        ci95: {model: {PARAMETER: (low, high)}} of the free parameters (None at an open end).
        stderr: {model: {PARAMETER: standard error in the parameter's unit, or None}}.
        warnings: {model: [text]}, the model's warnings after those of the observations
            (`observation_warnings`).
        draws: the kept posterior draws as a pandas DataFrame (the columns of posterior.csv),
            None without a posterior.
        document: fit.json's content.
        output: the output directory where one was asked for, else None.
    """

    def __init__(self, document, draws, output):
        self.document = document
        self.output = output
        self.models = [row["model"] for row in document["comparison"]]
        self.parameters, self.ci95, self.stderr, self.warnings = {}, {}, {}, {}
        for model, entry in document["models"].items():
            table = entry["parameters"]
            self.parameters[model] = {n.upper(): e["value"] for n, e in table.items()}
            free = [n.upper() for n in entry["free"]]
            self.ci95[model] = {n: tuple(table[n.lower()]["ci95"] or (None, None)) for n in free}
            self.stderr[model] = {n: table[n.lower()]["stderr"] for n in free}
            self.warnings[model] = list(entry["warnings"])
        self.observation_warnings = list(document.get("warnings", []))
        self.draws = draws

    @property
    def best(self):
        """The model the comparison puts first."""
        return self.models[0]


def _argv(workdir, observations, models, free, bounds, error_model, mcmc, fixed, seed, cores, kelvara, engine,
          output):
    argv = ["--quiet", "--output", output, "--seed", str(int(seed))]
    for model in models or ():
        argv += ["--model", str(model)]
    if free is not None:
        argv += ["--free", ",".join(free) if not isinstance(free, str) else free]
    for name, (low, high) in (bounds or {}).items():
        argv += ["--bound", f"{name}={low!r}:{high!r}"]
    for name, value in (fixed or {}).items():
        argv += ["--fix", f"{name}={float(value)!r}"]
    if error_model is not None:
        argv += ["--error-model", error_model]
    if mcmc:
        argv.append("--mcmc")
        settings = mcmc if isinstance(mcmc, dict) else {}
        unknown = set(settings) - {"steps", "walkers"}
        if unknown:
            raise ValueError(f"mcmc: no setting {', '.join(sorted(unknown))}; the settings are steps and walkers")
        if "steps" in settings:
            argv += ["--mcmc-steps", str(int(settings["steps"]))]
        if "walkers" in settings:
            argv += ["--mcmc-walkers", str(int(settings["walkers"]))]
    if cores is not None:
        argv += ["--cores", str(int(cores))]
    if kelvara is not None:
        argv += ["--kelvara", os.fspath(kelvara)]
    argv += ["--engine", engine]
    return argv + [os.fspath(workdir), os.fspath(observations)]


def fit(workdir, observations, *, models=None, free=None, bounds=None, error_model=None, mcmc=None, fixed=None,
        seed=1, cores=None, kelvara=None, engine="auto", output=None, plot=False):
    """Fits the models of the working directory `workdir` to the observations file
    `observations`, as kelvara-fit does with the same settings.

    Args:
        models: the models to fit (default all four); free: the parameters to fit (default
            INALG_S, GRALG_S, CAPALG_S); bounds: {PARAMETER: (low, high)} search bounds;
            error_model: "given", "scaled" or "extra" (kelvara-fit's --error-model);
            mcmc: None for no posterior, True or {"steps": N, "walkers": W} to sample it;
            fixed: {PARAMETER: value} held; seed, cores, kelvara, engine: as kelvara-fit's.
        output: a directory to write the fit's output into (fit.json, posterior.csv, the ready
            working directories), as kelvara-fit --output does; default none kept.
        plot: with `output`, also draw the plots.

    Returns:
        a FitResult.

    Raises:
        kelvara.fit.InputError: input refused (the line kelvara-fit would end with);
        kelvara.fit.FitError: any other failure.
    """
    from . import cli

    scratch = None
    if output is None:
        scratch = tempfile.mkdtemp(prefix="kelvara-fit-api-")
        place = os.path.join(scratch, "fit")
    else:
        place = os.fspath(output)
    try:
        argv = _argv(workdir, observations, models, free, bounds, error_model, mcmc, fixed, seed, cores, kelvara,
                     engine, place)
        if not (plot and output is not None):
            argv.insert(0, "--no-plot")
        try:
            args = cli.parse_arguments(argv)
        except SystemExit:
            raise ValueError(f"settings refused by kelvara-fit: {' '.join(argv)}") from None
        cli.run(args)
        with open(os.path.join(place, "fit.json"), encoding="utf-8") as f:
            document = json.load(f)
        draws = None
        if mcmc:
            import pandas as pd

            table = posterior.read(os.path.join(place, posterior.FILE))
            frames = [pd.DataFrame({"model": model, **columns}) for model, columns in table.items()]
            draws = pd.concat(frames, ignore_index=True) if frames else None
        return FitResult(document, draws, None if scratch else place)
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
