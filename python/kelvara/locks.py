"""The locks of the tools: `flock` where the file system has it, else `fcntl` record locks; where
it has neither (a Lustre mount without its `flock` option answers ENOSYS), a refusal in one line
naming KELVARA_NO_LOCK=1, which then runs without the lock and says so on standard error.

Every lock is exclusive and belongs to the process that took it; a process that ends, however,
gives it up. A record lock needs a regular file open for writing, so a directory is locked by
`flock` on the directory itself or, where only record locks work, through a lock file inside
it, made when the lock is taken and removed when it is given up (taken again when the name no
longer leads to the file that was locked, so that two holders never meet on two files). A
record lock is given up when its process closes any descriptor of the file: nothing else of a
tool opens a lock file.
"""

import errno
import fcntl
import os
import sys

from . import errors

#: The environment variable that lets a tool run without locks where the file system has none.
NO_LOCK = "KELVARA_NO_LOCK"

# The answers of a file system that does not lock (of flock, then of fcntl).
_UNSUPPORTED = frozenset({errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOLCK, errno.EINVAL})
# The answers when another process holds the lock.
_BUSY = frozenset({errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES})


class Busy(Exception):
    """Another process holds the lock (only where the lock is not waited for)."""


class Lock:
    """An exclusive lock held until `release`. `kind` is "flock", "fcntl" or None (no lock:
    the file system has none and KELVARA_NO_LOCK=1 said to run without)."""

    def __init__(self, kind, fd, lock_file=None):
        self.kind = kind
        self._fd = fd
        self._lock_file = lock_file

    def release(self):
        """Gives the lock up (a lock file made for it is removed first, while still held)."""
        if self._lock_file is not None:
            try:
                os.unlink(self._lock_file)
            except OSError:
                pass
            self._lock_file = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _attempt(take, fd, blocking):
    """None when `take` (fcntl.flock, or fcntl.lockf for a record lock of the whole file) took
    the lock, the system's reason where the file system has no such lock; Busy or OSError
    otherwise."""
    try:
        take(fd, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
        return None
    except OSError as err:
        if err.errno in _BUSY and not blocking:
            raise Busy() from None
        if err.errno in _UNSUPPORTED:
            return err.strerror
        raise


def _flock(fd, blocking):
    return _attempt(fcntl.flock, fd, blocking)


def _record(fd, blocking):
    return _attempt(fcntl.lockf, fd, blocking)


def _without(path, prog, reason):
    """Where neither lock works: errors.Refused naming KELVARA_NO_LOCK=1, or with it set, a
    line on standard error saying that the tool runs unlocked (`prog` None: nothing said)."""
    if prog is None:
        return Lock(None, None)
    if os.environ.get(NO_LOCK) != "1":
        raise errors.Refused(f"{path}: this file system takes neither flock nor fcntl locks ({reason}); "
                             f"set {NO_LOCK}=1 to run without a lock")
    print(f"{prog}: {path}: no locks on this file system; running without a lock ({NO_LOCK}=1)",
          file=sys.stderr, flush=True)
    return Lock(None, None)


def lock_file(path, prog, blocking=False):
    """The lock of the regular file `path` (made, mode 0644, when missing; never through a
    link), kept after release. Busy when another process holds it and `blocking` is false;
    errors.Refused (`_without`) where the file system locks nothing; OSError otherwise."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        if _flock(fd, blocking) is None:
            return Lock("flock", fd)
        reason = _record(fd, blocking)
        if reason is None:
            return Lock("fcntl", fd)
    except BaseException:
        os.close(fd)
        raise
    os.close(fd)
    return _without(path, prog, reason)


def lock_directory(path, name, prog, blocking=False, shown=None):
    """The lock of the directory `path`: flock on the directory itself, or where the file
    system has no flock, a record lock on the file `name` inside it (made now and removed on
    release). Busy when another process holds it and `blocking` is false; errors.Refused
    (`_without`, naming `shown`, by default `path`) where the file system locks nothing;
    OSError otherwise."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        if _flock(fd, blocking) is None:
            return Lock("flock", fd)
    except BaseException:
        os.close(fd)
        raise
    os.close(fd)
    inside = os.path.join(path, name)
    while True:
        fd = os.open(inside, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            reason = _record(fd, blocking)
            try:
                same = reason is None and os.path.samestat(os.fstat(fd), os.lstat(inside))
            except FileNotFoundError:
                same = False
        except BaseException:
            os.close(fd)
            raise
        if same:
            return Lock("fcntl", fd, inside)
        os.close(fd)
        if reason is not None:
            try:
                os.unlink(inside)
            except OSError:
                pass
            return _without(shown or path, prog, reason)
        # the holder before removed the file meanwhile: lock the new one


def held(path, name):
    """Whether another process may hold the lock of the directory `path` (`lock_directory`):
    True when one does, and where the file system locks nothing (nothing can be known)."""
    try:
        lock = lock_directory(path, name, None)
    except Busy:
        return True
    lock.release()
    return lock.kind is None
