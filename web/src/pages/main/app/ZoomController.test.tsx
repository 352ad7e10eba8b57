// The interface-zoom controller: keyboard steps, the return to automatic, resizing, and the window size it reads.
import { act, cleanup, fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { resetLanguageForTests } from "../../../lib/i18n/language";
import { zoomFactor } from "../../../lib/zoom";
import { renderInPage } from "../../common/render";
import { ZoomController } from "./ZoomController";

let remove: () => void;

function windowSize(width: number, height: number, scale = 1): void {
  Object.defineProperty(window, "outerWidth", { configurable: true, value: width });
  Object.defineProperty(window, "outerHeight", { configurable: true, value: height });
  Object.defineProperty(window, "devicePixelRatio", { configurable: true, value: scale });
}

const toast = () => document.querySelector(".interface-zoom-toast") as HTMLElement;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  remove = installFakeIpc(new FakeIpc("main"));
});

afterEach(() => {
  cleanup();
  remove();
  resetLanguageForTests();
  vi.useRealTimers();
});

describe("interface zoom", () => {
  it("reads the window in logical pixels: a 1920×1080 window on a doubled display gets 1.1", () => {
    windowSize(1920, 1080, 2);
    renderInPage(<ZoomController />);
    expect(zoomFactor()).toBe(1.1);
  });

  it("Ctrl+0 after a manual step forgets it, shows the automatic percentage, and resizing moves the factor again", () => {
    windowSize(1920, 1080);
    renderInPage(<ZoomController />);
    fireEvent.keyDown(window, { key: "=", ctrlKey: true });
    expect(localStorage.getItem("nivora-interface-zoom")).toBe("1.25");
    expect(zoomFactor()).toBe(1.25);
    expect(toast()).toHaveTextContent("Масштаб 125%");

    fireEvent.keyDown(window, { key: "0", ctrlKey: true });
    expect(localStorage.getItem("nivora-interface-zoom")).toBeNull();
    expect(zoomFactor()).toBe(1.1);
    expect(toast()).toHaveTextContent("Масштаб 110% · автоматически");
    act(() => void vi.advanceTimersByTime(1400));
    expect(toast().hidden).toBe(true);

    windowSize(2560, 1440);
    fireEvent(window, new Event("resize"));
    act(() => void vi.advanceTimersByTime(119));
    expect(zoomFactor()).toBe(1.1);
    act(() => void vi.advanceTimersByTime(1));
    expect(zoomFactor()).toBe(1.25);
  });

  it("the usable height follows every resize, also when the factor stays", () => {
    windowSize(1180, 820);
    Object.defineProperty(window, "innerHeight", { configurable: true, value: 40 });
    renderInPage(<ZoomController />);
    expect(document.documentElement.style.getPropertyValue("--app-height")).toBe("40px");
    Object.defineProperty(window, "innerHeight", { configurable: true, value: 820 });
    fireEvent(window, new Event("resize"));
    expect(zoomFactor()).toBe(1);
    expect(document.documentElement.style.getPropertyValue("--app-height")).toBe("820px");
  });

  it("a stored step wins over the window size; Alt or a plain key does nothing", () => {
    localStorage.setItem("nivora-interface-zoom", "0.9");
    windowSize(1920, 1080);
    renderInPage(<ZoomController />);
    expect(zoomFactor()).toBe(0.9);
    fireEvent.keyDown(window, { key: "-", ctrlKey: true, altKey: true });
    fireEvent.keyDown(window, { key: "-" });
    expect(zoomFactor()).toBe(0.9);
    fireEvent.keyDown(window, { key: "-", ctrlKey: true });
    expect(zoomFactor()).toBe(0.8);
  });
});
