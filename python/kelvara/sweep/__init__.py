"""kelvara-sweep: an ensemble of kelvara members from a sweep file, run in batches, locally through the
workflow (Snakefile, beside these modules) or on Slurm, and collected into tables.

  file      the sweep file: sites, fixed and varied parameters, the members
  plan      what has to run, in batches; the plan the workflow builds its jobs from
  checks    the members' parameters checked by kelvara-check
  batch     one batch: kelvara in each member's directory (a process of its own)
  tables    the long table, summary.csv and failures.txt (a process of its own)
  lock      the output directory's lock
  progress  the progress line
  slurm     the batches as one Slurm job array, and its watchdog (a process of its own)
  cli       the command line

The modules that run as processes of their own are started by `module_command`, with the
interpreter and the package of the sweep that starts them.
"""

import os
import sys

#: The directory that holds the package kelvara these modules belong to.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def module_command(module, *args):
    """The command that runs the module `module` of this package (batch, tables, slurm) with
    this interpreter; run it with `module_environment()`."""
    return [sys.executable, "-m", f"{__name__}.{module}", *args]


def module_environment():
    """The environment for a command of `module_command`: this one, with ROOT first on PYTHONPATH."""
    given = os.environ.get("PYTHONPATH")
    return dict(os.environ, PYTHONPATH=ROOT + (os.pathsep + given if given else ""))
