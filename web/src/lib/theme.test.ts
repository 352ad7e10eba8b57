// Theme: the stored choice on the root element, the main window's change carried to the panel pages.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "./fake-ipc";
import { followTheme, setTheme, storedTheme } from "./theme";

let fake: FakeIpc;
let remove: () => void;

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  fake = new FakeIpc("main");
  remove = installFakeIpc(fake);
});
afterEach(() => remove());

describe("theme", () => {
  it("setting dark stores it, marks the root and tells the other windows; system removes both", () => {
    setTheme("dark");
    expect(localStorage.getItem("nivora-theme")).toBe("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(fake.emitted).toContainEqual({ label: null, event: "nivora://theme-changed", payload: "dark" });
    setTheme("system");
    expect(localStorage.getItem("nivora-theme")).toBeNull();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  it("an unknown stored value follows the system", () => {
    localStorage.setItem("nivora-theme", "purple");
    expect(storedTheme()).toBe("system");
  });

  it("a panel page applies the stored theme at load and follows the main window's changes", () => {
    localStorage.setItem("nivora-theme", "light");
    const stop = followTheme();
    expect(document.documentElement.dataset.theme).toBe("light");
    fake.deliver("nivora://theme-changed", "dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    fake.deliver("nivora://theme-changed", "<script>");
    expect(document.documentElement.dataset.theme).toBe("dark");
    stop();
  });
});
