# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds, starts the app
#   make test  installs what is missing, builds, runs every test
# Checking builds, each in a folder of its own:
#   make test-asan  the unit suites built with AddressSanitizer and UBSan
#   make test-tsan  the unit suites built with ThreadSanitizer
#   make fuzz       every fuzz target for FUZZ_SECONDS (60) each, with clang
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Reports stop the test; leaks are reported at exit, except the libraries'
# own listed in tests/sanitizers/lsan.supp.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: deps configure build run test soak bench clean test-asan test-tsan fuzz

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/quillmoor-app

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900 -LE soak

# The long real-window soak (over ten minutes), left out of `make test`.
soak: build
	ctest --test-dir $(BUILD) --output-on-failure -L soak

bench: build
	@scripts/run-bench $(BUILD)

test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_ASAN=ON >/dev/null
	@cmake --build build-asan -j $(JOBS) --target unit_suites
	$(SANITIZER_ENV) ctest --test-dir build-asan -L unit --output-on-failure -j $(JOBS) --timeout 900

test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target unit_suites
	$(SANITIZER_ENV) ctest --test-dir build-tsan -L unit --output-on-failure -j $(JOBS) --timeout 900

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
