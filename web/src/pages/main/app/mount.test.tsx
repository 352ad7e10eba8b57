// The main window's tree asks for the agent engine after its first frame, and also in a window that draws none.
import { act, cleanup } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import type { Engine } from "../../../engine/engine";
import { ChatStore } from "../chat/chats";
import { SessionController } from "../session/session";
import { mountMainWindow } from "./mount";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const windows: [string, boolean][] = [
  ["a window that draws frames", true],
  ["a hidden window that draws no frame", false],
];

it.each(windows)("%s asks for the engine exactly once", async (_name, drawsFrames) => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  if (!drawsFrames) vi.stubGlobal("requestAnimationFrame", () => 0);
  const loadEngine = vi.fn(() => new Promise<Engine>(() => undefined));
  const container = document.createElement("div");
  document.body.append(container);
  const session = new SessionController({ now: () => Date.now(), track: () => undefined, forgetPersonalStores: () => undefined });
  await act(async () => mountMainWindow(container, { chats: new ChatStore([]), session, loadEngine }));
  await act(async () => {
    await vi.advanceTimersByTimeAsync(1000);
  });
  expect(loadEngine).toHaveBeenCalledTimes(1);
  session.dispose();
});
