"""Batches sized for the local cores or a Slurm partition's nodes, and Slurm time limits."""
import unittest

from kelvara.sweep import plan

MEMBERS = [(f"m{i}", "new") for i in range(200)]


def three_nodes(**limits):
    """Three nodes of 4 CPUs and 8000 MB, with the given limits of batches."""
    return plan.Resources(4, nodes=3, mem_mb=8000, slurm=True, **limits)


class BatchTest(unittest.TestCase):
    def shape(self, members, resources, batch_size=None):
        return [(len(chunk), w, minutes, mem) for chunk, w, minutes, mem in
                plan.plan_batches(members, resources, batch_size, seconds_per_member=2.0)]

    def test_batch_sizes(self):
        local8 = plan.Resources(8)
        node15 = plan.Resources(15, nodes=1, mem_mb=24000, minutes=None, slurm=True)
        two_nodes = plan.Resources(15, nodes=2, mem_mb=24000, minutes=None, slurm=True)
        small_node = plan.Resources(4, nodes=1, mem_mb=500, minutes=3, slurm=True)
        # (name, members, resources, batch size, [(members, workers, minutes, MB)])
        # minutes: ceil((ceil(members / workers) * 2 s + 120 s) / 60); MB: 300 + 100 per worker.
        cases = [
            ("100 on 8 local cores", 100, local8, None, [(13, 1, 3, 400)] * 4 + [(12, 1, 3, 400)] * 4),
            ("3 on 8 local cores", 3, local8, None, [(1, 1, 3, 400)] * 3),
            ("batch size 40 locally", 100, local8, 40, [(34, 1, 4, 400), (33, 1, 4, 400), (33, 1, 4, 400)]),
            ("24 on one node of 15 CPUs", 24, node15, None, [(24, 15, 3, 1800)]),
            ("200 on two nodes", 200, two_nodes, None, [(100, 15, 3, 1800)] * 2),
            ("10 on a node of 4 CPUs, 500 MB, 3 minutes", 10, small_node, None, [(10, 4, 3, 500)]),
            ("batch size 6 on Slurm", 24, node15, 6, [(6, 6, 3, 900)] * 4),
            # One batch at a time (a limit of the CPUs running at once): all members in it.
            ("3 nodes, one batch at once", 24, three_nodes(parallel=1), None, [(24, 4, 3, 700)]),
            ("3 nodes, two at once", 24, three_nodes(parallel=2), None, [(12, 4, 3, 700)] * 2),
            # At most 2 batches submitted: fewer, larger batches than one per node.
            ("3 nodes, 2 batches at most", 24, three_nodes(max_batches=2), None, [(12, 4, 3, 700)] * 2),
            # Limits of 2 and 1 minutes: 30 s and 15 s for the start, the rest for 45 and 22 members per CPU.
            ("a limit of 2 minutes", 24, plan.Resources(4, minutes=2, slurm=True), None, [(24, 4, 2, 700)]),
            ("a limit of 1 minute", 24, plan.Resources(4, minutes=1, slurm=True), None, [(24, 4, 1, 700)]),
            ("1 minute, 100 members", 100, plan.Resources(1, minutes=1, slurm=True), None,
             [(20, 1, 1, 400)] * 5),
            # A node of 16 CPUs and one of 4: a batch on each, the members shared 16 : 4 (was 2 x 4 CPUs).
            ("nodes of 16 and 4 CPUs", 40, plan.Resources(4, nodes=2, mem_mb=8000, slurm=True,
                                                          classes=[(16, 32000, 1), (4, 8000, 1)]), None,
             [(32, 16, 3, 1900), (8, 4, 3, 700)]),
            ("one of 16 CPUs and two of 4", 48, plan.Resources(4, nodes=3, mem_mb=8000, slurm=True, max_batches=1000,
                                                               classes=[(16, 32000, 1), (4, 8000, 2)]), None,
             [(32, 16, 3, 1900), (8, 4, 3, 700), (8, 4, 3, 700)]),
            # Where the classes would make more batches than may be submitted: sized by the smallest node.
            ("classes beyond 2 batches at most", 48, plan.Resources(4, nodes=3, mem_mb=8000, slurm=True, max_batches=2,
                                                                    classes=[(16, 32000, 1), (4, 8000, 2)]), None,
             [(24, 4, 3, 700)] * 2),
        ]
        for name, n, resources, size, want in cases:
            with self.subTest(case=name):
                self.assertEqual(self.shape(MEMBERS[:n], resources, size), want)

    def test_plans_that_no_limit_allows(self):
        cases = [
            ("--batch-size 6 makes 4 batches", 24,
             three_nodes(max_batches=2, count_limit="QOS q (MaxSubmitJobsPerUser=2)"), 6,
             "--batch-size 6 makes 4 batches, and QOS q (MaxSubmitJobsPerUser=2) allows 2: --batch-size 12 or "
             "more makes fewer, larger batches"),
            # 22 members per batch within a minute: 100 members need 5 batches.
            ("time limit and count", 100, plan.Resources(1, minutes=1, slurm=True, max_batches=2,
                                                         count_limit="the cluster's MaxArraySize=3"), None,
             "no plan fits: the time limit of 1 minutes holds at most 22 members per batch, so 100 members need "
             "5 batches, and the cluster's MaxArraySize=3 allows 2"),
        ]
        for name, n, resources, size, message in cases:
            with self.subTest(case=name):
                with self.assertRaises(ValueError) as e:
                    self.shape(MEMBERS[:n], resources, size)
                self.assertEqual(str(e.exception), message)

    def test_members_are_dealt_out_in_turn(self):
        batches = plan.plan_batches(MEMBERS[:10], plan.Resources(3))
        self.assertEqual([[m for m, _ in chunk] for chunk, *_ in batches],
                         [["m0", "m3", "m6", "m9"], ["m1", "m4", "m7"], ["m2", "m5", "m8"]])

    def test_slurm_time_limits(self):
        for text, minutes in (("infinite", None), ("UNLIMITED", None), ("30", 30), ("30:10", 31),
                              ("2:00:00", 120), ("1-00:00:00", 1440), ("1-2", 1560), ("1-2:30", 1590)):
            with self.subTest(limit=text):
                self.assertEqual(plan.minutes_of(text), minutes)


if __name__ == "__main__":
    unittest.main()
