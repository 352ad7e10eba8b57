// The panel menu's state from the core: events and the one pull at start, the newer generation wins.
export interface MenuState {
  generation: number;
  above: boolean;
  pinRight: boolean;
  state: { micMuted: boolean; showInCapture: boolean };
}

export type MenuActionKind = "mute" | "capture" | "open-main" | "settings" | "hide" | "exit";

/** A well-formed state payload, or null (also for the core's null of a dismissal). */
export function parseMenuState(payload: unknown): MenuState | null {
  if (payload === null || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.generation !== "number") return null;
  const inner = (p.state !== null && typeof p.state === "object" ? p.state : {}) as Record<string, unknown>;
  return {
    generation: p.generation,
    above: p.above === true,
    pinRight: p.pinRight === true,
    state: { micMuted: inner.micMuted === true, showInCapture: inner.showInCapture === true },
  };
}

/** The pulled state counts only when nothing newer (or as new) is held. */
export function afterPull(held: MenuState | null, pulled: MenuState | null): MenuState | null {
  if (held !== null && (pulled === null || held.generation >= pulled.generation)) return held;
  return pulled ?? held;
}

/** Reports a size once per generation and "width x height" pair; both must be positive. */
export class SizeReporter {
  private last = "";
  constructor(private readonly report: (width: number, height: number, generation: number) => void) {}

  size(width: number, height: number, generation: number): void {
    const w = Math.ceil(width);
    const h = Math.ceil(height);
    if (w <= 0 || h <= 0) return;
    const key = `${generation}:${w}x${h}`;
    if (key === this.last) return;
    this.last = key;
    this.report(w, h, generation);
  }
}
