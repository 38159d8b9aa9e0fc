# Thin wrapper over CMake. `make run` starts the program, `make test` runs every check.
BUILD      ?= build
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 5
CMAKE_GEN  := -G Ninja

.PHONY: all deps build install package test format-check test-plain test-asan test-tsan test-fuzz \
        test-bench stress run bench soak format clean

all: build

deps:
	@scripts/deps

# The program, the window tests and the benchmarks always: a folder configured without them
# would skip their tests unnoticed.
build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DQUILLON_APP=ON -DQUILLON_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The programs, their libraries, desktop entry, manual pages and service unit under PREFIX
# (default /usr/local), below DESTDIR when given. It builds only where nothing is built yet:
# run as root after `make build`, it must not rewrite the user's build folder.
install:
	@test -f $(BUILD)/cmake_install.cmake || $(MAKE) --no-print-directory build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

# The Debian package, $(BUILD)/quillon_VERSION_ARCH.deb.
package: build
	@cmake --build $(BUILD) --target package

test: build
	@$(MAKE) --no-print-directory format-check test-plain stress test-asan test-tsan test-fuzz test-bench

# Every tracked C++ file as clang-format leaves it; `make format` puts them right.
format-check:
	@clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

test-plain:
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The unit and integration tests again, with sanitizers, each in its own build folder.
test-asan:
	@cmake -S . -B build-asan $(CMAKE_GEN) -DQUILLON_SANITIZE=address,undefined -DQUILLON_APP=OFF -DQUILLON_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) -L 'unit|integration' --output-on-failure

test-tsan:
	@cmake -S . -B build-tsan $(CMAKE_GEN) -DQUILLON_SANITIZE=thread -DQUILLON_APP=OFF -DQUILLON_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan -j $(JOBS) -L 'unit|integration' --output-on-failure

# Each fuzz target briefly, built with clang's libFuzzer.
test-fuzz:
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DQUILLON_FUZZ=ON -DFUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	ctest --test-dir build-fuzz -j $(JOBS) -L fuzz --output-on-failure

# The tests of what races, again with both cores busy (two CPU hogs): the first bytes of an
# application that opens its port at once thirty times in a row, the others twice.
stress: build
	@BUILD=$(BUILD) scripts/stress

# Each benchmark briefly, only to show that it still runs.
test-bench:
	@BUILD=$(BUILD) scripts/bench --smoke

run: build
	@scripts/run

bench: build
	@BUILD=$(BUILD) scripts/bench

# The long run: 1 GiB through four ports for at least 10 minutes (not part of `make test`);
# SOAK_ARGS="--mib 100 --minutes 2" makes a short one.
soak: build
	@$(BUILD)/soak/soak $(SOAK_ARGS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-fuzz
