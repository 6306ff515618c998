# Entry points for people and CI. Everything goes through CMake presets.
# `make check` builds and tests under AddressSanitizer and UndefinedBehaviorSanitizer: one
# sanitizer build stands in for a plain debug build, so CI compiles once.
PRESET ?= debug
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
DURATION ?= 3600
SOAK_AGENT ?= release

.PHONY: all deps configure build check check-asan check-arm64 package package-amd64 check-arm64-package systemd-trial demo bench fuzz clean format soak

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

check: PRESET = asan
check: build
	@ctest --preset $(PRESET)

check-asan: check

# The agent program under a job a minute for DURATION seconds; reports memory, threads,
# descriptors and CPU at the start and the end. SOAK_AGENT=asan soaks the sanitizer build of the
# agent instead of the release build.
soak: PRESET = asan
soak: configure
	@bash tests/faults/soak.sh build/$(PRESET) $(DURATION) $(SOAK_AGENT)

# The 64-bit ARM build (deliverables and library tests, Release) and its tests under qemu-user.
check-arm64:
	@JOBS=$(JOBS) bash scripts/cross-arm64.sh build/arm64

# Debian packages for amd64 and arm64 in build/package/<arch>/, checked with lintian.
package:
	@bash scripts/install-deps.sh package cross
	@JOBS=$(JOBS) bash scripts/build-deb.sh amd64
	@JOBS=$(JOBS) bash scripts/build-deb.sh arm64

# The arm64 package (cross-built, lintian), then its agent under qemu-user against the sandbox's
# cloud, which runs natively: it must reach its cloud session (READY=1), ping the watchdog and
# stop cleanly. CI runs this after `make check`.
check-arm64-package: PRESET = asan
check-arm64-package: configure
	@bash scripts/install-deps.sh package cross
	@cmake --build --preset $(PRESET) -j $(JOBS) --target fake_cloud
	@JOBS=$(JOBS) bash scripts/build-deb.sh arm64
	@rm -rf build/package/arm64/root
	@dpkg-deb -x build/package/arm64/hestavo-device-tarlo_*_arm64.deb build/package/arm64/root
	@bash scripts/sandbox-agent.sh build/$(PRESET) /usr/bin/qemu-aarch64-static \
	  $(CURDIR)/build/package/arm64/root/usr/lib/hestavo/hestavo_device_tarlo

# The amd64 package alone (what the systemd trial installs).
package-amd64:
	@bash scripts/install-deps.sh package
	@JOBS=$(JOBS) bash scripts/build-deb.sh amd64

# The amd64 package in a Debian 12 container booted with systemd as PID 1 (the tree is made once
# with debootstrap from apt's mirror, in build/systemd-trial): install, start, watchdog, SIGSEGV
# restart, watchdog time-out restart, stop, purge, against the sandbox's cloud. Needs root; not
# part of `make check`.
systemd-trial: PRESET = asan
systemd-trial: configure package-amd64
	@bash scripts/install-deps.sh trial
	@cmake --build --preset $(PRESET) -j $(JOBS) --target fake_cloud
	@bash scripts/systemd-trial.sh build/package/amd64/hestavo-device-tarlo_*_amd64.deb build/$(PRESET)

demo: PRESET = asan
demo: build
	@bash tools/sandbox/demo.sh build/$(PRESET)

bench: PRESET = release
bench: build
	@bash bench/run.sh build/release

fuzz:
	@bash scripts/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh build/fuzz

format:
	@git ls-files '*.cpp' '*.h' '*.hpp' '*.c' | xargs clang-format -i

clean:
	rm -rf build
