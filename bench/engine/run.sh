#!/usr/bin/env bash
# Runs the engine benchmark: the engine's own time per model step over a 200-step task and a chat with 1 MB of history.
set -euo pipefail
cd "$(dirname "$0")/../../web"
npx vite-node src/engine/bench/steps.ts
