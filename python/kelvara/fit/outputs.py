"""Where a fit writes: the files of a new fit renamed into the output directory one by one,
fit.json last, fit.json naming the size and hash of each file of its generation.

A fit's output directory DIR holds only the fit's own files (fit.json, the plots, one ready
working directory per model).  The new ones are written into a fresh scratch directory
inside DIR, "DIR/.kelvara-fit-XXXXXXXX", locked for the life of the fit; when all are
there, fit.json is given the list of the others, each with its size and SHA-256, and then
each file is renamed into its place in DIR, fit.json last, and what the previous fit had and
the new one has not is removed.  DIR itself is never renamed, so this works on a mount point
and where a directory cannot be exchanged in one rename, and DIR holds a fit.json at every
moment: until the last rename the previous fit's, then the new one's.  A file of DIR that
its fit.json does not list with its size and hash is a leftover of a fit that did not end
(`generation` says which); the next fit replaces or removes it.  The locks are those of
`kelvara.locks`: a later fit removes the scratch directories whose lock it can take, which
killed fits left, and a fit is refused while another writes DIR.
"""

import hashlib
import json
import os
import re
import shutil
import tempfile

from .. import errors, locks, whole_file
from . import FitError, InputError
from .forward import MODELS

PROG = "kelvara-fit"
# The entries a fit writes into DIR, and into each model's directory.
FIT_FILES = ("fit.json", "fit.png", "fit.svg", "posterior.png", "posterior.svg", "posterior.csv")
READY_ENTRIES = ("file_path.nml", "model_param.nml", "log.txt", "forcing", "output")
SCRATCH_MARK = ".kelvara-fit-"
# The lock file of a scratch directory where the file system has no flock.
LOCK_FILE = ".kelvara-fit.lock"
_RANDOM = re.compile(r"[a-z0-9_]{8}\Z")
# The field of fit.json that lists the other files of its generation.
FILES = "files"


class LockedDirectory:
    """A fresh directory made by tempfile.mkdtemp(prefix=..., dir=parent), locked until
    `release` (`kind`: how, see kelvara.locks); `path` is where it is."""

    def __init__(self, parent, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        try:
            self._lock = locks.lock_directory(self.path, LOCK_FILE, PROG, shown=parent)
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise
        self.kind = self._lock.kind

    def release(self):
        if self._lock is not None:
            self._lock.release()
            self._lock = None


def _scratch_name(name, prefix):
    return name.startswith(prefix) and bool(_RANDOM.match(name[len(prefix):]))


def remove_leftovers(parent, prefix):
    """Removes the directories `prefix` + 8 random characters in `parent` that this user
    owns and that no running fit holds locked.  Returns how many it removed."""
    removed = 0
    try:
        names = os.listdir(parent)
    except OSError:
        return 0
    for name in names:
        if not _scratch_name(name, prefix):
            continue
        path = os.path.join(parent, name)
        try:
            if os.path.islink(path) or os.lstat(path).st_uid != os.getuid():
                continue
            if locks.held(path, LOCK_FILE):
                continue          # a running fit's
        except OSError:
            continue
        shutil.rmtree(path, ignore_errors=True)
        removed += 1
    return removed


def _others_running(parent, prefix, mine):
    """Whether a scratch directory in `parent` other than `mine` is held by a running fit."""
    try:
        names = os.listdir(parent)
    except OSError:
        return False
    for name in names:
        path = os.path.join(parent, name)
        if name != os.path.basename(mine) and _scratch_name(name, prefix):
            try:
                if locks.held(path, LOCK_FILE):
                    return True
            except OSError:
                continue
    return False


def _digest(path, sync=False):
    """(size, SHA-256 in hex) of the regular file at `path`; with `sync`, its data is synced
    to disk first."""
    h = hashlib.sha256()
    size = 0
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            size += len(chunk)
            h.update(chunk)
        if sync:
            os.fsync(f.fileno())
    return size, h.hexdigest()


def _files(top, skip=()):
    """The relative paths ("/" between names) of the regular files under `top`, sorted;
    the entries named in `skip` at the top are left out."""
    out = []
    for root, dirs, files in os.walk(top):
        rel = os.path.relpath(root, top)
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in skip]
            files = [f for f in files if f not in skip]
        for name in files:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                out.append(name if rel == "." else os.path.join(rel, name).replace(os.sep, "/"))
    return sorted(out)


def _read_doc(directory):
    """The content of fit.json in `directory`, None when there is none or it is not whole."""
    try:
        with open(os.path.join(directory, "fit.json"), "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return None


def generation(directory):
    """The fit in `directory` as its fit.json describes it: (doc, leftovers), doc the
    content of fit.json (None when there is none or it is not whole) and leftovers the
    relative paths of the files in `directory` that are not of its generation: not listed
    in it, or listed with another size or hash (a fit that did not end wrote them; they are
    not the fit's).  fit.json of a fit that lists no files (written by an earlier version)
    gives leftovers None: nothing can be told.  The scratch directories are no files of DIR."""
    doc = _read_doc(directory)
    listed = doc.get(FILES) if isinstance(doc, dict) else None
    if not isinstance(listed, dict):
        return doc, None
    scratch = [n for n in os.listdir(directory) if _scratch_name(n, SCRATCH_MARK)]
    leftovers = []
    for rel in _files(directory, skip=scratch + ["fit.json"]):
        entry = listed.get(rel)
        try:
            ok = isinstance(entry, dict) and list(_digest(os.path.join(directory, rel))) == \
                [entry.get("size"), entry.get("sha256")]
        except OSError:
            ok = False
        if not ok:
            leftovers.append(rel)
    return doc, leftovers


def _check_previous(output):
    """Refuses an output path that is a link or not a directory, or a directory holding
    anything but a fit's own files, or one of those files or directories as a link, or one
    of its files as a FIFO, a device, a socket or a directory."""
    if os.path.islink(output):
        raise InputError(f"{output}: the output directory is a symbolic link; give the directory itself")
    if not os.path.lexists(output):
        return
    if not os.path.isdir(output):
        raise InputError(f"{output}: the output path exists and is not a directory")
    for name in sorted(os.listdir(output)):
        path = os.path.join(output, name)
        if _scratch_name(name, SCRATCH_MARK) and os.path.isdir(path) and not os.path.islink(path):
            continue              # a fit's scratch: a running one's, or one that a killed fit left
        if name not in FIT_FILES and name not in MODELS:
            raise InputError(f"{output}: the output directory holds {name!r}, which no fit writes; "
                             f"give an empty or new directory (a fit replaces its output directory whole)")
        if os.path.islink(path):
            raise InputError(f"{path}: a symbolic link where the fit writes; refused")
        if name in MODELS and os.path.isdir(path):
            for inner in _walk(path):
                if os.path.islink(inner):
                    raise InputError(f"{inner}: a symbolic link where the fit writes; refused")
                if whole_file.special_kind(inner) not in (None, "a directory"):
                    _refuse_special(inner)
        elif name not in MODELS:
            _refuse_special(path)


def _refuse_special(path):
    try:
        whole_file.refuse_special(path)
    except errors.Refused as err:
        raise InputError(str(err)) from None


def _walk(top):
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            yield os.path.join(root, name)


class Output:
    """The output directory of one fit: checked, made and its scratch made and locked at once
    (before the fit), filled under `path`, put in place by `commit`, its scratch removed by
    `discard`.

    `shown` is the output directory as the user names it, `final` its absolute path; `path`
    the scratch directory to fill; `lock_kind` how its scratch is locked (kelvara.locks);
    `stale` the names of the previous fit's entries that the new one does not have (known
    once `commit` ran)."""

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
        # What earlier versions left beside DIR when killed.
        remove_leftovers(parent, f".{name}{SCRATCH_MARK}")
        self._made = not os.path.isdir(self.final)
        self._scratch = None
        self.path = None
        self.stale = []
        try:
            if self._made:
                os.mkdir(self.final)
            remove_leftovers(self.final, SCRATCH_MARK)
            self._scratch = LockedDirectory(self.final, SCRATCH_MARK)
        except OSError as err:
            self._unmake()
            raise FitError(f"{self.shown}: cannot write the output there: {err.strerror}") from None
        except BaseException:
            self._unmake()
            raise
        self.path = self._scratch.path
        self.lock_kind = self._scratch.kind
        if self._scratch.kind is not None and _others_running(self.final, SCRATCH_MARK, self.path):
            self.discard()
            raise FitError(f"{self.shown}: another kelvara-fit is writing this output directory; "
                           "nothing written")

    def inside(self, *names):
        """The path of an entry of the new output while it is being written."""
        return os.path.join(self.path, *names)

    def final_path(self, *names):
        """The path the entry will have once in place, as the user named the output directory."""
        return os.path.join(self.shown, *names)

    def commit(self):
        """Lists in fit.json the size and hash of every other file of the new output, renames
        each into its place in DIR, fit.json last, then removes what DIR holds that is not of
        the new generation; `stale` then names what the previous fit held that the new lacks.
        Until fit.json is renamed, DIR holds the previous fit's; a file renamed before then
        does not match it and counts as a leftover (`generation`)."""
        doc_path = self.inside("fit.json")
        with open(doc_path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
        new = _files(self.path, skip=(LOCK_FILE, "fit.json"))
        listed = {}
        for rel in new:
            size, digest = _digest(self.inside(rel), sync=True)
            listed[rel] = {"size": size, "sha256": digest}
        doc[FILES] = listed
        whole = self.inside(".fit.json.whole")
        with open(whole, "x", encoding="utf-8") as f:
            json.dump(doc, f, indent=1, allow_nan=False)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(whole, doc_path)
        before = self._previous_entries(_read_doc(self.final))
        mode = 0o777 & ~_umask()
        for root, dirs, _ in os.walk(self.path):
            for d in dirs:
                rel = os.path.relpath(os.path.join(root, d), self.path)
                target = os.path.join(self.final, rel)
                if os.path.lexists(target) and not os.path.isdir(target):
                    os.unlink(target)       # a leftover where the new fit has a directory
                if not os.path.isdir(target):
                    os.mkdir(target, mode)
        touched = {self.final}
        for rel in new:
            target = os.path.join(self.final, rel)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)       # a leftover where the new fit has a file
            os.rename(self.inside(rel), target)
            touched.add(os.path.dirname(target))
        for d in touched:
            whole_file.sync_directory(d)
        os.rename(doc_path, os.path.join(self.final, "fit.json"))
        whole_file.sync_directory(self.final)
        ours = set(new) | {"fit.json"}
        self._remove_all_but(ours)
        after = {rel.split("/", 1)[0] for rel in ours}
        self.stale = sorted(before - after)
        self._made = False
        self.discard()

    def _previous_entries(self, previous):
        """The names in DIR of the previous fit's entries (those of its own generation)."""
        if not isinstance(previous, dict):
            return set()
        listed = previous.get(FILES)
        if isinstance(listed, dict):
            return {rel.split("/", 1)[0] for rel in listed} | {"fit.json"}
        # fit.json of an earlier version: all that DIR holds was that fit's
        return {n for n in os.listdir(self.final) if not _scratch_name(n, SCRATCH_MARK)}

    def _remove_all_but(self, ours):
        """Removes every file and directory of DIR that is not of the new generation `ours`
        (relative paths of its files), but the scratch directories."""
        for root, dirs, files in os.walk(self.final, topdown=False):
            rel_root = os.path.relpath(root, self.final)
            if rel_root != "." and _scratch_name(rel_root.split(os.sep, 1)[0], SCRATCH_MARK):
                continue
            for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
                rel = name if rel_root == "." else os.path.join(rel_root, name).replace(os.sep, "/")
                if rel not in ours:
                    try:
                        os.unlink(os.path.join(root, name))
                    except OSError:
                        pass
            if rel_root != ".":
                try:
                    os.rmdir(root)          # only when nothing of the new fit is in it
                except OSError:
                    pass

    def discard(self):
        """Removes the scratch (with the unfinished new output, when `commit` did not end)
        and DIR itself when this fit made it and it holds nothing."""
        if self.path is not None:
            shutil.rmtree(self.path, ignore_errors=True)
            self.path = None
        if self._scratch is not None:
            self._scratch.release()
            self._scratch = None
        self._unmake()

    def _unmake(self):
        if self._made:
            try:
                os.rmdir(self.final)
            except OSError:
                pass
            self._made = False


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
