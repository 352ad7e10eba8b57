#!/usr/bin/env bash
# Builds and runs the Word and PDF tools benchmark against pdftotext, qpdf, pdftoppm and python-docx.
set -euo pipefail
build_dir=${1:-build}
cmake --build "$build_dir" --target nivora_docs_bench
"$build_dir/tools/pdf/nivora_docs_bench" "${NIVORA_BENCH_DIR:-/tmp/nivora-docs-bench}"
