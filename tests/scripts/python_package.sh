# The one way the tests of the Python tools find the package kelvara (sourced, not a test of its own):
# PYTHONPATH names the package of the build under test, BUILD/python beside the kelvara program that
# CTest gives the test, and the tools' commands in tools/ take that package too.
# Usage: source python_package.sh KELVARA
python_package=$(dirname "$(realpath "$1")")/python
export PYTHONPATH=$python_package${PYTHONPATH:+:$PYTHONPATH}
