#!/usr/bin/env bash
# Runs the test channel's call benchmark: a command through scripts/nivora-call against the same command from a
# running Node process and against a Node start.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${1:-build}
cmake --build "$build_dir" --target nivora-call
NIVORA_BIN="${NIVORA_BIN:-$build_dir/nivora}" node bench/channel/calls.mjs
