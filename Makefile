# Entry points for people and CI. `make test` is the one test command; it installs what it needs first.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
RELEASE_BUILD ?= build-release
DEB_BUILD ?= build-deb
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

.PHONY: all setup build windows release deb test check run bench fuzz clean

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

# The Windows release: Tessary.exe and its installer from a release build, with the signed manifest, in
# $(RELEASE_BUILD)/publish/download/ as the download server serves them. The signing key comes from the
# file named by TESSARY_RELEASE_KEY_FILE or from TESSARY_RELEASE_KEY (scripts/release.sh).
release: setup
	@CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS="$(JOBS)" ./scripts/release.sh $(BUILD) $(RELEASE_BUILD)

# The Debian package of tessary-tech from a release build: $(DEB_BUILD)/tessary-tech_VERSION_ARCH.deb.
deb: setup
	@CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS=$(JOBS) ./scripts/deb.sh $(DEB_BUILD)

# Every suite runs even when one before it fails; the result is a failure when any failed. The builds that
# the tests make treat warnings as errors (see cmake/warnings.cmake). The sanitizer builds (ASan+UBSan
# with the fuzzing targets, and TSan) have folders of their own; FUZZ_SECONDS is each target's run.
FUZZ_SECONDS ?= 30
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
export FUZZ_SECONDS
test: CMAKE_FLAGS += -DTESSARY_WERROR=ON
test: build $(TEST_WINDOWS) deb
	@status=0; ./scripts/test.sh $(BUILD) || status=1; \
		if [ -n "$(TEST_WINDOWS)" ]; then ./scripts/windows-test.sh $(WINDOWS_BUILD) || status=1; fi; \
		./scripts/package-test.sh $(BUILD) $(WINDOWS_BUILD) $(DEB_BUILD) || status=1; \
		./scripts/sanitize.sh $(ASAN_BUILD) $(TSAN_BUILD) || status=1; \
		exit $$status

# The developers' quick loop: the build's C++ suites and the page and script unit tests, with warnings as
# errors as in `make test`; no Wine, no sanitizers, no packages, no browser tests. Both parts run even
# when the first fails.
check: CMAKE_FLAGS += -DTESSARY_WERROR=ON
check: build
	@status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 || status=1; \
		TESSARY_BUILD="$$(cd $(BUILD) && pwd)" node --test test/web/*.test.js test/scripts/*.test.js || status=1; \
		exit $$status

# Longer fuzzing than `make test` does: FUZZ_SECONDS per target (10 minutes unless given).
fuzz: FUZZ_SECONDS = 600
fuzz: setup
	@./scripts/sanitize.sh fuzz $(ASAN_BUILD)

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
	rm -rf $(BUILD) $(WINDOWS_BUILD) $(RELEASE_BUILD) $(DEB_BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
