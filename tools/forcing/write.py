"""Writing the forcing file and the group files: all of them or none.

Each file is written to a temporary file in its own directory, then renamed
over its final name; the files a commit replaces are kept under temporary
names until the commit is confirmed, so that `Commit.undo` puts back exactly
what was there before (and removes what was not)."""

import os
import tempfile

from . import columns


def forcing_text(forcing):
    """The forcing file: the two header records, then one record per step."""
    from .convert import date_time_texts
    dates, times = date_time_texts(forcing.times)
    cols = [forcing.texts[c.name] for c in columns.COLUMNS]
    body = "".join([f"{d},{t},{a},{b},{c},{e}\n" for d, t, a, b, c, e in zip(dates, times, *cols)])
    return columns.header_records() + body


class Commit:
    """Files written together: `add` each, `install` to rename them all into
    place, then `confirm` (drop the old contents) or `undo`."""

    def __init__(self):
        self._staged = []     # (final path, temporary path)
        self._replaced = []   # (final path, path of the old content or None)
        self._made_dirs = []

    def make_dir(self, path):
        """Create `path` (and missing parents); `undo` removes what it created."""
        missing = []
        p = os.path.abspath(path)
        while not os.path.isdir(p):
            missing.append(p)
            p = os.path.dirname(p)
        for d in reversed(missing):
            os.mkdir(d)
            self._made_dirs.append(d)

    def add(self, path, text):
        directory = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
        try:
            with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            mode = _mode_for(path)
            os.chmod(tmp, mode)
        except BaseException:
            os.unlink(tmp)
            raise
        self._staged.append((path, tmp))

    def install(self):
        for path, tmp in self._staged:
            old = None
            if os.path.lexists(path):
                old = tempfile.mktemp(dir=os.path.dirname(os.path.abspath(path)),
                                      prefix="." + os.path.basename(path) + ".old.")
                os.link(path, old, follow_symlinks=False)
            os.replace(tmp, path)
            self._replaced.append((path, old))
        self._staged = []

    def confirm(self):
        for _, old in self._replaced:
            if old is not None:
                os.unlink(old)
        self._replaced = []

    def undo(self):
        """Put back the old contents, remove new files and the directories made."""
        for _, tmp in self._staged:
            _quiet_unlink(tmp)
        self._staged = []
        for path, old in reversed(self._replaced):
            if old is not None:
                os.replace(old, path)
            else:
                _quiet_unlink(path)
        self._replaced = []
        for d in reversed(self._made_dirs):
            try:
                os.rmdir(d)
            except OSError:
                pass
        self._made_dirs = []


def _mode_for(path):
    """The mode of the file replaced, or a new file's mode under the umask."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def _quiet_unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass
