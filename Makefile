# Entry points of the project; every target does its own set-up.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
ASAN_DIR    := build/asan
RELEASE_DIR := build/release
DIST_DIR    := dist
# CI sets WERROR=ON (warnings fail the build) and BENCH=ON (the benchmarks
# are built in the sanitizer tree too, so they cannot rot).
WERROR ?= OFF
BENCH  ?= OFF

.PHONY: all deps build build-asan configure-release configure-asan run test dist bench fuzz fuzz-build soak clean

all: build

deps:
	@bash scripts/install-deps.sh
	@bash scripts/install-node-deps.sh

# Configured on every call, with every -D value given again: a tree
# configured earlier keeps its cache otherwise, and `make test WERROR=ON`
# on it would not be strict. CMake regenerates only what the values change.
configure-release:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMA_WERROR=$(WERROR)

configure-asan:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DPLUMA_SANITIZE=ON \
	  -DPLUMA_BENCH=$(BENCH) -DPLUMA_WERROR=$(WERROR)

build: deps configure-release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-asan: deps configure-asan
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Release build laid out as the host installs it.
dist: build
	bash scripts/make-dist.sh $(RELEASE_DIR) $(DIST_DIR)

# The main job on its defaults.
run: dist
	bash scripts/run-demo.sh $(DIST_DIR)

# All tests, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: build-asan
	bash scripts/run-tests.sh $(ASAN_DIR)

bench: dist
	bash bench/run-all.sh $(RELEASE_DIR)

# The sanitizer build under load: 1,000 concurrent callers over 100 data
# sources against a local nginx for SOAK_SECONDS (default 60); fails on any
# failed call or sanitizer report.
soak: build-asan
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  E2E_MODES=load E2E_CALLERS=1000 E2E_DURATION=$${SOAK_SECONDS:-60} bash bench/e2e/run.sh $(ASAN_DIR)

# Every fuzz target side by side for FUZZ_SECONDS (default 60).
fuzz: deps
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash fuzz/run.sh

# The fuzz targets built with clang, not run.
fuzz-build: deps
	WERROR=$(WERROR) FUZZ_SECONDS=0 bash fuzz/run.sh

clean:
	rm -rf build dist
