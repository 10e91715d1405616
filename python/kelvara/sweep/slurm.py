# Slurm side of a sweep: what the user may ask for, one job array for all batches, and nothing left behind.
"""How kelvara-sweep runs a sweep's batches on Slurm.

`profile_settings` reads a Snakemake profile's Slurm settings (account, partition,
extra sbatch options).  `slurm_resources` sizes the batches from what the user may
use now: the partition's usable nodes (drained and down ones left out), its
MaxCPUsPerNode and MaxTime, and the association's and QOS limits where accounting
answers.  `SlurmRun` submits all batches as one job array (one sbatch), follows
every task with one squeue query per poll, retries a batch whose node failed on
other nodes, reports a job that can never start and cancels the array (one
scancel).  The job name is recorded in the output directory before anything is
submitted, every job is submitted held and released once its id is recorded, and a
watchdog process that outlives kelvara-sweep cancels the jobs when the sweep ends
without saying it is done (kill -9 included), looking for the job of an sbatch that
had not answered until that sbatch's time has passed; the next start of the same
sweep cancels whatever is left of the jobs recorded there first.

    python3 -m kelvara.sweep.slurm --watchdog OUTPUT_DIR   (started by kelvara-sweep; reads its standard input)
"""

import ctypes
import json
import math
import os
import pwd
import shlex
import signal
import subprocess
import sys
import threading
import time

from . import module_command, module_environment, plan

# Pending reasons of Slurm jobs that waiting never cures: the job asks for more than a
# limit allows, or for something the partition, account or QOS does not offer.
NEVER_STARTS = ("PartitionConfig", "PartitionNodeLimit", "PartitionTimeLimit", "AccountNotAllowed",
                "InvalidAccount", "InvalidQOS", "QOSNotAllowed", "BadConstraints", "MaxCpuPerAccount",
                "MaxMemPerLimit", "QOSMaxCpuPerJobLimit", "QOSMaxMemoryPerJob", "QOSMaxWallDurationPerJobLimit",
                "QOSMaxNodePerJobLimit", "QOSMinCpuNotSatisfied", "AssocMaxCpuPerJobLimit",
                "AssocMaxMemPerJob", "AssocMaxWallDurationPerJobLimit", "AssocMaxNodePerJobLimit",
                "AssocMaxCpuMinutesPerJobLimit", "QOSMaxCpuMinutesPerJobLimit", "QOSMaxBillingPerJob",
                "AssocMaxBillingPerJob")
# Seconds between two looks at the jobs (one squeue query for all of them, and the markers).
POLL_SECONDS = 0.5
# Seconds between two looks at the jobs of a detached sweep.
DETACHED_POLL_SECONDS = 2
# Seconds that the cluster may take to let go of a sweep's jobs after a cancel.
STOP_SECONDS = 120
# Seconds that sbatch is given to answer; and the seconds after that in which the controller may
# still act on a request it had received.  A job submitted by a sweep that is gone may show up in
# Slurm until both have passed.
SBATCH_SECONDS = 120
LANDING_SECONDS = 10
# Times a batch whose node failed is run again on other nodes (--node-retries).
NODE_RETRIES = 2
# Seconds after which batches that all wait are said, and then every so many seconds.
PENDING_FIRST_SECONDS = 10
PENDING_SAY_SECONDS = 60
# Seconds that a job that left the queue without its marker may take to show its end in accounting.
ACCOUNTING_SECONDS = 15
# Where a sweep's Slurm jobs are recorded (OUTPUT/.sweep/...), and the log of what was asked.
JOBS_FILE = "slurm-jobs.json"
LOG_FILE = "slurm.log"
# The counter that a sweep rewrites while it follows its jobs (OUTPUT/.sweep/...): its batch
# runners end when it stays the same for a minute.
HEARTBEAT_FILE = "heartbeat"
HEARTBEAT_EVERY_SECONDS = 10
# Node states in which a node takes no new job.
UNUSABLE_STATES = ("down", "drain", "drng", "drained", "draining", "fail", "failg", "maint", "inval",
                   "unk", "npc", "powered_down", "pow_dn", "powering_down", "future", "boot", "reboot")
# Node states that a node passes through (a controller just restarted, a node booting): waited for
# up to PASSING_SECONDS, then planned from the node's configured CPUs and memory.
PASSING_STATES = ("unk", "boot")
PASSING_SECONDS = 60
# Job states that end a task for good.
ENDED_STATES = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "OUT_OF_MEMORY", "NODE_FAIL", "PREEMPTED",
                "BOOT_FAIL", "DEADLINE", "REVOKED")


def user_name():
    return os.environ.get("USER") or pwd.getpwuid(os.getuid()).pw_name


def _query(command, timeout=60):
    """The standard output of a Slurm command, or None when it cannot be run or fails."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout if done.returncode == 0 else None


# ---------------------------------------------------------------- what the user may ask for

class Settings:
    """A profile's Slurm settings: whether it runs on Slurm, the account, the partition and
    extra sbatch options (slurm_extra)."""

    def __init__(self, slurm=False, account=None, partition=None, extra=()):
        self.slurm, self.account, self.partition, self.extra = slurm, account, partition, list(extra)


def profile_settings(profile):
    """The Settings of a profile's config.yaml (not on Slurm when it cannot be read)."""
    import yaml
    try:
        with open(os.path.join(profile, "config.yaml"), encoding="utf-8") as f:
            config = yaml.safe_load(f) or {}
    except (OSError, yaml.YAMLError):
        return Settings()
    if not isinstance(config, dict):
        return Settings()
    found = {}
    for entry in config.get("default-resources") or []:
        key, _, value = str(entry).partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        found[key.strip()] = value or None
    extra = shlex.split(found["slurm_extra"]) if found.get("slurm_extra") else []
    return Settings(bool(config.get("slurm")), found.get("slurm_account"), found.get("slurm_partition"), extra)


def _fields(text):
    """KEY=VALUE words of one line of scontrol -o."""
    return dict(word.split("=", 1) for word in text.split() if "=" in word)


def _tres(text):
    """{name: value} of a TRES list such as cpu=4,mem=2000M,node=1."""
    out = {}
    for item in (text or "").split(","):
        key, _, value = item.partition("=")
        if key and value:
            out[key.strip()] = value.strip()
    return out


def _mem_mb(text):
    """Megabytes of a Slurm memory size (1000, 1000M, 2G, 1T), or None."""
    if not text:
        return None
    scale = {"K": 1 / 1024, "M": 1, "G": 1024, "T": 1024 * 1024}
    unit = text[-1].upper()
    try:
        return int(float(text[:-1]) * scale[unit]) if unit in scale else int(text)
    except ValueError:
        return None


def _smallest(*values):
    values = [v for v in values if v is not None]
    return min(values) if values else None


def usable(state):
    """Whether a node in sinfo's short state (idle, mix, drain, down*, ...) takes jobs now."""
    return not state.endswith("*") and state.rstrip("~#!%$@^-+") not in UNUSABLE_STATES


# Limits of an association (sacctmgr show assoc) and of a QOS (show qos), by their fields:
# (field, what it bounds).  "job" limits bound one batch job, "run" ones the batches running at
# once, "submit" ones the jobs submitted (each task of the array counts).
ASSOC_FIELDS = (("MaxTRES", "job"), ("MaxTRESPerNode", "job"), ("GrpTRES", "run"), ("MaxJobs", "jobs"),
                ("MaxSubmit", "submit"), ("GrpJobs", "jobs"), ("GrpSubmit", "submit"), ("MaxWall", "wall"))
QOS_FIELDS = (("MaxTRES", "job"), ("MaxTRESPerNode", "job"), ("GrpTRES", "run"), ("MaxTRESPerUser", "run"),
              ("MaxTRESPerAccount", "run"), ("MaxJobsPerUser", "jobs"), ("MaxJobsPerAccount", "jobs"),
              ("GrpJobs", "jobs"), ("MaxSubmitJobsPerUser", "submit"), ("MaxSubmitJobsPerAccount", "submit"),
              ("GrpSubmitJobs", "submit"), ("MaxWall", "wall"))


# The names that sacctmgr's modify takes, where show names a field otherwise.
SHOWN_AS = {"MaxSubmit": "MaxSubmitJobs", "GrpSubmit": "GrpSubmitJobs"}


class Limits:
    """The user's association and QOS limits where accounting answers (`read` False where it
    does not): lists of (value, where) by what they bound: "cpus" and "mem" of one job (MB),
    "minutes", "run_cpus" and "run_mem" of the jobs running at once, "run_jobs" running at
    once, "submit" jobs submitted."""

    def __init__(self):
        self.read = True
        self.found = {k: [] for k in ("cpus", "mem", "minutes", "run_cpus", "run_mem", "run_jobs", "submit")}

    def take(self, field, kind, text, source):
        if not text:
            return
        field = SHOWN_AS.get(field, field)
        if kind == "wall":
            minutes = plan.minutes_of(text)
            if minutes is not None:
                self.found["minutes"].append((minutes, f"{source} (MaxWall={text})"))
            return
        if kind in ("jobs", "submit"):
            if text.isdigit():
                self.found["run_jobs" if kind == "jobs" else "submit"].append((int(text), f"{source} ({field}={text})"))
            return
        tres = _tres(text)
        cpu, mem = tres.get("cpu"), _mem_mb(tres.get("mem"))
        if cpu and cpu.isdigit():
            # No one job can have more than a limit of the jobs running at once either.
            self.found["cpus"].append((int(cpu), f"{source} ({field} cpu={cpu})"))
            if kind == "run":
                self.found["run_cpus"].append((int(cpu), f"{source} ({field} cpu={cpu})"))
        if mem is not None:
            self.found["mem"].append((mem, f"{source} ({field} mem={tres['mem']})"))
            if kind == "run":
                self.found["run_mem"].append((mem, f"{source} ({field} mem={tres['mem']})"))

    def smallest(self, key):
        """(value, [where of each limit of that value]) of the smallest limit of `key`, or (None, [])."""
        values = self.found[key]
        if not values:
            return None, []
        low = min(v for v, _ in values)
        return low, [w for v, w in values if v == low]


def association_limits(account, partition):
    """The Limits of the user's association (for `account` and `partition` where given) and of
    its QOS, by sacctmgr."""
    user = user_name()
    limits = Limits()
    names = [f for f, _ in ASSOC_FIELDS]
    command = ["sacctmgr", "-n", "-P", "show", "assoc", "where", f"user={user}",
               "format=Account,Partition," + ",".join(names) + ",QOS"]
    if account:
        command.append(f"account={account}")
    out = _query(command)
    if out is None:
        limits.read = False
        return limits
    qos_names = set()
    for line in out.splitlines():
        parts = line.split("|")
        if len(parts) != len(names) + 3 or (partition and parts[1] and parts[1] != partition):
            continue
        for (field, kind), text in zip(ASSOC_FIELDS, parts[2:-1]):
            limits.take(field, kind, text, f"the association of user {user}")
        qos_names.update(q for q in parts[-1].split(",") if q)
    if account:
        # The account's own association: its Grp limits bound all its users' jobs together (its
        # Max limits are only what a user's association inherits where it sets none).
        out = _query(["sacctmgr", "-n", "-P", "show", "assoc", "where", f"account={account}",
                      "format=User,Partition," + ",".join(names)])
        if out is None:
            limits.read = False
        for line in (out or "").splitlines():
            parts = line.split("|")
            if len(parts) != len(names) + 2 or parts[0] or (partition and parts[1] and parts[1] != partition):
                continue
            for (field, kind), text in zip(ASSOC_FIELDS, parts[2:]):
                if field.startswith("Grp"):
                    limits.take(field, kind, text, f"the association of account {account}")
    if qos_names:
        names = [f for f, _ in QOS_FIELDS]
        out = _query(["sacctmgr", "-n", "-P", "show", "qos", "format=Name," + ",".join(names)])
        if out is None:
            limits.read = False
        for line in (out or "").splitlines():
            parts = line.split("|")
            if len(parts) != len(names) + 1 or parts[0] not in qos_names:
                continue
            for (field, kind), text in zip(QOS_FIELDS, parts[1:]):
                limits.take(field, kind, text, f"QOS {parts[0]}")
    return limits


def max_array_size():
    """The cluster's MaxArraySize (scontrol show config), or None."""
    for line in (_query(["scontrol", "show", "config"]) or "").splitlines():
        key, _, value = line.partition("=")
        if key.strip() == "MaxArraySize" and value.strip().isdigit():
            return int(value.strip())
    return None


def queued_jobs():
    """How many jobs (array tasks each) of the user Slurm lists now, or 0."""
    out = _query(["squeue", "-h", "-r", "-u", user_name(), "-o", "%i"])
    return len(out.split()) if out else 0


def passing(state):
    """Whether a node's short state is one it passes through (unk, boot; with any flag)."""
    return state.rstrip("*~#!%$@^-+") in PASSING_STATES


def partition_nodes(settings, take_passing=False):
    """The nodes of the partition by one sinfo: (usable rows (node, partition, CPUs, MB),
    nodes left out as "NAME (STATE)", rows of nodes in a passing state).  With take_passing
    those are among the usable rows, by their configured CPUs and memory."""
    command = ["sinfo", "-h", "-N", "-o", "%N|%P|%c|%m|%t"]
    if settings.partition:
        command += ["-p", settings.partition]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise RuntimeError(f"cannot ask Slurm for its nodes (sinfo): {e}") from None
    if done.returncode != 0:
        raise RuntimeError(f"sinfo failed: {' '.join(done.stderr.split())}")
    rows, left_out, passing_rows = [], [], []
    for line in done.stdout.splitlines():
        parts = line.split("|")
        if len(parts) != 5:
            continue
        node, part, cpus, mem, state = parts
        if settings.partition is None and not part.endswith("*"):
            continue
        row = (node, part.rstrip("*"), int(cpus), int(mem.rstrip("+")))
        if passing(state):
            passing_rows.append(row + (state,))
            if take_passing:
                rows.append(row)
            continue
        if not usable(state):
            left_out.append(f"{node} ({state})")
            continue
        rows.append(row)
    return rows, left_out, passing_rows


def slurm_resources(settings, note=None):
    """What one batch job may ask for on the partition now: the smallest usable node's CPUs
    and memory, within the partition's MaxCPUsPerNode and MaxTime and the user's limits;
    raises RuntimeError when Slurm cannot be asked or offers no usable node.  Nodes in a
    passing state (unk, boot) are waited for up to PASSING_SECONDS, then planned from their
    configured CPUs and memory; note(text) says both."""
    note = note or (lambda text: None)
    rows, left_out, waiting = partition_nodes(settings)
    if waiting:
        names = ", ".join(f"{r[0]} ({r[4]})" for r in waiting)
        note(f"waiting up to {PASSING_SECONDS} s for nodes that Slurm does not know the state of yet: {names}")
        deadline = time.monotonic() + PASSING_SECONDS
        while waiting and time.monotonic() < deadline:
            time.sleep(1)
            rows, left_out, waiting = partition_nodes(settings)
        if waiting:
            rows, left_out, waiting = partition_nodes(settings, take_passing=True)
        if waiting:
            note(f"nodes planned from their configuration, their state still passing after {PASSING_SECONDS} s: "
                 + ", ".join(f"{r[0]} ({r[4]})" for r in waiting))
    partition = settings.partition or (rows[0][1] if rows else None)
    if not rows:
        raise RuntimeError(f"Slurm shows no usable node in partition {partition or '(the default)'}"
                           + (f": {', '.join(left_out)}" if left_out else ""))
    nodes = {r[0] for r in rows}
    cpus = min(r[2] for r in rows)
    mem = min(r[3] for r in rows)
    limits = []
    info = _fields(_query(["scontrol", "-o", "show", "partition", partition]) or "")
    per_node = info.get("MaxCPUsPerNode", "UNLIMITED")
    if per_node.isdigit() and int(per_node) < cpus:
        cpus = int(per_node)
        limits.append(f"partition {partition} (MaxCPUsPerNode={per_node})")
    minutes = plan.minutes_of(info.get("MaxTime", "UNLIMITED"))
    found = association_limits(settings.account, partition)
    notes = []
    if not found.read:
        notes.append("the limits of the account and its QOS could not be read (sacctmgr did not answer): "
                     "the batches are sized by the nodes and the partition alone")
    low, where = found.smallest("cpus")
    if low is not None and low < cpus:
        cpus = low
        limits += where
    cpus = max(1, cpus)
    # Nodes that differ in CPUs or memory (within the limits): a class of batches for each.
    cap = _smallest(int(per_node) if per_node.isdigit() else None, low)
    cap_mem = found.smallest("mem")[0]
    shapes = {}
    for r in rows:
        key = (max(1, _smallest(r[2], cap)), _smallest(r[3], cap_mem))
        shapes[key] = shapes.get(key, 0) + 1
    classes = sorted(((c, m, k) for (c, m), k in shapes.items()), reverse=True) if len(shapes) > 1 else None
    mem = _smallest(mem, found.smallest("mem")[0])
    minutes = _smallest(minutes, found.smallest("minutes")[0])
    # The batches that may run at once: by the limits of CPUs, memory and jobs running at once.
    parallel, parallel_where = None, []
    batch_mem = plan.MEM_MB_BASE + plan.MEM_MB_PER_WORKER * cpus
    if mem:
        batch_mem = min(batch_mem, mem)
    for key, per_batch in (("run_cpus", cpus), ("run_mem", batch_mem), ("run_jobs", 1)):
        for value, w in found.found[key]:
            count = max(1, value // per_batch)
            if parallel is None or count < parallel:
                parallel, parallel_where = count, [w]
            elif count == parallel:
                parallel_where.append(w)
    # The batches that may be submitted: by the submit limits, less the jobs queued already,
    # and by the largest array.
    max_batches, count_limit = None, None
    submit, submit_where = found.smallest("submit")
    if submit is not None:
        queued = queued_jobs()
        max_batches = submit - queued
        count_limit = "; ".join(submit_where) + (f" with {queued} job(s) queued already" if queued else "")
        if max_batches < 1:
            raise RuntimeError(f"no batch can be submitted: {count_limit}; wait until jobs have ended")
    array = max_array_size()
    if array is not None and (max_batches is None or array - 1 < max_batches):
        max_batches, count_limit = array - 1, f"the cluster's MaxArraySize={array}"
    resources = plan.Resources(cpus, nodes=len(nodes), mem_mb=mem, minutes=minutes, slurm=True,
                               partition=partition, parallel=parallel, max_batches=max_batches,
                               count_limit=count_limit, classes=classes)
    resources.parallel_limit = "; ".join(parallel_where)
    resources.run_limits = {k: found.found[k] for k in ("run_cpus", "run_mem")}
    resources.notes = notes
    resources.left_out = left_out
    resources.limits = limits
    return resources


# ---------------------------------------------------------------- jobs left by an earlier sweep

def _jobs_path(output):
    return os.path.join(output, plan.PLAN_DIR, JOBS_FILE)


def record_jobs(output, name, ids, submitting_until=None, detached=False):
    """Records the job name (before anything is submitted) and the ids of a sweep's jobs; while
    an sbatch is under way, also the time (seconds since the epoch) until which its job may
    still show up in Slurm; and whether the sweep left its jobs to run on (--detach)."""
    from . import batch as batch_runner
    record = {"name": name, "ids": ids}
    if submitting_until is not None:
        record["submitting_until"] = submitting_until
    if detached:
        record["detached"] = True
    batch_runner.write_atomically(_jobs_path(output), json.dumps(record) + "\n")


def read_record(output):
    """The record of a sweep's jobs in `output`, or None."""
    try:
        with open(_jobs_path(output), encoding="utf-8") as f:
            record = json.load(f)
        if isinstance(record, dict) and isinstance(record.get("name"), str):
            return record
    except (OSError, ValueError):
        pass
    return None


def _array_id(job):
    return job.split("_")[0]


def _ranges(numbers):
    """An sbatch --array list of the ascending `numbers`: 1-3,5."""
    out, start = [], None
    for i, k in enumerate(numbers):
        if start is None:
            start = k
        if i + 1 == len(numbers) or numbers[i + 1] != k + 1:
            out.append(str(start) if start == k else f"{start}-{k}")
            start = None
    return ",".join(out)


def _indices(text):
    """The numbers of an --array list such as 1-3,5."""
    out = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        out += list(range(int(low), int(high or low) + 1))
    return out


def listed_jobs(name):
    """Ids of the jobs of the user named `name` that Slurm still lists."""
    out = _query(["squeue", "-h", "-u", user_name(), "-n", name, "-o", "%i"])
    return out.split() if out else []


def cancel_named(name, seconds=STOP_SECONDS, log=None):
    """Cancels every job of the user named `name` and waits until Slurm lists none of them;
    returns the ids still listed after `seconds` (empty when all are gone)."""
    deadline = time.monotonic() + seconds
    cancelled = False
    while True:
        jobs = listed_jobs(name)
        if not jobs:
            return []
        if not cancelled or time.monotonic() > deadline - seconds / 2:
            _query(["scancel", "-u", user_name(), "-n", name])
            if log:
                log(f"scancel -n {name}: {' '.join(jobs)}")
            cancelled = True
        if time.monotonic() > deadline:
            return jobs
        time.sleep(POLL_SECONDS)


def end_recorded(output, found=None, log=None):
    """Cancels every job under the name recorded in `output`.  Where the record says that an
    sbatch was under way, keeps looking for its job by that name until it shows up (an id the
    record does not hold) or until that sbatch's time has passed, and keeps the record meanwhile.
    found(jobs) is called with the ids of the jobs found, once.  Removes the record once nothing
    is left; returns the ids that Slurm still lists (empty when all are gone)."""
    record = read_record(output)
    if record is None:
        return []
    name = record["name"]
    until = record.get("submitting_until")
    known = {str(j) for j in record.get("ids") or []}
    told = False
    while True:
        jobs = listed_jobs(name)
        landed = any(_array_id(j) not in known for j in jobs)
        left = []
        if jobs:
            if found and not told:
                found(jobs)
                told = True
            left = cancel_named(name, log=log)
        if not isinstance(until, (int, float)) or landed or time.time() >= until:
            break
        time.sleep(POLL_SECONDS)
    if not left:
        try:
            os.remove(_jobs_path(output))
        except FileNotFoundError:
            pass
    return left


def follow_detached(output, say):
    """Where the jobs recorded in `output` were left to run by a sweep with --detach (and were
    all submitted): waits until Slurm lists none of them, then removes the record.  Raises
    RuntimeError when Slurm cannot be asked."""
    record = read_record(output)
    if record is None or not record.get("detached") or record.get("submitting_until"):
        return
    name = record["name"]
    told = False
    while True:
        out = _query(["squeue", "-h", "-u", user_name(), "-n", name, "-o", "%i"])
        if out is None:
            raise RuntimeError(f"cannot ask Slurm (squeue) for the jobs {name} submitted with --detach; "
                               "run again when it answers")
        if not out.split():
            break
        if not told:
            say(f"the batches submitted with --detach ({name}) are still running: following them until they end")
            told = True
        time.sleep(DETACHED_POLL_SECONDS)
    try:
        os.remove(_jobs_path(output))
    except FileNotFoundError:
        pass


def cancel_left_jobs(output, say):
    """Before anything else: cancels the jobs that an earlier sweep of `output` recorded and
    left behind (that sweep was killed and its watchdog could not end them)."""
    record = read_record(output)
    if record is None:
        return
    name = record["name"]
    until = record.get("submitting_until")
    if isinstance(until, (int, float)) and until > time.time():
        say(f"an earlier sweep of this directory was stopped while Slurm took its jobs ({name}); "
            f"looking for them for up to {math.ceil(until - time.time())} s")
    left = end_recorded(output, found=lambda jobs: say(
        f"cancelling Slurm jobs {', '.join(jobs)} ({name}) that an earlier sweep of this directory left"))
    if left:
        say(f"Slurm still lists jobs {', '.join(left)} of the earlier sweep")


# ---------------------------------------------------------------- one sweep's job array

class SlurmRun:
    """The batches of one sweep run as one Slurm job array: submitted with one sbatch, followed
    with one squeue query per poll, cancelled with one scancel.  Looks like the workflow to
    kelvara-sweep: `interrupt`, `wait`, `interrupted`, `reason`."""

    def __init__(self, output, tag, plan_file, settings, resources, node_retries=NODE_RETRIES, tell=None,
                 detach=False):
        from . import batch as batch_runner
        self.detached = detach               # submitted and left to run: no watchdog, no counter
        self.tell = tell or (lambda text: None)   # says a line on the sweep's terminal
        self.pending_said = None                  # when the pending batches were last said
        self.output = output
        self.top = os.path.join(output, plan.PLAN_DIR)
        self.name = f"kelvara_{tag.strip('_')}"
        with open(plan_file, encoding="utf-8") as f:
            self.batches = json.load(f)["batches"]
        self.settings, self.resources = settings, resources
        self.node_retries = node_retries
        self.interrupted = None
        self.reason = None
        self.problems = []
        self.log_path = os.path.join(self.top, LOG_FILE)
        self.log_file = open(self.log_path, "a", encoding="utf-8")
        self.script = os.path.join(self.top, "batches", "job.sh")
        runner = " ".join(shlex.quote(word) for word in module_command("batch"))
        prefix = os.path.join(self.top, "batches", tag)
        path = module_environment()["PYTHONPATH"]
        text = ("#!/bin/sh\n# A batch job of a kelvara sweep: task N runs batch N, or the batch file given.\n"
                f"PYTHONPATH={shlex.quote(path)}\nexport PYTHONPATH\n"
                f"exec {runner} \"${{1:-{prefix}${{SLURM_ARRAY_TASK_ID}}.json}}\"\n")
        batch_runner.write_atomically(self.script, text)
        os.chmod(self.script, 0o755)
        self.heartbeat = os.path.join(self.top, HEARTBEAT_FILE)
        self.beats = 0
        self.beating = threading.Event()     # set: the counter is no longer rewritten
        self.watchdog = None
        if not detach:
            self._beat()
            threading.Thread(target=self._keep_beating, daemon=True).start()
            self.watchdog = subprocess.Popen(module_command("slurm", "--watchdog", output),
                                             env=module_environment(), stdin=subprocess.PIPE, stdout=self.log_file,
                                             stderr=subprocess.STDOUT, start_new_session=True)
        self.proc = self.watchdog      # the process the lock records beside the sweep's own
        self.jobs = {}                 # job id -> batch index (tasks as ARRAY_TASK)
        self.ids = []                  # the ids sbatch gave, as recorded
        self.submitting = None         # while an sbatch is under way: until when its job may show up
        self.done = set()
        self.retries = {}
        self.failed_nodes = {}
        self.gone_since = {}

    def _keep_beating(self):
        """Rewrites the counter every HEARTBEAT_EVERY_SECONDS while the sweep follows its jobs,
        also while an sbatch or a cancel takes its time."""
        while not self.beating.wait(HEARTBEAT_EVERY_SECONDS):
            self._beat()

    def _beat(self):
        """Rewrites the counter that the batch runners watch."""
        from . import batch as batch_runner
        self.beats += 1
        try:
            batch_runner.write_atomically(self.heartbeat, f"{self.beats}\n")
        except OSError as e:
            self.log(f"the counter {self.heartbeat} could not be written: {e.strerror}")

    def log(self, text):
        self.log_file.write(f"{time.strftime('%H:%M:%S')} {text}\n")
        self.log_file.flush()

    def _shape(self, k):
        """(CPUs, MB, minutes) that batch k asks for."""
        b = self.batches[k - 1]
        return b["workers"], b["mem_mb"], b["runtime"]

    def _sbatch(self, shape, array=None, batch_file=None, exclude=()):
        """Submits one job (an array of the batches of one shape, or one batch file) held, by
        an sbatch in the sweep's process group that is killed when the sweep ends; returns its id."""
        w, mem, minutes = shape
        command = ["sbatch", "--parsable", "--hold", "--job-name", self.name, "--nodes", "1", "--ntasks", "1",
                   "--cpus-per-task", str(w), "--mem", f"{mem}M", "--time", str(minutes), "--no-requeue",
                   "--chdir", self.output, "--output", os.path.join(self.top, "batches", "slurm-%A_%a.out")]
        if self.settings.account:
            command += ["--account", self.settings.account]
        if self.resources.partition:
            command += ["--partition", self.resources.partition]
        if array:
            command += ["--array", array]
        if exclude:
            command += ["--exclude", ",".join(sorted(exclude))]
        command += self.settings.extra + [self.script] + ([batch_file] if batch_file else [])
        self.log(" ".join(shlex.quote(c) for c in command))
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=SBATCH_SECONDS,
                                  stdin=subprocess.DEVNULL, preexec_fn=_killed_with(os.getpid()))
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"sbatch did not answer within {SBATCH_SECONDS} s") from None
        except OSError as e:
            self.submitting = None
            raise RuntimeError(f"sbatch could not be run: {e}") from None
        if done.returncode < 0:
            raise RuntimeError(f"sbatch was ended by {signal.Signals(-done.returncode).name}") from None
        if done.returncode != 0:
            self.submitting = None
            text = " ".join((done.stderr or done.stdout).split())
            self.log(f"sbatch: {text}")
            hint = refusal_hint(text)
            raise RuntimeError(f"Slurm refused the batch job: {text.removeprefix('sbatch: error: ')} "
                               f"(it asks for {w} CPUs, {mem} MB and {minutes} minutes per batch"
                               + (f", {len(_indices(array))} batches" if array else "") + f"; {hint})")
        return done.stdout.strip().split(";")[0]

    def _submit(self, **what):
        """One job submitted held: the name is recorded with sbatch's time before it is asked (so
        that whatever outlives the sweep looks for the job until then), the id once it answers,
        and then the job is released.  Returns the id."""
        self.submitting = time.time() + SBATCH_SECONDS + LANDING_SECONDS
        record_jobs(self.output, self.name, self.ids, self.submitting, self.detached)
        job = self._sbatch(**what)
        self.ids.append(job)
        self.submitting = None
        record_jobs(self.output, self.name, self.ids, detached=self.detached)
        if self.interrupted is None:
            try:
                done = subprocess.run(["scontrol", "release", job], capture_output=True, text=True, timeout=60,
                                      stdin=subprocess.DEVNULL)
                text = " ".join((done.stderr or done.stdout).split()) if done.returncode else None
            except (OSError, subprocess.TimeoutExpired) as e:
                text = str(e)
            # scontrol answers an error for a task that it released but that cannot start as
            # asked (the poll then reports it); the job is only refused while it is still held.
            if text is not None and self._held(job):
                raise RuntimeError(f"Slurm did not release the held job {job}: {text}")
        return job

    def _held(self, job):
        """Whether Slurm holds a task of job `job` (True too where squeue does not answer)."""
        out = _query(["squeue", "-h", "-r", "-j", job, "-o", "%r"], timeout=30)
        return out is None or "JobHeldUser" in out.split()

    def submit(self):
        """Records the job name, submits the batches as one job array (one for each shape of
        batch where the nodes differ: task k runs batch k) and records the ids; returns the first."""
        record_jobs(self.output, self.name, [], detached=self.detached)
        shapes = {}
        for k in range(1, len(self.batches) + 1):
            shapes.setdefault(self._shape(k), []).append(k)
        first = None
        for shape, ks in shapes.items():
            job = self._submit(shape=shape, array=_ranges(ks))
            for k in ks:
                self.jobs[f"{job}_{k}"] = k
            self.log(f"submitted job array {job} of {len(ks)} batch(es)")
            first = first or job
        return first

    def _marker_done(self, k):
        return os.path.exists(self.batches[k - 1]["output"])

    def _retry(self, k, node, state):
        """Runs batch k again on other nodes, with only its members that have no status yet."""
        from . import batch as batch_runner
        self.failed_nodes.setdefault(k, set()).add(node)
        count = self.retries.get(k, 0) + 1
        self.retries[k] = count
        entry = self.batches[k - 1]
        with open(entry["file"], encoding="utf-8") as f:
            batch = json.load(f)
        batch["members"] = [m for m in batch["members"]
                            if not os.path.exists(os.path.join(m["directory"], "status.json"))]
        path = entry["file"].replace(".json", f".retry{count}.json")
        batch_runner.write_atomically(path, json.dumps(batch))
        job = self._submit(shape=self._shape(k), batch_file=path, exclude=self.failed_nodes[k])
        self.jobs[job] = k
        said = (f"batch {k}: {state} on node {node}; run again as job {job} (retry {count} of "
                f"{self.node_retries}), not on {', '.join(sorted(self.failed_nodes[k]))}")
        self.log(said)
        self.tell(said)

    def _members_left(self, k):
        with open(self.batches[k - 1]["file"], encoding="utf-8") as f:
            members = json.load(f)["members"]
        return [m["id"] for m in members if not os.path.exists(os.path.join(m["directory"], "status.json"))]

    def _ended(self, k, job, state, node):
        """A job of batch k that left the queue without its marker."""
        del self.jobs[job]
        if state == "NODE_FAIL" and self.retries.get(k, 0) < self.node_retries:
            self._retry(k, node, state)
            return
        left = self._members_left(k)
        named = ", ".join(left[:3]) + (f" and {len(left) - 3} more" if len(left) > 3 else "")
        cause = f"node {node} failed under it" if state == "NODE_FAIL" else f"it ended as {state} on node {node}"
        tries = f" ({self.retries[k]} retries on other nodes)" if self.retries.get(k) else ""
        self.problems.append(f"batch {k} (Slurm job {job}): {cause}{tries}; {len(left)} member(s) not run"
                             + (f": {named}" if left else ""))
        self.log(self.problems[-1])
        self.done.add(k)

    def _states(self, ids):
        """{task id: (state, reason, node, CPUs, memory)} of the listed tasks, by one squeue query."""
        out = _query(["squeue", "-h", "-r", "-j", ",".join(ids), "-o", "%i|%T|%r|%N|%C|%m"], timeout=30)
        if out is None:
            return None
        states = {}
        for line in out.splitlines():
            parts = line.split("|")
            if len(parts) == 6:
                states[parts[0]] = tuple(parts[1:])
        return states

    def _beyond_limit(self, reason, cpus, mem):
        """Where a job pends for a limit of the jobs running at once that its own request
        exceeds (it can never start): the limit's text, else None."""
        kind = "run_cpus" if "Cpu" in reason else "run_mem" if "Mem" in reason else None
        if kind is None or not reason.startswith(("Assoc", "QOS")):
            return None
        asked = int(cpus) if kind == "run_cpus" and cpus.isdigit() else _mem_mb(mem) if kind == "run_mem" else None
        for value, where in getattr(self.resources, "run_limits", {}).get(kind, []):
            if asked is not None and asked > value:
                return where
        return None

    def _say_pending(self, pending):
        """Says the batches that wait and why, once a minute (the first time after 10 s)."""
        now = time.monotonic()
        if not pending:
            return
        if self.pending_said is None:
            self.pending_said = now - PENDING_SAY_SECONDS + PENDING_FIRST_SECONDS
        if now - self.pending_said < PENDING_SAY_SECONDS:
            return
        self.pending_said = now
        reasons = {}
        for reason in pending:
            reasons[reason] = reasons.get(reason, 0) + 1
        said = ", ".join(f"{r} ({n})" if len(reasons) > 1 else r for r, n in sorted(reasons.items()))
        full = any(r.startswith(("Assoc", "QOS")) for r in reasons)
        self.tell(f"{len(pending)} of {len(self.batches)} batch(es) pending: Reason={said}"
                  + ("; a limit that is full now, they start as it frees" if full else ""))

    def _accounting(self, ids):
        """{task id: (state, node)} from sacct for tasks that left the queue."""
        out = _query(["sacct", "-n", "-P", "-X", "-j", ",".join(ids), "-o", "JobID,State,NodeList"], timeout=30)
        found = {}
        for line in (out or "").splitlines():
            parts = line.split("|")
            if len(parts) == 3:
                found[parts[0]] = (parts[1].split()[0] if parts[1] else "", parts[2])
        return found

    def _poll(self):
        """One look at the jobs; returns True when every batch has ended."""
        for job, k in list(self.jobs.items()):
            if k not in self.done and self._marker_done(k):
                self.done.add(k)
        active = {job: k for job, k in self.jobs.items() if k not in self.done}
        if not active:
            return True
        arrays = sorted({job.split("_")[0] for job in active})
        states = self._states(arrays)
        if states is None:
            return False
        gone = []
        pending = []
        for job, k in active.items():
            state = states.get(job)
            if state is None:
                gone.append(job)
                continue
            status, reason, _node, cpus, mem = state
            beyond = self._beyond_limit(reason, cpus, mem) if status == "PENDING" else None
            if beyond:
                self.interrupt(f"Slurm job {job} ({self.name}, batch {k}) can never start: Reason={reason}; "
                               f"it asks for {cpus} CPUs and {mem} of memory, beyond {beyond}; "
                               "the sweep is stopped and its jobs cancelled")
                return True
            if status == "PENDING":
                pending.append(reason)
            if status == "PENDING" and reason in NEVER_STARTS:
                self.interrupt(f"Slurm job {job} ({self.name}, batch {k}) can never start: Reason={reason}; "
                               f"it asks partition {self.resources.partition} for "
                               f"{self._shape(k)[0]} CPUs, {self._shape(k)[1]} MB and "
                               f"{self._shape(k)[2]} minutes"
                               + (f" with {' '.join(self.settings.extra)}" if self.settings.extra else "")
                               + "; the sweep is stopped and its jobs cancelled")
                return True
        if pending:
            self._say_pending(pending)
        else:
            self.pending_said = None
        if gone:
            accounting = self._accounting(sorted({j.split("_")[0] for j in gone}))
            now = time.monotonic()
            for job in gone:
                k = active[job]
                if self._marker_done(k):
                    self.done.add(k)
                    continue
                state, node = accounting.get(job, ("", ""))
                first = self.gone_since.setdefault(job, now)
                if state in ENDED_STATES:
                    self._ended(k, job, state, node or "(unknown)")
                elif now - first > ACCOUNTING_SECONDS:
                    self._ended(k, job, state or "unknown to accounting", node or "(unknown)")
        return len(self.done) == len(self.batches)

    def interrupt(self, reason, signum=None):
        if self.interrupted is None:
            self.interrupted, self.reason = signum or 2, reason

    def wait(self):
        """Follows the jobs until every batch has ended or the run is interrupted; cancels what
        is left then.  Returns 0 when every batch ended with its marker, else 1."""
        try:
            if self.batches:
                self.submit()
        except RuntimeError as e:
            self.interrupt(str(e))
        while self.interrupted is None:
            try:
                if self._poll():
                    break
            except RuntimeError as e:
                self.interrupt(str(e))
                break
            time.sleep(POLL_SECONDS)
        # Whatever ended the run, no job of it outlives it.
        if self.interrupted is not None or listed_jobs(self.name):
            left = cancel_named(self.name, log=self.log)
            if left:
                self.problems.append(f"Slurm still lists jobs {', '.join(left)} of this sweep")
        self.log("done")
        return 1 if self.problems or self.interrupted is not None else 0

    def close(self):
        """The sweep has ended in order: the watchdog stops without cancelling anything.  Where
        an sbatch did not answer, its job may still show up: the watchdog is left to look for it
        (and the record kept), so that the sweep need not wait."""
        self.beating.set()
        if self.watchdog is None:
            self.log_file.close()
            return
        try:
            if self.submitting is None:
                self.watchdog.stdin.write(b"done")
            self.watchdog.stdin.close()
            if self.submitting is None:
                self.watchdog.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.log_file.close()
        if self.submitting is None:
            try:
                os.remove(_jobs_path(self.output))
            except FileNotFoundError:
                pass


def refusal_hint(text):
    """The hint for sbatch's refusal `text`: a limit of the jobs submitted or of the array's
    size wants fewer batches (every refusal says "Batch job submission failed"); any other,
    smaller ones."""
    low = text.lower()
    counted = any(word in low for word in ("submit limit", "maxsubmit", "job array", "array size"))
    if counted:
        return "a larger --batch-size N makes fewer, larger batches"
    return "--batch-size N makes the batches smaller"


def _killed_with(parent):
    """In a child (an sbatch): be killed when the sweep `parent` ends, however it ends."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl    # looked up before the fork

    def preexec():
        prctl(1, signal.SIGKILL, 0, 0, 0)               # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            os._exit(1)
    return preexec


def watchdog(output):
    """Waits for the end of standard input (kelvara-sweep holds its other end, so it ends
    however kelvara-sweep ends); unless told "done", cancels the sweep's recorded jobs, and
    one that an unanswered sbatch may still submit (see `end_recorded`)."""
    data = b""
    while True:
        chunk = os.read(0, 64)
        if not chunk:
            break
        data += chunk
    if data == b"done":
        return 0
    record = read_record(output)
    if record is None:
        return 0
    print(f"{time.strftime('%H:%M:%S')} watchdog: the sweep ended without finishing; cancelling {record['name']}"
          + (" and looking for the job of an sbatch under way" if record.get("submitting_until") else ""),
          flush=True)
    end_recorded(output, log=lambda text: print(f"{time.strftime('%H:%M:%S')} watchdog: {text}", flush=True))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--watchdog":
        sys.exit(watchdog(sys.argv[2]))
    print(__doc__.strip())
    sys.exit(0 if sys.argv[1:] in (["-h"], ["--help"]) else 2)
