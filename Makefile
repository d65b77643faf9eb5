# The two everyday commands: `make run` and `make test`. See README.md.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN   = -G Ninja
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test unit-test asan-test bench format clean

all: build

deps:
	@bash scripts/deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program (with the interface it embeds) and the agent stand-in;
# tests and benchmarks wait for `make build` / `make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrun brel-standin
	@bash scripts/run-app $(BUILD)

# Everything: the normal build with all tests (unit, interface, GUI), then the
# unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory asan-test

asan-test: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKESTRUN_SANITIZE=ON \
	  -DKESTRUN_UNIT_ONLY=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target kestrun_unit_tests
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

bench: build
	@bash bench/run $(BUILD)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
