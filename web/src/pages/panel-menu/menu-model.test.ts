import { describe, expect, it, vi } from "vitest";
import { afterPull, parseMenuState, SizeReporter } from "./menu-model";

const state = (generation: number) => ({ generation, above: true, pinRight: false, state: { micMuted: false, showInCapture: true } });

describe("panel menu state", () => {
  it("keeps the newer of an event and the pull", () => {
    expect(afterPull(state(5), state(4))?.generation).toBe(5);
    expect(afterPull(state(4), state(4))?.generation).toBe(4);
    expect(afterPull(state(3), state(4))?.generation).toBe(4);
    expect(afterPull(null, state(4))?.generation).toBe(4);
    expect(afterPull(state(2), null)?.generation).toBe(2);
  });

  it("reads the core's payload and its null", () => {
    expect(parseMenuState(null)).toBeNull();
    expect(parseMenuState({ above: true })).toBeNull();
    expect(parseMenuState({ generation: 2, above: true, pinRight: true, state: { micMuted: true } })).toEqual({
      generation: 2,
      above: true,
      pinRight: true,
      state: { micMuted: true, showInCapture: false },
    });
  });

  it("reports a size once per generation and pair, rounded up", () => {
    const report = vi.fn();
    const reporter = new SizeReporter(report);
    reporter.size(280.2, 300, 1);
    reporter.size(280.7, 300, 1);
    reporter.size(0, 300, 1);
    reporter.size(281, 300, 2);
    expect(report.mock.calls).toEqual([
      [281, 300, 1],
      [281, 300, 2],
    ]);
  });
});
