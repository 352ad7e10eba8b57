#!/usr/bin/env bash
# Builds and runs the chat heads benchmark (1,000 stored chats of 50 messages).
set -euo pipefail
build_dir=${1:-build}
cmake --build "$build_dir" --target nivora_chat_heads_bench
"$build_dir/bench/nivora_chat_heads_bench" "${NIVORA_BENCH_DIR:-/tmp/nivora-chat-heads-bench}"
