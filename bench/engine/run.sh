#!/usr/bin/env bash
# Runs the engine benchmark: the engine's own time per model step over a 200-step task and a chat with 1 MB of history.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/../../web"
# The engine reads the tool manifest the build generated from the core's tool registry.
NIVORA_TOOL_MANIFEST="$build_dir/generated/tool-manifest.json" npx vite-node src/engine/bench/steps.ts
