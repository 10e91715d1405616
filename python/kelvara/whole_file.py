"""A file that a tool writes whole or not at all.

It is written beside its place under a temporary name that holds the writer's process id, then
renamed over its final name in one step, so that a reader sees the earlier file or the whole new
one. The new file takes the mode of the file it replaces, or a new file's mode under the umask.
A writer that was killed leaves its temporary file; the next writer into the same folder removes
those whose writer is no longer running. A final name that is a symbolic link is the caller's to
refuse before it writes. A final name that is there and is not a regular file (a FIFO, a device,
a socket, a directory) is refused: renaming over it would leave a reader of the pipe waiting for
ever, or replace the system's null device. Every output of the tools passes `refuse_special`.
"""

import contextlib
import os
import stat
import tempfile

from . import errors

# What an entry that is not a regular file is called in a refusal.
_KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISDIR, "a directory"))


def sync_directory(path):
    """Makes the entries of folder `path` durable (fsync of the folder), where the file system
    allows it; a folder that cannot be opened or synced is passed over."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def special_kind(path):
    """What `path` is ("a FIFO", "a character device", "a block device", "a socket", "a
    directory") when it is there and is neither a regular file nor a symbolic link; None
    otherwise. Looks at the entry itself (lstat): never opens it, never follows a link."""
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return None
    for test, kind in _KINDS:
        if test(mode):
            return kind
    return None


def refuse_special(path, shown=None):
    """errors.Refused (one line naming `shown`, `path` by default) when `path` is there and is
    not a regular file (`special_kind`); nothing otherwise. Nothing is opened or written."""
    kind = special_kind(path)
    if kind is not None:
        raise errors.Refused(f"{shown or path}: the output is {kind}, not a regular file: "
                             "nothing written")


def mode_for(path):
    """The mode of the file at `path`, or a new file's mode under the umask where there is none."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def remove_leftovers(folder, prefix, suffix):
    """Removes the temporary files named `prefix` PID "-" ... `suffix` in `folder` whose writer
    (process PID) is no longer running."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if not (name.startswith(prefix) and name.endswith(suffix)):
            continue
        pid = name[len(prefix):].split("-", 1)[0]
        if not pid.isdigit() or os.path.exists(f"/proc/{pid}"):
            continue
        try:
            os.remove(os.path.join(folder, name))
        except OSError:
            pass


@contextlib.contextmanager
def replacing(path, prefix, suffix):
    """Yields the path of a new, empty temporary file beside `path` (named `prefix` PID "-" ...
    `suffix`, after the leftovers of killed writers are removed). When the block ends normally,
    the file is given its mode, synced and renamed over `path`; when it raises, the file is
    removed and the exception goes on. OSError where the folder takes no file; errors.Refused
    (`refuse_special`) where `path` is not a regular file, before anything is written and again
    just before the rename."""
    refuse_special(path)
    folder = os.path.dirname(os.path.abspath(path))
    remove_leftovers(folder, prefix, suffix)
    fd, scratch = tempfile.mkstemp(prefix=f"{prefix}{os.getpid()}-", suffix=suffix, dir=folder)
    os.close(fd)
    try:
        yield scratch
        mode = mode_for(path)
        with open(scratch, "rb") as f:
            os.fchmod(f.fileno(), mode)
            os.fsync(f.fileno())
        refuse_special(path)
        os.replace(scratch, path)
    except BaseException:
        try:
            os.remove(scratch)
        except OSError:
            pass
        raise
