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
  outputs       the output directory: the new files renamed into it, fit.json
                last with the size and hash of each; the locked scratch
                directories and the leftovers of killed fits
  posterior     the scales of fit.json's figures, the kept draws (posterior.csv)
  bands         the bands of an ensemble (kelvara.fit.band), for the figure and ensembles
  api           kelvara.fit.fit: a fit from Python, giving a FitResult
  cli           the command line
"""

import math

from .. import errors
from ..errors import InputError  # noqa: F401  (refused input: this one-line message, exit status 2)


class FitError(errors.Failed):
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


def fit(workdir, observations, **settings):
    """A fit from Python (kelvara.fit.api.fit, whose settings it takes): the same fit as
    kelvara-fit's, giving a FitResult."""
    from . import api

    return api.fit(workdir, observations, **settings)


def band(cells, **settings):
    """The bands of an ensemble of cell series (kelvara.fit.bands.band, whose settings it takes):
    the curve's credible band (median, 50 %, 95 %) and, with the error model's spread, the
    posterior predictive band."""
    from . import bands

    return bands.band(cells, **settings)


def __getattr__(name):
    if name == "FitResult":
        from .api import FitResult

        return FitResult
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
