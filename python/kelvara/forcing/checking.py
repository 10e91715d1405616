"""kelvara-check run on the written working directory."""

import subprocess
import tempfile

from .. import programs
from .source import Failure


def find_checker(args):
    if args.check:
        return args.check
    return programs.find("kelvara-check", near=programs.find("kelvara"))


IDENTITY = "kelvara-check "  # how the checker's --version starts


def identify(checker):
    """Failure unless `checker` says it is kelvara-check.  It is asked in a
    fresh empty directory, with nothing on its input, so that a program that
    is not a checker (kelvara itself ignores its arguments and runs in its
    directory) finds nothing to work on there."""
    with tempfile.TemporaryDirectory(prefix="kelvara-forcing-") as empty:
        try:
            done = subprocess.run([checker, "--version"], cwd=empty, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as err:
            raise Failure(f"{checker}: {getattr(err, 'strerror', None) or err}; nothing written") from None
    said = done.stdout[:200].decode("utf-8", "replace")
    if done.returncode != 0 or not said.startswith(IDENTITY):
        raise Failure(f"{checker}: is not kelvara-check (its --version does not say so); "
                      "give --check the path of kelvara-check; nothing written")


def check(args):
    """kelvara-check's findings on the working directory; Failure when a run
    would fail or the check cannot be made."""
    if args.no_check:
        return None
    checker = find_checker(args)
    if checker is None:
        raise Failure("kelvara-check not found (give --check PATH, or --no-check to skip the check); "
                      "nothing written")
    identify(checker)
    try:
        # "--": a WORKDIR that begins with "-" is the directory, never an option.
        done = subprocess.run([checker, "--", args.workdir], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=600)
    except (OSError, subprocess.TimeoutExpired) as err:
        raise Failure(f"{checker}: {err}; nothing written") from None
    lines = [l for l in (done.stdout + done.stderr).splitlines() if l.strip()]
    if done.returncode in (0, 1):
        return lines
    why = "a run would fail" if done.returncode == 2 else "the check could not be made"
    raise Failure("\n".join([f"kelvara-check: {why} (exit status {done.returncode}); nothing written:"]
                            + lines))
