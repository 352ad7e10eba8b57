// The control overlay's behaviour: the main display's layout, the status label and the agent's pointer.
import { listen } from "../../lib/ipc";

export interface OverlayLayout {
  mainLeft?: number;
  mainTop?: number;
  mainWidth?: number;
  mainSafeTop?: number;
}

export interface AgentCursor {
  x: number;
  y: number;
  kind?: unknown;
}

const PRESS_MS = 120;

function px(value: unknown): string | null {
  return typeof value === "number" && Number.isFinite(value) ? `${value}px` : null;
}

/** The four values become the CSS variables of the main display (a missing safe top is 0). */
export function applyLayout(root: HTMLElement, layout: unknown): void {
  if (layout === null || typeof layout !== "object") return;
  const l = layout as OverlayLayout;
  const left = px(l.mainLeft);
  const top = px(l.mainTop);
  const width = px(l.mainWidth);
  if (left !== null) root.style.setProperty("--main-left", left);
  if (top !== null) root.style.setProperty("--main-top", top);
  if (width !== null) root.style.setProperty("--main-width", width);
  root.style.setProperty("--main-safe-top", px(l.mainSafeTop) ?? "0px");
}

export interface OverlayElements {
  root: HTMLElement;
  pointer: Element;
  ripple: HTMLElement;
  statusText: HTMLElement;
}

/** Moves the pointer's tip onto the point; a click presses it for 120 ms and restarts the ripple. */
export function showCursor(elements: OverlayElements, cursor: unknown, timers: { press?: ReturnType<typeof setTimeout> }): void {
  if (cursor === null || typeof cursor !== "object") return;
  const { x, y, kind } = cursor as AgentCursor;
  if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return;
  const pointer = elements.pointer as HTMLElement;
  pointer.style.setProperty("--x", `${x}px`);
  pointer.style.setProperty("--y", `${y}px`);
  pointer.classList.add("shown");
  if (kind !== "click") {
    pointer.classList.remove("pressed");
    return;
  }
  pointer.classList.add("pressed");
  if (timers.press !== undefined) clearTimeout(timers.press);
  timers.press = setTimeout(() => pointer.classList.remove("pressed"), PRESS_MS);
  const ripple = elements.ripple;
  ripple.style.setProperty("--x", `${x}px`);
  ripple.style.setProperty("--y", `${y}px`);
  ripple.classList.remove("go");
  // Reading the layout restarts the animation of a ripple that is still running.
  void ripple.offsetWidth;
  ripple.classList.add("go");
}

/** Wires the page: the layout the core set before load, then its events. Returns the unsubscribe. */
export function startOverlay(elements: OverlayElements, statusText: () => string, onLanguage: (redraw: () => void) => void): () => void {
  const timers: { press?: ReturnType<typeof setTimeout> } = {};
  applyLayout(elements.root, (window as unknown as { __overlayLayout?: unknown }).__overlayLayout);
  const drawStatus = () => {
    elements.statusText.textContent = statusText();
  };
  drawStatus();
  onLanguage(drawStatus);
  const stops = [
    listen("overlay-layout", (payload) => applyLayout(elements.root, payload)),
    listen("agent-cursor", (payload) => showCursor(elements, payload, timers)),
  ];
  return () => stops.forEach((stop) => stop());
}
