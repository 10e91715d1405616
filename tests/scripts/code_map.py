"""The map of the code holds: every folder of src/ and of the package is on the layout page
(docs/dev/layout.md), every path that a comment or a page names is there, the layer rules of
CONTRIBUTING.md hold for the C++ includes and the Python imports, the Python package's group
variables are those of the run's tables, and the tool registry (tools/tools.tsv) is what
pyproject.toml's scripts and the commands of tools/ run.

Run by test_code_map.sh with the source tree as its argument.
"""
import ast
import glob
import os
import re
import subprocess
import sys
import tomllib
import unittest

SRC = os.path.realpath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGE = os.path.join(SRC, "python", "kelvara")

# The C++ layers of src/, lowest first: what each folder may include besides itself and the
# standard library. The top of src/ and src/engine/ may include every layer.
CXX_LAYERS = {"run": set(), "text": {"run"}, "forcing": {"run", "text"}}
# The Python package's shared layer: the modules every tool builds on, which import no tool.
SHARED = {"__init__", "cf_netcdf", "errors", "locks", "memory", "options", "parameters", "programs", "results",
          "style", "values", "whole_file", "workdir"}
# The tools of the package, each built on the shared layer.
TOOLS = {"export", "fit", "forcing", "grid", "plot", "sensitivity", "sweep"}

# An entry of the run's table of a group's variables: {"NAME", Kind::KIND, ...}.
GROUP_ENTRY = re.compile(r'\{"([A-Z_]+)", Kind::(text|integer|real)\b')
# A path of the source tree as a comment or a page names it: a top folder, then its parts ("$src/..."
# and "build/..." are other trees). A part in capitals (NAME, DIR) stands for any name.
NAMED_PATH = re.compile(r"(?<![\w./$}-])((?:src|python|tools|tests|scripts|docs|example|bench|fuzz|\.ci)"
                        r"/[A-Za-z0-9_.*/+-]*[A-Za-z0-9_*/])")
PLACEHOLDER = re.compile(r"[A-Z][A-Z_]*[A-Z](?=[_.]|$)")
# What names paths without being a map of the code: the changelog tells of earlier trees, data files.
NOT_MAPS = re.compile(r"CHANGELOG\.md$|^tests/data/|^fuzz/[^/]*seeds/|\.(csv|png|smet|nc|gz|dict)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def text_of(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def tracked_files():
    """The files of the source tree: git's list where it is a checkout, else every file of it."""
    done = subprocess.run(["git", "ls-files"], cwd=SRC, capture_output=True, text=True)
    if done.returncode == 0 and done.stdout:
        return [f for f in done.stdout.splitlines() if os.path.isfile(os.path.join(SRC, f))]
    found = []
    for top, dirs, files in os.walk(SRC):
        dirs[:] = [d for d in dirs if not d.startswith((".git", "build", "__pycache__", ".hypothesis"))
                   and not d.endswith(".egg-info")]
        found += [os.path.relpath(os.path.join(top, f), SRC) for f in files]
    return found


def exists(path):
    """Whether a named path is in the tree: as it is, as a pattern, with a placeholder part, or without
    its suffix (src/kelvara_growth.* as src/kelvara_growth, a program by its source)."""
    pattern = os.path.join(SRC, PLACEHOLDER.sub("*", path.rstrip("/.")))
    return bool(glob.glob(pattern) or glob.glob(pattern + ".*"))


def cxx_files(folder):
    for name in sorted(os.listdir(folder)):
        if name.endswith((".cpp", ".h", ".h.in")):
            yield os.path.join(folder, name)


def python_files():
    for top, dirs, files in os.walk(PACKAGE):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(top, name)


def unit_of(path):
    """The shared module or the tool that a file of the package belongs to."""
    parts = os.path.relpath(path, PACKAGE).split(os.sep)
    return parts[0] if len(parts) > 1 else parts[0][:-3]


def imported_units(path):
    """The units of the package (shared modules and tools) that the file imports, anywhere in it."""
    tree = ast.parse(text_of(path), path)
    package = os.path.relpath(os.path.dirname(path), os.path.dirname(PACKAGE)).split(os.sep)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name.split(".") for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = package[:len(package) - node.level + 1] if node.level else []
            module = base + (node.module.split(".") if node.module else [])
            names = [module + [alias.name] for alias in node.names] if len(module) == 1 else [module]
        else:
            continue
        for name in names:
            if name[:3] == ["kelvara", "forcing", "columns"] or (
                    name == ["kelvara", "forcing"] and isinstance(node, ast.ImportFrom)
                    and [alias.name for alias in node.names] == ["columns"]):
                continue  # the statement of the forcing columns, which the shared layer may read
            if name[0] == "kelvara" and len(name) > 1:
                found.add(name[1])
            elif name == ["kelvara"]:
                found.add("__init__")
    return found & (SHARED | TOOLS)


class Layers(unittest.TestCase):
    def test_cxx_includes_keep_to_the_layers(self):
        for layer, below in CXX_LAYERS.items():
            for path in cxx_files(os.path.join(SRC, "src", layer)):
                for header in INCLUDE.findall(text_of(path)):
                    folder = header.split("/")[0] if "/" in header else None
                    with self.subTest(file=os.path.relpath(path, SRC), include=header):
                        self.assertIn(folder, below | {layer},
                                      f"src/{layer}/ builds on {sorted(below) or 'nothing of src/'} only")

    def test_shared_modules_import_no_tool(self):
        for path in python_files():
            unit = unit_of(path)
            if unit in SHARED:
                with self.subTest(file=os.path.relpath(path, SRC)):
                    self.assertEqual(imported_units(path) & TOOLS, set())

    def test_every_module_of_the_package_is_shared_or_a_tool(self):
        for path in python_files():
            with self.subTest(file=os.path.relpath(path, SRC)):
                self.assertIn(unit_of(path), SHARED | TOOLS)


class CodeMap(unittest.TestCase):
    def test_every_folder_of_src_and_the_package_is_on_the_layout_page(self):
        page = text_of(os.path.join(SRC, "docs", "dev", "layout.md"))
        rows = set(re.findall(r"^\| `([^`]+/)` \|", page, re.M))
        for top in ("src", os.path.join("python", "kelvara")):
            for folder, dirs, _ in os.walk(os.path.join(SRC, top)):
                dirs[:] = [d for d in dirs if d != "__pycache__"]
                name = os.path.relpath(folder, SRC).replace(os.sep, "/") + "/"
                with self.subTest(folder=name):
                    self.assertIn(name, rows, "no row of docs/dev/layout.md names it")

    def test_every_path_named_in_a_comment_or_a_page_is_there(self):
        for name in tracked_files():
            if NOT_MAPS.search(name):
                continue
            try:
                text = text_of(os.path.join(SRC, name))
            except UnicodeDecodeError:
                continue
            for path in sorted(set(NAMED_PATH.findall(text))):
                with self.subTest(file=name, path=path):
                    self.assertTrue(exists(path), f"{name} names {path}, which is not in the tree")


class GroupVariables(unittest.TestCase):
    def run_table(self, group):
        """The (name, kind) entries of the run's table of `group` ("fpath" or "mpara"), in order."""
        source = text_of(os.path.join(SRC, "src", "kelvara_read_nml.cpp"))
        body = re.search(r"%s_variables\(Configuration& config\) \{(.*?)\n\}" % group, source, re.S)
        self.assertIsNotNone(body, f"no table of group {group.upper()} in src/kelvara_read_nml.cpp")
        return GROUP_ENTRY.findall(body.group(1))

    def test_the_package_names_the_variables_of_the_run_tables(self):
        sys.path.insert(0, os.path.dirname(PACKAGE))
        from kelvara import workdir

        fpath, mpara = self.run_table("fpath"), self.run_table("mpara")
        self.assertEqual(workdir.FILE_VARIABLES, tuple(name for name, _ in fpath))
        self.assertEqual(workdir.STEP_SETTINGS, tuple(name for name, kind in mpara if kind == "integer"))
        self.assertEqual(workdir.PARAMETERS, tuple(name for name, kind in mpara if kind == "real"))
        self.assertEqual(tuple(name for name, _ in mpara), workdir.STEP_SETTINGS + workdir.PARAMETERS)


def registry():
    """The rows of tools/tools.tsv as dicts (name, module, engine, summary)."""
    rows = [line.split("\t") for line in text_of(os.path.join(SRC, "tools", "tools.tsv")).splitlines()
            if line and not line.startswith("#")]
    return [dict(zip(rows[0], row)) for row in rows[1:]]


class ToolRegistry(unittest.TestCase):
    def test_rows_are_whole(self):
        for row in registry():
            with self.subTest(tool=row.get("name")):
                self.assertEqual(len(row), 4)
                self.assertIn(row["engine"], ("yes", "no"))
                self.assertTrue(row["summary"])

    def test_pyproject_scripts_are_the_python_tools(self):
        with open(os.path.join(SRC, "pyproject.toml"), "rb") as f:
            scripts = tomllib.load(f)["project"]["scripts"]
        self.assertEqual(scripts, {row["name"]: row["module"] + ":main" for row in registry() if row["module"] != "-"})

    def test_each_command_of_tools_runs_its_module(self):
        for row in registry():
            if row["module"] == "-":
                continue
            with self.subTest(tool=row["name"]):
                command = os.path.join(SRC, "tools", row["name"])
                self.assertTrue(os.access(command, os.X_OK), f"tools/{row['name']} is missing or not executable")
                self.assertIn(f'kelvara_launch.run("{row["module"]}")', text_of(command))
                module = os.path.join(os.path.dirname(PACKAGE), *row["module"].split("."))
                self.assertTrue(os.path.isfile(module + ".py") or os.path.isfile(os.path.join(module, "__init__.py")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
