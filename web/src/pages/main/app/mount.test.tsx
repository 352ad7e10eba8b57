// The main window's tree asks for the agent engine after its first frame, and also in a window that draws none;
// its style sheet declares the component library's variables its theme changes.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { act, cleanup, render } from "@testing-library/react";
import { MantineProvider } from "@mantine/core";
import { afterEach, expect, it, vi } from "vitest";
import type { Engine } from "../../../engine/contract";
import { ChatStore } from "../chat/chats";
import { SessionController } from "../session/session";
import { LIBRARY_THEME, mountMainWindow } from "./mount";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

// [window, draws frames, visibility, engine asks 150 ms after the mount, engine asks 1.2 s after it]
const windows: [string, boolean, DocumentVisibilityState, number, number][] = [
  ["a window that draws frames", true, "visible", 1, 1],
  ["a hidden window that draws no frame", false, "hidden", 1, 1],
  // A window being shown waits for its first frame; the engine does not take the time that frame needs.
  ["a shown window whose first frame is late", false, "visible", 0, 1],
];

it.each(windows)("%s asks for the engine exactly once", async (_name, drawsFrames, visibility, soon, later) => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  if (!drawsFrames) vi.stubGlobal("requestAnimationFrame", () => 0);
  const shown = vi.spyOn(document, "visibilityState", "get").mockReturnValue(visibility);
  const loadEngine = vi.fn(() => new Promise<Engine>(() => undefined));
  const container = document.createElement("div");
  document.body.append(container);
  const session = new SessionController({ now: () => Date.now(), track: () => undefined, forgetPersonalStores: () => undefined });
  await act(async () => mountMainWindow(container, { chats: new ChatStore([]), session, loadEngine }));
  await act(async () => {
    await vi.advanceTimersByTimeAsync(150);
  });
  expect(loadEngine).toHaveBeenCalledTimes(soon);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(1050);
  });
  expect(loadEngine).toHaveBeenCalledTimes(later);
  shown.mockRestore();
  session.dispose();
});

/** The declarations of the first `:root` rule of a style sheet's text whose selector list includes `:root`. */
function rootDeclarations(css: string): Map<string, string> {
  const body = /:root[^{]*\{([^}]*)\}/.exec(css)?.[1] ?? "";
  return new Map(
    body
      .split(";")
      .map((part) => part.trim())
      .filter((part) => part.startsWith("--"))
      .map((part) => [part.slice(0, part.indexOf(":")).trim(), part.slice(part.indexOf(":") + 1).trim()]),
  );
}

it("declares in its style sheet exactly the library variables the theme changes, which the provider no longer adds", () => {
  // What the provider adds for the theme when it builds the variables itself.
  render(<MantineProvider theme={LIBRARY_THEME}>x</MantineProvider>);
  const added = [...document.querySelectorAll("style[data-mantine-styles]")].map((style) => style.textContent ?? "").join("");
  const changed = rootDeclarations(added);
  expect(changed.size).toBeGreaterThan(0);
  const declared = rootDeclarations(readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "app.css"), "utf8"));
  expect(Object.fromEntries(declared)).toEqual(Object.fromEntries(changed));
});
