"""How the tools' commands in tools/ start from a checkout: the package kelvara of this tree on the
path once, then the tool's main.

The package is the build tree's (build/python, which CMake fills) where its engine is built there,
else the source tree's python/, which then runs the program kelvara for the engine. A package named
by PYTHONPATH comes first all the same (the tests name the build tree they test that way). Installed,
the commands are made from the same modules by CMake or pip, and this file is not used.
"""

import glob
import importlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def package_dir():
    """The directory that holds this checkout's package kelvara."""
    built = os.path.join(ROOT, "build", "python")
    if glob.glob(os.path.join(built, "kelvara", "_engine*.so")):
        return built
    return os.path.join(ROOT, "python")


def run(module):
    """Runs the command line function main of `module` (kelvara.fit.cli, ...) and exits with its status."""
    given = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    sys.path.insert(1 + len(given), package_dir())
    sys.exit(importlib.import_module(module).main())
