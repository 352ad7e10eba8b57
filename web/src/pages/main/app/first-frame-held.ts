// Test helper: the page's first frame is drawn when the test says so, and later frames come at once.
import { act } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { resetDeferredTooltipsForTests } from "./DeferredTooltip";

/** Holds the first frame of every test in the calling scope; returns the call that draws it. */
export function holdFirstFrame(): () => Promise<void> {
  let frames: FrameRequestCallback[] | null = null;
  beforeEach(() => {
    resetDeferredTooltipsForTests();
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) =>
      frames === null ? setTimeout(() => callback(performance.now()), 0) : frames.push(callback),
    );
    vi.stubGlobal("cancelAnimationFrame", (id: number) => clearTimeout(id));
  });
  afterEach(() => vi.unstubAllGlobals());
  return () =>
    act(async () => {
      const waiting = frames ?? [];
      frames = null;
      for (const callback of waiting) callback(performance.now());
      await new Promise((done) => setTimeout(done, 0));
    });
}
