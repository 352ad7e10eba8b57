#!/usr/bin/env bash
# Builds and runs the chat heads benchmark: the chat_store_heads call as the page makes it at 1,000, 10,000 and
# 20,000 stored chats of 50 messages side by side, the counts in turn in every round, and the goal line (the
# cost per chat flat across the counts). NIVORA_BENCH_CHATS="1000 10000" picks other counts. The chat files of
# every count (about 550 MB for the three) are made under NIVORA_BENCH_DIR (default /tmp) and removed at the end.
set -euo pipefail
build_dir=${1:-build}
cmake --build "$build_dir" --target nivora_chat_heads_bench
# shellcheck disable=SC2086  # the counts are words
"$build_dir/bench/nivora_chat_heads_bench" "${NIVORA_BENCH_DIR:-/tmp/nivora-chat-heads-bench}" ${NIVORA_BENCH_CHATS:-1000 10000 20000}
