"""Units of source fields and their conversion to the forcing columns' units."""

import re
import warnings

import numpy as np

with warnings.catch_warnings():
    # Debian's pint pulls in a compatibility module that warns on import.
    warnings.simplefilter("ignore", DeprecationWarning)
    import pint


_REGISTRY = None

# Spellings found in station files and CF attributes that the units library
# does not know by itself.
_ALIASES = {
    "celsius": "degC", "deg_c": "degC", "degrees_c": "degC", "degree_c": "degC",
    "degrees_celsius": "degC", "°c": "degC", "c": "degC", "deg c": "degC", "degrees c": "degC",
    "deg. c": "degC", "degree c": "degC",
    "kelvin": "K", "degk": "K", "deg_k": "K", "degrees_k": "K",
    "fahrenheit": "degF", "deg_f": "degF", "degrees_f": "degF",
    "1": "dimensionless", "-": "dimensionless", "fraction": "dimensionless",
}

WATER_DENSITY = "1000 kg / m ** 3"


class UnitError(ValueError):
    """A unit text that cannot be read, or two units that do not convert."""


def registry():
    global _REGISTRY
    if _REGISTRY is None:
        with warnings.catch_warnings():
            # pint's loading of its definitions warns about a library call on Debian's Python.
            warnings.simplefilter("ignore", DeprecationWarning)
            _REGISTRY = pint.UnitRegistry(autoconvert_offset_to_baseunit=True)
        # A depth of water per unit of area: 1 mm of water is 1 kg m-2.
        _REGISTRY.define("mm_water = kilogram / meter ** 2")
        _REGISTRY.define("m_water = 1000 * kilogram / meter ** 2")
    return _REGISTRY


_POWER = re.compile(r"(?<![\w.*^])([A-Za-z°µ]+)(-?\d+)(?![\w.])")


_WATER_MARK = r"\b(w\.\s*e\.?|w\.e|we|lwe|of water equivalent|of water|water equivalent)(?=\s|/|$)"


def water_marked(text):
    """True when a unit text says that its depth is one of water ("mm w.e.",
    "m of water equivalent", "m_water"), read before `normalise` drops the mark."""
    return bool(re.search(_WATER_MARK, text.strip(), flags=re.IGNORECASE)) or \
        bool(re.search(r"(?<![A-Za-z])m+_water\b", text.strip()))


def dimension_of(text):
    """ "length", "mass per area" or None for any other dimension (or an unreadable unit)."""
    reg = registry()
    try:
        dims = reg.Quantity(1.0, parse(text)).dimensionality
    except (UnitError, Exception):
        return None
    if dims == reg.Quantity(1.0, "m").dimensionality:
        return "length"
    if dims == reg.Quantity(1.0, "kg / m ** 2").dimensionality:
        return "mass per area"
    return None


def normalise(text):
    """A unit text in the forms station files and CF attributes use ("W m-2",
    "kg m-2 s-1", "mm w.e.", "degC") turned into one the units library reads.
    Water-equivalent marks ("w.e.", "we", "of water") are dropped: the column
    decides whether a depth is one of water."""
    t = text.strip()
    key = t.lower()
    if key in _ALIASES:
        return _ALIASES[key]
    t = re.sub(_WATER_MARK, "", t, flags=re.IGNORECASE)
    t = _POWER.sub(lambda m: f"{m.group(1)}**{m.group(2)}", t)
    t = re.sub(r"\s*/\s*", " / ", t.strip())
    t = re.sub(r"(?<=[\w)])\s+(?=[\w(])", " * ", t)
    return t or "dimensionless"


def parse(text):
    """The units library's unit for a unit text; UnitError when unreadable."""
    reg = registry()
    try:
        return reg.parse_units(normalise(text))
    except Exception:
        try:
            return reg.Quantity(1, normalise(text)).units
        except Exception as err:
            raise UnitError(f"unit {text!r} is not known (units are case-sensitive: kg, not Kg); "
                            "give the unit with --units FIELD=UNIT") from err


class Conversion:
    """How one source field becomes one column: scale and offset, and whether
    the field is an amount per record that is divided by the interval, or a
    depth of water taken at 1000 kg m-3.  Built by `plan`; `apply` converts an
    array."""

    def __init__(self, field, source_unit, column, per_interval, as_water, interval_minutes, density=None):
        self.field = field
        self.source_unit = source_unit
        self.column = column
        self.per_interval = per_interval
        self.as_water = as_water
        self.interval_minutes = interval_minutes
        self.density = density

    def _density(self):
        reg = registry()
        if self.density is not None:
            return reg.Quantity(self.density, "kg / m ** 3")
        return reg.Quantity(WATER_DENSITY)

    def apply(self, values):
        reg = registry()
        q = reg.Quantity(np.asarray(values, dtype=float), parse(self.source_unit))
        if self.as_water:
            q = q * self._density()
        if self.per_interval:
            q = q / reg.Quantity(self.interval_minutes, "minute")
        return np.asarray(q.to(self.column.pint_unit).magnitude, dtype=float)

    def identity(self):
        """True when the values pass unchanged."""
        probe = np.array([0.0, 1.0, -3.5, 1234.5])
        return np.array_equal(self.apply(probe), probe)

    def describe(self):
        steps = [f"{self.source_unit} -> {self.column.header_unit}"]
        if self.as_water and self.density is not None:
            steps.append(f"a snow depth at {self.density:g} kg m-3")
        elif self.as_water:
            steps.append("a depth of water at 1000 kg m-3")
        if self.per_interval:
            steps.append(f"an amount per {self.interval_minutes}-minute record divided by its interval")
        return f"{self.field} to {self.column.name}: " + ", ".join(steps)


def plan(field, source_unit, column, interval_minutes, density=None):
    """The conversion of `field` in `source_unit` to `column`, or UnitError
    naming the field and both units when there is none.  `density` (kg m-3)
    marks a snow depth: it must convert at that density.  An amount per
    record (an energy per area for a flux, a depth for a rate) is divided by
    the record's interval."""
    reg = registry()
    unit = parse(source_unit)
    target = reg.parse_units(column.pint_unit)
    q = reg.Quantity(1.0, unit)
    if density is not None:
        tries = [(False, True)]
    else:
        tries = [(False, False)]
        if column.water:
            tries.append((False, True))
        tries += [(True, False)] + ([(True, True)] if column.water else [])
    for per_interval, as_water in tries:
        probe = q
        if as_water:
            probe = probe * (reg.Quantity(density, "kg / m ** 3") if density is not None
                             else reg.Quantity(WATER_DENSITY))
        if per_interval:
            probe = probe / reg.Quantity(1, "minute")
        if probe.dimensionality == reg.Quantity(1, target).dimensionality:
            return Conversion(field, source_unit, column, per_interval, as_water, interval_minutes, density)
    what = "a snow depth" if density is not None else "a unit"
    raise UnitError(f"unit {source_unit!r} does not convert to {column.header_unit!r}, "
                    f"the unit of the {column.name} column" + (f" (as {what})" if density else ""))
