# Lock of a sweep's output directory: which sweep and workflow run there, and locks left by ones that are gone.
"""The lock of a sweep's output directory.

OUTPUT/.sweep/lock holds the process ids and start times of the kelvara-sweep that
runs there and of its workflow, and the host they run on, so that a lock whose
processes are gone is known as such: a new sweep takes it over, and `unlock`
releases it (and the workflow's own lock in OUTPUT/.snakemake/locks) by hand.
"""

import json
import os
import time

from .. import errors, locks
from . import batch
from .plan import PLAN_DIR


class Busy(Exception):
    """Another sweep of the same output directory is alive."""


class Refused(errors.Refused):
    """An output directory that a sweep must not write into (a link, say)."""


# Seconds that a new sweep waits for what an ended sweep started to end before it is refused.
ENDING_WAIT_SECONDS = 10.0
# File locked while a sweep judges the lock and removes it as stale.
TAKE_GUARD = "lock.take"
# Seconds for which an unreadable lock is taken as one still being written.
UNREADABLE_GRACE_SECONDS = 2.0


def _mtime(path):
    try:
        return os.lstat(path).st_mtime
    except OSError:
        return 0.0


class Lock:
    """OUTPUT/.sweep/lock: the process id and start time of the sweep that runs there,
    and of its workflow once started, so that a lock whose holders are gone is known."""

    def __init__(self, output):
        self.top = os.path.join(output, PLAN_DIR)
        self.path = os.path.join(self.top, "lock")
        self.held = False

    def _holder(self):
        """(holder, inode) of the lock file, holder None when it cannot be read."""
        try:
            with open(self.path, encoding="utf-8") as f:
                return json.load(f), os.fstat(f.fileno()).st_ino
        except OSError:
            return None, None
        except ValueError:
            try:
                return None, os.lstat(self.path).st_ino
            except OSError:
                return None, None

    def alive(self, holder):
        """'sweep' or 'workflow' when that process of the holder still runs, else None."""
        if not holder:
            return None
        if holder.get("host") != os.uname().nodename:
            return "sweep"     # cannot be seen from here: taken as alive
        for role in ("sweep", "workflow"):
            pid = holder.get(role)
            if pid and batch.process_start(pid[0]) == pid[1]:
                return role
        return None

    def acquire(self):
        """Takes the lock; returns True when a stale lock of a sweep that is gone was replaced.

        The lock is written whole under a name of this process and then linked into place,
        so that it is never seen empty; a stale lock is judged and removed by one sweep at a
        time, so that two sweeps never both take it."""
        if os.path.islink(self.top):
            raise Refused(f"{self.top} is a link: refused as a directory of the sweep")
        os.makedirs(self.top, exist_ok=True)
        me = {"sweep": [os.getpid(), batch.process_start(os.getpid())], "host": os.uname().nodename}
        mine = f"{self.path}.{os.getpid()}.tmp"
        fd = batch.create_exclusive(mine)
        try:
            try:
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    json.dump(me, f)
            except OSError as e:
                raise batch.named(e, self.path) from None
            stale = self._take(mine)
        finally:
            try:
                os.remove(mine)
            except FileNotFoundError:
                pass
        self.held = True
        self.me = me
        return stale

    def _take(self, mine):
        stale = False
        tries = 0
        ending = time.monotonic() + ENDING_WAIT_SECONDS
        while tries < 5:
            tries += 1
            try:
                os.link(mine, self.path)
                return stale
            except FileExistsError:
                pass
            # Judging a lock and removing it as stale happen under the guard, one sweep at a
            # time, so that no sweep removes a lock another has just taken.
            guard = locks.lock_file(os.path.join(self.top, TAKE_GUARD), "kelvara-sweep", blocking=True)
            try:
                holder, inode = self._holder()
                if inode is None:
                    continue                      # released meanwhile
                role = self.alive(holder)
                if role == "workflow" and time.monotonic() < ending:
                    # The sweep is gone and what it started is ending (a workflow stopping, a
                    # watchdog cancelling its jobs): give it a moment.
                    tries -= 1
                    time.sleep(0.2)
                    continue
                if role:
                    raise Busy(self._describe(holder, role))
                if holder is None and time.time() - _mtime(self.path) < UNREADABLE_GRACE_SECONDS:
                    time.sleep(0.1)               # a lock of an older sweep being written
                    continue
                os.remove(self.path)
                stale = True
            finally:
                guard.release()
        raise Busy(f"cannot take the lock {self.path}")

    def _describe(self, holder, role):
        pid = holder[role][0]
        if holder.get("host") != os.uname().nodename:
            return (f"a sweep on host {holder.get('host')} (process {pid}) holds {self.path}; "
                    "if it is gone, remove that file")
        if role == "sweep":
            return f"another kelvara-sweep (process {pid}) is running the sweep in {os.path.dirname(self.top)}"
        return (f"the workflow of an earlier sweep (process {pid}) is still ending in "
                f"{os.path.dirname(self.top)}; wait for it to end")

    def record_workflow(self, pid):
        self.me["workflow"] = [pid, batch.process_start(pid)]
        batch.write_atomically(self.path, json.dumps(self.me))

    def release(self):
        if self.held:
            try:
                os.remove(self.path)
            except FileNotFoundError:
                pass
            self.held = False


def workflow_locks(output):
    d = os.path.join(output, ".snakemake", "locks")
    try:
        return [os.path.join(d, n) for n in os.listdir(d)]
    except OSError:
        return []


def unlock(output):
    """--unlock: refuses (Busy) while a sweep of the directory runs, else removes the locks left;
    returns what it did."""
    lock = Lock(output)
    holder, _inode = lock._holder()
    role = lock.alive(holder)
    if role:
        raise Busy(lock._describe(holder, role))
    left = workflow_locks(output) + ([lock.path] if os.path.exists(lock.path) else [])
    for path in left:
        os.remove(path)
    return f"released the lock of {output}" if left else f"{output} was not locked"


# ---------------------------------------------------------------- checks of the sites
