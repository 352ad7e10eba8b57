#!/usr/bin/env bash
# Runs the chat surface benchmark: 1,000 stored chats of 50 messages, the sidebar, opening a chat and the search dialog.
set -euo pipefail
cd "$(dirname "$0")/../.."
NIVORA_BIN="${NIVORA_BIN:-${1:-build}/nivora}" node bench/chat/chats.mjs
