# Entry points for people and CI. `make test` is the one test command; it installs what it needs first.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
# TESSARY_WINDOWS=0 leaves the Windows build and its Wine tests out of `make setup` and `make test`.
TESSARY_WINDOWS ?= 1
export TESSARY_WINDOWS
ifeq ($(TESSARY_WINDOWS),0)
TEST_WINDOWS :=
else
TEST_WINDOWS := windows
endif

.PHONY: all setup build windows test run bench clean

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

all: build

setup:
	@./scripts/setup.sh

build: setup
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

# Tessary.exe for Windows, cross-compiled with MinGW-w64 (only the host and its tests, run under Wine).
windows: setup
	@cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DTESSARY_HOST_ONLY=ON \
		-DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	@echo "Built $(WINDOWS_BUILD)/host/Tessary.exe"

# Both suites run even when the first fails; the result is a failure when either failed.
test: build $(TEST_WINDOWS)
	@status=0; ./scripts/test.sh $(BUILD) || status=1; \
		if [ -n "$(TEST_WINDOWS)" ]; then ./scripts/windows-test.sh $(WINDOWS_BUILD) || status=1; fi; \
		exit $$status

# Only what the run starts (CMake's run-programs: the host with its web folder, the development relay and the
# simulated computers); the test suites and benchmarks are left to `make build` and `make test`.
run:
	@./scripts/setup.sh run
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target run-programs
	@./scripts/run.sh $(BUILD)

bench: build
	@./scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)
