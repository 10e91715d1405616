#!/usr/bin/env bash
# Runs the tests of what a fit keeps of its uncertainty (tests/fit/test_posterior.py): posterior.csv,
# the scales of fit.json's figures and the Python fit API.
# Usage: test_fit_posterior.sh KELVARA_BINARY SOURCE_DIR
exec bash "$(dirname "${BASH_SOURCE[0]}")/test_fit.sh" "$1" "$2" test_posterior
