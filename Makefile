# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds, starts the app
#   make test  installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test soak bench clean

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

clean:
	rm -rf $(BUILD)
