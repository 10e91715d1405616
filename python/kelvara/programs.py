"""Where the tools find the Python package kelvara (the engine in-process) that belongs to them.

One search order for every tool: near a directory (a kelvara program's, or a launcher's own), the
package of a build tree (python/ beside the program, or ../build/python from a checkout's tools/),
then the one installed in the same prefix (../lib/python3.X/dist-packages from its bin/), then the
one the interpreter finds.
"""

import importlib
import os
import sys


def find_engine(near):
    """The package kelvara for the directory `near`, imported; None when there is none."""
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    here = os.path.realpath(near) if near else None
    places = []
    if here is not None:
        places = [os.path.join(here, "python"), os.path.join(here, "..", "build", "python"),
                  os.path.join(here, "..", "lib", version, "dist-packages")]
    for place in places:
        if os.path.isfile(os.path.join(place, "kelvara", "__init__.py")):
            if place not in sys.path:
                sys.path.insert(0, place)
            break
    try:
        engine = importlib.import_module("kelvara")
    except ImportError:
        return None
    return engine if hasattr(engine, "Simulation") else None


def engine_of_program(kelvara):
    """The package kelvara that belongs to the kelvara program at `kelvara`; None when none."""
    return find_engine(os.path.dirname(os.path.realpath(kelvara)) if kelvara else None)
