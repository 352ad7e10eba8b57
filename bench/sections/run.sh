#!/usr/bin/env bash
# Runs the personal sections benchmark: the first sync of 10,000 notes and 10,000 finance operations into an
# interactive section page, a search keystroke over the 10,000 notes, and the page's memory with them loaded.
set -euo pipefail
cd "$(dirname "$0")/../.."
NIVORA_BIN="${NIVORA_BIN:-${1:-build}/nivora}" node bench/sections/sections.mjs
