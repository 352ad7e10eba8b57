// Interface zoom: the steps, the automatic choice by window size, the stored choice and the page's current factor.
import { readStored, removeStored, STORAGE_KEYS, writeStored } from "./storage";

export const ZOOM_STEPS = [0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;
/** The DOM event that tells every screen of the page that the zoom choice changed; `detail` is the step or null. */
export const ZOOM_EVENT = "nivora:interface-zoom";

let currentFactor = 1;

export function setZoomFactor(step: number): void {
  currentFactor = step;
}

export function zoomFactor(): number {
  return currentFactor;
}

/** The step for a window of this outer size. */
export function automaticZoom(width: number, height: number): number {
  if (width >= 3200 && height >= 1750) return 1.5;
  if (width >= 2300 && height >= 1250) return 1.25;
  if (width >= 1700 && height >= 930) return 1.1;
  return 1;
}

/** The nearest step (the lower one on a tie), moved by `delta` positions and clamped to the ends. */
export function stepZoom(current: number, delta: number): number {
  let nearest = 0;
  for (let index = 1; index < ZOOM_STEPS.length; index += 1) {
    if (Math.abs(ZOOM_STEPS[index] - current) < Math.abs(ZOOM_STEPS[nearest] - current)) nearest = index;
  }
  const target = Math.min(ZOOM_STEPS.length - 1, Math.max(0, nearest + delta));
  return ZOOM_STEPS[target];
}

/** The stored manual step, or null for automatic (absent, blank, not a number, or no step that close). */
export function storedZoom(): number | null {
  const text = readStored(STORAGE_KEYS.interfaceZoom);
  if (text === null || text.trim() === "") return null;
  const value = Number(text);
  if (!Number.isFinite(value)) return null;
  return ZOOM_STEPS.find((step) => Math.abs(step - value) < 0.001) ?? null;
}

export function storeZoom(step: number | null): void {
  if (step === null) removeStored(STORAGE_KEYS.interfaceZoom);
  else writeStored(STORAGE_KEYS.interfaceZoom, String(step));
}

/** Stores the choice and tells the page's other screens. */
export function chooseZoom(step: number | null): void {
  storeZoom(step);
  window.dispatchEvent(new CustomEvent(ZOOM_EVENT, { detail: step }));
}
