// The capture worklet run in a stand-in of the audio thread's global scope.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

type Posted = { pcm: ArrayBuffer; peak: number; rms: number };
type Processor = { process(inputs: Float32Array[][]): boolean };

function load(frameSize?: number): { processor: Processor; posted: Posted[] } {
  const source = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "voice-capture-worklet.js"), "utf8");
  const posted: Posted[] = [];
  let registered: (new (options: unknown) => Processor) | null = null;
  class AudioWorkletProcessor {
    port = { postMessage: (message: Posted) => posted.push(message) };
  }
  const registerProcessor = (name: string, type: new (options: unknown) => Processor) => {
    expect(name).toBe("voice-capture");
    registered = type;
  };
  new Function("AudioWorkletProcessor", "registerProcessor", source)(AudioWorkletProcessor, registerProcessor);
  const type = registered as unknown as new (options: unknown) => Processor;
  return { processor: new type(frameSize === undefined ? {} : { processorOptions: { frameSize } }), posted };
}

const samples = (frame: Posted) => Array.from(new Int16Array(frame.pcm));

describe("voice capture worklet", () => {
  it("scales asymmetrically, clamps and truncates toward zero", () => {
    const { processor, posted } = load(6);
    processor.process([[new Float32Array([-1, 1, 1.5, -0.5, 0.5, -2])]]);
    expect(posted).toHaveLength(1);
    expect(samples(posted[0])).toEqual([-32768, 32767, 32767, -16384, 16383, -32768]);
    expect(posted[0].peak).toBe(1);
  });

  it("frames cut across blocks keep exactly frameSize samples", () => {
    const { processor, posted } = load(4);
    processor.process([[new Float32Array([0.1, 0.1, 0.1])]]);
    processor.process([[new Float32Array([0.2, 0.2, 0.2])]]);
    processor.process([[new Float32Array([0.3, 0.3])]]);
    expect(posted.map(samples)).toEqual([
      [3276, 3276, 3276, 6553],
      [6553, 6553, 9830, 9830],
    ]);
  });

  it("silence posts peak 0 and rms 0; no input posts nothing and stays alive", () => {
    const { processor, posted } = load();
    expect(processor.process([[]])).toBe(true);
    expect(processor.process([])).toBe(true);
    expect(posted).toHaveLength(0);
    processor.process([[new Float32Array(1600)]]);
    expect(posted).toHaveLength(1);
    expect(posted[0].pcm.byteLength).toBe(3200); // the default frame: 100 ms at 16 kHz
    expect(posted[0].peak).toBe(0);
    expect(posted[0].rms).toBe(0);
  });

  it("rms is over the frame's samples taken as -1..1", () => {
    const { processor, posted } = load(4);
    processor.process([[new Float32Array([0.5, -0.5, 0.5, -0.5])]]);
    expect(posted[0].rms).toBeCloseTo(0.5, 6);
  });
});
