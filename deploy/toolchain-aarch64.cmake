# Cross-build for the printer's 64-bit ARM host:
#   scripts/install-deps.sh cross   (cross toolchain, arm64 -dev packages via multiarch, qemu-user)
#   scripts/cross-arm64.sh          (configures build/arm64 with this file, builds, tests)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian multiarch: the arm64 libraries live in /usr/lib/aarch64-linux-gnu beside the native
# ones, their arch-specific headers in /usr/include/aarch64-linux-gnu (searched by the cross
# compiler itself); no separate sysroot.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Test programs built here run under qemu-user (test discovery at build time and ctest alike).
# They load the multiarch arm64 libraries through /lib/ld-linux-aarch64.so.1; giving qemu the
# cross toolchain's folder as prefix (-L) would mix two C libraries and hang the threaded tests.
find_program(HESTAVO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(HESTAVO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HESTAVO_QEMU_AARCH64})
endif()
