"""Where the tools find the programs kelvara, kelvara-check and kelvara-sweep-summary, and the engine
that belongs to a program.

One search order for every program: beside the package (the prefix's bin/ when the package is
installed in PREFIX/lib/python3.X/dist-packages), the build tree when the package runs from a
checkout (build/ of the source tree, or the build tree whose python/ holds the package), then PATH.
A companion program (kelvara-check, kelvara-sweep-summary) is looked for first beside the kelvara
in use, so that the two come from one build.
"""

import os
import shutil
import sys

#: The directory of this package.
PACKAGE = os.path.dirname(os.path.realpath(__file__))


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def _tree_of(marker):
    """The directory above the one that holds this package, where it holds `marker`; else None."""
    top = os.path.realpath(os.path.join(PACKAGE, os.pardir, os.pardir))
    return top if os.path.isfile(os.path.join(top, marker)) else None


def _build_tree():
    """The build tree whose python/ holds this package, or None."""
    return _tree_of("CMakeCache.txt")


def _source_tree():
    """The checkout whose python/ holds this package, or None."""
    return _tree_of("CMakeLists.txt")


def installed():
    """True where the package is neither in a checkout nor in its build tree."""
    return _build_tree() is None and _source_tree() is None


def places():
    """The directories searched before PATH, in order."""
    if _build_tree():
        return [_build_tree()]
    if _source_tree():
        return [os.path.join(_source_tree(), "build")]
    return [os.path.realpath(os.path.join(PACKAGE, "..", "..", "..", "..", "bin"))]


def find(name, near=None):
    """The program `name` as an absolute path, or None: in the directory of the program `near` (the
    kelvara in use) when given, then beside the package or in the build tree, then on PATH."""
    directories = ([os.path.dirname(os.path.realpath(near))] if near else []) + places()
    for directory in directories:
        program = os.path.join(directory, name)
        if _executable(program):
            return os.path.abspath(program)
    found = shutil.which(name)
    return os.path.abspath(found) if found else None


def search_order(name):
    """Where `find` looks for the program `name` when none is given, in the words of the tools'
    --help ("the kelvara program (default: ...)"): a companion program first beside the kelvara in
    use, then every program beside the package, in a checkout in its build tree, then on PATH."""
    first = "the one beside the kelvara in use; else " if name != "kelvara" else ""
    return f"{first}the {name} of this tool's install or build tree, build/{name} in a checkout; else the first on PATH"


class NotFound(Exception):
    """No program where one was given, or none found."""


def kelvara(given):
    """The kelvara program to run: the path `given` (from the current directory, ~ expanded) when
    there is one, else the one `find` finds. NotFound where the path given is no program ("kelvara
    program PATH is missing or not executable") or none is found ("no kelvara program")."""
    if given:
        program = os.path.abspath(os.path.expanduser(given))
        if not _executable(program):
            raise NotFound(f"kelvara program {program} is missing or not executable")
        return program
    found = find("kelvara")
    if not found:
        raise NotFound("no kelvara program")
    return found


def find_kelvara(given, error, hint):
    """The kelvara program to run, as `kelvara(given)` finds it; where it finds none, the exception
    class `error` raised with NotFound's reason, followed by ": HINT" (how the user names one)
    when no path was given."""
    try:
        return kelvara(given)
    except NotFound as missing:
        raise error(f"{missing}" if given else f"{missing}: {hint}") from None


def _packages_near(program_dir):
    """Where a package kelvara is built or installed for a program in `program_dir`."""
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    return [os.path.join(program_dir, "python", "kelvara"),
            os.path.join(program_dir, "..", "lib", version, "dist-packages", "kelvara")]


def engine_of_program(kelvara):
    """This package, when its engine is built and belongs to the kelvara program at `kelvara`: the
    package built or installed beside that program is this one, or there is none beside it and this
    package is an installed one. None otherwise (the tools then run the program)."""
    import kelvara as package

    if not package.HAS_ENGINE:
        return None
    if not kelvara:
        return package
    near = [p for p in _packages_near(os.path.dirname(os.path.realpath(kelvara)))
            if os.path.isfile(os.path.join(p, "__init__.py"))]
    if near:
        return package if any(os.path.realpath(p) == PACKAGE for p in near) else None
    return package if installed() else None
