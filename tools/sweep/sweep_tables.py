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


class LongTable:
    """One long-table file written afresh beside the old one, with an index of each
    member's byte range so that unchanged members are copied from the old file."""

    def __init__(self, path, compressed=False):
        self.path = path
        self.tmp = path + ".tmp"
        self.compressed = compressed
        self.old_index = {} if compressed else self._read_index()
        self.old = None
        if self.old_index:
            try:
                self.old = open(path, "rb")
            except OSError:
                self.old_index = {}
        self.index = {}
        raw = open(self.tmp, "wb", buffering=0)  # unbuffered: rows are copied in beside the writes
        self.raw = raw
        self.out = gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) if compressed else raw
        self.out.write(LONG_HEADER)
        self.offset = len(LONG_HEADER)

    def _read_index(self):
        try:
            with open(self.path + INDEX_SUFFIX, encoding="utf-8") as f:
                index = json.load(f)
            if os.stat(self.path).st_size != index["size"]:
                return {}
            return index["members"]
        except (OSError, ValueError, KeyError, TypeError):
            return {}

    def add(self, member_id, key, head, results_path):
        """Adds one member's rows; `key` names the member's current outcome (its status
        file and fields), and rows with the same key are copied from the old table."""
        old = self.old_index.get(member_id)
        if old and old[0] == key and self.old is not None and self._copy(old[1], old[2]):
            self.index[member_id] = [key, self.offset, old[2]]
            self.offset += old[2]
            return
        with open(results_path, "rb") as f:
            rows = long_rows(head, f.read())
        self.out.write(rows)
        self.index[member_id] = [key, self.offset, len(rows)]
        self.offset += len(rows)

    def _copy(self, start, length):
        """Copies a byte range of the old table to the end of the new one; False when it cannot."""
        copied = 0
        try:
            while copied < length:
                n = os.copy_file_range(self.old.fileno(), self.raw.fileno(), length - copied, start + copied)
                if n <= 0:
                    break
                copied += n
        except OSError:
            pass
        if copied == length:
            return True
        os.ftruncate(self.raw.fileno(), self.offset)
        self.raw.seek(self.offset)
        return False

    def finish(self):
        if self.compressed:
            self.out.close()
        self.raw.close()
        if self.old is not None:
            self.old.close()
        os.replace(self.tmp, self.path)
        if not self.compressed:
            sweep_batch.write_atomically(self.path + INDEX_SUFFIX, json.dumps(
                {"size": self.offset, "members": self.index}, separators=(",", ":")))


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
        name = {"csv": "long.csv", "gzip": "long.csv.gz"}.get(layout) or os.path.join("long", f"{site}.csv")
        if name not in tables:
            os.makedirs(os.path.dirname(os.path.join(output, name)) or ".", exist_ok=True)
            tables[name] = LongTable(os.path.join(output, name), compressed=layout == "gzip")
        return tables[name]

    if layout != "per-site":
        table_for(None)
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
                try:
                    key = hashlib.sha1(f"{key}|{head}".encode()).hexdigest()
                    table_for(m["site"]).add(m["id"], key, head, results)
                except OSError as e:
                    problem = f"results file {m['results']} cannot be collected: {e.strerror}"
            if problem is not None:
                check = tuple(status.get("check", ())) if status else ()
                console = "" if check else _console(m["directory"])
                groups.setdefault((problem, console, check), []).append(m["id"])
                summary.writerow(head + ["failed", exit_status, ""] + [""] * len(sweep_batch.SUMMARY_COLUMNS))
                continue
            summary.writerow(head + ["ok", exit_status, str(status.get("rows", ""))] + status["summary"])
    for table in tables.values():
        table.finish()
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
