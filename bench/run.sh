#!/usr/bin/env bash
# Runs every benchmark binary of a build folder; each prints its figures and ratios.
set -euo pipefail
build=${1:-build/release}
found=0
for b in $(find "$build/bench" -type f -executable -name 'bench_*' | sort); do
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ "$found" = 1 ] || echo "no benchmarks built"
