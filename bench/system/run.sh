#!/usr/bin/env bash
# Builds and runs the system tools benchmark (run_command overhead, installed_apps over 2,000 entries).
set -euo pipefail
build_dir=${1:-build}
cmake --build "$build_dir" --target nivora_system_tools_bench
NIVORA_SOURCE_DIR="$(pwd)" "$build_dir/src/programs/nivora_system_tools_bench" "${NIVORA_BENCH_DIR:-/tmp/nivora-system-tools-bench}"
