# Plan of a kelvara sweep: which members run, in which batches, and the files the workflow reads.
"""Planning a sweep run.

`prepare` writes every member's group files (only where their text changed).
`pending` compares each member's status file with what the member is now (its
group-file texts and its forcing file: the input signature; the kelvara
program when asked) and says which members have to run and why.  `plan_batches`
cuts the pending members into batches sized for the local cores or for the
nodes of a Slurm partition, and `write_plan` writes the batch files, the member
list of the tables and the plan the workflow (Snakefile) builds its jobs from.
"""

import errno
import hashlib
import heapq
import json
import math
import os
import socket

from . import batch

PLAN_DIR = ".sweep"
# Local batches per core: all of them run at once, so that members end in the order of the sweep.
LOCAL_BATCHES_PER_CORE = 1
# Slurm job sizing: seconds allowed per member of forcing (per MB), margin for start-up.
SECONDS_PER_FORCING_MB = 2.0
SECONDS_PER_MEMBER = 1.0
JOB_START_SECONDS = 120
# ... and of a short time limit, at most this share, so that a limit of a minute or two still runs members.
JOB_START_SHARE = 0.25
MEM_MB_BASE = 300
MEM_MB_PER_WORKER = 100


def write_if_changed(path, text):
    """Writes `text` to `path` unless the file already holds exactly that text."""
    data = text.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except OSError:
        pass
    tmp = path + ".tmp"
    fd = batch.create_exclusive(tmp)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.remove(tmp)
        except FileNotFoundError:
            pass
        if isinstance(e, OSError):
            raise batch.named(e, path) from None
        raise
    return True


def _file_identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return [st.st_size, st.st_mtime_ns]


class Plan:
    """The members of one sweep with their directories, signatures and status."""

    def __init__(self, sweep, kelvara, new_kelvara=False, retry_failed=False, run_logs="keep",
                 long_table="csv", check=None, summary_tool=None, engine="auto"):
        self.sweep = sweep
        self.output = sweep.output
        self.kelvara = kelvara
        self.kelvara_id = [kelvara] + (_file_identity(kelvara) or [])
        self.new_kelvara = new_kelvara
        self.retry_failed = retry_failed
        self.run_logs = run_logs
        self.long_table = long_table
        self.engine = engine
        self.check = check or {}            # site name -> list of the checker's error lines
        self.summary_tool = summary_tool
        self.warnings = {}                  # member id -> the checker's lines about its parameters
        forcing = {s.forcing: _file_identity(s.forcing) for s in sweep.sites}
        self.signatures = {}
        for m in sweep.members:
            text = "\n".join([m.file_path_text(), m.model_param_text(), m.site.forcing,
                              json.dumps(forcing[m.site.forcing]), sweep.forcing_mode])
            self.signatures[m.id] = hashlib.sha256(text.encode("utf-8")).hexdigest()[:20]

    def directory(self, m):
        return os.path.join(self.output, m.directory)

    def prepare(self):
        """Creates the member directories and writes their group files where they changed.
        A member directory (or the members directory) that is a link is refused (OSError
        naming it): the member's run would be written wherever it leads."""
        members = os.path.join(self.output, "members")
        if os.path.islink(members):
            raise OSError(errno.ELOOP, "refused: the members directory is a link", members)
        os.makedirs(members, exist_ok=True)
        for m in self.sweep.members:
            d = self.directory(m)
            if os.path.islink(d):
                raise OSError(errno.ELOOP, "refused: a member directory is a link", d)
            os.makedirs(d, exist_ok=True)
            write_if_changed(os.path.join(d, "file_path.nml"), m.file_path_text())
            write_if_changed(os.path.join(d, "model_param.nml"), m.model_param_text())

    def status(self, m):
        try:
            with open(os.path.join(self.directory(m), "status.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def pending(self):
        """[(member, reason)] of the members that have to run, in sweep order; members of a
        site that failed its check are not among them."""
        out = []
        for m in self.sweep.members:
            if m.site.name in self.check:
                continue
            s = self.status(m)
            if s is None:
                reason = "not run yet" if not os.path.exists(os.path.join(self.directory(m), "console.txt")) \
                    else "its last run did not end"
            elif s.get("not_run"):
                reason = "its last run found the disk full"
            elif s.get("signature") != self.signatures[m.id]:
                reason = "its parameters or forcing changed"
            elif s.get("check"):
                reason = "its site passes the check now"
            elif self.retry_failed and not s.get("ok"):
                reason = "it failed last time"
            elif self.new_kelvara and s.get("kelvara") != self.kelvara_id:
                reason = "the kelvara program changed"
            else:
                continue
            out.append((m, reason))
        return out

    def record_checks(self):
        """Writes a 'not run' status for each member of a site that failed its check."""
        for m in self.sweep.members:
            lines = self.check.get(m.site.name)
            if lines is None:
                continue
            status = {"member": m.id, "directory": self.directory(m), "signature": self.signatures[m.id],
                      "exit_status": None, "ok": False, "check": lines,
                      "problem": f"site {m.site.name}: kelvara-check found its files would end a run"}
            path = os.path.join(self.directory(m), "status.json")
            if self.status(m) != status:
                batch.write_atomically(path, json.dumps(status, indent=1) + "\n")

    def stale_directories(self):
        """Names of member directories that the sweep file no longer has."""
        try:
            present = os.listdir(os.path.join(self.output, "members"))
        except OSError:
            return []
        known = {m.id for m in self.sweep.members}
        return sorted(d for d in present if d not in known)

    def member_record(self, m):
        return {"id": m.id, "directory": self.directory(m), "results": m.results_name, "link": m.link(),
                "signature": self.signatures[m.id], "inalg_s": m.parameter_fields()[2]}


# ---------------------------------------------------------------- batches

class Resources:
    """What one batch job may ask for: workers (cores), memory and minutes; None = no limit.
    On Slurm also how many batches may run at once (`parallel`) and be submitted in all
    (`max_batches`, with `count_limit` naming the limit that sets it); None = no limit."""

    def __init__(self, cores, nodes=1, mem_mb=None, minutes=None, slurm=False, partition=None,
                 parallel=None, max_batches=None, count_limit=None, classes=None):
        self.cores, self.nodes, self.mem_mb, self.minutes = cores, nodes, mem_mb, minutes
        self.slurm, self.partition = slurm, partition
        self.parallel, self.max_batches, self.count_limit = parallel, max_batches, count_limit
        # On a partition of nodes that differ: [(CPUs, MB, nodes)] of each class of nodes with the
        # same CPUs and memory (within the limits), largest first; None where they are all alike.
        self.classes = classes


def start_seconds(minutes):
    """Seconds allowed for a batch job's start within a time limit of `minutes` (None = none)."""
    return JOB_START_SECONDS if not minutes else min(JOB_START_SECONDS, int(minutes * 60 * JOB_START_SHARE))


def minutes_of(limit):
    """Minutes of a Slurm time limit (M, M:S, H:M:S, D-H, D-H:M, D-H:M:S or infinite); None = no limit."""
    if not limit or limit in ("infinite", "UNLIMITED", "n/a", "NONE", "Partition_Limit"):
        return None
    if "-" in limit:
        days, rest = limit.split("-", 1)
        h, m, s = ([int(p) for p in rest.split(":")] + [0, 0])[:3]
        h += int(days) * 24
    else:
        parts = [int(p) for p in limit.split(":")]
        h, m, s = {1: [0, parts[0], 0], 2: [0] + parts, 3: parts}[len(parts)]
    return h * 60 + m + (1 if s else 0)


def plan_batches(members, resources, batch_size=None, seconds_per_member=SECONDS_PER_MEMBER):
    """Cuts the pending members (in order) into batches; returns [(members, workers, minutes, mem_mb)].

    Locally each batch is a one-core job, one batch per core.
    On Slurm a batch takes a whole node's cores (fewer for a small sweep) with one
    batch per node, and asks for the node's memory at most and a time limit from its
    members; a batch that would outlast the time limit (`resources.minutes`) is split
    into more batches.  No more batches than may run at once (`resources.parallel`) share the
    members, and no more than `resources.max_batches` are made.  Raises ValueError when one
    member alone would outlast the time limit, or when no plan keeps to both limits."""
    n = len(members)
    if n == 0:
        return []
    if resources.slurm and resources.classes and len(resources.classes) > 1 and not batch_size \
            and resources.parallel is None:
        batches = _class_batches(members, resources, seconds_per_member)
        if resources.max_batches is None or len(batches) <= resources.max_batches:
            return batches
    if resources.slurm:
        workers = max(1, min(resources.cores, batch_size or n, n))
        slots = max(1, min(resources.nodes, resources.parallel or resources.nodes))
        size = batch_size or workers * math.ceil(n / (workers * slots))
        longest = None
        if resources.minutes:
            start = start_seconds(resources.minutes)
            per_worker = (resources.minutes * 60 - start) // seconds_per_member
            if per_worker < 1:
                raise ValueError(f"a member may run {seconds_per_member:g} s, and with {start} s "
                                 f"for the job's start that outlasts the time limit of {resources.minutes} "
                                 "minutes (the sweep file's timeout sets how long a member may run)")
            longest = int(per_worker) * workers
            size = min(size, longest)
        most = resources.max_batches
        if most is not None and math.ceil(n / max(1, size)) > most:
            fewest = math.ceil(n / most)
            if longest is not None and fewest > longest:
                raise ValueError(f"no plan fits: the time limit of {resources.minutes} minutes holds at most "
                                 f"{longest} members per batch, so {n} members need "
                                 f"{math.ceil(n / longest)} batches, and {resources.count_limit} allows {most}")
            if batch_size:
                raise ValueError(f"--batch-size {batch_size} makes {math.ceil(n / batch_size)} batches, and "
                                 f"{resources.count_limit} allows {most}: --batch-size {fewest} or more makes "
                                 "fewer, larger batches")
            size = fewest
    else:
        workers = 1
        size = batch_size or math.ceil(n / (resources.cores * LOCAL_BATCHES_PER_CORE))
    size = max(1, size)
    count = math.ceil(n / size)
    batches = []
    # Members are dealt out in turn, so that they end in about the order of the sweep
    # and the tables, written in that order while the batches run, keep up with them.
    for k in range(count):
        chunk = members[k::count]
        w = min(workers, len(chunk))
        seconds = math.ceil(len(chunk) / w) * seconds_per_member + JOB_START_SECONDS
        minutes = max(2, math.ceil(seconds / 60))
        if resources.minutes:
            minutes = min(minutes, resources.minutes)
        mem = MEM_MB_BASE + MEM_MB_PER_WORKER * w
        if resources.mem_mb:
            mem = min(mem, resources.mem_mb)
        batches.append((chunk, w, minutes, mem))
    return batches


def _class_batches(members, resources, seconds_per_member):
    """The batches on a partition of node classes: one batch per node (more where the time
    limit wants them), each on its class's CPUs and memory, the members shared in proportion
    to the batches' CPUs and dealt out in turn."""
    n = len(members)
    total = sum(min(cpus, n) * count for cpus, _mem, count in resources.classes)
    shapes = []                                    # (workers, MB) of each batch
    for cpus, mem, count in resources.classes:
        w = min(cpus, n)
        share = n * w * count / total              # members for this class
        number = count
        if resources.minutes:
            start = start_seconds(resources.minutes)
            per_worker = (resources.minutes * 60 - start) // seconds_per_member
            if per_worker < 1:
                raise ValueError(f"a member may run {seconds_per_member:g} s, and with {start} s "
                                 f"for the job's start that outlasts the time limit of {resources.minutes} "
                                 "minutes (the sweep file's timeout sets how long a member may run)")
            number = max(count, math.ceil(share / (int(per_worker) * w)))
        shapes += [(w, mem)] * number
    # Each member in turn to the batch that has the fewest members per CPU so far (the first of
    # those), so that the members end in about the order of the sweep.
    chunks = [[] for _ in shapes]
    turn = [(1 / w, k) for k, (w, _mem) in enumerate(shapes)]
    heapq.heapify(turn)
    for m in members:
        _, k = heapq.heappop(turn)
        chunks[k].append(m)
        heapq.heappush(turn, ((len(chunks[k]) + 1) / shapes[k][0], k))
    batches = []
    for chunk, (workers, node_mem) in zip(chunks, shapes):
        if not chunk:
            continue
        w = min(workers, len(chunk))
        seconds = math.ceil(len(chunk) / w) * seconds_per_member + JOB_START_SECONDS
        minutes = max(2, math.ceil(seconds / 60))
        if resources.minutes:
            minutes = min(minutes, resources.minutes)
        mem = MEM_MB_BASE + MEM_MB_PER_WORKER * w
        if node_mem:
            mem = min(mem, node_mem)
        batches.append((chunk, w, minutes, mem))
    return batches


def member_seconds(sweep):
    """An upper estimate of one member's run, from its timeout or its largest forcing file."""
    if sweep.timeout:
        return sweep.timeout
    largest = max((os.path.getsize(s.forcing) for s in sweep.sites), default=0)
    return SECONDS_PER_MEMBER + largest / 1e6 * SECONDS_PER_FORCING_MB


def write_plan(plan, batches, owner_pid, heartbeat=None, detached=False):
    """Writes the batch files, members.json and plan.json under OUTPUT/.sweep; with
    `heartbeat`, the path of the sweep's counter that the batch runners watch; `detached`,
    batches that run on without the sweep (their runners do not watch its process).

    Returns plan.json's path and the tag that the names of this run's batch jobs hold."""
    top = os.path.join(plan.output, PLAN_DIR)
    bdir = os.path.join(top, "batches")
    os.makedirs(bdir, exist_ok=True)
    for old in os.listdir(bdir):
        os.remove(os.path.join(bdir, old))
    owner = {"pid": owner_pid, "start": batch.process_start(owner_pid), "host": socket.gethostname()}
    entries = []
    run_tag = hashlib.sha256(f"{owner}".encode()).hexdigest()[:6]
    for k, (chunk, workers, minutes, mem) in enumerate(batches, 1):
        name = f"batch_{run_tag}_{k}"
        path = os.path.join(bdir, f"{name}.json")
        marker = os.path.join(bdir, f"{name}.done")
        records = [plan.member_record(m) for m, _reason in chunk]
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"kelvara": plan.kelvara, "kelvara_id": plan.kelvara_id, "timeout": plan.sweep.timeout,
                       "marker": marker,
                       "run_logs": plan.run_logs, "summary_tool": plan.summary_tool, "workers": workers,
                       "engine": plan.engine,
                       **({} if detached else {"owner": owner}),
                       **({"heartbeat": heartbeat} if heartbeat else {}),
                       "members": records}, f)
        inputs = sorted({os.path.join(r["directory"], n) for r in records
                         for n in ("file_path.nml", "model_param.nml")}
                        | {m.site.forcing for m, _ in chunk})
        # The batch's output is its marker, not its members' status files: Snakemake removes the
        # outputs of a job that fails or is cancelled, and its Slurm mode does so even when asked
        # to keep them, which would lose the members that ended before an interrupt.
        entries.append({"rule": name, "file": path, "workers": workers, "runtime": minutes, "mem_mb": mem,
                        "inputs": inputs, "output": marker})
    members_file = os.path.join(top, "members.json")
    write_if_changed(members_file, json.dumps({
        "long_table": plan.long_table,
        # The NetCDF long table is written by the package kelvara that belongs to the program.
        **({"kelvara": plan.kelvara} if plan.long_table == "netcdf" else {}),
        # Its times are in UTC by each site's clock, which the forcing's provenance file states.
        **({"site_forcing": {s.name: s.forcing for s in plan.sweep.sites}} if plan.long_table == "netcdf" else {}),
        "members": [dict({"id": m.id, "site": m.site.name, "fields": m.parameter_fields(),
                          "directory": plan.directory(m), "results": m.results_name},
                         **({"warnings": plan.warnings[m.id]} if m.id in plan.warnings else {}))
                    for m in plan.sweep.members]}))
    if plan.long_table == "per-site":
        tables = [os.path.join("long", f"{s.name}.csv") for s in plan.sweep.sites]
    else:
        tables = [{"gzip": "long.csv.gz", "netcdf": "long.nc"}.get(plan.long_table, "long.csv")]
    # The plan is an input of the tables: it changes whenever members run or a site's check
    # changes, and only then are the tables collected again.
    plan_file = os.path.join(top, "plan.json")
    write_if_changed(plan_file, json.dumps({"batches": entries, "members_file": members_file,
                                            "tables": tables + ["summary.csv", "failures.txt"],
                                            "broken_sites": plan.check}))
    return plan_file, f"batch_{run_tag}_"
