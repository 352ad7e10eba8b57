#!/usr/bin/env bash
# Builds and runs the file tools benchmark; installs the reference tools it compares against when missing.
set -euo pipefail
build_dir=${1:-build}
missing=()
for tool in find grep fdupes unzip zip rg; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends fdupes zip unzip ripgrep
fi
cmake --build "$build_dir" --target nivora_file_tools_bench
"$build_dir/bench/nivora_file_tools_bench" "${NIVORA_BENCH_DIR:-/tmp/nivora-file-bench}"
