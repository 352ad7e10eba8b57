# Entry points: `make run` builds the app and what it starts (not the tests and benchmarks) and starts
# it; `make test` builds everything and runs every test suite. Both install what they need first
# (scripts/install-deps is idempotent).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARTIFACTS ?= $(abspath $(BUILD_DIR))/artifacts

.PHONY: run test deps build build-app test-cpp test-web test-e2e bench format clean

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The executable's target depends on everything it loads or starts (see src/app/CMakeLists.txt).
build-app: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target nivora

run: build-app
	@bash scripts/run-app $(BUILD_DIR)/nivora

test: build
	@$(MAKE) --no-print-directory test-cpp test-web test-e2e

test-cpp:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The engine's tests read the tool manifest the build generated from the core's tool registry.
test-web:
	cd web && NIVORA_TOOL_MANIFEST=$(abspath $(BUILD_DIR))/generated/tool-manifest.json npm test

test-e2e:
	NIVORA_BIN=$(abspath $(BUILD_DIR))/nivora NIVORA_ARTIFACTS_DIR=$(ARTIFACTS) node --test --test-concurrency=1 tests/e2e/

# Benchmarks print ratios against reference tools measured in the same run; never part of `make test`.
# `make build` compiles them; this runs bench/<area>/run.sh of every area.
bench: build
	@set -e; for script in bench/*/run.sh; do echo "== $$script"; bash "$$script" $(BUILD_DIR); done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD_DIR)
