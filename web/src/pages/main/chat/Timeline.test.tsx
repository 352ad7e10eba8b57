// The timeline follows its bottom when what it holds grows after a render (a row laid out later, the composer taking room).
import { cleanup } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { renderInPage } from "../../common/render";
import { Timeline } from "./Timeline";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

it("scrolls to the bottom when its content grows without a render, and not once the person scrolled away", () => {
  const observers: (() => void)[] = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(private readonly callback: () => void) {
        observers.push(() => this.callback());
      }
      observe() {}
      disconnect() {}
    },
  );
  const chat = { id: "c1", title: "Отчёт", messages: [{ id: "m1", role: "user", content: "сделай отчёт" }] };
  const { container } = renderInPage(<Timeline chat={chat as never} tasks={{} as never} permission={null} question={null} />);
  const timeline = container.querySelector<HTMLElement>(".timeline")!;
  let height = 1200;
  Object.defineProperty(timeline, "scrollHeight", { configurable: true, get: () => height });
  Object.defineProperty(timeline, "clientHeight", { configurable: true, get: () => 400 });
  expect(observers).toHaveLength(1);
  observers[0]();
  expect(timeline.scrollTop).toBe(1200);

  // Scrolled up to read: a later growth leaves the place alone.
  timeline.scrollTop = 100;
  timeline.dispatchEvent(new Event("scroll"));
  height = 1500;
  observers[0]();
  expect(timeline.scrollTop).toBe(100);
});
