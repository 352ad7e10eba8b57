// Page utilities: zoom, shortcuts, the address bar, backend paths and https addresses, copying.
import { afterEach, describe, expect, it, vi } from "vitest";
import { addressFromInput } from "./address";
import { backendPath, httpsUrl } from "./backend/client";
import { copyText } from "./clipboard";
import { shortcutAction, shortcutsBlocked, type ShortcutKey } from "./shortcuts";
import { automaticZoom, chooseZoom, stepZoom, storedZoom, ZOOM_EVENT } from "./zoom";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("zoom", () => {
  it.each([
    [1920, 1080, 1.1],
    [2560, 1440, 1.25],
    [3840, 2160, 1.5],
    [3840, 1200, 1.1],
    [1280, 800, 1],
  ])("%dx%d -> %d", (width, height, step) => {
    expect(automaticZoom(width, height)).toBe(step);
  });

  it.each([
    [1.12, 1, 1.25],
    [0.75, -1, 0.75],
    [2, 1, 2],
    [1.05, 1, 1.1],
    [0.85, 1, 0.9],
    [3, -1, 1.75],
  ])("from %d by %d -> %d", (current, delta, step) => {
    expect(stepZoom(current, delta)).toBe(step);
  });

  it.each([
    ["1.1", 1.1],
    ["1.3", null],
    ["abc", null],
    ["  ", null],
    ["1.2501", 1.25],
    ["Infinity", null],
  ])("stored %j reads as %s", (text, step) => {
    localStorage.setItem("nivora-interface-zoom", text);
    expect(storedZoom()).toBe(step);
  });

  it("choosing automatic removes the stored value and tells the page", () => {
    const seen: unknown[] = [];
    const listener = (event: Event) => seen.push((event as CustomEvent).detail);
    window.addEventListener(ZOOM_EVENT, listener);
    chooseZoom(1.5);
    expect(localStorage.getItem("nivora-interface-zoom")).toBe("1.5");
    chooseZoom(null);
    expect(localStorage.getItem("nivora-interface-zoom")).toBeNull();
    window.removeEventListener(ZOOM_EVENT, listener);
    expect(seen).toEqual([1.5, null]);
  });
});

describe("shortcuts", () => {
  const key = (patch: Partial<ShortcutKey>): ShortcutKey => ({ key: "", ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...patch });
  it.each([
    ["Ctrl+K", key({ ctrlKey: true, key: "k", code: "KeyK" }), "search"],
    ["Ctrl+K on the Russian layout", key({ ctrlKey: true, key: "л", code: "KeyK" }), "search"],
    ["Ctrl+л without a key code", key({ ctrlKey: true, key: "л" }), "search"],
    ["Ctrl+т without a key code", key({ ctrlKey: true, key: "т" }), "new_task"],
    ["Ctrl+N", key({ ctrlKey: true, key: "n", code: "KeyN" }), "new_task"],
    ["Ctrl+Shift+K", key({ ctrlKey: true, shiftKey: true, key: "K", code: "KeyK" }), null],
    ["Ctrl+Alt+K", key({ ctrlKey: true, altKey: true, key: "k", code: "KeyK" }), null],
    ["Alt+←", key({ altKey: true, key: "ArrowLeft" }), "back"],
    ["Alt+→", key({ altKey: true, key: "ArrowRight" }), "forward"],
    ["← alone", key({ key: "ArrowLeft" }), null],
    ["Ctrl+л on a layout whose key is not K", key({ ctrlKey: true, key: "л", code: "KeyL" }), null],
  ])("%s", (_name, event, action) => {
    expect(shortcutAction(event)).toBe(action);
  });

  it.each([
    [false, 0, false, false],
    [true, 0, false, true],
    [false, 1, true, false],
    [false, 2, true, true],
    [false, 1, false, true],
  ])("dialog %s, modals %d, search %s -> blocked %s", (dialog, modals, search, blocked) => {
    expect(shortcutsBlocked(dialog, modals, search)).toBe(blocked);
  });
});

describe("address bar", () => {
  it.each([
    ["  ", null],
    ["ya.ru", "https://ya.ru"],
    ["пример.рф/путь?x=1", "https://пример.рф/путь?x=1"],
    ["192.168.0.1:8080/admin", "http://192.168.0.1:8080/admin"],
    ["localhost:3000", "http://localhost:3000"],
    ["HTTPS://Example.com", "HTTPS://Example.com"],
    ["file:///C:/a.txt", "file:///C:/a.txt"],
    ["как сварить борщ", "https://duckduckgo.com/?q=%D0%BA%D0%B0%D0%BA%20%D1%81%D0%B2%D0%B0%D1%80%D0%B8%D1%82%D1%8C%20%D0%B1%D0%BE%D1%80%D1%89"],
    ["version 1.2", "https://duckduckgo.com/?q=version%201.2"],
    ["c# & c++ = ?", "https://duckduckgo.com/?q=c%23%20%26%20c%2B%2B%20%3D%20%3F"],
  ])("%j", (typed, address) => {
    expect(addressFromInput(typed)).toBe(address);
  });
});

describe("backend addresses", () => {
  it("ids from the backend are encoded as one path segment", () => {
    expect(backendPath`/tasks/${"../admin?x=1#y"}/refund`).toBe("/tasks/..%2Fadmin%3Fx%3D1%23y/refund");
    expect(backendPath`/config`).toBe("/config");
  });

  it.each([
    ["https://pay.example/checkout?id=1", "https://pay.example/checkout?id=1"],
    ["http://pay.example/", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["//pay.example", null],
    [42, null],
  ])("%j as an https address: %j", (value, url) => {
    expect(httpsUrl(value)).toBe(url);
  });
});

describe("copyText", () => {
  it("falls back to the copy command when the clipboard interface refuses", async () => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
    const exec = vi.fn(() => true);
    Object.defineProperty(document, "execCommand", { configurable: true, value: exec });
    await copyText("текст");
    expect(exec).toHaveBeenCalledWith("copy");
    expect(document.querySelector("textarea")).toBeNull();
  });

  it("raises when both ways fail", async () => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
    Object.defineProperty(document, "execCommand", { configurable: true, value: () => false });
    await expect(copyText("x")).rejects.toThrow("Копирование недоступно");
  });
});
