"""kelvara-check and the journal that kelvara-forcing keeps while it converts a directory: a
conversion stopped between its renames is an error, one whose new files already count is not."""

import os
import subprocess
import unittest

from kelvara.forcing import write
from support import CHECK, TempDirCase

FPATH = "&FPATH FNAME = 'site', INFILE = './forcing', OUTFILE = './output' /\n"
MPARA = ("&MPARA DTYPE = 60, CAL_STEP = 3600, INALG_S = 1000.0, GRALG_S = 0.01, CAPALG_S = 1.0E6,\n"
         " VOLALG_S = 1.0E-6, ABSTMP = 0.0 /\n")
FORCING = ("date,time,swe,sst,swdown,snfall\n-,-,mm,degC,W/m2,m w.e./h\n"
           "2019-06-01,10:00,100,0.5,500,0\n2019-06-01,11:00,100,0.5,400,0\n")
HALF = (".kelvara-forcing.journal: error: an interrupted kelvara-forcing left this directory half "
        "converted: run it again or with --recover")


class JournalTest(TempDirCase):
    def check(self, where):
        done = subprocess.run([CHECK], cwd=where, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout.splitlines()

    def test_pending_journal_is_an_error_and_a_done_one_is_not(self):
        where = self.workdir()
        for name, text in (("file_path.nml", FPATH), ("model_param.nml", MPARA),
                           ("forcing/site_i.csv", FORCING)):
            self.write(os.path.join("wd", name), text)
        os.makedirs(os.path.join(where, "output"))
        self.assertEqual(self.check(where), (0, ["kelvara-check: 0 errors, 0 warnings; a run would succeed"]))
        # A conversion stopped after it renamed its new model_param.nml into place, by the writer
        # kelvara-forcing itself: its journal is pending, and the lock of the killed process gone.
        commit = write.Commit(where)
        commit.lock()
        target = os.path.join(where, "model_param.nml")
        commit.plan([target])
        commit.add(target, MPARA.replace("GRALG_S = 0.01", "GRALG_S = 0.02"))
        commit.install()
        commit.release()
        status, lines = self.check(where)
        self.assertEqual(status, 2)
        self.assertEqual(lines[0], HALF)
        self.assertEqual(lines[-1], "kelvara-check: 1 error, 0 warnings; a run would succeed, on a directory "
                                    "half converted")
        # While a kelvara-forcing holds the directory's lock, it is converting it (and checks it before
        # its journal says done): nothing was stopped.
        commit.lock()
        try:
            self.assertEqual(self.check(where), (0, ["kelvara-check: 0 errors, 0 warnings; a run would succeed"]))
        finally:
            commit.release()
        # Stopped once the journal said done: the new files count, nothing is half converted.
        commit._write_journal("done")
        self.assertEqual(self.check(where), (0, ["kelvara-check: 0 errors, 0 warnings; a run would succeed"]))
        # A journal that is no regular file tells nothing of its state: it is named too.
        os.remove(commit.journal)
        os.mkdir(commit.journal)
        self.assertEqual(self.check(where)[1][0], HALF)


if __name__ == "__main__":
    unittest.main()
