# Collected tables of kelvara-sweep: long table, summary table and failure report, streamed member by member.
"""Collects the members of a sweep into its tables.

    python3 -m kelvara.sweep.tables MEMBERS_FILE OUTPUT_DIR [--follow PLAN_FILE]

MEMBERS_FILE (JSON, written by kelvara-sweep) lists every member in sweep
order with its site, its parameter fields, its directory and the name of its
results file, and says how the long table is written: "csv" (long.csv),
"gzip" (long.csv.gz), "per-site" (long/SITE.csv) or "netcdf" (long.nc, CF
NetCDF, with the kelvara program whose package writes it).

The tables are built one member at a time in sweep order, never holding more
than one member's results: the long table gets each results line behind the
member's fields, byte for byte as kelvara wrote it; summary.csv gets one row
per member from its status file; failures.txt groups the failed members by
cause.  A plain long table keeps an index of where each member's rows lie, so
that the next collection copies the rows of members that did not run again
straight from the old table.  With --follow the tables are written while the
batches of the plan run, each member as soon as its status is there, until
standard input ends.
"""

import csv
import gzip
import hashlib
import io
import json
import os
import shutil
import signal
import sys
import threading
import time

from .. import errors, whole_file, workdir
from . import batch

REAL_PARAMETERS = tuple(name.lower() for name in workdir.PARAMETERS)
HEAD = ("member", "site", "dtype", "cal_step") + REAL_PARAMETERS
LONG_HEADER = ",".join(HEAD).encode() + b"," + batch.RESULTS_HEADER + b"\n"
SUMMARY_HEADER = HEAD + ("status", "exit_status", "steps") + batch.SUMMARY_COLUMNS + ("check",)
# Members named in one group of failures.txt before the rest are only counted.
NAMED_MEMBERS = 20
INDEX_SUFFIX = ".index"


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


def _copy_range(src, dst, length, src_offset):
    """Appends bytes of one file to another inside the kernel; False when that is not possible."""
    copied = 0
    try:
        while copied < length:
            n = os.copy_file_range(src, dst, length - copied, src_offset + copied)
            if n <= 0:
                return False
            copied += n
    except OSError:
        return False
    return True


def _copy_all(src, dst, length, src_offset):
    """Appends bytes of one file to another, inside the kernel where it can."""
    if _copy_range(src, dst, length, src_offset):
        return
    done = 0
    while done < length:
        chunk = os.pread(src, min(1 << 20, length - done), src_offset + done)
        if not chunk:
            raise OSError(f"the old table ends {length - done} bytes early")
        os.write(dst, chunk)
        done += len(chunk)


class LongTable:
    """One long-table file, written member after member into a fresh generation.

    A plain table keeps an index of each member's byte range.  As long as the members
    come as the old table holds them (same keys, same places) nothing is written; at the
    first that differs, what the old table had until there is copied in one piece, and
    from then on the rows of a member whose key is the same as in the old index are
    copied from the old table inside the kernel, the rows of any other member are made
    from its results file.  A table that nothing changed is the old file itself, linked
    into the new generation."""

    def __init__(self, path, old_path, compressed=False):
        self.path, self.old_path, self.compressed = path, old_path, compressed
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.old_index = {} if compressed or old_path is None else _read_index(old_path)
        self.old = os.open(old_path, os.O_RDONLY | os.O_NOFOLLOW) if self.old_index else -1
        self.same = bool(self.old_index)   # every member so far as the old table has it
        self.raw = self.out = None
        self.offset = len(LONG_HEADER)
        self.index = {}

    def _open(self):
        """Starts the new file: the old table's bytes so far, or the header."""
        if self.raw is not None:
            return
        # One write per member; copies go in between.
        self.raw = os.fdopen(batch.create_exclusive(self.path), "wb", buffering=0)
        self.out = gzip.GzipFile(fileobj=self.raw, mode="wb", compresslevel=6, mtime=0) if self.compressed \
            else self.raw
        if self.same:
            _copy_all(self.old, self.raw.fileno(), self.offset, 0)
        else:
            self.out.write(LONG_HEADER)

    def add(self, member, key, head, results):
        try:
            self._add(member, key, head, results)
        except OSError as e:
            if e.filename is None:
                raise batch.named(e, self.path) from None
            raise

    def _add(self, member, key, head, results):
        old = self.old_index.get(member)
        if self.same and old and old[0] == key and old[1] == self.offset:
            self.index[member] = old
            self.offset += old[2]
            return
        self._open()
        self.same = False
        if old and old[0] == key and _copy_range(self.old, self.raw.fileno(), old[2], old[1]):
            length = old[2]
        else:
            if old:
                os.ftruncate(self.raw.fileno(), self.offset)
                self.raw.seek(self.offset)
            with open(results, "rb") as f:
                rows = batch.long_rows(head, f.read())
            self.out.write(rows)
            length = len(rows)
        self.index[member] = [key, self.offset, length]
        self.offset += length

    def finish(self):
        try:
            self._finish()
        except OSError as e:
            raise batch.named(e, self.path) from None

    def _finish(self):
        unchanged = self.same and len(self.index) == len(self.old_index) and self.raw is None
        if self.old >= 0:
            os.close(self.old)
            self.old = -1
        if unchanged:
            os.link(self.old_path, self.path, follow_symlinks=False)
        else:
            self._open()
            if self.compressed:
                self.out.close()
            self.raw.close()
            self.raw = None
        if not self.compressed:
            batch.write_atomically(self.path + INDEX_SUFFIX, json.dumps(
                {"size": self.offset, "members": self.index}, separators=(",", ":")))

    def abandon(self):
        if self.raw is not None:
            self.raw.close()
        if self.old >= 0:
            os.close(self.old)


class NetCDFTable:
    """The long table as one CF-conventions NetCDF file (long.nc): dimensions member and time,
    one variable per model and quantity, the member's site and parameters as coordinates on
    member, written by the writer that kelvara-export's file has too (kelvara.cf_netcdf): times in
    UTC by each site's clock (its forcing's provenance file), the station's position where known.

    Members are noted as they come (their results read for their step texts only) and the
    file is written at the end, one member's results in memory at a time.  Where every member
    has the same steps, time is the coordinate of the steps as kelvara-export writes it; else
    the steps of each member are given by member_time (member, time) and the texts over
    (member, time), and a member with fewer steps than the longest is filled with NaN."""

    def __init__(self, path, kelvara, site_forcing=None):
        self.path, self.kelvara = path, kelvara
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.members = []       # (member, head, results path, steps)
        self.texts = None       # the date and time texts that every member so far shares
        self.shared = True
        # Each site's station by its forcing's provenance (the clock's offset from UTC, the position).
        from .. import cf_netcdf
        self.stations = {site: cf_netcdf.station_of(forcing) for site, forcing in (site_forcing or {}).items()}

    def station(self, site):
        from .. import cf_netcdf
        return self.stations.get(site, cf_netcdf.Station())

    def add(self, member, key, head, results):
        with open(results, "rb") as f:
            dates, times = _results_texts(f.read())
        clock = self.station(head[1]).utc_offset_minutes
        if self.texts is None:
            self.texts = (dates, times, clock)
        elif self.shared and self.texts != (dates, times, clock):
            self.shared = False
        self.members.append((member, head, results, len(dates)))

    def finish(self):
        try:
            self._finish()
        except OSError as e:
            raise batch.named(e, self.path) from None

    def _finish(self):
        from .. import cf_netcdf

        cf_netcdf.library()
        os.close(batch.create_exclusive(self.path))
        cf_netcdf.write(self.path, self._fill)

    def _fill(self, nc):
        import numpy as np
        from .. import cf_netcdf
        from .. import results_columns

        steps = max((m[3] for m in self.members), default=0)
        cf_netcdf.describe(nc, "kelvara-sweep", self.version())
        nc.createDimension("member", len(self.members))
        if self.shared and self.texts is not None:
            cf_netcdf.write_time(nc, *self.texts)
            times = []
        else:
            nc.createDimension("time", steps)
            times = self._member_times(nc, cf_netcdf)
        coordinates = ["site", "dtype", "cal_step"] + list(REAL_PARAMETERS) + times
        ids = nc.createVariable("member", str, ("member",))
        ids.long_name = "member of the sweep: its site and a digest of its parameters"
        ids.cf_role = "timeseries_id"
        site = nc.createVariable("site", str, ("member",))
        site.long_name = "site of the member (the sweep file's name of its forcing)"
        stations = [self.station(m[1][1]) for m in self.members]
        placed = {}
        for name, field, attrs in (("lat", "latitude", ("latitude", "degrees_north")),
                                   ("lon", "longitude", ("longitude", "degrees_east")),
                                   ("alt", "altitude", ("altitude", "m"))):
            values = [getattr(st, field) for st in stations]
            if values and all(v is not None for v in values):
                v = nc.createVariable(name, "f8", ("member",))
                v.standard_name, v.units = attrs
                placed[name] = (v, values)
        coordinates += list(placed)
        for v, values in placed.values():
            v[:] = np.array(values, dtype=np.float64)
        integers = {}
        for name, text, unit in (("dtype", "minutes between forcing records (group MPARA)", "min"),
                                 ("cal_step", "seconds per model step (group MPARA)", "s")):
            integers[name] = nc.createVariable(name, "i4", ("member",))
            integers[name].long_name = text
            integers[name].units = unit
        reals = {name: cf_netcdf.parameter_variable(nc, name, ("member",)) for name in REAL_PARAMETERS}
        chunks = (1, steps) if self.members and steps else None
        variables = cf_netcdf.result_variables(nc, results_columns(), ("member", "time"), coordinates,
                                               chunksizes=chunks, fill_value=np.float32("nan"))
        place = {c.name: k for k, c in enumerate(batch.results_columns.COLUMNS)}
        for i, (member, head, results, count) in enumerate(self.members):
            ids[i], site[i] = member, head[1]
            for k, name in enumerate(("dtype", "cal_step")):
                integers[name][i] = int(head[2 + k])
            for k, name in enumerate(REAL_PARAMETERS):
                reals[name][i] = float(head[4 + k])
            with open(results, "rb") as f:
                dates, stamps, values = _results_columns(f.read(), results)
            if times:
                self._write_member_time(nc, cf_netcdf, i, dates, stamps, stations[i].utc_offset_minutes)
            for column, v in variables:
                v[i, :count] = values[place[column["name"]]]

    @staticmethod
    def version():
        from .. import __version__
        return __version__

    def _member_times(self, nc, cf_netcdf):
        """The variables of each member's steps where members differ: member_time (CF time in UTC
        from the earliest first step of all, where every text is a date and time of day) and the
        texts; returns the names that are coordinates of the results."""
        first = None
        clocks = set()
        for _, head, results, _ in self.members:
            with open(results, "rb") as f:
                dates, times = _results_texts(f.read())
            clock = self.station(head[1]).utc_offset_minutes
            clocks.add(clock)
            timing = cf_netcdf.step_times(dates, times, clock)
            if timing is None and dates:
                first = None
                break
            if timing is not None and (first is None or timing[1] < first):
                first = timing[1]
        self.first = first
        # The texts' clock: the one of every member's site where they share one.
        zone = next(iter(clocks)) if len(clocks) == 1 else None
        variables = [cf_netcdf.text_variable(nc, name, ("member", "time"), zone)
                     for name in ("date_text", "time_text")]
        if first is not None:
            t = nc.createVariable("member_time", "f8", ("member", "time"), fill_value=float("nan"))
            cf_netcdf.time_attributes(t, first, zone, "time of the member's step (UTC)")
            variables.append(t)
        if len(clocks) > 1:
            for v in variables:
                v.time_zone = "by site: " + ", ".join(
                    f"{site} {cf_netcdf.zone_text(self.station(site).utc_offset_minutes)}"
                    for site in dict.fromkeys(m[1][1] for m in self.members))
        return [] if first is None else ["member_time"]

    def _write_member_time(self, nc, cf_netcdf, i, dates, times, clock):
        import numpy as np
        nc["date_text"][i, :len(dates)] = np.array(dates, dtype=object)
        nc["time_text"][i, :len(times)] = np.array(times, dtype=object)
        if self.first is not None and dates:
            hours, first = cf_netcdf.step_times(dates, times, clock)
            nc["member_time"][i, :len(hours)] = hours + (first - self.first).total_seconds() / 3600.0

    def abandon(self):
        pass


def _results_texts(data):
    """The date texts and the time texts of a results file's bytes."""
    rows = [line.split(b",", 2) for line in data.split(b"\n")[1:] if line]
    return ([r[0].decode("utf-8", "surrogateescape") for r in rows],
            [r[1].decode("utf-8", "surrogateescape") if len(r) > 1 else "" for r in rows])


def _results_columns(data, path):
    """The date texts, the time texts and the columns of numbers (32-bit reals) of a results
    file's bytes, one list or array per column of the header line."""
    import numpy as np
    lines = data.split(b"\n")
    rows = [line.split(b",") for line in lines[1:] if line]
    for line, r in enumerate(rows, 2):
        if len(r) != batch.FIELDS:
            raise OSError(0, f"line {line}: {len(r)} fields, not {batch.FIELDS}", path)
    dates = [r[0].decode("utf-8", "surrogateescape") for r in rows]
    times = [r[1].decode("utf-8", "surrogateescape") for r in rows]
    try:
        numbers = np.array([r[2:] for r in rows], dtype=np.float32).reshape(len(rows), batch.FIELDS - 2)
    except ValueError as e:
        raise OSError(0, f"a field that is no number: {e}", path) from None
    return dates, times, [None, None] + [numbers[:, k] for k in range(numbers.shape[1])]


# ---------------------------------------------------------------- generations of the tables

# The tables of each collection are written into a fresh directory OUTPUT/.sweep/tables/gN;
# OUTPUT/.sweep/tables/current is a link to the newest whole one, replaced in one rename,
# and the names in OUTPUT are links through it: a reader sees the old tables or the new
# ones, never a mix, whenever a sweep is stopped.
TABLES_DIR = os.path.join(".sweep", "tables")
CURRENT = "current"
# The tables' names in the output directory (long: the per-site tables' directory).
TABLE_NAMES = ("long.csv", "long.csv.gz", "long.nc", "long", "summary.csv", "failures.txt")
# Left by collections before generations: the long table's index beside it.
OLD_INDEX = "long.csv" + INDEX_SUFFIX


class Refused(errors.Refused):
    """An output path that is a link planted there, or of a kind the tables cannot replace."""


def _link_target(name):
    return os.path.join(TABLES_DIR, CURRENT, name)


def check_outputs(output):
    """Refuses (Refused, naming it) a table name in `output` that is a link other than the
    sweep's own, so that nothing is ever written through one; a directory of the sweep
    (.sweep, .sweep/tables, members) that is a link is refused too, and a table name that is
    there as a FIFO, a device or a socket (or a directory, but for the per-site tables)."""
    for name in (".sweep", TABLES_DIR, "members"):
        path = os.path.join(output, name)
        if os.path.islink(path):
            raise Refused(f"{path} is a link: refused as a directory of the sweep")
    for name in TABLE_NAMES + (OLD_INDEX,):
        path = os.path.join(output, name)
        if os.path.islink(path) and os.readlink(path) != _link_target(name):
            raise Refused(f"{path} is a link that the sweep did not make: refused (remove it)")
        if name == "long" and whole_file.special_kind(path) == "a directory":
            continue                  # per-site tables collected before generations
        try:
            whole_file.refuse_special(path)
        except errors.Refused as err:
            raise Refused(str(err)) from None


class Generations:
    """The generations of the tables in OUTPUT/.sweep/tables."""

    def __init__(self, output):
        self.output = output
        self.top = os.path.join(output, TABLES_DIR)
        check_outputs(output)
        os.makedirs(self.top, exist_ok=True)
        try:
            self.current = os.readlink(os.path.join(self.top, CURRENT))
        except OSError:
            self.current = None
        self.remove_leftovers()

    def remove_leftovers(self):
        """Removes every generation but the current one, and a link left half made."""
        for name in os.listdir(self.top):
            if name == CURRENT or name == self.current:
                continue
            path = os.path.join(self.top, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def old(self, name):
        """The path of table `name` as the reader sees it now, or None."""
        if self.current is not None:
            path = os.path.join(self.top, self.current, name)
        else:
            path = os.path.join(self.output, name)   # tables collected before generations
            if os.path.islink(path):
                return None
        return path if os.path.isfile(path) and not os.path.islink(path) else None

    def fresh(self):
        numbers = [int(n[1:]) for n in os.listdir(self.top) if n[:1] == "g" and n[1:].isdigit()]
        name = f"g{max(numbers, default=0) + 1}"
        os.mkdir(os.path.join(self.top, name), 0o755)
        return name

    def commit(self, name):
        """Makes generation `name` the current one, in one step, and the names in the
        output directory links through it; removes the generation it replaces."""
        temporary = os.path.join(self.top, CURRENT + ".new")
        if os.path.lexists(temporary):
            os.remove(temporary)
        os.symlink(name, temporary)
        os.replace(temporary, os.path.join(self.top, CURRENT))
        present = set(os.listdir(os.path.join(self.top, name)))
        for table in TABLE_NAMES:
            path = os.path.join(self.output, table)
            ours = os.path.islink(path) and os.readlink(path) == _link_target(table)
            if table not in present:
                if ours:
                    os.remove(path)
                continue
            if ours:
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)           # per-site tables collected before generations
            link = os.path.join(self.output, f".{table}.link")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(_link_target(table), link)
            os.replace(link, path)
        old_index = os.path.join(self.output, OLD_INDEX)
        if os.path.isfile(old_index) and not os.path.islink(old_index):
            os.remove(old_index)
        self.current = name
        self.remove_leftovers()


def _status(directory):
    path = os.path.join(directory, "status.json")
    try:
        with open(path, encoding="utf-8") as f:
            status = json.load(f)
            st = os.fstat(f.fileno())
    except (OSError, ValueError):
        return None, None
    return status, f"{st.st_ino}:{st.st_mtime_ns}:{st.st_size}"


def _wait_status(directory, coming):
    """The member's status, waiting for it while `coming` (an Event, set while statuses
    may still come) says it may still be written."""
    while True:
        status, key = _status(directory)
        if status is not None or coming is None or not coming.is_set():
            return status, key
        time.sleep(0.01)


def _console(directory):
    try:
        with open(os.path.join(directory, "console.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def _warning_text(line):
    """A checker line about model_param.nml without its place: 'CAPALG_S = 0 is not above ...'."""
    return line.split(": warning: ", 1)[-1].split(": error: ", 1)[-1]


def failure_report(groups, output, warned=None):
    """failures.txt: one block per cause, its members named, the console output shown once; then
    one block per warning of the checker about members' parameters (members that ran)."""
    out = io.StringIO()
    for (problem, console, check, not_run), members in groups.items():
        count = len(members)
        if not_run:
            out.write(f"{count} member{'s' if count != 1 else ''} not run: {problem}\n")
        elif check:
            out.write(f"{count} member{'s' if count != 1 else ''} not run: {problem}\n")
            for line in check:
                out.write(f"  {line}\n")
        else:
            out.write(f"{count} member{'s' if count != 1 else ''} failed: {problem}\n")
        shown = ", ".join(members[:NAMED_MEMBERS])
        more = f" and {count - NAMED_MEMBERS} more" if count > NAMED_MEMBERS else ""
        out.write(f"  members: {shown}{more}\n")
        if not check and not not_run:
            out.write(f"  directories: {os.path.join(output, 'members')}/MEMBER\n")
            if console:
                out.write(f"  console output ({members[0]}):\n")
                for line in console.splitlines():
                    out.write(f"    {line}\n")
            else:
                out.write("  console output: (none)\n")
    for text, members in (warned or {}).items():
        count = len(members)
        out.write(f"{count} member{'s' if count != 1 else ''} warned by kelvara-check: {text}\n")
        shown = ", ".join(members[:NAMED_MEMBERS])
        more = f" and {count - NAMED_MEMBERS} more" if count > NAMED_MEMBERS else ""
        out.write(f"  members: {shown}{more}\n")
    return out.getvalue()


def collect(members_file, output, pending=(), coming=None):
    """Writes the tables of the sweep in `output`, member after member in sweep order;
    returns (members, failed).

    With `coming` (an Event that is set while the batches run), a member named in
    `pending` whose status is not there yet is waited for, so that the tables are
    written while the batches run, as their members end."""
    with open(members_file, encoding="utf-8") as f:
        plan = json.load(f)
    layout = plan.get("long_table", "csv")
    members = plan["members"]
    pending = set(pending)
    tables = {}
    generations = Generations(output)
    name = generations.fresh()
    new = os.path.join(generations.top, name)

    def table_for(site):
        table = {"csv": "long.csv", "gzip": "long.csv.gz", "netcdf": "long.nc"}.get(layout) \
            or os.path.join("long", f"{site}.csv")
        if table not in tables and layout == "netcdf":
            tables[table] = NetCDFTable(os.path.join(new, table), plan["kelvara"], plan.get("site_forcing"))
        elif table not in tables:
            tables[table] = LongTable(os.path.join(new, table), generations.old(table),
                                      compressed=layout == "gzip")
        return tables[table]

    if layout != "per-site":
        table_for(None)
    groups = {}
    warned = {}
    summary_path = os.path.join(new, "summary.csv")
    try:
        with os.fdopen(batch.create_exclusive(summary_path), "w",
                       encoding="utf-8", errors="surrogateescape", newline="") as sf:
            summary = csv.writer(sf, lineterminator="\n")
            summary.writerow(SUMMARY_HEADER)
            for m in members:
                row = _collect_member(m, table_for, groups, coming if m["id"] in pending else None)
                texts = [_warning_text(w) for w in m.get("warnings", ())]
                for text in texts:
                    warned.setdefault(text, []).append(m["id"])
                summary.writerow(row + ["; ".join(texts)])
        for table in tables.values():
            table.finish()
        with os.fdopen(batch.create_exclusive(os.path.join(new, "failures.txt")), "w",
                       encoding="utf-8") as f:
            f.write(failure_report(groups, output, warned))
    except BaseException as e:
        for table in tables.values():
            table.abandon()
        shutil.rmtree(new, ignore_errors=True)
        if isinstance(e, OSError):
            raise batch.named(e, summary_path) from None
        raise
    generations.commit(name)
    return len(members), sum(len(v) for v in groups.values())


def _collect_member(m, table_for, groups, coming):
    """Adds one member to the long table and the failure groups; returns its summary row."""
    head = [m["id"], m["site"]] + m["fields"]
    status, key = _wait_status(m["directory"], coming)
    problem = None if status else "the member has no status: it did not run to its end"
    if status and not status.get("ok"):
        problem = status.get("problem", "failed")
    exit_status = "" if not status or status.get("exit_status") is None else str(status["exit_status"])
    if problem is None:
        try:
            key = hashlib.sha1(f"{key}|{head}".encode()).hexdigest()
            table_for(m["site"]).add(m["id"], key, head, os.path.join(m["directory"], m["results"]))
        except OSError as e:
            problem = f"results file {m['results']} cannot be collected: {e.strerror}"
    if problem is not None:
        check = tuple(status.get("check", ())) if status else ()
        not_run = bool(status and status.get("not_run"))
        console = "" if check or not_run else _console(m["directory"])
        groups.setdefault((problem, console, check, not_run), []).append(m["id"])
        status_text = "not run" if not_run else "failed"
        return head + [status_text, exit_status, ""] + [""] * len(batch.SUMMARY_COLUMNS)
    return head + ["ok", exit_status, str(status.get("rows", ""))] + status["summary"]


def follow(members_file, output, plan_file):
    """Writes the tables while the batches of `plan_file` run, until standard input ends
    (kelvara-sweep closes it when the workflow has ended)."""
    with open(plan_file, encoding="utf-8") as f:
        plan = json.load(f)
    pending = [r["id"] for b in plan["batches"] for r in _batch_members(b["file"])]
    coming = threading.Event()
    coming.set()
    # Stopped (the sweep was interrupted): the tables being written are dropped, the old ones kept.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))

    def watch_input():
        # Raw reads: a thread blocked in a buffered read would stop the interpreter's exit.
        while os.read(0, 4096):
            pass
        coming.clear()

    threading.Thread(target=watch_input, daemon=True).start()
    return collect(members_file, output, pending, coming)


def _batch_members(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)["members"]


def main(argv):
    """The tables writer's command line; its exit status."""
    return errors.main("kelvara-sweep", _main, argv)


def _main(argv):
    if len(argv) not in (2, 4) or argv[0] in ("-h", "--help") or (len(argv) == 4 and argv[2] != "--follow"):
        print(__doc__.strip())
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    if len(argv) == 4:
        total, failed = follow(argv[0], argv[1], argv[3])
    else:
        total, failed = collect(argv[0], argv[1])
    if failed:
        print(f"kelvara-sweep: {failed} of {total} members failed; see failures.txt", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
