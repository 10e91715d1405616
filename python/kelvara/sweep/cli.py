"""kelvara-sweep: run an ensemble of kelvara members described by a sweep file (TOML or YAML).

Every member gets a working directory with its two group files.  Each site is
checked once with kelvara-check first, and every member's parameters too; the
members that have to run (new ones, changed ones) then run in batches, locally on
--cores N through a Snakemake workflow, or on Slurm (a profile with slurm: true)
as one job array, and all members are collected into the long table, summary.csv
and failures.txt in the sweep's output directory.

Exit status: 0 every member succeeded; 1 the workflow or a Slurm job failed, a
write failed, or another sweep of the same output directory is running; 2 the
sweep file, the command line or an output path (a link) was refused; 3 the sweep
ran but some members failed (see failures.txt); 130 interrupted (run again to resume).
"""

import argparse
import csv
import ctypes
import errno
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys

import kelvara
from .. import errors, options, programs
from . import module_command, module_environment
from . import file as ks
from . import plan as planning
from . import checks
from . import lock as output_lock
from . import tables as table_writer
from .lock import Busy, Lock, unlock, workflow_locks
from .progress import Progress
from . import slurm

# The workflow: the Snakefile beside these modules.
WORKFLOW_DIR = os.path.dirname(os.path.realpath(__file__))

INTERRUPTED = 130
WORKFLOW_STOP_SECONDS = 120
VERSION = kelvara.__version__  # the project's version, stated once


def parse_arguments(argv):
    extra = []
    if "--" in argv:
        cut = argv.index("--")
        argv, extra = argv[:cut], argv[cut + 1:]
    p = argparse.ArgumentParser(
        prog="kelvara-sweep",
        description="Run kelvara for every member of a sweep file (TOML or YAML) and collect the results.",
        epilog="Arguments after -- go to snakemake unchanged (local sweeps only).  Exit status: 0 every "
               "member succeeded; 1 the workflow or a Slurm job failed, a write failed, or another sweep of "
               "the output directory runs; 2 the sweep file, the command line or an output path was refused; "
               "3 some members failed; 130 interrupted.")
    p.add_argument("sweep_file", help="the sweep file (.toml, .yaml or .yml)")
    p.add_argument("--cores", "-c", type=int, metavar="N",
                   help="run up to N members at once on this machine (default: the CPUs this process may "
                        "use, or the profile's setting)")
    p.add_argument("--profile", metavar="DIR",
                   help="Snakemake profile to run with; one with 'slurm: true' runs the sweep on Slurm "
                        "(see share/kelvara/slurm)")
    p.add_argument("--output", "-o", metavar="DIR",
                   help="output directory (default: the sweep file's 'output', else NAME-sweep beside it)")
    p.add_argument("--kelvara", metavar="PATH",
                   help=f"the kelvara program to run (default: the sweep file's 'kelvara'; else "
                        f"{programs.search_order('kelvara')})")
    p.add_argument("--dry-run", "-n", action="store_true", help="list the members that would run, run nothing")
    p.add_argument("--list", action="store_true", help="list the members and their parameters, run nothing")
    p.add_argument("--retry-failed", action="store_true",
                   help="run the members that failed last time again even though nothing changed")
    p.add_argument("--new-kelvara", action="store_true",
                   help="run again the members whose last run used another kelvara program "
                        "(another path, size or modification time)")
    p.add_argument("--node-retries", type=int, metavar="N", default=slurm.NODE_RETRIES,
                   help="on Slurm, run a batch whose node failed again on other nodes up to N times "
                        f"(default {slurm.NODE_RETRIES})")
    p.add_argument("--detach", action="store_true",
                   help="on Slurm, submit the batches, record them and end (exit status 0) while they run; "
                        "kelvara-sweep on the same output later follows them to their end, collects the "
                        "tables and reports")
    p.add_argument("--batch-size", type=int, metavar="N",
                   help="members per batch (default: from the member count and the cores or nodes)")
    p.add_argument("--run-logs", choices=("keep", "drop", "failed"), default="keep",
                   help="keep every member's log.txt (default), drop them, or keep only those of failed members")
    p.add_argument("--long-table", choices=("csv", "gzip", "per-site", "netcdf"), default="csv",
                   help="long.csv (default), long.csv.gz, one long/SITE.csv per site, or long.nc "
                        "(CF-conventions NetCDF: member x time, one variable per model and quantity)")
    p.add_argument("--engine", choices=("auto", "process"), default="auto",
                   help="how a member runs: in the batch's process by the engine of the package kelvara "
                        "that belongs to the program, on threads, wherever that engine is found and no "
                        "timeout is set (auto, the default), or the program once per member (process); "
                        "the files are the same byte for byte")
    p.add_argument("--sets", metavar="CSV",
                   help="run a table of parameter sets (a column per parameter, optionally a site column; "
                        "the others from [fixed]) in place of [vary] and [latin_hypercube]")
    p.add_argument("--from-fit", metavar="DIR",
                   help="run the kept posterior draws of the fit in DIR (its posterior.csv) as the sets")
    p.add_argument("--draws", type=int, metavar="N",
                   help="with --from-fit: N draws evenly spaced through the kept chain (default: all)")
    p.add_argument("--fit-model", metavar="MODEL",
                   help="with --from-fit: the model whose draws are run (default: the fit's best)")
    p.add_argument("--no-check", action="store_true",
                   help="run the members of every site without checking the sites with kelvara-check first")
    options.add_talk_options(
        p,
        quiet_help="print nothing but errors: no notes, warnings or progress",
        verbose_help="also say each site's check and each member as it ends")
    p.add_argument("--version", action="version", version=f"kelvara-sweep {VERSION}")
    p.add_argument("--prune", action="store_true",
                   help="remove the member directories that the sweep file no longer has")
    p.add_argument("--unlock", action="store_true",
                   help="release the lock that an earlier sweep of the output directory left, then stop; "
                        "refused while a sweep of that directory runs")
    args = p.parse_args(argv)
    if "--unlock" in extra:
        p.error("--unlock is an option of kelvara-sweep itself: give it before --, as in "
                "kelvara-sweep SWEEP_FILE --unlock")
    for name in ("cores", "batch_size"):
        if getattr(args, name) is not None and getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be 1 or more")
    if args.node_retries < 0:
        p.error("--node-retries must be 0 or more")
    if args.sets and args.from_fit:
        p.error("--sets and --from-fit: give the sets in one way")
    if (args.draws is not None or args.fit_model) and not args.from_fit:
        p.error("--draws and --fit-model go with --from-fit")
    if args.draws is not None and args.draws < 1:
        p.error("--draws must be 1 or more")
    return args, extra


def say(text):
    """A line on standard error: an error, or the ending of the sweep."""
    print(f"kelvara-sweep: {text}", file=sys.stderr, flush=True)


# How much the sweep says besides its errors: 0 nothing (-q), 1 notes and progress (the
# default), 2 also each site's check and each member as it ends (-v).
TALK = 1


def note(text, *more):
    """A line of note or warning on standard error, with lines `more` below it; not with -q."""
    if TALK >= 1:
        say(text)
        for line in more:
            print(f"  {line}", file=sys.stderr)


def tell(text):
    """A line that the sweep says while its progress is shown: on a terminal, the progress
    line is cleared first (it is drawn again at its next update)."""
    if TALK >= 1:
        print(("\r\x1b[K" if sys.stderr.isatty() else "") + f"kelvara-sweep: {text}", file=sys.stderr, flush=True)


def detail(text):
    """A line of progress on standard error with -v only."""
    if TALK >= 2:
        say(text)


# ---------------------------------------------------------------- the output directory's lock

def find_companion(kelvara, name):
    """A companion program of kelvara: beside it, else where programs finds it; or None."""
    return programs.find(name, near=kelvara)


def check_sites(sweep, checker, scratch):
    """Runs kelvara-check once per site on the group files of its first member.
    Returns {site name: error lines} for the sites whose runs would fail."""
    broken = {}
    first = {}
    for m in sweep.members:
        first.setdefault(m.site.name, m)
    for name, m in first.items():
        d = os.path.join(scratch, name)
        os.makedirs(d, exist_ok=True)
        planning.write_if_changed(os.path.join(d, "file_path.nml"), m.file_path_text())
        planning.write_if_changed(os.path.join(d, "model_param.nml"), m.model_param_text())
        if m.link():
            target = os.path.join(d, m.link()[1])
            if os.path.lexists(target):
                os.remove(target)
            os.symlink(m.link()[0], target)
        try:
            done = subprocess.run([checker, d], capture_output=True, text=True, errors="replace", timeout=600)
        except (OSError, subprocess.TimeoutExpired) as e:
            note(f"site {name}: kelvara-check could not be run ({e}); its members run unchecked")
            continue
        lines = (done.stdout + done.stderr).splitlines()
        if done.returncode == 2:
            errors = [ln for ln in lines if ": error: " in ln] or lines[-1:]
            broken[name] = errors
            say(f"site {name}: its members are not run: kelvara-check found:")
            for ln in errors:
                print(f"  {ln}", file=sys.stderr)
        elif done.returncode == 1:
            warnings = [ln for ln in lines if ": warning: " in ln]
            note(f"site {name}: kelvara-check warns: " + (warnings[0] if warnings else lines[-1] if lines else ""),
                 *warnings[1:5])
        elif done.returncode != 0:
            note(f"site {name}: kelvara-check could not check it (exit status {done.returncode}); "
                 "its members run unchecked")
        else:
            detail(f"site {name}: kelvara-check finds nothing to report")
    return broken


# ---------------------------------------------------------------- the workflow process

def _die_with_parent(parent, signum=signal.SIGINT):
    """In the child: be sent `signum` when kelvara-sweep ends, however it ends."""
    def preexec():
        # Interrupts are the workflow's to handle, even where this tool was started with them
        # ignored (as a shell does for a command started with &).
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signum, 0, 0, 0)              # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            os._exit(1)
    return preexec


class Tables:
    """The process that writes the tables while the batches run (tables.py --follow):
    it is told that no more members will end by the end of its standard input."""

    def __init__(self, members_file, output, plan_file):
        self.problem = None
        command = module_command("tables", members_file, output, "--follow", plan_file)
        self.proc = subprocess.Popen(command, env=module_environment(), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=_die_with_parent(os.getpid(), signal.SIGTERM))

    def finish(self, keep=True):
        """Lets the writer end (keep) or stops it; True when the tables were written."""
        if not keep:
            self.proc.terminate()
        self.proc.stdin.close()
        err = self.proc.stderr.read().decode("utf-8", "replace")
        code = self.proc.wait()
        if code != 0 and keep:
            last = err.strip().splitlines()[-1] if err.strip() else f"exit status {code}"
            self.problem = last.removeprefix("kelvara-sweep: ")
        return code == 0


class Workflow:
    """The Snakemake process of one sweep run: started in a session of its own, sent SIGINT
    on an interrupt (it cancels its jobs and releases its lock), and waited for."""

    def __init__(self, command, log_path, env):
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True, env=env, preexec_fn=_die_with_parent(os.getpid()))
        self.interrupted = None
        self.reason = None

    def interrupt(self, reason, signum=signal.SIGINT):
        """Passes an interrupt on: locally to every process of the workflow (its batch runners
        stop their kelvara runs), on a cluster to Snakemake, which cancels the cluster's jobs."""
        if self.interrupted is None:
            self.interrupted, self.reason = signum, reason
        try:
            os.killpg(self.proc.pid, signal.SIGINT)
        except ProcessLookupError:
            pass

    def wait(self):
        while True:
            try:
                code = self.proc.wait(timeout=WORKFLOW_STOP_SECONDS if self.interrupted else None)
                break
            except subprocess.TimeoutExpired:
                say(f"the workflow did not end within {WORKFLOW_STOP_SECONDS} s of the interrupt; killing it")
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.log.close()
        return code


def _tail(path, count=25):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()[-count:]
    except OSError:
        return []


# ---------------------------------------------------------------- the command

def list_members(sweep):
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["member", "site", "forcing", "dtype", "cal_step"] + list(ks.REAL_PARAMETERS))
    for m in sweep.members:
        out.writerow([m.id, m.site.name, m.site.forcing] + m.parameter_fields())


def dry_run(plan, pending, stale):
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["member", "site", "reason"])
    for m, reason in pending:
        out.writerow([m.id, m.site.name, reason])
    broken = sum(1 for m in plan.sweep.members if m.site.name in plan.check)
    note(f"{len(pending)} of {len(plan.sweep.members)} members would run"
         + (f"; {broken} of broken sites would not" if broken else "")
         + (f"; {len(stale)} member directories are no longer in the sweep file" if stale else ""))


def slurm_dry_run(args, sweep, pending, settings):
    """-n on Slurm: the batches that would be submitted and what each would ask for, after
    the nodes left out and the limits used (said as a run says them)."""
    try:
        resources = resources_for(args, settings)
        batches = planning.plan_batches(pending, resources, args.batch_size, planning.member_seconds(sweep))
    except (RuntimeError, ValueError) as e:
        say(str(e))
        return 1
    shapes = {}
    for chunk, workers, minutes, mem in batches:
        key = (len(chunk), workers, mem, minutes)
        shapes[key] = shapes.get(key, 0) + 1
    kinds = len({(w, mem, minutes) for _chunk, w, minutes, mem in batches})
    arrays = "one job array" if kinds == 1 else f"{kinds} job arrays, one for each shape of batch"
    note(f"on Slurm: {len(batches)} batch(es) in partition {resources.partition}, {arrays}"
         + (f", at most {resources.parallel} at once" if resources.parallel is not None else ""),
         *(f"{count} batch(es) of {n} member(s), each asking for {workers} CPUs, {mem} MB and {minutes} minutes"
           for (n, workers, mem, minutes), count in shapes.items()))
    return 0


def report_stale(plan, stale, prune):
    if not stale:
        return
    if prune:
        for name in stale:
            shutil.rmtree(os.path.join(plan.output, "members", name))
        note(f"removed {len(stale)} member directories that the sweep file no longer has")
    else:
        note(f"{len(stale)} member directories are no longer in the sweep file (e.g. {stale[0]}); "
             "--prune removes them")


def snakemake_command(args, extra, plan_file, output):
    command = [sys.executable, "-m", "snakemake",
               "--snakefile", os.path.join(WORKFLOW_DIR, "Snakefile"),
               "--directory", output,
               "--keep-going", "--rerun-incomplete", "--keep-incomplete",
               "--rerun-triggers", "mtime"]
    if args.profile:
        command += ["--profile", os.path.abspath(args.profile)]
    if args.cores is not None or not args.profile:
        command += ["--cores", str(args.cores or options.usable_cores())]
    return command + ["--config", f"plan={plan_file}", "tables=follow"] + extra


def run(args, extra, sweep, kelvara):
    table_writer.check_outputs(sweep.output)
    lock = Lock(sweep.output)
    try:
        if lock.acquire() and workflow_locks(sweep.output):
            for path in workflow_locks(sweep.output):
                os.remove(path)
            note("an earlier sweep of this directory ended without releasing its lock; released")
        return run_locked(args, extra, sweep, kelvara, lock)
    except OSError as e:
        # A full disk, or a path that is refused: one line naming the file.
        where = f"{e.filename}: " if e.filename else ""
        say(f"{where}{e.strerror or e}; {members_left(sweep)} of {len(sweep.members)} members are left to run")
        return 2 if e.errno == errno.ELOOP else 1
    finally:
        lock.release()


def resources_for(args, settings):
    if settings.slurm:
        resources = slurm.slurm_resources(settings, note)
        for text in resources.notes:
            note(text)
        if resources.left_out:
            # They change the plan: said even with -q.
            say(f"nodes left out of the plan: {', '.join(resources.left_out)}")
        if resources.limits:
            note(f"batches sized to {resources.cores} CPUs by {'; '.join(resources.limits)}")
        if resources.parallel is not None and resources.parallel < resources.nodes:
            note(f"at most {resources.parallel} batch(es) at once by {resources.parallel_limit}")
        return resources
    return planning.Resources(args.cores or (1 if args.profile else options.usable_cores()))


def make_plan(args, sweep, kelvara, scratch, check_members=True):
    checker = None if args.no_check else find_companion(kelvara, "kelvara-check")
    if checker is None and not args.no_check:
        note(f"no kelvara-check beside {kelvara}: the sites are not checked before the sweep")
    broken = check_sites(sweep, checker, scratch) if checker else {}
    warnings = {}
    if checker and check_members:
        warnings = checks.check_members(sweep, checker, scratch, skip=broken)
        if warnings:
            note(f"kelvara-check warns about the parameters of {len(warnings)} member(s); they are marked in "
                 "summary.csv (column check) and failures.txt")
    plan = planning.Plan(sweep, kelvara, new_kelvara=args.new_kelvara, retry_failed=args.retry_failed,
                         run_logs=args.run_logs, long_table=args.long_table, check=broken,
                         summary_tool=find_companion(kelvara, "kelvara-sweep-summary"), engine=args.engine)
    plan.warnings = warnings
    return plan


class Interrupt(Exception):
    """An interrupt that came before the workflow was started."""


def _interrupted(signum, _frame):
    raise Interrupt(signal.Signals(signum).name)


def members_left(sweep):
    """How many members have no status of a run that went through: not run yet, stopped,
    or not run for lack of space."""
    left = 0
    for m in sweep.members:
        try:
            with open(os.path.join(sweep.output, m.directory, "status.json"), encoding="utf-8") as f:
                left += bool(json.load(f).get("not_run"))
        except (OSError, ValueError):
            left += 1
    return left


def plan_run(args, sweep, kelvara, top, settings):
    """Checks the sites, writes the group files and the plan; returns (plan, pending, resources,
    batches, plan file, job tag), or None when the cluster cannot be asked for its nodes."""
    plan = make_plan(args, sweep, kelvara, os.path.join(top, "check"))
    plan.prepare()
    plan.record_checks()
    report_stale(plan, plan.stale_directories(), args.prune)
    pending = plan.pending()
    try:
        # With nothing to run, Slurm is not asked for its nodes: the tables are collected as they are.
        resources = resources_for(args, settings) if pending or not settings.slurm \
            else planning.Resources(1, slurm=True)
        batches = planning.plan_batches(pending, resources, args.batch_size, planning.member_seconds(sweep))
    except (RuntimeError, ValueError) as e:
        say(str(e))
        return None
    if resources.slurm and resources.max_batches is not None and batches and len(batches) >= resources.max_batches:
        note(f"at most {resources.max_batches} batch(es) by {resources.count_limit}")
    # On Slurm the batch runners end when the sweep's counter stays the same (the sweep is gone);
    # detached, they run on.
    heartbeat = os.path.join(top, slurm.HEARTBEAT_FILE) if settings.slurm and not args.detach else None
    plan_file, tag = planning.write_plan(plan, batches, os.getpid(), heartbeat, detached=args.detach)
    # The members to run have no status until they have run again.
    for m, _reason in pending:
        try:
            os.remove(os.path.join(plan.directory(m), "status.json"))
        except FileNotFoundError:
            pass
    note(f"{len(sweep.members)} members of {len(sweep.sites)} site(s) in {sweep.output}: "
         f"{len(pending)} to run in {len(batches)} batch(es)")
    return plan, pending, resources, batches, plan_file, tag


def run_locked(args, extra, sweep, kelvara, lock):
    top = os.path.join(sweep.output, planning.PLAN_DIR)
    settings = slurm.profile_settings(args.profile) if args.profile else slurm.Settings()
    if settings.slurm:
        if extra:
            say("arguments after -- go to snakemake, which runs local sweeps only; on Slurm give sbatch "
                "options as slurm_extra in the profile")
            return 2
        try:
            slurm.follow_detached(sweep.output, note)
        except RuntimeError as e:
            say(str(e))
            return 1
        except Interrupt as e:
            say(f"interrupted ({e}) while following the batches submitted with --detach; they run on, and "
                "the next run follows them again")
            return INTERRUPTED
        slurm.cancel_left_jobs(sweep.output, note)
    elif args.detach:
        say("--detach leaves the batches to run on Slurm: it needs a profile with 'slurm: true'")
        return 2
    planned = plan_run(args, sweep, kelvara, top, settings)
    if planned is None:
        return 1
    plan, pending, resources, batches, plan_file, tag = planned
    if args.detach and batches:
        return detach(sweep, tag, plan_file, settings, resources, args)
    tables = Tables(os.path.join(top, "members.json"), sweep.output, plan_file)
    if resources.slurm:
        log_path = os.path.join(top, slurm.LOG_FILE)
        workflow = slurm.SlurmRun(sweep.output, tag, plan_file, settings, resources, args.node_retries,
                                  tell=tell)
    else:
        env = module_environment()
        env.setdefault("USER", pwd.getpwuid(os.getuid()).pw_name)
        log_path = os.path.join(top, "workflow.log")
        workflow = Workflow(snakemake_command(args, extra, plan_file, sweep.output), log_path, env)
    lock.record_workflow(workflow.proc.pid)
    detail(f"the workflow runs; its log: {log_path}")

    def on_signal(signum, _frame):
        if workflow.interrupted is not None:
            if isinstance(workflow, Workflow):
                os.killpg(workflow.proc.pid, signal.SIGKILL)
            return
        say(f"interrupted ({signal.Signals(signum).name}); stopping the workflow and its jobs")
        workflow.interrupt("interrupted", signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        code = follow_workflow(workflow, plan, pending)
        tables_done = tables.finish(keep=workflow.interrupted is None)
    finally:
        if isinstance(workflow, slurm.SlurmRun):
            workflow.close()
    if not tables_done and workflow.interrupted is None:
        say(f"the tables could not be written: {tables.problem}; the tables are left as they were; "
            f"{members_left(sweep)} of {len(sweep.members)} members are left to run")
        return 1
    return finish(sweep, workflow, code, log_path)


def detach(sweep, tag, plan_file, settings, resources, args):
    """Submits the batches and leaves them to run: no watchdog, no counter, no tables."""
    run = slurm.SlurmRun(sweep.output, tag, plan_file, settings, resources, args.node_retries, tell=tell,
                         detach=True)
    try:
        job = run.submit()
    except RuntimeError as e:
        say(str(e))
        return 1
    finally:
        run.close()
    note(f"submitted {len(run.batches)} batch(es) as Slurm job array {job} ({run.name}) and left them to run; "
         f"kelvara-sweep on {sweep.output} again follows them to their end, collects the tables and reports")
    return 0


def follow_workflow(workflow, plan, pending):
    """Shows the progress until the workflow (or the Slurm jobs) has ended; returns its exit status."""
    progress = Progress(plan, pending, each=TALK >= 2)
    shown = pending and TALK >= 1
    if shown:
        progress.begin()
    code = workflow.wait()
    if shown:
        progress.end()
    return code


def finish(sweep, workflow, code, log_path):
    if workflow.interrupted is not None:
        if workflow.reason != "interrupted":
            say(workflow.reason)
            return 1
        say("stopped; the members that ended are kept, and the next run goes on with the rest")
        return INTERRUPTED
    if code != 0 and isinstance(workflow, slurm.SlurmRun):
        say(f"the Slurm jobs did not all end well (details in {log_path}):")
        for line in workflow.problems:
            print(f"  {line}", file=sys.stderr)
        return 1
    if code != 0:
        say(f"the workflow failed (snakemake exit status {code}); the end of its log {log_path}:")
        for line in _tail(log_path):
            print(f"  {line}", file=sys.stderr)
        return 1
    summary = os.path.join(sweep.output, "summary.csv")
    try:
        with open(summary, encoding="utf-8", newline="") as f:
            rows = list(csv.DictReader(f))
        failed = sum(1 for row in rows if row["status"] != "ok")
        warned = sum(1 for row in rows if row.get("check"))
        with open(os.path.join(sweep.output, "failures.txt"), encoding="utf-8") as f:
            report = f.read()
    except OSError:
        say(f"the workflow ended before the tables were collected (see {log_path})")
        return 0
    ended = (f"{len(sweep.members) - failed} of {len(sweep.members)} members succeeded"
             + (f", {warned} warned by kelvara-check (see failures.txt)" if warned else "")
             + f"; tables in {sweep.output}")
    (say if failed else note)(ended)
    if failed:
        sys.stderr.write(report)
        return 3
    return 0


def netcdf_missing():
    """What the NetCDF long table needs and this machine lacks, or None: the module netCDF4, with
    which kelvara-export's writer makes long.nc."""
    try:
        import netCDF4  # noqa: F401
    except ImportError:
        return "the Python module netCDF4 is missing (Debian package python3-netcdf4)"
    return None


def _sets(args):
    """The table of sets of --sets or --from-fit, or None."""
    from . import sets

    if args.sets:
        return sets.read_table(args.sets)
    if args.from_fit:
        return sets.fit_sets(args.from_fit, args.fit_model, args.draws)
    return None


def command(args, extra):
    """What the command line asks for; returns the exit status."""
    try:
        sweep = ks.load_sweep(args.sweep_file, output=args.output, sets=_sets(args))
        if args.list:
            list_members(sweep)
            return 0
        if args.unlock:
            note(unlock(sweep.output))
            return 0
        # The explicit path (from the current directory), else the sweep file's setting.
        kelvara = programs.find_kelvara(args.kelvara or sweep.kelvara, ks.SweepError,
                                        "give --kelvara PATH or 'kelvara' in the sweep file")
    except ks.SweepError as e:
        say(str(e))
        return 2
    missing = netcdf_missing() if args.long_table == "netcdf" and not args.dry_run else None
    if missing:
        say(f"--long-table netcdf: {missing}")
        return 1
    if args.dry_run:
        import tempfile
        with tempfile.TemporaryDirectory() as scratch:
            plan = make_plan(args, sweep, kelvara, scratch, check_members=False)
        pending = plan.pending()
        dry_run(plan, pending, plan.stale_directories())
        settings = slurm.profile_settings(args.profile) if args.profile else slurm.Settings()
        if settings.slurm and pending:
            return slurm_dry_run(args, sweep, pending, settings)
        return 0
    return run(args, extra, sweep, kelvara)


def main(argv=None):
    """kelvara-sweep's command line; its exit status."""
    return errors.main("kelvara-sweep", _main, argv)


def _main(argv):
    global TALK
    args, extra = parse_arguments(argv)
    TALK = 0 if args.quiet else 2 if args.verbose else 1
    # Until the workflow runs, an interrupt ends the tool at once (the lock is released).
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupted)
    try:
        return command(args, extra)
    except Busy as e:
        say(f"refused: {e}")
        return 1
    except (output_lock.Refused, table_writer.Refused) as e:
        say(str(e))
        return 2
    except Interrupt as e:
        say(f"interrupted ({e}) before the workflow was started; nothing ran")
        return INTERRUPTED
    except BrokenPipeError:
        return 1
