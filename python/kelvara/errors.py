"""How every tool ends: 0 done, 2 refused input, 1 any other failure, each ending but success with
a message on standard error that starts with the tool's name, never a traceback.

A tool's errors derive from Refused or Failed; its command line function is `main(PROG, body,
argv)` around its own body, which returns the exit status (or None for 0).
"""

import sys

#: Exit status of refused input (a file, a setting, the command line).
REFUSED = 2
#: Exit status of any other failure.
FAILED = 1


class Refused(Exception):
    """Refused input: the tool ends with this message and exit status 2."""

    status = REFUSED


class InputError(Refused):
    """Refused input of a working directory or a command line that more than one tool reads: the
    tool ends with this one-line message and exit status 2."""


def require_directory(path, what="the working directory"):
    """Refused (exit status 2) where `path`, an input directory, is missing or no directory: the
    same mistake ends alike in every tool."""
    import os

    if not os.path.isdir(path):
        reason = "no such directory" if not os.path.exists(path) else "not a directory"
        raise Refused(f"{path}: {what}: {reason}")


class Failed(Exception):
    """Any other failure: the tool ends with this message and exit status 1."""

    status = FAILED


def say(prog, message):
    """Writes `message` to standard error, each of its lines after the tool's name."""
    for line in str(message).split("\n"):
        print(f"{prog}: {line}", file=sys.stderr)


def main(prog, body, argv=None):
    """The exit status of the tool `prog` running `body(argv)` (argv: the arguments after the
    command's name, sys.argv's by default): what the body returns; the status of a Refused or
    Failed that it leaves, after its message; 1 after "PROG: FILE: reason" for a refusal of the
    system (OSError) that it leaves; 1 after one line for a fault of the tool itself; 1 for a
    standard output that was closed under it."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        status = body(argv)
    except (Refused, Failed) as error:
        say(prog, error)
        return error.status
    except BrokenPipeError:
        return FAILED
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        print(f"{prog}: {where}{error.strerror or error}", file=sys.stderr)
        return FAILED
    except Exception as error:  # a fault of the tool itself: one line, never a traceback
        print(f"{prog}: internal error: {type(error).__name__}: {error}", file=sys.stderr)
        return FAILED
    return 0 if status is None else status
