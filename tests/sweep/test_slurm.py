"""What a sweep may ask Slurm for, read from stand-ins of the Slurm commands on PATH: nodes in a
passing state waited for and then planned from their configuration."""
import os
import shlex
import tempfile
import unittest
from unittest import mock

from kelvara.sweep import slurm


class FakeSlurm:
    """Stand-ins for sinfo, scontrol and sacctmgr on PATH that print the given answers."""

    def __init__(self, sinfo="", partition="PartitionName=debug MaxTime=UNLIMITED MaxCPUsPerNode=UNLIMITED",
                 assoc="", qos="", config=""):
        self.dir = tempfile.TemporaryDirectory()
        self.answers = {"sinfo": sinfo, "scontrol": partition, "sacctmgr": assoc}
        self.scripts = {
            "sinfo": f"cat {self.path('sinfo.txt')}",
            "scontrol": (f'case "$*" in *"show partition"*) cat {self.path("scontrol.txt")};; '
                         f'*) cat {self.path("config.txt")};; esac'),
            "sacctmgr": (f'case "$*" in *"show qos"*) cat {self.path("qos.txt")};; '
                         f'*) cat {self.path("sacctmgr.txt")};; esac'),
        }
        self.answers.update({"qos": qos, "config": config})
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


if __name__ == "__main__":
    unittest.main()
