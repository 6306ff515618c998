# Entry points for people and CI. Everything goes through CMake presets.
PRESET ?= debug
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check check-asan demo bench clean format

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

check: PRESET = debug
check: build
	@ctest --preset $(PRESET)

check-asan: PRESET = asan
check-asan: build
	@ctest --preset asan

demo: PRESET = debug
demo: build
	@bash tools/sandbox/demo.sh build/$(PRESET)

bench: PRESET = release
bench: build
	@bash bench/run.sh build/release

format:
	@git ls-files '*.cpp' '*.h' '*.hpp' '*.c' | xargs clang-format -i

clean:
	rm -rf build
