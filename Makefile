# Entry points: `make run` starts the app, `make test` builds everything and runs every test suite.
# Both install what they need first (scripts/install-deps is idempotent).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARTIFACTS ?= $(abspath $(BUILD_DIR))/artifacts

.PHONY: run test deps build test-cpp test-web test-e2e bench format clean

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run-app $(BUILD_DIR)/nivora

test: build
	@$(MAKE) --no-print-directory test-cpp test-web test-e2e

test-cpp:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-web:
	cd web && npm test

test-e2e:
	NIVORA_BIN=$(abspath $(BUILD_DIR))/nivora NIVORA_ARTIFACTS_DIR=$(ARTIFACTS) node --test --test-concurrency=1 tests/e2e/

# Benchmarks print ratios against reference tools measured in the same run; never part of `make test`.
bench: deps $(BUILD_DIR)/build.ninja
	bash bench/files/run.sh $(BUILD_DIR)
	bash bench/tool_runtime/run.sh $(BUILD_DIR)
	bash bench/system/run.sh $(BUILD_DIR)
	bash bench/docs/run.sh $(BUILD_DIR)
	bash bench/sheets/run.sh $(BUILD_DIR)
	bash bench/mail/run.sh $(BUILD_DIR)
	bash bench/engine/run.sh
	bash bench/computer/run.sh $(BUILD_DIR)
	bash bench/chat/run.sh $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD_DIR)
