// Pictures in end-to-end tests: decoding the 8-bit RGBA PNGs the app writes, counting colours, and
// reading any picture's pixels through GraphicsMagick.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { inflateSync } from "node:zlib";

const run = promisify(execFile);

/** Decodes an 8-bit RGBA PNG. */
export function decodePng(file) {
  let at = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (at < file.length) {
    const length = file.readUInt32BE(at);
    const type = file.toString("latin1", at + 4, at + 8);
    const data = file.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.deepEqual([data[8], data[9]], [8, 6]);
    }
    if (type === "IDAT") idat.push(data);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const rgba = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= 4 ? rgba[y * stride + i - 4] : 0;
      const b = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= 4 ? rgba[(y - 1) * stride + i - 4] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
      rgba[y * stride + i] = (x + predictor) & 0xff;
    }
  }
  return { width, height, rgba };
}

/** How many pixels of the image have exactly this colour. */
export function countColour({ rgba }, [r, g, b]) {
  let n = 0;
  for (let i = 0; i < rgba.length; i += 4) if (rgba[i] === r && rgba[i + 1] === g && rgba[i + 2] === b) n++;
  return n;
}

/** Width and height of any picture file, as GraphicsMagick reads it. */
export async function pictureSize(path) {
  const { stdout } = await run("gm", ["identify", "-format", "%w %h", path]);
  const [width, height] = stdout.trim().split(" ").map(Number);
  return { width, height };
}

/** The RGB of one pixel of any picture file. */
export async function pixelAt(path, x, y) {
  const { stdout } = await run("gm", ["convert", path, "-crop", `1x1+${x}+${y}`, "+repage", "-depth", "8", "rgb:-"], {
    encoding: "buffer",
  });
  return [...stdout.subarray(0, 3)];
}
