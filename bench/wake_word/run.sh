#!/usr/bin/env bash
# The wake-word detector's cost per second of audio against real time, and log-mel features side by
# side with numpy's implementation of the same frames (goal: at most half of numpy's time).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:-build}" && pwd)
cmake --build "$build_dir" --target nivora_wake_word_bench
work=$(mktemp -d /tmp/nivora-wake-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/tests/wake_word/make_models.py" "$work" >/dev/null
output=$(taskset -c 0 "$build_dir/bench/nivora_wake_word_bench" "$build_dir/wakeword/libonnxruntime.so" \
  "$work/band_energy.onnx" "$work/window.f32" 2>/dev/null)
echo "$output" | head -n 1
ours=$(echo "$output" | tail -n 1)
# numpy as it runs at its best here: without the OpenBLAS overrides of this machine (they slow it).
numpy=$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 0 /usr/bin/python3 \
  "$here/tests/wake_word/logmel_reference.py" --bench "$work/window.f32" 300)
awk -v ours="$ours" -v numpy="$numpy" 'BEGIN {
  printf "log-mel of one 1.5 s window: ours %.3f ms, numpy %.3f ms, ratio %.2f (goal <= 0.5)\n", ours * 1000, numpy * 1000, ours / numpy
}'
