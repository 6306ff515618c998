#!/usr/bin/env bash
# Runs the soak for DURATION seconds (default 3600) against an already configured build tree:
#   bash tests/faults/soak.sh build/asan 3600 [release|asan]
# The agent program prints a remote print with a time-lapse every minute; the report line
# ("SOAK | ...") gives its resident memory, threads, descriptors and CPU at the start, after the
# warm-up and at the end. The run fails when they do not come back.
# The agent measured is the release build by default: the sanitizer's allocator keeps freed
# memory and caches per thread, which hides what the agent itself holds. "asan" soaks the
# sanitizer build instead (memory errors found at once, resident memory within 12 MB).
set -euo pipefail
build=${1:-build/asan}
duration=${2:-3600}
agent=${3:-release}
case $duration in '' | *[!0-9]*) echo "DURATION must be a number of seconds" >&2; exit 2 ;; esac
cmake --build "$build" -j 2 --target test_soak hestavo_device_tarlo
case $agent in
  release)
    cmake --preset release >/dev/null
    cmake --build build/release -j 2 --target hestavo_device_tarlo
    export SOAK_AGENT="$PWD/build/release/app/hestavo_device_tarlo" SOAK_RSS_SPARE_KB=4096 ;;
  asan) ;;
  *) echo "the agent to soak is release or asan" >&2; exit 2 ;;
esac
SOAK_SECONDS=$duration "$build/tests/faults/test_soak" --gtest_color=no
