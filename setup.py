"""Builds the extension module kelvara._engine and the programs kelvara, kelvara-check and
kelvara-sweep-summary with the project's CMake build, for pip, puts the statements of the results
columns into the package and the programs into the environment's bin/, beside the tools' commands
(where the package looks for them first)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from setuptools.command.build_scripts import build_scripts
except ImportError:  # setuptools before 69 takes distutils' own
    from distutils.command.build_scripts import build_scripts

ROOT = Path(__file__).resolve().parent


# The programs that the tools run, built by CMake and installed as the environment's commands.
PROGRAMS = ("kelvara", "kelvara-check", "kelvara-sweep-summary")


def cmake_build(build_temp, targets):
    """Configures the CMake build under `build_temp` (once) and builds `targets`; its directory."""
    build = Path(build_temp).resolve() / "cmake"
    if not (build / "CMakeCache.txt").exists():
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build), "-DKELVARA_TESTS=OFF",
                               "-DKELVARA_PYTHON=ON", "-DKELVARA_MAN=OFF", "-DPython3_EXECUTABLE=" + sys.executable])
    subprocess.check_call(["cmake", "--build", str(build), "--target", *targets, "-j", str(os.cpu_count() or 1)])
    return build


class CMakeBuild(build_ext):
    """The extension module is the CMake target kelvara_python_engine: one build definition."""

    def build_extension(self, ext):
        build = cmake_build(self.build_temp, ["kelvara_python_engine"])
        built = next((build / "python" / "kelvara").glob("_engine*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


class WithColumns(build_py):
    """The package's files, and the statement of the results columns beside kelvara/results.py."""

    def run(self):
        super().run()
        target = Path(self.build_lib) / "kelvara" / "results_columns.tsv"
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(ROOT / "src" / "results_columns.tsv", target)


class WithPrograms(build_scripts):
    """The programs of the same CMake build, as the package's scripts (pip puts them into bin/)."""

    def get_source_files(self):
        return []  # built, not in the source tree

    def run(self):
        build = cmake_build(self.get_finalized_command("build_ext").build_temp, list(PROGRAMS))
        # Copied as they are: they are programs, not scripts whose first line names an interpreter.
        self.mkpath(self.build_dir)
        for name in PROGRAMS:
            target = os.path.join(self.build_dir, name)
            self.copy_file(str(build / name), target)
            os.chmod(target, 0o755)
        # What the install of scripts copies (from build_dir) once it sees there are some.
        self.distribution.scripts = [str(build / name) for name in PROGRAMS]


class KelvaraDistribution(Distribution):
    """A distribution whose scripts are the programs built by WithPrograms."""

    def has_scripts(self):
        return True


setup(ext_modules=[Extension("kelvara._engine", sources=[])], distclass=KelvaraDistribution,
      cmdclass={"build_ext": CMakeBuild, "build_py": WithColumns, "build_scripts": WithPrograms})
