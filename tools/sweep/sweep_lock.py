# Lock of a sweep's output directory: which sweep and workflow run there, and locks left by ones that are gone.
"""The lock of a sweep's output directory.

OUTPUT/.sweep/lock holds the process ids and start times of the kelvara-sweep that
runs there and of its workflow, and the host they run on, so that a lock whose
processes are gone is known as such: a new sweep takes it over, and `unlock`
releases it (and the workflow's own lock in OUTPUT/.snakemake/locks) by hand.
"""

import json
import os

import sweep_batch
from sweep_plan import PLAN_DIR


class Busy(Exception):
    """Another sweep of the same output directory is alive."""


class Lock:
    """OUTPUT/.sweep/lock: the process id and start time of the sweep that runs there,
    and of its workflow once started, so that a lock whose holders are gone is known."""

    def __init__(self, output):
        self.top = os.path.join(output, PLAN_DIR)
        self.path = os.path.join(self.top, "lock")
        self.held = False

    def _holder(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def alive(self, holder):
        """'sweep' or 'workflow' when that process of the holder still runs, else None."""
        if not holder:
            return None
        if holder.get("host") != os.uname().nodename:
            return "sweep"     # cannot be seen from here: taken as alive
        for role in ("sweep", "workflow"):
            pid = holder.get(role)
            if pid and sweep_batch.process_start(pid[0]) == pid[1]:
                return role
        return None

    def acquire(self):
        """Takes the lock; returns True when a stale lock of a sweep that is gone was replaced."""
        os.makedirs(self.top, exist_ok=True)
        me = {"sweep": [os.getpid(), sweep_batch.process_start(os.getpid())], "host": os.uname().nodename}
        stale = False
        for _ in range(3):
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            except FileExistsError:
                holder = self._holder()
                role = self.alive(holder)
                if role:
                    raise Busy(self._describe(holder, role))
                try:
                    os.remove(self.path)
                except FileNotFoundError:
                    pass
                stale = True
                continue
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(me, f)
            self.held = True
            self.me = me
            return stale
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
        self.me["workflow"] = [pid, sweep_batch.process_start(pid)]
        sweep_batch.write_atomically(self.path, json.dumps(self.me))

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
    holder = lock._holder()
    role = lock.alive(holder)
    if role:
        raise Busy(lock._describe(holder, role))
    left = workflow_locks(output) + ([lock.path] if os.path.exists(lock.path) else [])
    for path in left:
        os.remove(path)
    return f"released the lock of {output}" if left else f"{output} was not locked"


# ---------------------------------------------------------------- checks of the sites
