#!/usr/bin/env bash
# The 64-bit ARM build and its tests under qemu-user:
#   scripts/cross-arm64.sh [BUILD_DIR]     (default build/arm64)
# Cross-compiles the deliverables and the library tests (Release, no sanitizers) with Debian's
# cross toolchain and the arm64 library packages, then runs the library tests under qemu-user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/arm64}
jobs=${JOBS:-2}
bash "$root/scripts/install-deps.sh" cross
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/deploy/toolchain-aarch64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DHESTAVO_BUILD_BENCH=OFF -DHESTAVO_TEST_AREAS="sdk;sablo;pelx;tunnel" >/dev/null
nice -n 10 cmake --build "$build" -j "$jobs" --target \
  hestavo_device_tarlo YotraGlobalAPIs PELXAPIs AvChannelAPIs SabloAPIs SabloAPIs_nolog TunnelAPIs \
  sdk_tests sablo_tests sablo_abi_tests pelx_tests tunnel_tests
# The library tests (fuzz corpora replays belong to the sanitizer build).
ctest --test-dir "$build" -E '^fuzz\.' -j "$jobs" --output-on-failure --timeout 600 \
  --repeat until-pass:2
