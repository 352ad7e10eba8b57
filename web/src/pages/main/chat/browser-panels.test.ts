// The chat's browser panel state from the core's events, the header button and the column's width.
import { afterEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { browserColumnWidth, readPanelState, toggleBrowserPanel } from "./browser-panels";

let remove: (() => void) | null = null;
afterEach(() => {
  remove?.();
  remove = null;
});

describe("the in-app browser panel of a chat", () => {
  it("reads the core's panel state; a panel that no longer exists is closed", () => {
    expect(readPanelState({ chatId: "c", exists: true, open: true, url: "https://a/", loaded: false })).toEqual({
      chatId: "c",
      open: true,
      url: "https://a/",
      loaded: false,
    });
    expect(readPanelState({ chatId: "c", exists: false, open: true, url: "https://a/", loaded: true })).toEqual({
      chatId: "c",
      open: false,
      url: null,
      loaded: false,
    });
    expect(readPanelState({ exists: true })).toBeNull();
    expect(readPanelState("nonsense")).toBeNull();
  });

  it("the header button closes an open browser, shows an existing one, or creates one", async () => {
    for (const [status, command] of [
      [{ chatId: "c", exists: true, open: true, url: null }, "browser_panel_close"],
      [{ chatId: "c", exists: true, open: false, url: null }, "browser_panel_show"],
      [{ chatId: "c", exists: false, open: false, url: null }, "browser_panel_create"],
    ] as const) {
      const fake = new FakeIpc();
      remove?.();
      remove = installFakeIpc(fake);
      fake.reply("browser_panel_status", status);
      for (const name of ["browser_panel_close", "browser_panel_show", "browser_panel_create"] as const) fake.reply(name, null);
      await toggleBrowserPanel("c");
      expect(fake.calls.map((entry) => entry.cmd)).toEqual(["browser_panel_status", command]);
      expect(fake.calls[1].args).toEqual({ chatId: "c" });
    }
  });

  it("keeps the column between 320 px and what leaves the chat its room", () => {
    expect(browserColumnWidth(null, 1400, 235)).toBe(644);
    expect(browserColumnWidth(null, 700, 235)).toBe(320);
    expect(browserColumnWidth(null, 900, 0)).toBe(414);
    expect(browserColumnWidth(100, 1400, 235)).toBe(320);
    expect(browserColumnWidth(2000, 1400, 235)).toBe(805);
  });
});
