#!/usr/bin/env bash
# The desktop shell's benchmark: from process start to the main window on screen with its page drawn
# (cold, fresh profile, nine starts, each followed by a minimal WebKitGTK program's start as the
# reference), and from closing the main window to the floating panel on screen; then the memory the app
# holds at rest against the same program's.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
cmake --build "$build_dir" --target nivora nivora-fake-backend window_drawn webkit_floor
NIVORA_BIN="$build_dir/nivora" NIVORA_FAKE_BACKEND="$build_dir/nivora-fake-backend" NIVORA_WINDOW_DRAWN="$build_dir/bench/window_drawn" \
  NIVORA_WEBKIT_FLOOR="$build_dir/bench/webkit_floor" \
  node "$(dirname "$0")/startup.mjs"
NIVORA_BIN="$build_dir/nivora" NIVORA_FAKE_BACKEND="$build_dir/nivora-fake-backend" NIVORA_WINDOW_DRAWN="$build_dir/bench/window_drawn" \
  NIVORA_WEBKIT_FLOOR="$build_dir/bench/webkit_floor" node "$(dirname "$0")/memory.mjs"
