# Slurm side of a sweep: the profile's settings, jobs that can never start, and jobs left after an interrupt.
"""What kelvara-sweep asks of Slurm besides what its workflow does.

`profile_settings` reads whether a Snakemake profile runs on Slurm and on which
partition; `watch_slurm` ends a sweep one of whose batch jobs waits for a reason
that waiting never cures; `end_slurm_jobs` waits, after an interrupt, until the
cluster has let go of the sweep's jobs, cancelling any that are left.
"""

import os
import pwd
import subprocess
import sys
import time


def profile_settings(profile):
    """(slurm mode, partition) from a profile's config.yaml."""
    import yaml
    try:
        with open(os.path.join(profile, "config.yaml"), encoding="utf-8") as f:
            config = yaml.safe_load(f) or {}
    except (OSError, yaml.YAMLError):
        return False, None
    partition = None
    for entry in config.get("default-resources") or []:
        key, _, value = str(entry).partition("=")
        if key.strip() == "slurm_partition":
            partition = value.strip().strip("'\"") or None
    return bool(config.get("slurm")), partition


# Pending reasons of Slurm jobs that never change by waiting.
NEVER_STARTS = ("PartitionConfig", "PartitionNodeLimit", "PartitionTimeLimit", "AccountNotAllowed",
                "InvalidAccount", "InvalidQOS", "QOSMaxCpuPerJobLimit", "QOSMaxMemoryPerJob",
                "QOSMaxWallDurationPerJobLimit", "QOSMaxNodePerJobLimit", "BadConstraints",
                "MaxCpuPerAccount", "MaxMemPerLimit")
SLURM_POLL_SECONDS = 5
# Seconds that the cluster may take to let go of a sweep's jobs after an interrupt.
STOP_SECONDS = 120


def watch_slurm(workflow, tag, stop):
    """Ends the sweep when one of its Slurm jobs waits for a reason that waiting never cures."""
    user = os.environ.get("USER") or pwd.getpwuid(os.getuid()).pw_name
    while not stop.wait(SLURM_POLL_SECONDS):
        try:
            out = subprocess.run(["squeue", "-h", "-u", user, "-t", "PENDING", "-o", "%i|%j|%r|%P|%D|%C|%m|%l"],
                                 capture_output=True, text=True, timeout=60).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        for line in out.splitlines():
            parts = line.split("|")
            if len(parts) == 8 and tag in parts[1] and parts[2] in NEVER_STARTS:
                job, name, reason, part, nodes, cpus, mem, limit = parts
                workflow.interrupt(f"Slurm job {job} ({name}) can never start: Reason={reason}; it asks "
                                   f"partition {part} for {nodes} node(s), {cpus} CPUs, {mem} of memory and "
                                   f"{limit}; the sweep is stopped and its jobs cancelled")
                return


def slurm_jobs(tag):
    """Ids of this run's batch jobs that Slurm still lists (pending, running or completing)."""
    user = os.environ.get("USER") or pwd.getpwuid(os.getuid()).pw_name
    try:
        out = subprocess.run(["squeue", "-h", "-u", user, "-o", "%i|%j"], capture_output=True, text=True,
                             timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [line.split("|")[0] for line in out.splitlines() if tag in line.partition("|")[2]]


def end_slurm_jobs(tag, seconds=STOP_SECONDS):
    """After an interrupt: waits until the cluster has let go of this run's jobs, cancelling
    any that are still there, so that no batch goes on writing after the sweep has ended."""
    deadline = time.monotonic() + seconds
    cancelled = False
    while True:
        jobs = slurm_jobs(tag)
        if not jobs:
            return
        if time.monotonic() > deadline:
            print(f"kelvara-sweep: Slurm still lists jobs {', '.join(jobs)} of this sweep", file=sys.stderr)
            return
        if not cancelled and time.monotonic() > deadline - seconds + 10:
            subprocess.run(["scancel"] + jobs, capture_output=True)
            cancelled = True
        time.sleep(1)
