#!/usr/bin/env bash
# Preparing a 24-megapixel JPEG for the vision request against GraphicsMagick's resize, in the same run.
# The photo is made here (a plasma fractal, photo-like detail), upright and stored sideways (EXIF 6).
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
cmake --build "$build_dir" --target nivora_vision_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/nivora-vision-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
gm convert -size 6000x4000 plasma:fractal -blur 0x1 -quality 92 "$work/photo.jpg"
echo "-- upright"
"$build_dir/bench/nivora_vision_bench" "$work/photo.jpg" 5
# The same photo stored sideways: orientation 6 in an EXIF segment right after the start marker.
python3 - "$work/photo.jpg" "$work/sideways.jpg" <<'PY'
import struct, sys
jpeg = open(sys.argv[1], "rb").read()
tiff = b"II*\x00\x08\x00\x00\x00\x01\x00" + struct.pack("<HHIHH", 0x0112, 3, 1, 6, 0) + b"\x00\x00\x00\x00"
body = b"Exif\x00\x00" + tiff
open(sys.argv[2], "wb").write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:])
PY
echo "-- stored sideways (EXIF orientation 6)"
"$build_dir/bench/nivora_vision_bench" "$work/sideways.jpg" 5
