#!/usr/bin/env bash
# Builds and runs the tool runtime benchmark (preview against GNU diff, backup by rename, execute_tool rate).
set -euo pipefail
build_dir=${1:-build}
cmake --build "$build_dir" --target nivora_tool_runtime_bench
"$build_dir/bench/nivora_tool_runtime_bench" "${NIVORA_BENCH_DIR:-/tmp/nivora-tool-runtime-bench}"
