# The two everyday commands: `make run` and `make test`. See README.md.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# Most tests wait on timers, children and windows more than they compute.
TEST_JOBS  ?= $(shell echo $$(( $$(nproc) * 2 )))
CMAKE_GEN   = -G Ninja
CMAKE_FLAGS ?=
# The compiler and formatter Debian 12 ships, by name (scripts/apt-packages.txt),
# with warnings as errors.
CXX_PINNED  = g++-12
COMPILERS   = -DCMAKE_C_COMPILER=gcc-12 -DCMAKE_CXX_COMPILER=$(CXX_PINNED) -DKESTRUN_WERROR=ON
# A build folder configured with another compiler starts afresh: CMake would
# reset it itself, but drop the other settings given with the change.
FRESH_CACHE = grep -qs 'CMAKE_CXX_COMPILER:[A-Z]*=.*$(CXX_PINNED)$$' $(1)/CMakeCache.txt || rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles
CLANG_FORMAT ?= clang-format-14

.PHONY: all deps configure configure-only build run appimage test asan-test asan-phases bench package format check-format clean

all: build

deps:
	@bash scripts/deps

configure: deps configure-only

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program (with the interface it embeds) and the agent stand-in;
# tests and benchmarks wait for `make build` / `make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrun brel-standin
	@bash scripts/run-app $(BUILD)

# The AppImage of this build (scripts/appimage says what goes in):
# build/Kestrun-<version>-x86_64.AppImage.
VERSION = $(word 3,$(shell grep -m1 '^project' CMakeLists.txt))
appimage: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrun appimage-runtime kestrun-stamp
	@bash scripts/appimage $(BUILD) $(BUILD)/Kestrun-$(VERSION)-x86_64.AppImage
	@echo "$(BUILD)/Kestrun-$(VERSION)-x86_64.AppImage"

# The .deb, $(BUILD)/package/kestrun_<version>_<arch>.deb: the program this
# build makes, stripped, with its package type recorded in it; packaging
# compiles nothing of its own (cmake/KestrunPackage.cmake).
package: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrun kestrun-stamp kestrun_package_files
	@cd $(BUILD) && cpack -G DEB

# Everything: the normal build with all tests (unit, interface, GUI), the
# benchmarks compiled (not run: a benchmark that no longer builds fails here
# rather than at the next `make bench`), then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer. Each
# phase prints its time (scripts/ci-time times a whole run on two cores).
PHASE = bash scripts/phase

test:
	@$(PHASE) deps bash scripts/deps
	@$(PHASE) format $(MAKE) --no-print-directory check-format
	@$(PHASE) configure $(MAKE) --no-print-directory configure-only
	@$(PHASE) build cmake --build $(BUILD) -j $(JOBS)
	@$(PHASE) bench-build cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@$(PHASE) tests bash -c 'cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)'
	@$(MAKE) --no-print-directory asan-phases

configure-only:
	@$(call FRESH_CACHE,$(BUILD))
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(COMPILERS) $(CMAKE_FLAGS) >/dev/null

# The sanitizer build holds only the unit tests and what they run, at -O0:
# with the sanitizers, -O1 took two to three times as long to compile.
asan-test: deps asan-phases

asan-phases:
	@$(call FRESH_CACHE,$(ASAN_BUILD))
	@$(PHASE) sanitizer-configure cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DKESTRUN_SANITIZE=ON -DKESTRUN_UNIT_ONLY=ON $(COMPILERS) $(CMAKE_FLAGS) >/dev/null
	@$(PHASE) sanitizer-build cmake --build $(ASAN_BUILD) -j $(JOBS) --target kestrun_unit_test_programs
	@$(PHASE) sanitizer-tests bash -c 'cd $(ASAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L unit'

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash bench/run $(BUILD)

# The native sources as clang-format writes them and the interface's as
# Prettier (pinned in ui/package.json) does: `make format` rewrites them,
# `make check-format` (part of `make test`) names each file that differs.
format:
	@git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | xargs $(CLANG_FORMAT) -i
	@cd ui && npm run --silent format >/dev/null

check-format:
	@git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | xargs $(CLANG_FORMAT) --dry-run -Werror
	@cd ui && npm run --silent format:check

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
