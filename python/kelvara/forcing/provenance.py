"""The provenance file beside a forcing file (FNAME_i.json): where the
forcing came from and what of it was made up.

kelvara-check reads the "filled" table: one line per column, each written
exactly as

    "HEADER": {"values": N, "of": M, "share": S, "longest_minutes": L},

(HEADER the column's name in header record 1; values made up by --fill, of how many, their share, the longest gap
filled) and "forcing_bytes", the size of the forcing file described, so that
it can tell a provenance file that no longer describes its forcing file;
and "position" with "utc_offset_minutes" (of the forcing file's clock), by
which it places the sun, each on a line of its own; and "filled_runs", one
run of made-up values a line, each exactly as

  {"column": "HEADER", "start": "YYYY-MM-DD HH:MM", "end": "YYYY-MM-DD HH:MM", "values": N, "method": "M",
   "records": [FIRST, LAST]},

(on one line), by which it lists them with the results steps that rest on them."""

import hashlib
import json

from . import columns


def text(args, series, sources, forcing, forcing_text, position):
    """The provenance file's text for the conversion of `series` into `forcing_text`."""
    digest = _digest(args.source)
    cols = {}
    for src in sources:
        name = src.column.name
        if src.constant_text is not None:
            cols[name] = {"constant": src.constant_text}
        else:
            cols[name] = {"fields": src.terms, "unit": [series.units.get(t) for t in src.terms]}
            if src.phase:
                cols[name]["phase"] = src.phase_text()
            if name == "swe":
                cols[name]["as"] = ("water equivalent" if forcing.density_used is None else
                                    f"snow depth {forcing.density_used} at {forcing.density:g} kg m-3")
    head = {
        "tool": "kelvara-forcing",
        "source": getattr(args, "shown_source", None) or args.source,
        "source_sha256": digest,
        "command": getattr(args, "command", None),
        "point": series.point,
        "position": list(position) if position else None,
        "utc_offset_minutes": None if forcing.utc_shift is None else -forcing.utc_shift // 60,
        "columns": cols,
        "conversions": forcing.conversions,
        "fill": args.fill,
        "max_gap_minutes": {c: forcing.max_gap[c] // 60 for c in columns.COLUMN_NAMES},
        "warnings": forcing.warnings,
        "forcing_bytes": len(forcing_text.encode("utf-8")),
    }
    if forcing.packed:
        # the resolution of each field stored packed as integers, before the size of the forcing file
        head = dict(list(head.items())[:-1] + [("packed", forcing.packed), ("forcing_bytes", head["forcing_bytes"])])
    lines = ["{"] + [f" {json.dumps(k)}: {json.dumps(v, ensure_ascii=True)}," for k, v in head.items()]
    lines.append(' "filled": {')
    rows = []
    for col in columns.COLUMNS:
        made = forcing.made_up.get(col.name, {})
        rows.append(f'  "{col.header_name}": {{"values": {made.get("values", 0)}, '
                    f'"of": {made.get("of", forcing.times.size)}, '
                    f'"share": {round(made.get("share", 0.0), 6)!r}, '
                    f'"longest_minutes": {made.get("longest", 0) // 60}}}')
    lines.append(",\n".join(rows))
    lines.append(" },")
    lines.append(' "filled_runs": [')
    lines.append(",\n".join(f"  {json.dumps(run, ensure_ascii=True)}" for run in filled_runs(forcing)))
    lines.append(" ]")
    lines.append("}")
    return "\n".join(line for line in lines if line) + "\n"


def filled_runs(forcing):
    """Each run of values that --fill made up, per column in the order of the
    forcing file: its first and last made-up time (on the forcing file's
    clock), how many values, how they were made, and the forcing records
    (numbered from 1, the first after the header) that rest on them."""
    from .convert import label
    out = []
    count = forcing.times.size
    for col in columns.COLUMNS:
        for a, n, method in forcing.runs.get(col.name, []):
            first = max(a, forcing.lead)
            last = min(a + n - 1, forcing.lead + count * forcing.per_record - 1)
            if last < first:
                continue  # left out with a block cut by an end of the series
            out.append({"column": col.header_name, "start": label(forcing.fine_times[a]),
                        "end": label(forcing.fine_times[a + n - 1]), "values": int(n), "method": method,
                        "records": [(first - forcing.lead) // forcing.per_record + 1,
                                    (last - forcing.lead) // forcing.per_record + 1]})
    return out


def _digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            h.update(block)
    return h.hexdigest()
