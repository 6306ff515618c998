#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config git ccache
  # libraries
  libssl-dev libcurl4-openssl-dev libmosquitto-dev libboost1.81-dev nlohmann-json3-dev
  libfmt-dev libjson-c-dev zlib1g-dev libturbojpeg0-dev libspng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # real peers used by tests and the demo
  mosquitto openssl python3 iproute2 procps curl socat nginx-light ffmpeg util-linux
)

# `install-deps.sh fuzz` adds what the libFuzzer build needs.
if [ "${1:-}" = "fuzz" ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi

# `install-deps.sh package` adds what building and checking the Debian packages needs;
# `install-deps.sh cross` adds the 64-bit ARM cross toolchain, the arm64 libraries (multiarch) and
# qemu-user to run the result here; `install-deps.sh trial` adds what booting a Debian 12 container
# with systemd as its PID 1 needs (scripts/systemd-trial.sh).
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
CROSS_DEV=(libssl-dev libcurl4-openssl-dev libmosquitto-dev libfmt-dev libjson-c-dev zlib1g-dev
  libturbojpeg0-dev libspng-dev libgtest-dev libgmock-dev libboost1.81-dev libcpp-httplib-dev
  pkgconf)
for arg in "$@"; do
  case "$arg" in
    package)
      PACKAGES+=(debhelper dpkg-dev fakeroot lintian systemd) ;;
    trial)
      PACKAGES+=(systemd-container debootstrap) ;;
    cross)
      if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        $SUDO dpkg --add-architecture arm64
        $SUDO apt-get update -qq
      fi
      PACKAGES+=(crossbuild-essential-arm64 qemu-user-static debhelper dpkg-dev fakeroot)
      for p in "${CROSS_DEV[@]}"; do PACKAGES+=("$p:arm64"); done ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
