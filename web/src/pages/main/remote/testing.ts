import type { LinkDeps } from "./link";

/** A phone link's dependencies that do nothing: for pages that only draw what the link holds. */
export function inertLinkDeps(overrides: Partial<LinkDeps> = {}): LinkDeps {
  return {
    api: async () => ({}),
    socketStart: async () => undefined,
    socketStop: async () => undefined,
    autostart: async () => true,
    keepAwake: async () => null,
    keepAwakeWish: () => false,
    handled: { load: () => null, save: () => undefined },
    handle: async () => ({ status: "accepted" }),
    commandFailed: () => "",
    trace: () => undefined,
    setTimer: () => null,
    clearTimer: () => undefined,
    ...overrides,
  };
}

// A hand-driven clock for the phone link's tests: timers fire only when the test moves time on.
export function manualClock(start = 1_000_000) {
  let now = start;
  let next = 1;
  const timers = new Map<number, { at: number; run: () => void }>();
  return {
    now: () => now,
    setTimer: (run: () => void, ms: number): unknown => {
      const id = next++;
      timers.set(id, { at: now + ms, run });
      return id;
    },
    clearTimer: (timer: unknown) => void timers.delete(timer as number),
    /** Moves time on, firing due timers in order (a timer set while firing fires too when due). */
    advance(ms: number) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (due === undefined) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].run();
      }
      now = end;
    },
    pending: () => [...timers.values()].map((timer) => timer.at - now).sort((a, b) => a - b),
  };
}
