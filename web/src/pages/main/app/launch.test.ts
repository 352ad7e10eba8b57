// Screen choice, launch surface, banner and navigation history of the main window.
import { describe, expect, it } from "vitest";
import type { SessionState } from "../session/session";
import { chooseBanner, chooseScreen, firstRunFrame, launchSurface, moveHistory, pruneHistory, pushHistory, type History } from "./launch";

const base = {
  phase: "signed_in",
  session: { user: { user_id: "u", email: "a@b.ru", is_guest: false } },
  legal: { accepted: true },
  signedOutReason: null,
  meUnavailable: false,
  blockedReason: null,
  updateReady: false,
  emailProblem: null,
  config: { serviceEnabled: true, latestAppVersion: "2.0.0" },
  configState: { expired: false },
} as unknown as SessionState;
const with_ = (patch: Partial<SessionState>): SessionState => ({ ...base, ...patch }) as SessionState;

describe("screen and launch surface", () => {
  it.each([
    ["loading", with_({ phase: "loading" }), false, "boot", "wait"],
    ["signed out", with_({ phase: "signed_out", signedOutReason: "error" }), false, "sign-in", "main"],
    ["signed out offline keeps the shell", with_({ phase: "signed_out", signedOutReason: "offline" }), false, "shell", "main"],
    ["signed in, terms unknown", with_({ legal: null }), false, "boot", "wait"],
    ["terms unknown six times", with_({ legal: null, meUnavailable: true }), false, "me-unavailable", "main"],
    ["terms never accepted", with_({ legal: { accepted: false } }), false, "first-run", "main"],
    ["terms updated since", with_({ legal: { accepted: false, previously_accepted: true } }), true, "shell", "main"],
    ["access undecided after the terms", with_({}), false, "first-run", "main"],
    ["everything settled", with_({}), true, "shell", "main"],
  ] as const)("%s", (_name, state, decided, screen, surface) => {
    const frame = firstRunFrame(state, decided);
    expect(chooseScreen(state, frame, false, "chat-1")).toBe(screen);
    expect(launchSurface(state, frame, false)).toBe(surface);
  });

  it.each([
    ["autostart with a settled session stays in the tray", with_({}), true, "tray"],
    ["autostart signed out shows the sign-in", with_({ phase: "signed_out", signedOutReason: "error" }), true, "main"],
    ["autostart with a first-run frame due shows it", with_({ legal: { accepted: false } }), true, "main"],
  ] as const)("%s", (_name, state, decided, surface) => {
    expect(launchSurface(state, firstRunFrame(state, decided), true)).toBe(surface);
  });

  it("guest upgrade and a missing chat", () => {
    expect(chooseScreen(base, null, true, "c")).toBe("guest-upgrade");
    expect(chooseScreen(base, null, false, null)).toBe("boot");
  });
});

describe("banner", () => {
  it.each([
    ["offline signed out", with_({ phase: "signed_out", signedOutReason: "offline", blockedReason: "x" }), "offline"],
    [
      "service off",
      with_({ config: { serviceEnabled: false, serviceMessage: "Профилактика" } as SessionState["config"], blockedReason: "Профилактика" }),
      "service",
    ],
    ["blocked with an expired copy", with_({ blockedReason: "b", configState: { expired: true } as SessionState["configState"] }), "blocked-offline"],
    ["blocked for an update", with_({ blockedReason: "Обновите" }), "blocked"],
    ["update available", with_({ updateReady: true, emailProblem: { email: "a@b.ru" } }), "update-available"],
    ["e-mail problem", with_({ emailProblem: { email: "a@b.ru" } }), "email-problem"],
    ["nothing", with_({}), null],
  ])("%s", (_name, state, kind) => {
    expect(chooseBanner(state, null)?.kind ?? null).toBe(kind);
  });

  it("a dismissed address hides its banner until another address bounces", () => {
    expect(chooseBanner(with_({ emailProblem: { email: "a@b.ru" } }), "a@b.ru")).toBeNull();
    expect(chooseBanner(with_({ emailProblem: { email: "c@d.ru" } }), "a@b.ru")?.kind).toBe("email-problem");
  });
});

describe("navigation history", () => {
  const all = () => true;

  it("pushes only a change, drops the forward entries and keeps 100", () => {
    let history: History = { entries: ["a"], index: 0 };
    history = pushHistory(history, "a");
    expect(history).toEqual({ entries: ["a"], index: 0 });
    history = pushHistory(pushHistory(history, "b"), "c");
    history = { ...history, index: 0 };
    expect(pushHistory(history, "d")).toEqual({ entries: ["a", "d"], index: 1 });
    let long: History = { entries: [], index: -1 };
    for (let index = 0; index < 150; index += 1) long = pushHistory(long, `chat-${index}`);
    expect(long.entries).toHaveLength(100);
    expect(long.entries[0]).toBe("chat-50");
    expect(long.index).toBe(99);
  });

  it("back after deleting the previous chat skips to the entry before it", () => {
    const history: History = { entries: ["a", "b", "c"], index: 2 };
    const exists = (entry: string) => entry !== "b";
    expect(moveHistory(history, -1, exists)?.index).toBe(0);
    expect(moveHistory({ entries: ["b", "c"], index: 1 }, -1, exists)).toBeNull();
  });

  it("pruning removes gone chats and merges the duplicates they leave side by side", () => {
    const pruned = pruneHistory({ entries: ["a", "b", "a", "view:notes", "c"], index: 3 }, (entry) => entry !== "b");
    expect(pruned).toEqual({ entries: ["a", "view:notes", "c"], index: 1 });
    expect(moveHistory(pruned, 1, all)?.index).toBe(2);
  });
});
