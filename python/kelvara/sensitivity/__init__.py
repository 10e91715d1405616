"""Variance-based and screening sensitivity of the bloom metrics (kelvara-sensitivity).

:func:`sobol` gives Sobol first- and total-order indices with bootstrap 95 % intervals, and
:func:`morris` Morris elementary effects (mu*, sigma), of the metrics the engine computes
(:data:`kelvara.METRICS`) for the chosen models of a working directory, over independent
factors (:class:`Factor`): model parameters and changes of the forcing held in memory."""

from .analysis import Result, morris, sobol
from .factors import FORCING_FACTORS, Factor, FactorError

__all__ = ["FORCING_FACTORS", "Factor", "FactorError", "Result", "morris", "sobol"]
