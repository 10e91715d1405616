"""The four forcing columns of kelvara, their order and the units the models assume.

This is the one statement of the forcing layout for the Python tools: the
generator (make-forcing) and kelvara-forcing write their header records from
it, and the units below are what kelvara-forcing converts every source to.

Why these units (from the growth models' own tests and constants):

* sst is compared with ABSTMP (growth needs sst >= ABSTMP) and a melting snow
  surface sits at 0 on the scale the models count as warm enough: degrees
  Celsius, the scale of the parameter.
* swdown only decides daylight (swdown > 0): any unit of irradiance would do;
  the unit is W m-2.
* swe only decides snow cover (swe <= 0 is bare ground): any water-equivalent
  depth would do; the unit is mm w.e. (1 mm w.e. = 1 kg m-2).
* snfall enters the fresh-snow dilution as snfall * 3600 * 1000 / 6000, the
  fraction of the cells buried, capped at 1: a rate in m w.e. per hour, so
  that 0.1 mm w.e. of fresh snow in an hour buries 6 % of the cells and
  1.67 mm w.e. or more in an hour buries them all.  For hourly records it is
  the amount of the record's hour.
"""

import os
from collections import namedtuple

# The statement itself is the data file beside this module (columns.tsv),
# which kelvara-check builds in too; its comments say what each field holds.
# name: the column's name on the command line
# header_name: its name in header record 1
# header_unit: its unit as written in header record 2
# pint_unit: the same unit for the units library (mm_water is 1 kg m-2)
# kind: "state" (a value at the record's time: interpolated across a gap) or
#       "rate" (a flux over the record's interval: amounts are divided by the
#       interval, gaps are filled with zero)
# water: a water-equivalent quantity (a depth of water converts at 1000 kg m-3)
# low, high: the values a column can physically hold, in its unit; a value
#       outside is refused (a unit mistaken or a marker read as a value)
# hint: what values outside most likely are, "" for no hint
# snow_max: the highest value the column can hold while snow lies, None for no limit
Column = namedtuple("Column", "name header_unit pint_unit kind water low high description header_name hint "
                              "snow_max")

# A column above its snow_max on more than this share of the records with snow,
# and on at least this many (a day of hourly records), is warned about (by
# kelvara-forcing and, with the same figures, kelvara-check).
SNOW_MAX_SHARE = 0.05
SNOW_MAX_COUNT = 24

STATEMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "columns.tsv")


def _read_statement(path):
    """The columns of the statement file, in its order."""
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("#")]
    fields, rows = rows[0], rows[1:]
    result = []
    for row in rows:
        r = dict(zip(fields, row))
        result.append(Column(r["name"], r["unit"], r["pint_unit"], r["kind"], r["water"] == "yes",
                             float(r["low"]), float(r["high"]), r["description"], r["header"],
                             "" if r["hint"] == "-" else r["hint"],
                             None if r["snow_max"] == "-" else float(r["snow_max"])))
    return tuple(result)


COLUMNS = _read_statement(STATEMENT)

COLUMN_NAMES = tuple(c.name for c in COLUMNS)

# The date and time texts come first; header record 1 names the snowfall column
# "snfall", as the model state does (the statement's header field).
HEADER_NAMES = ("date", "time") + tuple(c.header_name for c in COLUMNS)
HEADER_UNITS = ("yyyy-mm-dd", "hh:mm") + tuple(c.header_unit for c in COLUMNS)


def header_records():
    """The two header records of a forcing file, each ending with a line feed.

    Header record 2 holds a slash (W/m2): a run's read of that record ends
    there, which is allowed for header records, and it yields six values
    before it (blanks separate values too)."""
    return ",".join(HEADER_NAMES) + "\n" + ",".join(HEADER_UNITS) + "\n"


def column(name):
    """The column of that name; KeyError for any other."""
    for c in COLUMNS:
        if c.name == name:
            return c
    raise KeyError(name)
