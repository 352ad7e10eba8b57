#!/usr/bin/env bash
# Runs the chat surface benchmark at 1,000 and 10,000 stored chats of 50 messages side by side (NIVORA_BENCH_CHATS
# picks other counts): the sidebar, opening a chat and the search dialog. Each count gets an app and profile of its
# own (about 165 MB of chat files at 10,000), removed when it is measured.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck disable=SC2086  # the counts are words
NIVORA_BIN="${NIVORA_BIN:-${1:-build}/nivora}" node bench/chat/chats.mjs ${NIVORA_BENCH_CHATS:-1000 10000}
