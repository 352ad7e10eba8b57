// What the panel page's tests share: the page torn down after each test with the fake core it talked
// to, and the intents it sent to the main window.
import { cleanup } from "@testing-library/react";
import { vi } from "vitest";
import type { FakeIpc } from "../../lib/fake-ipc";

export function tearDownPanelPage(uninstall: () => void): void {
  cleanup();
  uninstall();
  vi.useRealTimers();
  window.localStorage.clear();
}

export const sentIntents = (fake: FakeIpc) => fake.emitted.filter((e) => e.event === "panel://intent").map((e) => e.payload as Record<string, unknown>);
