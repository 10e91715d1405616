"""The factors of a sensitivity analysis: model parameters and changes of the forcing, each
independent and spread uniformly or log-uniformly over its range, and their values at points of
the unit hypercube.

The forcing factors act on the forcing as the models read it (sst only as sst >= ABSTMP,
short-wave only as swdown > 0): an sst offset, a snowfall factor, a short-wave threshold (values
at or below it taken as 0) and an SWE offset (a step left without snow ends growth)."""

import json
import math
import os

import numpy as np

import kelvara

#: Parameters spread log-uniformly unless said otherwise: N0, r and K of the growth curve.
LOG_BY_DEFAULT = ("INALG_S", "GRALG_S", "CAPALG_S")
#: The forcing factors, each with its unit, its value that leaves the forcing as it is, and the
#: models it reaches.
FORCING_FACTORS = {
    "sst_offset": ("degC", 0.0, ("mal", "XM", "XMD", "XMDF")),
    "snowfall_factor": ("1", 1.0, ("XMDF",)),
    "swdown_threshold": ("W m-2", 0.0, ("XMD", "XMDF")),
    "swe_offset": ("mm w.e.", 0.0, ("mal", "XM", "XMD", "XMDF")),
}
#: The models each parameter reaches (VOLALG_S only the biomass).
PARAMETER_MODELS = {name: ("mal", "XM", "XMD", "XMDF") for name in kelvara.PARAMETERS}
PARAMETER_UNITS = {"INALG_S": "m-2", "GRALG_S": "h-1", "CAPALG_S": "m-2", "VOLALG_S": "mL", "ABSTMP": "degC"}
# Parameters that the models need positive.
_POSITIVE = ("INALG_S", "GRALG_S", "CAPALG_S", "VOLALG_S")


class FactorError(ValueError):
    """A factor or its range refused, with the reason."""


class Factor:
    """One factor: `name` (a parameter of kelvara.PARAMETERS or a key of FORCING_FACTORS), its
    range `low` < `high`, its `scale` ("log" or "linear"; default log for LOG_BY_DEFAULT) and
    where the range came from (`source`)."""

    def __init__(self, name, low, high, scale=None, source="given"):
        upper = str(name).upper()
        if upper in kelvara.PARAMETERS:
            self.name = upper
        elif str(name).lower() in FORCING_FACTORS:
            self.name = str(name).lower()
        else:
            raise FactorError(f"no factor {name!r}; the factors are {', '.join(kelvara.PARAMETERS)} and "
                              f"{', '.join(FORCING_FACTORS)}")
        self.low, self.high = float(low), float(high)
        if not (math.isfinite(self.low) and math.isfinite(self.high)):
            raise FactorError(f"{self.name}: the range {low} to {high} is not two numbers")
        if not self.low < self.high:
            raise FactorError(f"{self.name}: the low end {self.low:g} is not below the high end {self.high:g}")
        if scale is None:
            scale = "log" if self.name in LOG_BY_DEFAULT else "linear"
        if scale not in ("log", "linear"):
            raise FactorError(f"{self.name}: no scale {scale!r}; the scales are log and linear")
        self.scale = scale
        if self.name in _POSITIVE and self.low <= 0:
            raise FactorError(f"{self.name}: the low end {self.low:g} is not positive; the models need it positive")
        if scale == "log" and self.low <= 0:
            raise FactorError(f"{self.name}: a log-uniform range needs a positive low end, not {self.low:g}")
        if self.name == "snowfall_factor" and self.low < 0:
            raise FactorError(f"snowfall_factor: the low end {self.low:g} is negative")
        self.source = source

    @property
    def forcing(self):
        """Whether the factor changes the forcing."""
        return self.name in FORCING_FACTORS

    @property
    def unit(self):
        return FORCING_FACTORS[self.name][0] if self.forcing else PARAMETER_UNITS[self.name]

    @property
    def models(self):
        """The models the factor reaches."""
        return FORCING_FACTORS[self.name][2] if self.forcing else PARAMETER_MODELS[self.name]

    def values(self, u):
        """The factor's values at the points `u` of [0, 1]."""
        u = np.asarray(u, dtype=np.float64)
        if self.scale == "log":
            v = np.exp(math.log(self.low) + u * (math.log(self.high) - math.log(self.low)))
        else:
            v = self.low + u * (self.high - self.low)
        # The ends exactly, and nothing outside them by rounding.
        v = np.clip(v, self.low, self.high)
        v[u == 0] = self.low
        v[u == 1] = self.high
        return v

    def document(self):
        return {"name": self.name, "low": self.low, "high": self.high, "scale": self.scale, "unit": self.unit,
                "models": list(self.models), "source": self.source}


def check_together(factors):
    """Refuses repeated factors and the sst offset together with ABSTMP (their effects are one)."""
    names = [f.name for f in factors]
    if not names:
        raise FactorError("no factor given")
    for name in names:
        if names.count(name) > 1:
            raise FactorError(f"{name}: given more than once")
    if "sst_offset" in names and "ABSTMP" in names:
        raise FactorError("sst_offset and ABSTMP together: the models read sst only as sst >= ABSTMP, so "
                          "the one duplicates the other; vary one of them")


def fit_ranges(directory, model=None, names=None):
    """{parameter: (low, high)}: the marginal 95 % intervals of a fit in `directory` (its
    fit.json) for `model` (default: the best of its comparison), from its posterior where it has
    one, else from its intervals; with the model chosen. FactorError where there is none."""
    path = os.path.join(directory, "fit.json")
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except OSError as err:
        raise FactorError(f"{path}: {err.strerror}") from None
    except ValueError as err:
        raise FactorError(f"{path}: not a fit's fit.json ({err})") from None
    try:
        models = doc["models"]
        if model is None:
            model = doc["comparison"][0]["model"]
        fit = models[model]
    except (KeyError, IndexError, TypeError):
        raise FactorError(f"{path}: no fit of model {model}" if model else f"{path}: no model in the fit") from None
    posterior = (fit.get("mcmc") or {}).get("parameters") or {}
    ranges = {}
    for name in fit.get("free", []):
        upper = name.upper()
        if names is not None and upper not in names:
            continue
        if name in posterior:
            low, high = posterior[name].get("p2_5"), posterior[name].get("p97_5")
            how = "posterior 2.5 to 97.5 %"
        else:
            low, high = (fit["parameters"].get(name, {}).get("ci95") or [None, None])[:2]
            how = "ci95"
        if low is None or high is None:
            raise FactorError(f"{path}: model {model}: {upper} has no closed 95 % interval")
        ranges[upper] = (float(low), float(high), f"fit {directory} model {model} ({how})")
    if not ranges:
        raise FactorError(f"{path}: model {model}: no free parameter with a 95 % interval")
    return model, ranges
