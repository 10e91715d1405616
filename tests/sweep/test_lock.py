"""The output directory's lock: never seen empty, and taken by one sweep only when many race for
a stale one."""
import json
import multiprocessing
import os
import tempfile
import unittest

from kelvara.sweep import lock as output_lock


def _race(output, start, results):
    start.wait()
    lock = output_lock.Lock(output)
    try:
        lock.acquire()
    except output_lock.Busy:
        results.put(("busy", os.getpid()))
    else:
        with open(lock.path) as f:
            holder = json.load(f)
        results.put(("held", holder["sweep"][0] == os.getpid()))
    # The holder keeps the lock until every racer has tried.
    start.wait()


class LockTest(unittest.TestCase):
    def test_one_of_many_racers_takes_a_stale_lock(self):
        with tempfile.TemporaryDirectory() as out:
            os.makedirs(os.path.join(out, ".sweep"))
            for trial in range(5):
                # A lock of a sweep that is gone (a process id that cannot be running).
                with open(os.path.join(out, ".sweep", "lock"), "w") as f:
                    json.dump({"sweep": [2 ** 22 + 1, 1], "host": os.uname().nodename}, f)
                racers = 6
                start = multiprocessing.Barrier(racers)
                results = multiprocessing.Queue()
                procs = [multiprocessing.Process(target=_race, args=(out, start, results)) for _ in range(racers)]
                for p in procs:
                    p.start()
                outcomes = [results.get(timeout=30) for _ in range(racers)]
                for p in procs:
                    p.join(30)
                with self.subTest(trial=trial):
                    held = [o for o in outcomes if o[0] == "held"]
                    self.assertEqual(len(held), 1, outcomes)
                    self.assertTrue(held[0][1])
                left = [n for n in os.listdir(os.path.join(out, ".sweep")) if n not in ("lock", "lock.take")]
                self.assertEqual(left, [])

    def test_the_lock_is_whole_when_it_appears(self):
        with tempfile.TemporaryDirectory() as out:
            lock = output_lock.Lock(out)
            lock.acquire()
            with open(lock.path) as f:
                self.assertEqual(json.load(f)["sweep"][0], os.getpid())
            # A second taker in this very process sees a live holder.
            with self.assertRaises(output_lock.Busy):
                output_lock.Lock(out).acquire()
            lock.release()
            self.assertEqual([n for n in os.listdir(os.path.join(out, ".sweep")) if n != "lock.take"], [])


if __name__ == "__main__":
    unittest.main()
