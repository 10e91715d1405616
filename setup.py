"""Builds the extension module kelvara._engine with the project's CMake build, for pip, and puts the
statement of the results columns into the package."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    """The extension module is the CMake target kelvara_python_engine: one build definition."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build), "-DKELVARA_TESTS=OFF",
                               "-DKELVARA_PYTHON=ON", "-DPython3_EXECUTABLE=" + sys.executable])
        subprocess.check_call(["cmake", "--build", str(build), "--target", "kelvara_python_engine",
                               "-j", str(os.cpu_count() or 1)])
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


setup(ext_modules=[Extension("kelvara._engine", sources=[])],
      cmdclass={"build_ext": CMakeBuild, "build_py": WithColumns})
