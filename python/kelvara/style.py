"""The one figure style of the tools that draw (kelvara-plot, kelvara-fit): each model's colour and
line style, the fonts, the image formats and how a figure is saved. matplotlib is imported only
when a figure is made (:func:`pyplot`), so that importing this module costs nothing.

Colours are those of the Okabe-Ito palette, which readers with the common colour-vision
deficiencies tell apart; each model also has a line style and a marker of its own, so that no two
models share both colour and line style and a grey print still tells them apart. The models are
those of the statement of the results columns (kelvara.results.MODELS), in its order.

Fonts are embedded as TrueType (Type 42) in PDF and EPS files, which publishers' checks take
(Type 3 fonts they refuse). Formats: png, pdf, svg, eps and tif; a file name with another
extension is refused (exit status 2), never written under another name.
"""

from __future__ import annotations

import os
import re

from . import errors
from .results import MODELS

#: The Okabe-Ito palette, without its black.
OKABE_ITO = ("#E69F00", "#56B4E9", "#009E73", "#F0E442", "#0072B2", "#D55E00", "#CC79A7")
#: Each model's colour, line style and marker, in the order of the models.
_PER_MODEL = (("#0072B2", "-", "o"), ("#E69F00", "--", "s"), ("#009E73", "-.", "D"), ("#CC79A7", ":", "^"))
# A model beyond these takes the palette's next colour not yet used, with a dashed line of its own.
_MORE = tuple(zip([c for c in OKABE_ITO if c not in {c for c, _, _ in _PER_MODEL}],
                  [(0, (5, 1)), (0, (3, 1, 1, 1, 1, 1)), (0, (1, 3))], "v<>"))
_LOOKS = _PER_MODEL + _MORE
if len(MODELS) > len(_LOOKS):
    raise errors.Failed(f"the figure style has looks for {len(_LOOKS)} models, not {len(MODELS)}")
MODEL_COLOURS = {m: _LOOKS[i][0] for i, m in enumerate(MODELS)}
MODEL_STYLES = {m: _LOOKS[i][1] for i, m in enumerate(MODELS)}
MODEL_MARKERS = {m: _LOOKS[i][2] for i, m in enumerate(MODELS)}
#: The forcing's quantities in kelvara-plot.
FORCING_COLOURS = {"swe": "#0072B2", "snowfall": "#56B4E9", "sst": "#D55E00", "swdown": "#E69F00"}

#: The image formats the tools write, by file extension.
FORMATS = ("png", "pdf", "svg", "eps", "tif")
_EXTENSIONS = {"png": "png", "pdf": "pdf", "svg": "svg", "eps": "eps", "tif": "tif", "tiff": "tif"}
#: The resolution of raster images by default, dots per inch (print wants 300 or more).
DEFAULT_DPI = 300


class UnknownFormat(errors.Refused):
    """An image file name whose extension names no format the tools write: exit status 2."""


def format_of(path: str, given: str | None = None) -> str:
    """The format of the image file `path`: `given` where the name has no extension, else the
    extension's, which must agree with `given`; UnknownFormat for any other extension."""
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if not ext:
        return given or "png"
    fmt = _EXTENSIONS.get(ext)
    if fmt is None:
        raise UnknownFormat(f"{path}: .{ext} is no image format the tools write (give one of "
                            f"{', '.join('.' + f for f in FORMATS)})")
    if given and given != fmt:
        raise UnknownFormat(f"{path}: the extension .{ext} is not the format {given}")
    return fmt


def pyplot():
    """matplotlib.pyplot with the style set (no display: the Agg back end)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({
        "pdf.fonttype": 42, "ps.fonttype": 42, "svg.hashsalt": "kelvara", "pdf.compression": 9,
        "axes.prop_cycle": matplotlib.cycler(color=list(OKABE_ITO)),
        "savefig.dpi": DEFAULT_DPI, "figure.dpi": 100,
    })
    return plt


def time_label(zone: str | None) -> str:
    """The label of a time axis on the station's clock, with its offset from UTC ("UTC+01:00")
    or saying that it is not known."""
    return f"time ({zone})" if zone and zone != "unknown" else "time (station clock, offset from UTC unknown)"


def panel_letter(ax, letter: str, size: float | None = None):
    """Marks panel `ax` with its letter, bold, at the left of its title row."""
    ax.set_title(f"({letter})", loc="left", fontweight="bold", fontsize=size)


def decades(values) -> float:
    """How many decades the positive finite `values` span (0 for none)."""
    import numpy as np

    v = np.asarray(values, dtype=float)
    v = v[np.isfinite(v) & (v > 0)]
    if v.size == 0:
        return 0.0
    return float(np.log10(v.max() / v.min()))


def _drawn_tick_labels(axis):
    """The tick labels that `axis` draws: those of its ticks within its view, visible."""
    if not axis.get_visible():
        return []
    low, high = sorted(axis.get_view_interval())
    out = []
    for tick in axis.get_major_ticks():
        if not low <= tick.get_loc() <= high:
            continue
        out += [t for t in (tick.label1, tick.label2) if t.get_visible() and t.get_text().strip()]
    return out


def texts_of(fig):
    """The texts of a drawn figure that a reader sees: titles, axis labels, tick labels, legends'
    texts and annotations, visible and not empty."""
    out = []
    for ax in fig.axes:
        if not ax.get_visible():
            continue
        candidates = [ax.title, ax._left_title, ax._right_title]
        candidates += [a.label for a in (ax.xaxis, ax.yaxis) if a.get_visible()]
        candidates += _drawn_tick_labels(ax.xaxis) + _drawn_tick_labels(ax.yaxis)
        candidates += list(ax.texts)
        legend = ax.get_legend()
        if legend is not None:
            candidates += legend.get_texts()
        out += [t for t in candidates if t.get_visible() and t.get_text().strip()]
    out += [t for t in fig.texts if t.get_visible() and t.get_text().strip()]
    return list(dict.fromkeys(out))


def overlapping(fig):
    """The pairs of texts of the figure whose drawn extents overlap (the figure is drawn first)."""
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    boxes = []
    for t in texts_of(fig):
        box = t.get_window_extent(renderer)
        if box.width > 0 and box.height > 0:
            boxes.append((t, box))
    pairs = []
    for i in range(len(boxes)):
        for j in range(i + 1, len(boxes)):
            a, b = boxes[i][1], boxes[j][1]
            if a.x0 < b.x1 - 0.5 and b.x0 < a.x1 - 0.5 and a.y0 < b.y1 - 0.5 and b.y0 < a.y1 - 0.5:
                pairs.append((boxes[i][0], boxes[j][0]))
    return pairs


def thin_crowded_ticks(fig, tries: int = 6):
    """Drops every other tick label of an axis whose tick labels overlap, until none do (or
    after `tries` rounds)."""
    from matplotlib.ticker import MaxNLocator

    for _ in range(tries):
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        crowded = False
        for ax in fig.axes:
            for axis in (ax.xaxis, ax.yaxis):
                shown = _drawn_tick_labels(axis)
                boxes = [t.get_window_extent(renderer) for t in shown]
                clash = any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[k + 1:])
                if not clash:
                    continue
                crowded = True
                locator = axis.get_major_locator()
                if hasattr(locator, "maxticks") and isinstance(locator.maxticks, dict):
                    # A date locator: fewer ticks of every kind (at least 3, so that one of its
                    # intervals still fits every span).
                    count = max(3, len(shown) // 2)
                    if all(v <= count for v in locator.maxticks.values()):
                        continue
                    locator.maxticks = dict.fromkeys(locator.maxticks, count)
                elif axis.get_scale() == "log":
                    from matplotlib.ticker import LogLocator
                    axis.set_major_locator(LogLocator(numticks=max(2, len(shown) // 2)))
                else:
                    axis.set_major_locator(MaxNLocator(nbins=max(2, len(shown) // 2)))
        if not crowded:
            return


def save(fig, path, fmt, dpi=DEFAULT_DPI):
    """Writes the figure to `path` (a file name, or a binary stream) in format `fmt`, the same
    figure always to the same bytes (no dates in SVG, PDF or EPS)."""
    metadata = {"svg": {"Date": None}, "pdf": {"CreationDate": None}, "eps": {"CreationDate": None},
                "png": None, "tif": None}[fmt]
    kwargs = {"metadata": metadata} if metadata is not None else {}
    if fmt != "eps":
        fig.savefig(path, format="tiff" if fmt == "tif" else fmt, dpi=dpi, **kwargs)
        return
    import logging

    # PostScript has no transparency: shaded areas are drawn opaque, which its back end would say
    # on standard error each time. Its creation date is that of SOURCE_DATE_EPOCH, where set.
    log = logging.getLogger("matplotlib.backends.backend_ps")
    level = log.level
    log.setLevel(logging.ERROR)
    try:
        fig.savefig(path, format="eps", dpi=dpi)
    finally:
        log.setLevel(level)


def unit_label(unit):
    """Typeset a unit text such as cells*m-2, uL*m-2, W/m2 or degC for an axis label."""
    unit = unit.strip().replace("$", r"\$")
    if not unit:
        return ""
    words = []
    parts = re.split(r"(/)", unit)
    divide = False
    for part in parts:
        if part == "/":
            divide = True
            continue
        for word in re.split(r"[*\s]+", part):
            if not word:
                continue
            match = re.fullmatch(r"([A-Za-z]+)(-?\d+)", word)
            if word == "degC":
                base, power = "°C", None
            elif match:
                base, power = match.group(1), int(match.group(2))
            else:
                base, power = word, None
            if divide:
                power = -(power if power is not None else 1)
            if base in ("uL", "um", "ug"):
                base = "µ" + base[1:]
            words.append(base if power in (None, 1) else f"{base}$^{{{power}}}$")
        divide = False
    return " ".join(words)
