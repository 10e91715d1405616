"""What a sweep may ask Slurm for, read from stand-ins of the Slurm commands on PATH: nodes in a
passing state waited for and then planned from their configuration, the association's and QOS
limits and the largest array, a note where accounting does not answer; and the batch runner
ending when its sweep's counter stands still."""
import os
import shlex
import tempfile
import unittest
from unittest import mock

import threading
import time

from kelvara.sweep import batch, slurm


class FakeSlurm:
    """Stand-ins for sinfo, scontrol and sacctmgr on PATH that print the given answers."""

    def __init__(self, sinfo="", partition="PartitionName=debug MaxTime=UNLIMITED MaxCPUsPerNode=UNLIMITED",
                 assoc="", qos="", config="", squeue="", account=""):
        self.dir = tempfile.TemporaryDirectory()
        self.answers = {"sinfo": sinfo, "scontrol": partition, "sacctmgr": assoc}
        self.scripts = {
            "sinfo": f"cat {self.path('sinfo.txt')}",
            "scontrol": (f'case "$*" in *"show partition"*) cat {self.path("scontrol.txt")};; '
                         f'*) cat {self.path("config.txt")};; esac'),
            "sacctmgr": (f'case "$*" in *"show qos"*) cat {self.path("qos.txt")};; '
                         f'*format=User,*) cat {self.path("account.txt")};; '
                         f'*) cat {self.path("sacctmgr.txt")};; esac'),
        }
        self.scripts["squeue"] = f"cat {self.path('squeue.txt')}"
        self.answers.update({"qos": qos, "config": config, "squeue": squeue, "account": account})
        for name, text in self.answers.items():
            self.write(name, text)
        for name, body in self.scripts.items():
            with open(self.path(name), "w") as f:
                f.write(f"#!/bin/sh\n{body}\n")
            os.chmod(self.path(name), 0o755)
        self.env = mock.patch.dict(os.environ, {"PATH": self.dir.name + os.pathsep + os.environ["PATH"],
                                                "USER": "u"})

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(f"{name}.txt"), "w") as f:
            f.write(text)

    def __enter__(self):
        self.env.start()
        return self

    def __exit__(self, *exc):
        self.env.stop()
        self.dir.cleanup()


class PassingStatesTest(unittest.TestCase):
    def test_passing_states(self):
        cases = [("unk", True), ("unk*", True), ("boot", True), ("boot^", True), ("idle", False),
                 ("down*", False), ("drain", False), ("mix", False)]
        for state, want in cases:
            with self.subTest(state=state):
                self.assertEqual(slurm.passing(state), want)

    def test_node_that_stays_unknown_is_planned_from_its_configuration(self):
        notes = []
        sinfo = "node1|debug*|4|8000|unk\nnode2|debug*|4|8000|idle\nnode3|debug*|4|8000|drain\n"
        with FakeSlurm(sinfo=sinfo), mock.patch.object(slurm, "PASSING_SECONDS", 0):
            resources = slurm.slurm_resources(slurm.Settings(True, partition="debug"), notes.append)
        self.assertEqual((resources.cores, resources.nodes, resources.mem_mb), (4, 2, 8000))
        self.assertEqual(resources.left_out, ["node3 (drain)"])
        self.assertEqual(notes, [
            "waiting up to 0 s for nodes that Slurm does not know the state of yet: node1 (unk)",
            "nodes planned from their configuration, their state still passing after 0 s: node1 (unk)"])

    def test_node_that_comes_up_while_waited_for(self):
        notes = []
        with FakeSlurm(sinfo="node1|debug*|4|8000|unk\n") as fake:
            # The second look finds the node idle.
            with open(fake.path("sinfo"), "w") as f:
                f.write(f"#!/bin/sh\ncat {shlex.quote(fake.path('sinfo.txt'))}\n"
                        f"echo 'node1|debug*|4|8000|idle' > {shlex.quote(fake.path('sinfo.txt'))}\n")
            resources = slurm.slurm_resources(slurm.Settings(True, partition="debug"), notes.append)
        self.assertEqual((resources.cores, resources.nodes), (4, 1))
        self.assertEqual(len(notes), 1)


THREE_NODES = "".join(f"node{k}|debug*|16|32000|idle\n" for k in (1, 2, 3))


def assoc(**fields):
    """A line of sacctmgr show assoc (Account, Partition, the limit fields, QOS)."""
    return "|".join(["kelvara", ""] + [fields.get(f, "") for f, _ in slurm.ASSOC_FIELDS] + ["normal"]) + "\n"


def account_line(**fields):
    """The line of the account's own association (no user) in sacctmgr show assoc where account=..."""
    return "|".join(["", ""] + [fields.get(f, "") for f, _ in slurm.ASSOC_FIELDS]) + "\n"


def qos(**fields):
    """A line of sacctmgr show qos for QOS normal."""
    return "|".join(["normal"] + [fields.get(f, "") for f, _ in slurm.QOS_FIELDS]) + "\n"


class LimitsTest(unittest.TestCase):
    def resources(self, **answers):
        notes = []
        with FakeSlurm(sinfo=THREE_NODES, **answers):
            r = slurm.slurm_resources(slurm.Settings(True, account="kelvara", partition="debug"), notes.append)
        return r, notes

    def test_limits_size_and_count_the_batches(self):
        # (case, answers, CPUs, MB, minutes, at once, batches at most, the limit that counts them)
        cases = [
            ("none", {}, 16, 32000, None, None, None, None),
            ("association GrpTRES cpu=6: one batch of 6 CPUs at once", {"assoc": assoc(GrpTRES="cpu=6")},
             6, 32000, None, 1, None, None),
            ("association MaxTRESPerNode cpu=2", {"assoc": assoc(MaxTRESPerNode="cpu=2")},
             2, 32000, None, None, None, None),
            ("QOS MaxTRESPerUser cpu=32: two batches of 16 at once",
             {"assoc": assoc(), "qos": qos(MaxTRESPerUser="cpu=32")}, 16, 32000, None, 2, None, None),
            # 300 MB and 100 MB per CPU is 1900 MB a batch: one fits in 2000 MB.
            ("QOS MaxTRESPerUser mem=2000M", {"assoc": assoc(), "qos": qos(MaxTRESPerUser="mem=2000M")},
             16, 2000, None, 1, None, None),
            ("QOS MaxJobsPerUser=2", {"assoc": assoc(), "qos": qos(MaxJobsPerUser="2")},
             16, 32000, None, 2, None, None),
            ("association MaxWall 2 minutes", {"assoc": assoc(MaxWall="00:02:00")}, 16, 32000, 2, None, None, None),
            ("MaxSubmitJobs=5 with 2 jobs queued", {"assoc": assoc(MaxSubmit="5"), "squeue": "11\n12_1\n"},
             16, 32000, None, None, 3, "the association of user u (MaxSubmitJobs=5) with 2 job(s) queued already"),
            ("QOS GrpSubmitJobs=8", {"assoc": assoc(), "qos": qos(GrpSubmitJobs="8")},
             16, 32000, None, None, 8, "QOS normal (GrpSubmitJobs=8)"),
            # The account's GrpTRES binds; its MaxTRES is only a default that the user's association may set.
            ("account GrpTRES cpu=8 and MaxTRES cpu=2",
             {"assoc": assoc(), "account": account_line(GrpTRES="cpu=8", MaxTRES="cpu=2")},
             8, 32000, None, 1, None, None),
            ("MaxArraySize=4", {"config": "MaxArraySize            = 4\n"},
             16, 32000, None, None, 3, "the cluster's MaxArraySize=4"),
        ]
        for name, answers, cpus, mem, minutes, parallel, most, counted in cases:
            with self.subTest(case=name):
                r, _notes = self.resources(**answers)
                self.assertEqual((r.cores, r.mem_mb, r.minutes, r.parallel, r.max_batches, r.count_limit),
                                 (cpus, mem, minutes, parallel, most, counted))

    def test_the_limit_that_sizes_the_batches_is_named(self):
        r, _ = self.resources(assoc=assoc(GrpTRES="cpu=6"))
        self.assertEqual(r.limits, ["the association of user u (GrpTRES cpu=6)"])
        self.assertEqual(r.parallel_limit, "the association of user u (GrpTRES cpu=6)")

    def test_nodes_that_differ_make_classes(self):
        sinfo = "node1|debug*|16|32000|idle\nnode2|debug*|4|8000|idle\nnode3|debug*|4|8000|mix\n"
        cases = [("16 and 4 CPUs", {}, [(16, 32000, 1), (4, 8000, 2)]),
                 ("alike within MaxTRES cpu=4 and mem=4000M", {"assoc": assoc(MaxTRES="cpu=4,mem=4000M")}, None)]
        for name, answers, classes in cases:
            with self.subTest(case=name):
                with FakeSlurm(sinfo=sinfo, **answers):
                    r = slurm.slurm_resources(slurm.Settings(True, account="kelvara", partition="debug"))
                self.assertEqual(r.classes, classes)

    def test_array_lists(self):
        for numbers, text in (([1, 2, 3, 5], "1-3,5"), ([2], "2"), ([1, 3], "1,3"), ([4, 5, 6, 7], "4-7")):
            with self.subTest(text=text):
                self.assertEqual(slurm._ranges(numbers), text)
                self.assertEqual(slurm._indices(text), numbers)

    def test_the_hint_of_a_refusal(self):
        fewer = "a larger --batch-size N makes fewer, larger batches"
        smaller = "--batch-size N makes the batches smaller"
        cases = [
            ("sbatch: error: Batch job submission failed: Job violates accounting/QOS policy (job submit limit, "
             "user's size and/or time limits)", fewer),
            ("sbatch: error: Batch job submission failed: Invalid job array specification", fewer),
            ("sbatch: error: Batch job submission failed: Requested node configuration is not available", smaller),
            ("sbatch: error: Batch job submission failed: Memory required by task is not available", smaller),
        ]
        for text, hint in cases:
            with self.subTest(text=text):
                self.assertEqual(slurm.refusal_hint(text), hint)

    def test_no_more_submissions_refused(self):
        with self.assertRaises(RuntimeError) as e:
            self.resources(assoc=assoc(MaxSubmit="2"), squeue="1\n2\n")
        self.assertEqual(str(e.exception), "no batch can be submitted: the association of user u "
                         "(MaxSubmitJobs=2) with 2 job(s) queued already; wait until jobs have ended")

    def test_accounting_that_does_not_answer_is_said(self):
        with FakeSlurm(sinfo=THREE_NODES) as fake:
            with open(fake.path("sacctmgr"), "w") as f:
                f.write("#!/bin/sh\necho 'sacctmgr: error: slurmdbd: Connection refused' >&2\nexit 1\n")
            r = slurm.slurm_resources(slurm.Settings(True, account="kelvara", partition="debug"))
        self.assertEqual(r.cores, 16)
        self.assertEqual(r.notes, ["the limits of the account and its QOS could not be read (sacctmgr did not "
                                   "answer): the batches are sized by the nodes and the partition alone"])


class HeartbeatTest(unittest.TestCase):
    class Runner:
        def __init__(self):
            self.stopping = threading.Event()

        def stop(self):
            self.stopping.set()

    def watch(self, keep_beating):
        """Whether a runner watching a counter is stopped within 1 s (the counter may stand 0.3 s)."""
        with tempfile.TemporaryDirectory() as d, \
                mock.patch.object(batch, "HEARTBEAT_SECONDS", 0.3), \
                mock.patch.object(batch, "HEARTBEAT_LOOK_SECONDS", 0.05):
            path = os.path.join(d, "heartbeat")
            batch.write_atomically(path, "1\n")
            runner = self.Runner()
            batch.watch_heartbeat(runner, path)
            end = time.monotonic() + 1.0
            beats = 1
            while time.monotonic() < end and not runner.stopping.is_set():
                if keep_beating:
                    beats += 1
                    batch.write_atomically(path, f"{beats}\n")
                time.sleep(0.1)
            stopped = runner.stopping.is_set()
            runner.stop()
            return stopped

    def test_a_counter_that_stands_still_stops_the_runner(self):
        self.assertTrue(self.watch(keep_beating=False))

    def test_a_counter_that_changes_keeps_it_running(self):
        self.assertFalse(self.watch(keep_beating=True))


if __name__ == "__main__":
    unittest.main()
