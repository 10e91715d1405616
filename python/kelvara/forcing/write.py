"""Writing the forcing file and the group files: all of them or none.

A commit holds the working directory's lock (an advisory lock on the
directory itself, or on a lock file in it where only record locks work,
which a killed process gives up), writes a journal
(WORKDIR/.kelvara-forcing.journal) naming every file it will write, then
writes each file under a fixed temporary name in its own directory, keeps the
file it replaces under a fixed old name (a second link to it), and renames
the new file over its final name.  `confirm` marks the journal done, which is
the moment the new files count, then removes the old ones and the journal;
`undo` puts back exactly what was there before.  A commit that was killed
leaves its journal: the next commit in the directory (`recover`) rolls it
back when it was not done and finishes it when it was, so that a reader of
the directory sees the old files or the new ones, never a mix, and no
temporary or old file is left behind for good.

Files are created exclusively and never through a link: a final name that is
a symbolic link, or is there and is not a regular file (a FIFO, a device), is
refused, naming it."""

import json
import os
import re

from .. import errors, locks, whole_file
from . import columns
from .source import Failure, Refused

JOURNAL = ".kelvara-forcing.journal"
# The lock file of a working directory where the file system has no flock (there while held).
LOCK_FILE = ".kelvara-forcing.lock"
_TMP, _OLD = ".kelvara-forcing.tmp", ".kelvara-forcing.old"


def forcing_text(forcing):
    """The forcing file: the two header records, then one record per step."""
    from .convert import date_time_texts
    dates, times = date_time_texts(forcing.times)
    cols = [forcing.texts[c.name] for c in columns.COLUMNS]
    body = "".join([f"{d},{t},{a},{b},{c},{e}\n" for d, t, a, b, c, e in zip(dates, times, *cols)])
    return columns.header_records() + body


def side_names(path):
    """(temporary name, old name) of a final path: hidden, in its directory."""
    d, base = os.path.split(os.path.abspath(path))
    return os.path.join(d, "." + base + _TMP), os.path.join(d, "." + base + _OLD)


def refuse_link(path):
    """Refused when `path` is a symbolic link: an output is never written through one."""
    if os.path.islink(path):
        raise Refused(f"{path}: is a symbolic link; an output is never written through one: "
                      "remove it or choose another name")


class Commit:
    """Files written together into the working directory `workdir`: `begin`,
    `add` each, `install` to rename them all into place, then `confirm`
    or `undo`."""

    def __init__(self, workdir):
        self.workdir = os.path.abspath(workdir)
        self.journal = os.path.join(self.workdir, JOURNAL)
        self._lock = None
        self._entries = []    # [final, had an old file]
        self._made_dirs = []
        self._installed = 0

    # -- the lock and the journal

    def lock(self):
        """Make the working directory when missing and take its lock (`locks`:
        flock on the directory, else a record lock on LOCK_FILE inside it);
        Failure when another commit holds it, Refused where the file system
        locks nothing and KELVARA_NO_LOCK=1 is not set."""
        self.make_dir(self.workdir)
        try:
            self._lock = locks.lock_directory(self.workdir, LOCK_FILE, "kelvara-forcing")
        except locks.Busy:
            raise Failure(f"{self.workdir}: another kelvara-forcing is writing this directory; "
                          "nothing written") from None
        except errors.Refused as err:
            raise Refused(str(err)) from None

    def locked(self):
        return self._lock is not None

    def lock_kind(self):
        """How the lock is held: "flock", "fcntl" or None (none: KELVARA_NO_LOCK=1)."""
        return self._lock.kind if self._lock is not None else None

    def release(self):
        if self._lock is not None:
            self._lock.release()
            self._lock = None

    def recover(self):
        """Roll back (or finish, when it was done) a commit killed in this directory."""
        if not os.path.lexists(self.journal):
            # killed while its first journal was written: nothing else was
            _quiet_unlink(self.journal + _TMP)
            return None
        if os.path.islink(self.journal) or not os.path.isfile(self.journal):
            raise Refused(f"{self.journal}: is not a journal of kelvara-forcing; remove it")
        try:
            with open(self.journal, "rb") as f:
                state = json.loads(f.read(1024 * 1024).decode("utf-8"))
            done = state["state"] == "done"
            entries = [(str(p), bool(h)) for p, h in state["entries"]]
            dirs = [str(d) for d in state["dirs"]]
        except (OSError, ValueError, KeyError, TypeError):
            raise Refused(f"{self.journal}: is not a journal of kelvara-forcing; remove it") from None
        for final, had_old in reversed(entries):
            tmp, old = side_names(final)
            _quiet_unlink(tmp)
            if done:
                _quiet_unlink(old)
            elif had_old:
                if os.path.lexists(old):
                    _put_back(old, final)
            elif os.path.lexists(old):
                # the mark of a new file that reached its final name
                _quiet_unlink(final)
                _quiet_unlink(old)
        if not done:
            for d in reversed(dirs):
                _quiet_rmdir(d)
        _quiet_unlink(self.journal + _TMP)
        os.unlink(self.journal)
        whole_file.sync_directory(self.workdir)
        return "finished" if done else "rolled back"

    def _write_journal(self, state):
        tmp = self.journal + _TMP
        _quiet_unlink(tmp)
        text = json.dumps({"state": state, "entries": self._entries, "dirs": self._made_dirs})
        _write_new(tmp, text, 0o600)
        os.replace(tmp, self.journal)
        whole_file.sync_directory(self.workdir)

    # -- the files

    def make_dir(self, path):
        """Create `path` (and missing parents); `undo` removes what it created."""
        missing = []
        p = os.path.abspath(path)
        while not os.path.isdir(p):
            if os.path.islink(p):
                refuse_link(p)
            missing.append(p)
            p = os.path.dirname(p)
        for d in reversed(missing):
            os.mkdir(d)
            self._made_dirs.append(d)

    def plan(self, paths):
        """Name every file of the commit in the journal before any is written;
        what earlier versions of this tool left beside them when killed goes."""
        for path in paths:
            refuse_link(path)
            try:
                whole_file.refuse_special(path)
            except errors.Refused as err:
                raise Refused(str(err)) from None
            self._entries.append([os.path.abspath(path), os.path.lexists(path)])
        self._write_journal("pending")
        for path in paths:
            _remove_earlier_leftovers(path)

    def add(self, path, text):
        """Write the new content of `path` (named in `plan`) under its temporary name."""
        tmp, _ = side_names(path)
        _quiet_unlink(tmp)
        _write_new(tmp, text, whole_file.mode_for(path))

    def install(self):
        """Rename every new file over its final name, keeping each old one."""
        for final, had_old in self._entries:
            tmp, old = side_names(final)
            _quiet_unlink(old)
            if had_old:
                os.link(final, old, follow_symlinks=False)
            else:
                # A mark that the final name is this commit's (see `recover`).
                _write_new(old, "", 0o600)
            os.replace(tmp, final)
            self._installed += 1
        for d in {os.path.dirname(f) for f, _ in self._entries}:
            whole_file.sync_directory(d)

    def confirm(self):
        """The new files count: the journal says so, then the old files go."""
        self._write_journal("done")
        for final, _ in self._entries:
            _quiet_unlink(side_names(final)[1])
        os.unlink(self.journal)
        whole_file.sync_directory(self.workdir)
        self._entries = []

    def undo(self):
        """Put back the old contents, remove new files and the directories made."""
        if not os.path.lexists(self.journal):
            for d in reversed(self._made_dirs):
                _quiet_rmdir(d)
            return
        for final, had_old in reversed(self._entries):
            tmp, old = side_names(final)
            _quiet_unlink(tmp)
            if os.path.lexists(old):
                if had_old:
                    _put_back(old, final)
                else:
                    _quiet_unlink(final)
                    _quiet_unlink(old)
        for d in reversed(self._made_dirs):
            _quiet_rmdir(d)
        _quiet_unlink(self.journal)
        self._entries = []


def _remove_earlier_leftovers(path):
    """Earlier versions wrote a file under a random temporary name beside it
    (".NAME." and eight letters, digits or _) and kept the old one as
    ".NAME.old." and eight more; a killed run left them for good."""
    d, base = os.path.split(os.path.abspath(path))
    pattern = re.compile(r"\." + re.escape(base) + r"\.(old\.)?[a-z0-9_]{8}")
    try:
        names = os.listdir(d)
    except OSError:
        return
    for name in names:
        if pattern.fullmatch(name):
            _quiet_unlink(os.path.join(d, name))


def _put_back(old, final):
    """The old content (a second link kept at `old`) back under its final name.
    While the final name is still that same file, the rename does nothing,
    so the second link is removed after it."""
    os.replace(old, final)
    _quiet_unlink(old)


def _write_new(path, text, mode):
    """Create `path` exclusively (never through a link) and write `text` to disk."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
            f.flush()
            os.fchmod(f.fileno(), mode)
            os.fsync(f.fileno())
    except BaseException:
        _quiet_unlink(path)
        raise


def _quiet_unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _quiet_rmdir(path):
    try:
        os.rmdir(path)
    except OSError:
        pass
