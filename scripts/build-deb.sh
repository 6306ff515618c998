#!/usr/bin/env bash
# Builds the Debian package for one architecture and checks it with lintian:
#   scripts/build-deb.sh [ARCH]      (amd64, arm64, ...; default: this machine's)
# The tree is copied to build/package/ARCH/src and built there, so the packages land in
# build/package/ARCH and nothing is written outside build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=$(dpkg --print-architecture)
arch=${1:-$host}
out=$root/build/package/$arch
jobs=${JOBS:-2}

rm -rf "$out"
mkdir -p "$out/src"
(cd "$root" && git ls-files -co --exclude-standard -z |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$out/src"

flags=(-b -us -uc -J"$jobs")
if [ "$arch" != "$host" ]; then flags+=(-a "$arch" -Pcross,nocheck); fi
# debhelper moves HOME; keep the shared compiler cache where it is.
export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")}
(cd "$out/src" && nice -n 10 dpkg-buildpackage "${flags[@]}") >"$out/build.log" 2>&1 || {
  tail -40 "$out/build.log"; echo "build-deb: the $arch build failed, see $out/build.log" >&2; exit 1; }
rm -rf "$out/src"

debs=("$out"/*.deb)
lintian --fail-on error,warning --display-info "$out"/*.changes
for d in "${debs[@]}"; do
  printf '%s: %s bytes\n' "$(basename "$d")" "$(stat -c %s "$d")"
done
