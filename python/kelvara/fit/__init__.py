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
