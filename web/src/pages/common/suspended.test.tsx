import { Component, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { lazyChunk } from "./suspended";

const Page = ({ name }: { name: string }) => <p>{`page ${name}`}</p>;

class Boundary extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(error: Error) {
    return { error: error.message };
  }
  render() {
    return this.state.error === null ? this.props.children : <p>{`failed: ${this.state.error}`}</p>;
  }
}

/** A load the test settles itself. */
function held() {
  let settle: (module: { Page: typeof Page }) => void = () => undefined;
  let fail: (error: Error) => void = () => undefined;
  let loads = 0;
  const load = () => {
    loads += 1;
    return new Promise<{ Page: typeof Page }>((resolve, reject) => {
      settle = resolve;
      fail = reject;
    });
  };
  return { load, settle: (module = { Page }) => settle(module), fail: (error: Error) => fail(error), loads: () => loads };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("lazyChunk", () => {
  it("draws a component of a preloaded chunk in its first commit", async () => {
    const chunk = lazyChunk(() => Promise.resolve({ Page }));
    const Shown = chunk.component((module) => module.Page);
    chunk.preload();
    await act(async () => undefined);
    act(() => {
      render(<Shown name="notes" />);
    });
    expect(screen.getByText("page notes")).toBeTruthy();
  });

  it("draws the component as soon as a chunk still loading at the first draw arrives, with no timer to wait for", async () => {
    // React reveals a suspended boundary's content on a 300 ms timer after its fallback (outside act(), as in
    // the page): with the page's timers held, the component must still come.
    const actEnvironment = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const tasks = async () => {
      for (let round = 0; round < 5; round += 1) await new Promise((resolve) => setImmediate(resolve));
    };
    const load = held();
    const chunk = lazyChunk(load.load);
    const Shown = chunk.component((module) => module.Page);
    const host = document.createElement("div");
    const root = createRoot(host);
    try {
      root.render(
        <>
          <Shown name="a" />
          <Shown name="b" />
        </>,
      );
      await tasks();
      expect(host.textContent).toBe("");
      load.settle();
      await tasks();
      expect(host.textContent).toBe("page apage b");
      expect(load.loads()).toBe(1);
    } finally {
      root.unmount();
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });

  it("gives a failed load to the error boundary, and the next draw loads again", async () => {
    const load = held();
    const chunk = lazyChunk(load.load);
    const Shown = chunk.component((module) => module.Page);
    const first = render(
      <Boundary>
        <Shown name="x" />
      </Boundary>,
    );
    await act(async () => load.fail(new Error("offline")));
    expect(screen.getByText("failed: offline")).toBeTruthy();
    first.unmount();
    render(<Shown name="again" />);
    await act(async () => load.settle());
    expect(screen.getByText("page again")).toBeTruthy();
    expect(load.loads()).toBe(2);
  });
});
