#!/usr/bin/python3
# Collected tables of kelvara-sweep: long table, summary table and failure report, streamed member by member.
"""Collects the members of a sweep into its tables.

    sweep_tables.py MEMBERS_FILE OUTPUT_DIR

MEMBERS_FILE (JSON, written by kelvara-sweep) lists every member in sweep
order with its site, its parameter fields, its directory and the name of its
results file, and says how the long table is written: "csv" (long.csv),
"gzip" (long.csv.gz) or "per-site" (long/SITE.csv).

The tables are built one member at a time, never holding more than one
member's results: the long table gets each results line behind the member's
fields, byte for byte as kelvara wrote it; summary.csv gets one row per member
from its status file; failures.txt groups the failed members by cause.  A
plain long table keeps an index of where each member's rows lie, so that the
next collection copies the rows of members that did not run again straight
from the old table.
"""

import csv
import gzip
import hashlib
import io
import json
import os
import sys

import sweep_batch

REAL_PARAMETERS = ("inalg_s", "gralg_s", "capalg_s", "volalg_s", "abstmp")
HEAD = ("member", "site", "dtype", "cal_step") + REAL_PARAMETERS
LONG_HEADER = ",".join(HEAD).encode() + b"," + sweep_batch.RESULTS_HEADER + b"\n"
SUMMARY_HEADER = HEAD + ("status", "exit_status", "steps") + sweep_batch.SUMMARY_COLUMNS
# Members named in one group of failures.txt before the rest are only counted.
NAMED_MEMBERS = 20
INDEX_SUFFIX = ".index"


def long_rows(head, data):
    """The long-table lines (bytes) of one member: each data line of its results
    file (bytes) behind the member's fields, written as a CSV writer writes it."""
    body = data[len(sweep_batch.RESULTS_HEADER) + 1:]
    if not body:
        return b""
    if not body.endswith(b"\n"):
        body += b"\n"
    prefix = ",".join(head).encode() + b","
    if b'"' not in body and b"\r" not in body:
        # No field needs quoting: the lines are copied as they are.
        return prefix + body[:-1].replace(b"\n", b"\n" + prefix) + b"\n"
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    for line in body[:-1].split(b"\n"):
        writer.writerow(list(head) + line.decode("utf-8", "surrogateescape").split(","))
    return out.getvalue().encode("utf-8", "surrogateescape")


def _read_index(path):
    """{member: [key, offset, length]} of the table at `path` when its index matches it, else {}."""
    try:
        with open(path + INDEX_SUFFIX, encoding="utf-8") as f:
            index = json.load(f)
        if os.stat(path).st_size != index["size"]:
            return {}
        return index["members"]
    except (OSError, ValueError, KeyError, TypeError):
        return {}


def _rows_of(entry):
    _member, _key, head, results = entry
    with open(results, "rb") as f:
        return long_rows(head, f.read())


def _lengths(entries):
    return [len(_rows_of(e)) for e in entries]


def _copy_range(src, dst, length, src_offset, dst_offset):
    """Copies bytes between two files inside the kernel; False when that is not possible."""
    copied = 0
    try:
        while copied < length:
            n = os.copy_file_range(src, dst, length - copied, src_offset + copied, dst_offset + copied)
            if n <= 0:
                return False
            copied += n
    except OSError:
        return False
    return True


def _write_part(job):
    """Writes a run of members into the new table at their offsets (a worker's share)."""
    tmp, old_path, part = job
    dst = os.open(tmp, os.O_WRONLY)
    src = os.open(old_path, os.O_RDONLY) if old_path and any(p[2] is not None for p in part) else -1
    try:
        for entry, offset, old_offset, length in part:
            if old_offset is not None and _copy_range(src, dst, length, old_offset, offset):
                continue
            rows = _rows_of(entry)
            os.pwrite(dst, rows, offset)
    finally:
        os.close(dst)
        if src >= 0:
            os.close(src)
    return len(part)


def _map(function, jobs, workers):
    if workers <= 1 or len(jobs) <= 1:
        return [function(j) for j in jobs]
    import multiprocessing
    with multiprocessing.get_context("fork").Pool(min(workers, len(jobs))) as pool:
        return pool.map(function, jobs)


def _chunks(items, count):
    size = max(1, -(-len(items) // max(1, count)))
    return [items[i:i + size] for i in range(0, len(items), size)]


def write_long_table(path, entries, compressed=False, workers=1):
    """Writes one long-table file from its members' entries [(member, key, head, results file)].

    A plain table is written by `workers` processes at once, each member's rows at their
    place; the rows of a member whose key is the same as in the old table's index are
    copied from the old table.  A compressed table is one stream, member after member."""
    tmp = path + ".tmp"
    if compressed:
        with open(tmp, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) as out:
            out.write(LONG_HEADER)
            for e in entries:
                out.write(_rows_of(e))
        os.replace(tmp, path)
        return
    old_index = _read_index(path)
    reused = [old_index.get(e[0]) if old_index.get(e[0], [None])[0] == e[1] else None for e in entries]
    fresh = [e for e, r in zip(entries, reused) if r is None]
    fresh_lengths = iter([n for chunk in _map(_lengths, _chunks(fresh, workers * 4), workers) for n in chunk])
    offset = len(LONG_HEADER)
    placed, index = [], {}
    for e, r in zip(entries, reused):
        length = r[2] if r else next(fresh_lengths)
        placed.append((e, offset, r[1] if r else None, length))
        index[e[0]] = [e[1], offset, length]
        offset += length
    with open(tmp, "wb") as f:
        f.write(LONG_HEADER)
        f.truncate(offset)
    old_path = path if any(r for r in reused) else None
    _map(_write_part, [(tmp, old_path, part) for part in _chunks(placed, workers * 4)], workers)
    os.replace(tmp, path)
    sweep_batch.write_atomically(path + INDEX_SUFFIX, json.dumps(
        {"size": offset, "members": index}, separators=(",", ":")))


def _status(directory):
    path = os.path.join(directory, "status.json")
    try:
        with open(path, encoding="utf-8") as f:
            status = json.load(f)
            st = os.fstat(f.fileno())
    except (OSError, ValueError):
        return None, None
    return status, f"{st.st_ino}:{st.st_mtime_ns}:{st.st_size}"


def _console(directory):
    try:
        with open(os.path.join(directory, "console.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def failure_report(groups, output):
    """failures.txt: one block per cause, its members named, the console output shown once."""
    out = io.StringIO()
    for (problem, console, check), members in groups.items():
        count = len(members)
        if check:
            out.write(f"{count} member{'s' if count != 1 else ''} not run: {problem}\n")
            for line in check:
                out.write(f"  {line}\n")
        else:
            out.write(f"{count} member{'s' if count != 1 else ''} failed: {problem}\n")
        shown = ", ".join(members[:NAMED_MEMBERS])
        more = f" and {count - NAMED_MEMBERS} more" if count > NAMED_MEMBERS else ""
        out.write(f"  members: {shown}{more}\n")
        if not check:
            out.write(f"  directories: {os.path.join(output, 'members')}/MEMBER\n")
            if console:
                out.write(f"  console output ({members[0]}):\n")
                for line in console.splitlines():
                    out.write(f"    {line}\n")
            else:
                out.write("  console output: (none)\n")
    return out.getvalue()


def collect(members_file, output):
    """Writes the tables of the sweep in `output`; returns (members, failed)."""
    with open(members_file, encoding="utf-8") as f:
        plan = json.load(f)
    layout = plan.get("long_table", "csv")
    members = plan["members"]
    tables = {}

    def table_for(site):
        return {"csv": "long.csv", "gzip": "long.csv.gz"}.get(layout) or os.path.join("long", f"{site}.csv")

    groups = {}
    summary_tmp = os.path.join(output, "summary.csv.tmp")
    with open(summary_tmp, "w", encoding="utf-8", errors="surrogateescape", newline="") as sf:
        summary = csv.writer(sf, lineterminator="\n")
        summary.writerow(SUMMARY_HEADER)
        for m in members:
            head = [m["id"], m["site"]] + m["fields"]
            status, key = _status(m["directory"])
            problem = None if status else "the member has no status: it did not run to its end"
            if status and not status.get("ok"):
                problem = status.get("problem", "failed")
            exit_status = "" if not status or status.get("exit_status") is None else str(status["exit_status"])
            if problem is None:
                results = os.path.join(m["directory"], m["results"])
                if os.path.isfile(results):
                    key = hashlib.sha1(f"{key}|{head}".encode()).hexdigest()
                    tables.setdefault(table_for(m["site"]), []).append((m["id"], key, head, results))
                else:
                    problem = f"results file {m['results']} cannot be collected: it is gone"
            if problem is not None:
                check = tuple(status.get("check", ())) if status else ()
                console = "" if check else _console(m["directory"])
                groups.setdefault((problem, console, check), []).append(m["id"])
                summary.writerow(head + ["failed", exit_status, ""] + [""] * len(sweep_batch.SUMMARY_COLUMNS))
                continue
            summary.writerow(head + ["ok", exit_status, str(status.get("rows", ""))] + status["summary"])
    if layout != "per-site":
        tables.setdefault(table_for(None), [])
    for name, entries in tables.items():
        os.makedirs(os.path.dirname(os.path.join(output, name)) or ".", exist_ok=True)
        write_long_table(os.path.join(output, name), entries, layout == "gzip", plan.get("workers", 1))
    os.replace(summary_tmp, os.path.join(output, "summary.csv"))
    sweep_batch.write_atomically(os.path.join(output, "failures.txt"), failure_report(groups, output))
    return len(members), sum(len(v) for v in groups.values())


def main(argv):
    if len(argv) != 2 or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    total, failed = collect(argv[0], argv[1])
    if failed:
        print(f"kelvara-sweep: {failed} of {total} members failed; see failures.txt", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
