# Entry points: `make run` builds the app and what it starts (not the tests and benchmarks) and starts
# it; `make test` builds everything and runs every test suite. Both install what they need first
# (scripts/install-deps is idempotent). The program a user runs (`make run`, `make install`, `make
# package`) is built in a tree of its own without the tests, so it has none of their switches; the tests
# build and use their own form in $(BUILD_DIR).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARTIFACTS ?= $(abspath $(BUILD_DIR))/artifacts
APP_BUILD_DIR ?= $(BUILD_DIR)/app
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: run test deps build build-app install package test-cpp test-web test-e2e bench format check-format clean

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

$(APP_BUILD_DIR)/build.ninja:
	cmake -S . -B $(APP_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNIVORA_BUILD_TESTS=OFF \
	  -DNIVORA_BUILD_BENCH=OFF -DNIVORA_PACKAGE_OUTPUT_DIR=$(abspath $(BUILD_DIR)) $(CMAKE_FLAGS)

# The executable's target depends on everything it loads or starts (see src/app/CMakeLists.txt).
build-app: deps $(APP_BUILD_DIR)/build.ninja
	cmake --build $(APP_BUILD_DIR) -j $(JOBS) --target nivora

run: build-app
	@bash scripts/run-app $(APP_BUILD_DIR)/nivora

# The installed layout under PREFIX (bin/, lib/nivora/, share/, and the browsers' host manifests in /etc);
# DESTDIR stages it elsewhere.
install: build-app
	DESTDIR=$(DESTDIR) cmake --install $(APP_BUILD_DIR) --prefix $(PREFIX)

# $(BUILD_DIR)/nivora_<version>_amd64.deb, of the same layout under /usr.
package: build-app
	cmake --build $(APP_BUILD_DIR) -j $(JOBS)
	cd $(APP_BUILD_DIR) && cpack -G DEB

test: build package
	@$(MAKE) --no-print-directory test-cpp test-web test-e2e

test-cpp:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The engine's tests read the tool manifest the build generated from the core's tool registry.
test-web:
	cd web && NIVORA_TOOL_MANIFEST=$(abspath $(BUILD_DIR))/generated/tool-manifest.json npm test

test-e2e:
	NIVORA_BIN=$(abspath $(BUILD_DIR))/nivora NIVORA_APP_BIN=$(abspath $(APP_BUILD_DIR))/nivora \
	  NIVORA_PACKAGE_DIR=$(abspath $(BUILD_DIR)) NIVORA_ARTIFACTS_DIR=$(ARTIFACTS) node --test --test-concurrency=1 tests/e2e/

# Benchmarks print ratios against reference tools measured in the same run; never part of `make test`.
# `make build` compiles them; this runs bench/<area>/run.sh of every area.
bench: build
	@set -e; for script in bench/*/run.sh; do echo "== $$script"; bash "$$script" $(BUILD_DIR); done

# The parsers' libFuzzer programs (tests/fuzz), built with clang in a tree of their own and run
# FUZZ_SECONDS each, FUZZ_JOBS at a time, from the seeds in the tree and the real files of FUZZ_CORPUS.
# New crashes land in tests/fuzz/regressions/<target>/, which `make test` replays. Not part of `make test`.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(JOBS)
FUZZ_BUILD_DIR ?= $(BUILD_DIR)-fuzz
FUZZ_CORPUS ?= $(abspath ../shared/corpus)
CLANG_CC ?= clang-19
CLANG_CXX ?= clang++-19

.PHONY: fuzz check-sanitizers
fuzz: deps
	@test -f $(FUZZ_BUILD_DIR)/build.ninja || CC=$(CLANG_CC) CXX=$(CLANG_CXX) cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVORA_FUZZ=ON -DNIVORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target nivora_fuzzers
	@bash scripts/run-fuzz $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_CORPUS)

# The C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer (clang) in a tree of their
# own and run; any report fails the test that made it. Too slow for `make test` and CI on two cores.
SANITIZE_BUILD_DIR ?= $(BUILD_DIR)-asan
# Left out there: tests that hold a process to a memory budget (the sanitizers' shadow memory and
# quarantine are counted in it), and the watchdog's test whose helper crashes on purpose to see how
# the run ended (the sanitizers' own signal handlers take the crash first).
SANITIZE_SKIPPED_TESTS = ReaderMemoryTest.NoReaderCallGrowsTheProcessBeyondTheBudget:$\
  RealFilesTest.AReadingCallGivesBackTheMemoryItBuilt:$\
  RealFilesTest.InflationBombsAreRefusedByTheReadingToolsWithinBoundedMemory:$\
  WatchdogKillTest.HowTheRunEndedReachesTheNextJudgement

check-sanitizers: deps
	@test -f $(SANITIZE_BUILD_DIR)/build.ninja || CC=$(CLANG_CC) CXX=$(CLANG_CXX) cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVORA_SANITIZE=ON -DNIVORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	cd $(SANITIZE_BUILD_DIR) && ASAN_OPTIONS=abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/fuzz/lsan.supp \
	  GTEST_FILTER=-$(SANITIZE_SKIPPED_TESTS) ctest --output-on-failure -j $(JOBS)

# The C++ sources by the tree's .clang-format, the pages' TypeScript by Prettier (web/.prettierrc.json);
# `check-format` fails on any difference (CI runs it), `format` makes it.
CPP_SOURCES = $$(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
format:
	clang-format -i $(CPP_SOURCES)
	cd web && npx prettier --log-level warn --write src

check-format:
	clang-format --dry-run --Werror $(CPP_SOURCES)
	cd web && npx prettier --log-level warn --check src

clean:
	rm -rf $(BUILD_DIR)
