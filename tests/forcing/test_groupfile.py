"""Updating a group in a group file: the wanted values set, everything else kept."""

import unittest

from kelvara.forcing import groupfile


class UpdateTest(unittest.TestCase):
    def test_values_are_replaced_or_added_and_the_rest_kept(self):
        # (file before, values to set, file after)
        cases = [
            # the layout of the bundled example: values replaced in place, comments kept
            ("&FPATH\n  FNAME   = 'site'   ! base name\n  INFILE  = './forcing'\n/\n",
             {"FNAME": "'stn'"},
             "&FPATH\n  FNAME   = 'stn'   ! base name\n  INFILE  = './forcing'\n/\n"),
            # a name missing from the group: a line of its own above the end
            ("&MPARA\n  DTYPE = 60\n  GRALG_S = 0.01\n/\n", {"CAL_STEP": "1800", "DTYPE": "30"},
             "&MPARA\n  DTYPE = 30\n  GRALG_S = 0.01\n  CAL_STEP = 1800\n/\n"),
            # the whole group on one line, ended by a slash
            ("&MPARA DTYPE = 60, CAL_STEP=3600 /\n", {"DTYPE": "30"},
             "&MPARA DTYPE = 30, CAL_STEP=3600 /\n"),
            ("&MPARA DTYPE = 60 /\n", {"CAL_STEP": "3600"},
             "&MPARA DTYPE = 60 \n  CAL_STEP = 3600\n/\n"),
            # names in any case; a name given twice has both values set
            ("$mpara\n dtype=10\n Dtype = 20\n$end\n", {"DTYPE": "30"},
             "$mpara\n dtype=30\n Dtype = 30\n$end\n"),
            # other groups and text before the group are read past untouched
            ("! notes: DTYPE = 5\n&OTHER DTYPE = 1\n/\n&MPARA\n DTYPE = 60\n/\n", {"DTYPE": "15"},
             "! notes: DTYPE = 5\n&OTHER DTYPE = 1\n/\n&MPARA\n DTYPE = 15\n/\n"),
            # a null value gets the value after its "="
            ("&FPATH\n FNAME = ,\n/\n", {"FNAME": "'x'"}, "&FPATH\n FNAME = 'x',\n/\n"),
            # a quoted value with a doubled apostrophe, a slash and a blank is one value
            ("&FPATH\n INFILE = 'it''s a/b' OUTFILE='o'\n/\n", {"INFILE": "'in'"},
             "&FPATH\n INFILE = 'in' OUTFILE='o'\n/\n"),
            # no group in the file: one appended; an empty file: the group alone
            ("! nothing here\n", {"DTYPE": "60"}, "! nothing here\n&MPARA\n  DTYPE = 60\n/\n"),
            ("", {"DTYPE": "60", "CAL_STEP": "3600"}, "&MPARA\n  DTYPE = 60\n  CAL_STEP = 3600\n/\n"),
        ]
        for before, values, after in cases:
            group = "FPATH" if "FNAME" in values or "INFILE" in values else "MPARA"
            with self.subTest(before=before, values=values):
                self.assertEqual(groupfile.update(before, group, values), after)

    def test_what_cannot_be_updated_safely_is_refused(self):
        cases = [
            "&MPARA\n DTYPE = 2*60\n/\n",          # a repeat count
            "&MPARA\n DTYPE = 60\n",               # never closed
            "&MPARA\n DTYPE 60\n/\n",              # a name without "="
            "&MPARA\n INFILE = 'open\n/\n",        # a quoted value never closed
            "&MPARA\n 60\n/\n",                    # a value where a name is due
        ]
        for text in cases:
            with self.subTest(text=text), self.assertRaises(groupfile.GroupError):
                groupfile.update(text, "MPARA", {"DTYPE": "30"})

    def test_values_are_written_to_read_back_exactly(self):
        self.assertEqual(groupfile.text_value("it's"), "'it''s'")
        self.assertEqual(groupfile.text_of(groupfile.text_value("it's a/b")), "it's a/b")
        for value in (0.01, 1e-6, 1e6, 1000.0, -1.5, 0.1 + 0.2, 5e-324):
            with self.subTest(value=value):
                self.assertEqual(float(groupfile.real_value(value)), value)
        self.assertEqual(groupfile.real_value(-0.0), "0.0")
        for bad in (float("nan"), float("inf")):
            with self.assertRaises(ValueError):
                groupfile.real_value(bad)


if __name__ == "__main__":
    unittest.main()
