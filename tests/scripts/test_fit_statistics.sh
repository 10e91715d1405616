#!/usr/bin/env bash
# Runs the statistical checks of kelvara-fit (tests/fit/test_statistics.py: coverage of
# the intervals on counts from known parameters, the goodness of fit, the posterior) and
# the ends of the profile intervals against a brute-force profile (test_profile.py).
# Usage: test_fit_statistics.sh KELVARA_BINARY SOURCE_DIR
set -euo pipefail
exec bash "$(dirname "$0")/test_fit.sh" "$1" "$2" test_statistics test_profile
