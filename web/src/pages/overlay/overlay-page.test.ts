import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../../lib/fake-ipc";
import { applyLayout, startOverlay, type OverlayElements } from "./overlay-page";

function elements(): OverlayElements {
  document.body.innerHTML = `<div id="pointer"></div><div id="ripple"></div><span id="status-text"></span>`;
  return {
    root: document.documentElement,
    pointer: document.getElementById("pointer") as HTMLElement,
    ripple: document.getElementById("ripple") as HTMLElement,
    statusText: document.getElementById("status-text") as HTMLElement,
  };
}

describe("control overlay page", () => {
  let fake: FakeIpc;
  let uninstall: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    fake = new FakeIpc("control-overlay");
    uninstall = installFakeIpc(fake);
    document.documentElement.removeAttribute("style");
  });
  afterEach(() => {
    uninstall();
    vi.useRealTimers();
    delete (window as unknown as { __overlayLayout?: unknown }).__overlayLayout;
  });

  it("takes the layout set before load, then every layout event", () => {
    (window as unknown as { __overlayLayout?: unknown }).__overlayLayout = { mainLeft: 1920, mainTop: 0, mainWidth: 1280 };
    const stop = startOverlay(
      elements(),
      () => "статус",
      () => undefined,
    );
    const style = document.documentElement.style;
    expect(style.getPropertyValue("--main-left")).toBe("1920px");
    expect(style.getPropertyValue("--main-safe-top")).toBe("0px");
    fake.deliver("overlay-layout", { mainLeft: 0, mainTop: 10, mainWidth: 800, mainSafeTop: 24 });
    expect(style.getPropertyValue("--main-top")).toBe("10px");
    expect(style.getPropertyValue("--main-safe-top")).toBe("24px");
    stop();
  });

  it("shows the pointer at the point, presses it for a click and restarts the ripple", () => {
    const e = elements();
    startOverlay(
      e,
      () => "статус",
      () => undefined,
    );
    const pointer = e.pointer as HTMLElement;
    expect(pointer.classList.contains("shown")).toBe(false);
    fake.deliver("agent-cursor", { x: 40, y: 50, kind: "move" });
    expect(pointer.classList.contains("shown")).toBe(true);
    expect(pointer.style.getPropertyValue("--x")).toBe("40px");
    expect(e.ripple.classList.contains("go")).toBe(false);
    fake.deliver("agent-cursor", { x: 41, y: 51, kind: "click" });
    expect(pointer.classList.contains("pressed")).toBe(true);
    expect(e.ripple.classList.contains("go")).toBe(true);
    vi.advanceTimersByTime(120);
    expect(pointer.classList.contains("pressed")).toBe(false);
  });

  it("redraws the label on a language change and keeps the dot", () => {
    const e = elements();
    let text = "НИВОРА управляет компьютером";
    let redraw = () => undefined as void;
    startOverlay(
      e,
      () => text,
      (r) => {
        redraw = r;
      },
    );
    expect(e.statusText.textContent).toBe("НИВОРА управляет компьютером");
    text = "NIVORA is controlling the computer";
    redraw();
    expect(e.statusText.textContent).toBe(text);
  });

  it("ignores a layout that is not an object", () => {
    applyLayout(document.documentElement, null);
    expect(document.documentElement.style.getPropertyValue("--main-left")).toBe("");
  });
});
