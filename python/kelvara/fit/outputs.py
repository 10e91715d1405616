"""Where a fit writes: the output directory built whole beside itself and put in place in one step.

A fit's output directory DIR holds only the fit's own files (fit.json, the
plots, one ready working directory per model).  The new one is written into a
fresh directory beside it, ".NAME.kelvara-fit-XXXXXXXX" in DIR's parent, and
then exchanged with DIR by one rename (renameat2 with RENAME_EXCHANGE), so that
a reader finds either the previous fit whole or the new one whole; the
previous one, now under the fresh name, is then removed.  A scratch directory
is locked (flock on the directory itself) for the life of the run that made
it: a later run removes those whose lock it can take, which are leftovers of
a run that was killed.
"""

import ctypes
import errno
import fcntl
import os
import re
import shutil
import tempfile

from . import FitError, InputError
from .forward import MODELS

# The entries a fit writes into DIR, and into each model's directory.
FIT_FILES = ("fit.json", "fit.png", "fit.svg", "posterior.png", "posterior.svg", "posterior.csv")
READY_ENTRIES = ("file_path.nml", "model_param.nml", "log.txt", "forcing", "output")
SCRATCH_MARK = ".kelvara-fit-"
_RANDOM = re.compile(r"[a-z0-9_]{8}\Z")
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


class LockedDirectory:
    """A fresh directory made by tempfile.mkdtemp(prefix=..., dir=parent), locked until
    `release`; `path` is where it is."""

    def __init__(self, parent, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        self._fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def remove_leftovers(parent, prefix):
    """Removes the directories `prefix` + 8 random characters in `parent` that this user
    owns and that no running fit holds locked.  Returns how many it removed."""
    removed = 0
    try:
        names = os.listdir(parent)
    except OSError:
        return 0
    for name in names:
        if not name.startswith(prefix) or not _RANDOM.match(name[len(prefix):]):
            continue
        path = os.path.join(parent, name)
        try:
            if os.path.islink(path) or os.lstat(path).st_uid != os.getuid():
                continue
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue          # a running fit's
        try:
            shutil.rmtree(path, ignore_errors=True)
            removed += 1
        finally:
            os.close(fd)
    return removed


def _exchange(a, b):
    """Swaps the directories at paths a and b in one step; False where the file system
    cannot (the caller then renames twice)."""
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        return False
    if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EPERM):
        return False
    raise OSError(code, os.strerror(code), b)


def _check_previous(output):
    """Refuses an output path that is a link or not a directory, or a directory holding
    anything but a fit's own files, or one of those files or directories as a link."""
    if os.path.islink(output):
        raise InputError(f"{output}: the output directory is a symbolic link; give the directory itself")
    if not os.path.lexists(output):
        return
    if not os.path.isdir(output):
        raise InputError(f"{output}: the output path exists and is not a directory")
    for name in sorted(os.listdir(output)):
        path = os.path.join(output, name)
        if name not in FIT_FILES and name not in MODELS:
            raise InputError(f"{output}: the output directory holds {name!r}, which no fit writes; "
                             f"give an empty or new directory (a fit replaces its output directory whole)")
        if os.path.islink(path):
            raise InputError(f"{path}: a symbolic link where the fit writes; refused")
        if name in MODELS and os.path.isdir(path):
            for inner in _walk(path):
                if os.path.islink(inner):
                    raise InputError(f"{inner}: a symbolic link where the fit writes; refused")


def _walk(top):
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            yield os.path.join(root, name)


class Output:
    """The output directory of one fit: checked and its scratch made at once (before the
    fit), filled under `path`, put in place by `commit`, removed by `discard`.

    `shown` is the output directory as the user names it, `final` its absolute
    path; `path` the fresh
    directory to fill; `stale` the names of the previous fit's entries that the
    new one does not have (known once `commit` ran)."""

    def __init__(self, final):
        self.shown = final
        self.final = os.path.abspath(final)
        parent, name = os.path.split(self.final)
        if not name:
            raise InputError(f"{final}: not a directory name")
        _check_previous(self.final)
        try:
            os.makedirs(parent, exist_ok=True)
        except (FileExistsError, NotADirectoryError):
            raise InputError(f"{parent}: not a directory: the output directory cannot be made "
                             f"there") from None
        except OSError as err:
            raise FitError(f"{parent}: cannot make the output directory there: {err.strerror}") from None
        self._prefix = f".{name}{SCRATCH_MARK}"
        self._parent = parent
        remove_leftovers(parent, self._prefix)
        try:
            self._scratch = LockedDirectory(parent, self._prefix)
        except OSError as err:
            raise FitError(f"{parent}: cannot write the output there: {err.strerror}") from None
        self.path = self._scratch.path
        self.stale = []

    def inside(self, *names):
        """The path of an entry of the new output while it is being written."""
        return os.path.join(self.path, *names)

    def final_path(self, *names):
        """The path the entry will have once in place, as the user named the output directory."""
        return os.path.join(self.shown, *names)

    def commit(self):
        """Puts the new output in place of the previous one in one step and removes the
        previous one; `stale` then names what the previous one held that the new lacks."""
        os.chmod(self.path, 0o777 & ~_umask())
        if os.path.isdir(self.final):
            self.stale = sorted(set(os.listdir(self.final)) - set(os.listdir(self.path)))
            if not _exchange(self.path, self.final):
                aside = tempfile.mkdtemp(prefix=self._prefix, dir=self._parent)
                os.rename(self.final, os.path.join(aside, "previous"))
                os.rename(self.path, self.final)
                self.path = aside
        else:
            os.rename(self.path, self.final)
            self.path = None
        self.discard()

    def discard(self):
        """Removes the scratch (the unfinished new output, or the previous one after commit)."""
        if self.path is not None:
            shutil.rmtree(self.path, ignore_errors=True)
            self.path = None
        self._scratch.release()


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def scratch_root():
    """A locked scratch directory in TMPDIR for the trial runs, after removing those that
    killed fits left."""
    parent = tempfile.gettempdir()
    remove_leftovers(parent, "kelvara-fit-")
    return LockedDirectory(parent, "kelvara-fit-")
