#!/usr/bin/env bash
# The in-app browser's read of a 1 MB loopback page (navigate → readable text in the tool's reply)
# against Debian's Chromium headless printing the same page's DOM (--dump-dom), in the same run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
NIVORA_BIN="$build/nivora" node "$here/read.mjs"
