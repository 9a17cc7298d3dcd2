# The two commands that matter: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ARGS ?=
SIM := build/normal/tavrel-sim

.PHONY: all deps deps-run configure build build-sim build-asan build-release release run test \
        test-normal test-asan bench fuzz soak format clean target target-run \
        target-debug install

all: build

# What running needs; the test tools and the cross toolchain are larger and come with `make test`.
deps-run:
	@scripts/install-deps run

deps:
	@scripts/install-deps test

# Build output stays quiet unless a step fails: then its whole log is shown.
QUIET = log=$$(mktemp); if ! { $(1); } >"$$log" 2>&1; then cat "$$log"; rm -f "$$log"; exit 1; fi; rm -f "$$log"

configure: deps-run
	@$(call QUIET,cmake --preset normal)

build-sim: configure
	@echo "make: building tavrel-sim (build/normal)"
	@$(call QUIET,cmake --build --preset normal -j $(JOBS) --target tavrel-sim)

build: deps configure
	@cmake --build --preset normal -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

# The link-time and profile-guided optimised build: what `make bench` measures and what a release
# ships. It builds the simulator twice (a profile of its own runs first), so it is not the default.
build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

release: build-release

# The node for 10 virtual seconds in real time, with the summary. ARGS may override either default.
RUN_DEFAULTS := $(if $(filter --duration --duration=%,$(ARGS)),,--duration 10s) \
                $(if $(filter --speed --speed=%,$(ARGS)),,--speed realtime)
run: build-sim
	$(SIM) $(strip $(RUN_DEFAULTS)) --stats $(ARGS)

test: test-normal test-asan

# tavrel-sim, tavrel-sweep and tavrel-host into PREFIX/bin (default /usr/local), side by side.
PREFIX ?= /usr/local
install: configure
	@$(call QUIET,cmake --build --preset normal -j $(JOBS) --target tavrel-sim tavrel-sweep tavrel-host)
	@cmake --install build/normal --prefix $(PREFIX)

test-normal: build
	@ctest --preset normal -j $(JOBS)

test-asan: build-asan
	@ctest --preset asan -j $(JOBS)

# Every benchmark's table on the terminal and its figures as JSON in build/bench/NAME.json
# (docs/performance.md says what they mean and what bounds them).
bench: build-release
	@mkdir -p build/bench
	@for b in build/release/bench/*_bench; do echo "== $$b"; \
	  $$b --benchmark_out=build/bench/$$(basename $$b).json --benchmark_out_format=json || exit 1; \
	done
	@echo "== bench/campaign-bench"; bench/campaign-bench build/release build/bench/campaign_bench.json
	@echo "== bench/campaign-bench, runs of 60 virtual seconds"; \
	  RUN_SECONDS=60 bench/campaign-bench build/release build/bench/campaign_bench_60s.json

# 24 virtual hours at rate code 7 under a mix of faults (scenarios/soak/): it must pass its
# scenario with a balanced conversion ledger, in the peak memory of a one-minute run. Minutes of
# wall time, so not part of `make test`.
soak: build-sim
	@scripts/soak $(SIM) build/soak

# The debug host's request parser under libFuzzer (needs clang++), for FUZZ_SECONDS of wall time.
FUZZ_SECONDS ?= 600
fuzz: build
	@test -x build/normal/fuzz_host_protocol || { echo "fuzz: clang++ is needed (make deps)"; exit 1; }
	@mkdir -p build/normal/fuzz_corpus
	build/normal/fuzz_host_protocol -max_total_time=$(FUZZ_SECONDS) -max_len=1024 \
	  -dict=tests/fuzz/host_protocol.dict -artifact_prefix=build/normal/fuzz- \
	  build/normal/fuzz_corpus tests/fuzz/host_protocol

# The sketch on QEMU's mps2-an386 (Cortex-M4 with FPU): the image, and a run of it with a wall-clock
# limit, the serial bytes on stdout and the end-of-run report on stderr.
TARGET_BUILD := build/target
TARGET_IMAGE := $(TARGET_BUILD)/tavrel-target.elf
# The build is quiet unless it fails (then its log goes to stdout and make stops), so that
# target-run's stdout carries the serial bytes alone.
target: deps
	@$(call QUIET,cmake -S target -B $(TARGET_BUILD) -G Ninja --log-level=WARNING \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/target/toolchain-arm-none-eabi.cmake)
	@$(call QUIET,cmake --build $(TARGET_BUILD))

target-run: target
	@target/run-qemu.sh $(TARGET_IMAGE) $(ARGS)

# The image halted under QEMU's gdb stub, with gdb-multiarch attached and the image's symbols.
target-debug: target
	@target/debug-qemu.sh $(TARGET_IMAGE) $(ARGS)

format:
	@git ls-files '*.cpp' '*.h' '*.ino' | xargs clang-format -i

clean:
	rm -rf build
