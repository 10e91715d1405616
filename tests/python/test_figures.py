"""The figures of kelvara-plot and kelvara-fit on the example, read from their drawn artists: each
model in the same colour and line style in both, no two models alike, labels that do not overlap,
Type 42 fonts in PDF, and image names of unknown formats refused."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_package import EXAMPLE, PROGRAM, SOURCE

from kelvara import style
from kelvara.fit import cli as fit_cli
from kelvara.fit import plot as fit_plot
from kelvara.plot import cli as plot_cli

MODELS = ("mal", "XM", "XMD", "XMDF")


def captured(module, name, into):
    """Replaces module.name by a wrapper that keeps each figure it returns in the list `into`."""
    original = getattr(module, name)

    def wrapper(*args, **kwargs):
        fig = original(*args, **kwargs)
        into.append(fig)
        return fig

    setattr(module, name, wrapper)
    return original


def model_lines(ax):
    """Each model's line in `ax`, by the model its legend label starts with."""
    out = {}
    for line in ax.get_lines():
        first = line.get_label().split(" ", 1)[0]
        if first in MODELS:
            out[first] = (line.get_color(), line.get_linestyle())
    return out


def pdf_font_types(path):
    """The font subtypes of a PDF file's font dictionaries."""
    with open(path, "rb") as f:
        data = f.read()
    return set(re.findall(rb"/Subtype\s*/(Type3|Type1|TrueType|Type0|CIDFontType2|CIDFontType0)", data))


@unittest.skipUnless(PROGRAM, "no kelvara build")
class Figures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kelvara-figures-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        cls.work = os.path.join(cls.scratch, "example")
        shutil.copytree(EXAMPLE, cls.work)
        subprocess.run([PROGRAM], cwd=cls.work, check=True, capture_output=True)
        cls.plots, fits, posteriors = [], [], []
        restore = [(plot_cli, "draw", captured(plot_cli, "draw", cls.plots)),
                   (fit_plot, "figure", captured(fit_plot, "figure", fits)),
                   (fit_plot, "posterior_figure", captured(fit_plot, "posterior_figure", posteriors))]
        try:
            for size in ("screen", "column", "page"):
                status = plot_cli.main(["-q", "-o", os.path.join(cls.scratch, f"plot-{size}.pdf"), "--size", size,
                                        cls.work])
                assert status == 0, status
            cls.fit_status = fit_cli.main(["-q", "--kelvara", PROGRAM, "--mcmc", "--mcmc-steps", "200", "--format",
                                           "pdf", "--output", os.path.join(cls.scratch, "fit"), cls.work,
                                           os.path.join(cls.work, "observations.csv")])
        finally:
            for module, name, original in restore:
                setattr(module, name, original)
        cls.fit, cls.posterior = fits[0], posteriors[0]

    def test_each_model_has_one_colour_and_line_style_in_every_figure(self):
        self.assertEqual(self.fit_status, 0)
        cells = model_lines(self.plots[0].axes[3])
        biomass = model_lines(self.plots[0].axes[4])
        fitted = model_lines(self.fit.axes[0])
        self.assertEqual(set(cells), set(MODELS))
        self.assertEqual(cells, biomass)
        self.assertEqual(cells, fitted)
        self.assertEqual(len(set(cells.values())), len(MODELS), f"two models look alike: {cells}")
        for model, (colour, _) in cells.items():
            self.assertIn(colour.upper(), style.OKABE_ITO, model)

    def test_no_two_labels_overlap(self):
        figures = [(f"kelvara-plot --size {size}", fig) for size, fig in zip(("screen", "column", "page"), self.plots)]
        figures += [("kelvara-fit's fit", self.fit), ("kelvara-fit's posterior", self.posterior)]
        for name, fig in figures:
            with self.subTest(name):
                clashes = [(a.get_text(), b.get_text()) for a, b in style.overlapping(fig)]
                self.assertEqual(clashes, [])

    def test_axes_say_what_they_show(self):
        bottom = self.fit.axes[1]
        self.assertEqual(bottom.get_xlabel(), "time (station clock, offset from UTC unknown)")
        self.assertEqual(self.plots[0].axes[4].get_xlabel(), bottom.get_xlabel())
        for ax in (self.fit.axes[0], self.fit.axes[1]):
            self.assertIn("m$^{-2}$", ax.get_ylabel())
        # Panels lettered; the posterior's axes labelled with their units, K (over decades) on a log axis.
        self.assertEqual([ax.get_title(loc="left") for ax in self.fit.axes], ["(a)", "(b)"])
        shown = [ax for ax in self.posterior.axes if ax.get_visible()]
        for ax in shown:
            self.assertRegex(ax.get_xlabel(), r"^[A-Z_]+ \[.+\]$")
            self.assertRegex(ax.get_title(loc="left"), r"^\([a-z]\)$")
        open_k = [ax for ax in shown if ax.get_title() == "XMDF: CAPALG_S"]
        self.assertEqual([ax.get_xscale() for ax in open_k], ["log"])

    def test_pdf_fonts_are_type_42(self):
        for name in ("plot-column.pdf", os.path.join("fit", "fit.pdf"), os.path.join("fit", "posterior.pdf")):
            with self.subTest(name):
                kinds = pdf_font_types(os.path.join(self.scratch, name))
                self.assertTrue(kinds, "no fonts found")
                self.assertNotIn(b"Type3", kinds)
                self.assertLessEqual(kinds, {b"TrueType", b"Type0", b"CIDFontType2"})


class ImageNames(unittest.TestCase):
    def test_formats_and_refused_extensions(self):
        cases = [("fig.png", "png"), ("fig.PDF", "pdf"), ("fig.svg", "svg"), ("fig.eps", "eps"), ("fig.tif", "tif"),
                 ("fig.tiff", "tif"), ("fig", "png")]
        for name, fmt in cases:
            with self.subTest(name):
                self.assertEqual(style.format_of(name), fmt)
        for name in ("fig.jpg", "fig.eps.png.gif", "run.v2"):
            with self.subTest(name), self.assertRaises(style.UnknownFormat) as caught:
                style.format_of(name)
            self.assertEqual(caught.exception.status, 2)

    @unittest.skipUnless(PROGRAM, "no kelvara build")
    def test_kelvara_plot_refuses_an_unknown_extension_and_writes_the_others(self):
        scratch = tempfile.mkdtemp(prefix="kelvara-figures-")
        self.addCleanup(shutil.rmtree, scratch, True)
        work = os.path.join(scratch, "example")
        shutil.copytree(EXAMPLE, work)
        subprocess.run([PROGRAM], cwd=work, check=True, capture_output=True)
        tool = os.path.join(SOURCE, "tools", "kelvara-plot")
        env = dict(os.environ, MPLBACKEND="Agg")
        refused = subprocess.run([sys.executable, tool, "-o", os.path.join(scratch, "fig.jpg"), work],
                                 capture_output=True, text=True, env=env)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
        self.assertNotIn("fig.jpg", os.listdir(scratch))
        self.assertNotIn("fig.jpg.png", os.listdir(scratch))
        magic = {"eps": b"%!PS-Adobe", "tif": (b"II*\x00", b"MM\x00*")}
        for fmt, start in magic.items():
            with self.subTest(fmt):
                out = os.path.join(scratch, f"fig.{fmt}")
                done = subprocess.run([sys.executable, tool, "-q", "-o", out, "--dpi", "50", work],
                                      capture_output=True, text=True, env=env)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                with open(out, "rb") as f:
                    self.assertTrue(f.read(16).startswith(start), fmt)


if __name__ == "__main__":
    unittest.main()
