#!/usr/bin/env bash
# Builds and runs the conversion benchmark: a 50-page docx to PDF through convert_document (a cold bridge,
# then the warm one) side by side with `soffice --headless --convert-to pdf` run directly.
set -euo pipefail
build_dir=${1:-build}
cmake --build "$build_dir" --target nivora_office_bench
"$build_dir/bench/nivora_office_bench" "${NIVORA_BENCH_DIR:-/tmp/nivora-office-bench}"
