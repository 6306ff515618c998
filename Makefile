# Entry points for people and CI. Everything goes through CMake presets.
# `make check` builds and tests under AddressSanitizer and UndefinedBehaviorSanitizer: one
# sanitizer build stands in for a plain debug build, so CI compiles once.
PRESET ?= debug
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
DURATION ?= 3600

.PHONY: all deps configure build check check-asan demo bench fuzz clean format soak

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
# descriptors and CPU at the start and the end.
soak: PRESET = asan
soak: configure
	@bash tests/faults/soak.sh build/$(PRESET) $(DURATION)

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
