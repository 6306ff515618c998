#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for FUZZ_SECONDS each (default 60), starting from a
# copy of its seed corpus; new interesting inputs stay in build/fuzz/corpus/<target>/. A crash
# leaves its input in build/fuzz/crashes/ and fails the run: add it to the seeds once mended.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
list="$build/fuzzers.txt"
[ -f "$list" ] || { echo "fuzz: no $list; build the fuzz preset first" >&2; exit 2; }
mkdir -p "$build/crashes"
# The runtime is shared (see cmake/fuzz.cmake); libFuzzer links ahead of it, which is harmless.
export ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0}
failed=0
while read -r name exe corpus; do
  [ -n "$name" ] || continue
  work="$build/corpus/$name"
  mkdir -p "$work"
  [ -d "$corpus" ] && cp -n "$corpus"/* "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=4096 \
      -artifact_prefix="$build/crashes/$name-" "$work" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED, see $build/$name.log and $build/crashes/" >&2
    failed=1
  fi
done < "$list"
exit $failed
