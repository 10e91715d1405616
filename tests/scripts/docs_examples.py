#!/usr/bin/python3
"""Runs the worked examples of the documentation as printed.

    docs_examples.py KELVARA SOURCE_DIR [PAGE...]

An example is an indented block of `$ COMMAND` lines, each followed by what it prints,
under one of these marks (the line before the block, a blank line between):

    <!-- example -->              the output must be exactly what the block shows
    <!-- example: times vary -->  the same, with durations ("1.46 s", "91 runs per second") aside
    <!-- example: status -->      each command must end with exit status 0 (output not compared)
    <!-- example: engine -->      as the first, where the build has the engine of the package kelvara (a
                                  sanitizer build has none: there the example is left out)

A command continues on the next line after a trailing backslash. Each page's examples run
in order, in a scratch directory of their own laid out as the top of a source tree after
./scripts/run-example: copies of tools/, python/, example/, CMakeLists.txt and
src/results_columns.tsv, and build/ holding links to the programs beside KELVARA and
build/example-run, the example case run there. Output is
standard output and standard error together. A block of `$` lines without a mark is an
error, so that no example goes untested. Exit status 0 all examples as printed, 1 not.
"""
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!-- example(?:: (status|times vary|engine))? -->$")
PROGRAMS = ("kelvara", "kelvara-check", "kelvara-sweep-summary")
DURATION = re.compile(r"\b\d+(?:\.\d+)? s\b")
RATE = re.compile(r"\b\d+ runs per second")


class Example:
    """One block: its page, the line of its mark, its mode and its (line, command, expected) steps."""

    def __init__(self, page, line, mode):
        self.page, self.line, self.mode = page, line, mode
        self.steps = []


def blocks(text):
    """(first line number, lines) of each indented block, the indent removed."""
    found, current, start = [], [], 0
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("    ") or (current and line == ""):
            if not current:
                start = number
            current.append(line[4:])
            continue
        if current:
            found.append((start, current))
            current = []
    if current:
        found.append((start, current))
    result = []
    for start, lines in found:
        while lines and lines[-1] == "":
            lines.pop()
        result.append((start, lines))
    return result


def examples(page, text):
    """The examples of a page; raises ValueError for a block of commands without a mark."""
    lines = text.split("\n")
    found = []
    for start, block in blocks(text):
        if not block or not block[0].startswith("$ "):
            continue
        previous = [line for line in lines[:start - 1] if line.strip()]
        mark = MARK.match(previous[-1]) if previous else None
        if not mark:
            raise ValueError(f"{page}:{start}: a block of commands without an example mark")
        ex = Example(page, start, mark.group(1) or "exact")
        i = 0
        while i < len(block):
            line_no = start + i
            command = block[i][2:]
            while command.endswith("\\") and i + 1 < len(block):
                i += 1
                command = command[:-1] + " " + block[i].strip()
            i += 1
            expected = []
            while i < len(block) and not block[i].startswith("$ "):
                expected.append(block[i])
                i += 1
            ex.steps.append((line_no, command, expected))
        found.append(ex)
    return found


def scratch(kelvara, src):
    """A directory laid out as a source tree after ./scripts/run-example."""
    top = tempfile.mkdtemp(prefix="kelvara-docs-")
    shutil.copytree(os.path.join(src, "tools"), os.path.join(top, "tools"), symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(os.path.join(src, "python"), os.path.join(top, "python"), symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(os.path.join(src, "example"), os.path.join(top, "example"), symlinks=True)
    # The statement of the results columns, which the package reads from the source tree, and the
    # build definition that marks the top of one.
    os.mkdir(os.path.join(top, "src"))
    shutil.copy(os.path.join(src, "src", "results_columns.tsv"), os.path.join(top, "src"))
    shutil.copy(os.path.join(src, "CMakeLists.txt"), top)
    build = os.path.join(top, "build")
    os.mkdir(build)
    for name in PROGRAMS:
        program = os.path.join(os.path.dirname(kelvara), name)
        if os.path.exists(program):
            os.symlink(program, os.path.join(build, name))
    # The Python package of the build, for the tools that run the engine in-process.
    package = os.path.join(os.path.dirname(kelvara), "python")
    if os.path.isdir(package):
        os.symlink(package, os.path.join(build, "python"))
    run = os.path.join(build, "example-run")
    shutil.copytree(os.path.join(src, "example"), run)
    subprocess.run([kelvara], cwd=run, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return top


def masked(text, mode):
    if mode != "times vary":
        return text
    return RATE.sub("N runs per second", DURATION.sub("T s", text))


def run(ex, top):
    """The faults of one example, as lines. Temporary files go under the scratch directory, apart
    from those of other programs on the machine."""
    faults = []
    if ex.mode == "engine" and not glob.glob(os.path.join(top, "build", "python", "kelvara", "_engine*.so")):
        return faults
    env = dict(os.environ, TMPDIR=os.path.join(top, ".tmp"))
    os.makedirs(env["TMPDIR"], exist_ok=True)
    for line_no, command, expected in ex.steps:
        try:
            res = subprocess.run(["bash", "-c", command], cwd=top, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
        except subprocess.TimeoutExpired:
            faults.append(f"{ex.page}:{line_no}: {command}: no end after 900 s")
            continue
        got = res.stdout.decode(errors="replace")
        if ex.mode == "status":
            if res.returncode != 0:
                faults.append(f"{ex.page}:{line_no}: {command}: exit status {res.returncode}\n{got[-2000:]}")
            continue
        want = "\n".join(expected) + ("\n" if expected else "")
        if masked(got, ex.mode) != masked(want, ex.mode):
            diff = difflib.unified_diff(want.splitlines(), got.splitlines(), "printed", "output", lineterm="")
            faults.append(f"{ex.page}:{line_no}: {command}: the output differs from the page:\n"
                          + "\n".join(list(diff)[:40]))
    return faults


def main(argv):
    if len(argv) < 3:
        print("usage: docs_examples.py KELVARA SOURCE_DIR [PAGE...]", file=sys.stderr)
        return 2
    kelvara, src = os.path.realpath(argv[1]), os.path.realpath(argv[2])
    pages = argv[3:]
    if not pages:
        pages = ["README.md", "CONTRIBUTING.md"]
        for folder, _dirs, files in sorted(os.walk(os.path.join(src, "docs"))):
            pages += sorted(os.path.relpath(os.path.join(folder, f), src) for f in files if f.endswith(".md"))
    faults, count = [], 0
    for page in pages:
        path = os.path.join(src, page)
        if not os.path.exists(path):
            continue
        try:
            found = examples(page, open(path, encoding="utf-8").read())
        except ValueError as e:
            faults.append(str(e))
            continue
        if not found:
            continue
        top = scratch(kelvara, src)
        try:
            for ex in found:
                count += 1
                faults += run(ex, top)
        finally:
            shutil.rmtree(top, ignore_errors=True)
    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    if faults:
        print(f"{len(faults)} fault(s) in {count} example(s)", file=sys.stderr)
        return 1
    print(f"docs examples: {count} example(s) as printed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
