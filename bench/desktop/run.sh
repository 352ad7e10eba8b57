#!/usr/bin/env bash
# The desktop shell's benchmark: from process start to the main window on screen with its page drawn
# (cold, fresh profile, nine starts), and from closing the main window to the floating panel on screen.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
cmake --build "$build_dir" --target nivora nivora-fake-backend window_drawn
NIVORA_BIN="$build_dir/nivora" NIVORA_FAKE_BACKEND="$build_dir/nivora-fake-backend" NIVORA_WINDOW_DRAWN="$build_dir/bench/window_drawn" \
  node "$(dirname "$0")/startup.mjs"
