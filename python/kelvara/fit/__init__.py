"""Calibration of the growth parameters of kelvara to observed cell concentrations.

The pieces, in the order a fit uses them:

  observations  the observations file: date, time, cells, uncertainty, site
  workdir       the user's working directory, its parameters, group-file texts
  forward       the forward model (parameters in, cells out): today kelvara
                itself run in scratch directories, read back
  objective     the models' free parameters, bounds, residuals, the fit, the
                profile-likelihood intervals, the goodness of fit
  mcmc          the optional posterior sample
  report        the text report and fit.json
  plot          the picture of the fits
  outputs       the output directory, written whole and put in place at once;
                the locked scratch directories and the leftovers of killed fits
  cli           the command line
"""

import importlib.machinery
import importlib.util
import math
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))


class InputError(Exception):
    """Refused input: the tool ends with this one-line message and exit status 2."""


class FitError(Exception):
    """Any other failure: the tool ends with this one-line message and exit status 1."""


def finite_number(text, what):
    """The finite number a text holds; refused input naming `what` otherwise."""
    try:
        value = float(text)
    except ValueError:
        raise InputError(f"{what}: not a number: {text!r}") from None
    if not math.isfinite(value):
        raise InputError(f"{what}: not a finite number: {text!r}")
    return value


def plot_tool():
    """The kelvara-plot program loaded as a module, for its readers of group and results files.

    It lives beside the tool: tools/kelvara-plot in the source tree (this
    package is tools/fit), bin/kelvara-plot when installed (this package is
    share/kelvara/fit)."""
    if "kelvara_plot" in sys.modules:
        return sys.modules["kelvara_plot"]
    candidates = (os.path.join(HERE, "..", "kelvara-plot"),
                  os.path.join(HERE, "..", "..", "..", "bin", "kelvara-plot"))
    for path in candidates:
        if os.path.isfile(path):
            loader = importlib.machinery.SourceFileLoader("kelvara_plot", os.path.abspath(path))
            module_spec = importlib.util.spec_from_loader("kelvara_plot", loader)
            module = importlib.util.module_from_spec(module_spec)
            loader.exec_module(module)
            sys.modules["kelvara_plot"] = module
            return module
    raise FitError("cannot find kelvara-plot beside " + HERE)
