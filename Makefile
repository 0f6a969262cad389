# Front door: `make` builds build/qum, build/qum-sweep and build/qum-report,
# `make test` runs every test twice (plain, then under AddressSanitizer +
# UndefinedBehaviorSanitizer) and each fuzz target for a short fixed time,
# `make demo` fits the shipped example in a
# scratch folder and writes its report. Each first runs scripts/setup.sh,
# which installs what the machine lacks for it (as root) or says what to
# install and stops. `make qum` builds qum alone (a compiler and CMake).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all programs qum setup-build setup-companions setup-test test test-plain test-asan test-fuzz demo bench bench-sweep fuzz clean

all: programs

setup-build:
	scripts/setup.sh build

setup-companions:
	scripts/setup.sh companions

setup-test:
	scripts/setup.sh test

setup-bench:
	scripts/setup.sh bench

# The tests are built along when GoogleTest is there.
programs: setup-companions
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUM_COMPANIONS=ON -DQUM_TESTS=AUTO >/dev/null
	$(CMAKE) --build build -j $(JOBS)

# qum alone needs only a compiler and CMake.
qum: setup-build
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUM_TESTS=AUTO >/dev/null
	$(CMAKE) --build build -j $(JOBS) --target qum

test: test-plain test-asan test-fuzz

test-plain: setup-test
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUM_COMPANIONS=ON -DQUM_TESTS=ON >/dev/null
	$(CMAKE) --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: setup-test
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUM_SANITIZE=ON -DQUM_COMPANIONS=ON -DQUM_TESTS=ON >/dev/null
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS (15), side by side, from its seeds: a new crash fails.
test-fuzz: setup-test
	JOBS=$(JOBS) ./fuzz/run.sh

demo: programs
	scripts/demo.sh build

# The kernel suite (ending in paired rounds of each update on one thread and
# on all), then whole runs of problem L against the build at BASE_REV (main
# before the result files were written a line at a time and the pool
# learned to sleep) and one iteration of each update on one CPU and on all,
# in alternating paired rounds (a few minutes). Figures: medians and the
# spread of the per-pair ratios, with the load average beside them.
BASE_REV ?= 8fb5406
bench: setup-bench
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUM_BENCH=ON -DQUM_TESTS=OFF >/dev/null
	$(CMAKE) --build build-bench -j $(JOBS)
	cd build-bench && ./bench/qum_bench
	python3 bench/whole_runs.py build-bench/qum --base-rev $(BASE_REV) --bench build-bench/bench/qum_bench

# 30 starts of problem L by qum-sweep on every CPU, to its tables, against perfect packing
# and the same work one after another (minutes). SWEEP_BENCH_ARGS="--k 3-6 --starts 10"
# sweeps several K, two of which have a marginal likelihood to compute.
bench-sweep: setup-bench
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUM_BENCH=ON -DQUM_TESTS=OFF >/dev/null
	$(CMAKE) --build build-bench -j $(JOBS) --target qum_sweep_bench
	cd build-bench && ./bench/qum_sweep_bench $(SWEEP_BENCH_ARGS)

# Builds every fuzz/*_fuzz.cpp with libFuzzer into build-fuzz/ (clang).
fuzz:
	./fuzz/build.sh

clean:
	rm -rf build build-asan build-bench build-fuzz
