#!/usr/bin/env bash
# Runs the soak for DURATION seconds (default 3600) against an already configured build tree:
#   bash tests/faults/soak.sh build/asan 3600
# The agent program prints a remote print with a time-lapse every minute; the report line
# ("SOAK | ...") gives its resident memory, threads, descriptors and CPU at the start, after the
# warm-up and at the end. The run fails when they do not come back.
set -euo pipefail
build=${1:-build/asan}
duration=${2:-3600}
case $duration in '' | *[!0-9]*) echo "DURATION must be a number of seconds" >&2; exit 2 ;; esac
cmake --build "$build" -j 2 --target test_soak hestavo_device_tarlo
SOAK_SECONDS=$duration "$build/tests/faults/test_soak" --gtest_color=no
