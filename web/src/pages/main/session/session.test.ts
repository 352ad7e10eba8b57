// The account state machine against the scripted command layer: restore, offline retry, guest sign-in, terms, upgrade.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, PAGE_ROUTES, installFakeIpc } from "../../../lib/fake-ipc";
import { resetLanguageForTests, setLanguagePreference } from "../../../lib/i18n/language";
import { SessionController, ME_POLL_MS, OFFLINE_RETRY_MS } from "./session";

const OFFLINE = { code: "network_unavailable", message: "нет сети", status: 0 };
const GUEST = { user: { user_id: "g1", email: null, is_guest: true }, balance: { credits_balance: 50 } };
const MEMBER = { user: { user_id: "u1", email: "a@b.ru", is_guest: false }, balance: { credits_balance: 5 } };
const ACCEPTED = { accepted: true, terms_version: "1", privacy_version: "1" };

interface Script {
  storedSession?: boolean;
  me?: (call: number) => unknown;
}

let fake: FakeIpc;
let removeBridge: () => void;
let events: { event: string; props?: Record<string, unknown> }[];

function backend(fakeIpc: FakeIpc, script: Script = {}): FakeIpc {
  const me = script.me ?? (() => ({ legal: ACCEPTED, plan: "free" }));
  return fakeIpc
    .reply("backend_info", {
      base_url: "http://127.0.0.1",
      device_id: "d1",
      app_version: "1.6.7",
      os: "linux",
      os_version: "12",
      has_stored_session: script.storedSession ?? false,
    })
    .serveBackend([...PAGE_ROUTES, { method: "GET", path: "/me", answer: (_body, call) => me(call) }]);
}

function controller(): SessionController {
  return new SessionController({
    now: () => Date.now(),
    track: (event, props) => events.push({ event, props }),
    forgetPersonalStores: () => events.push({ event: "forgot-stores" }),
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  events = [];
  fake = new FakeIpc("main");
  removeBridge = installFakeIpc(fake);
});

afterEach(() => {
  removeBridge();
  resetLanguageForTests();
  vi.useRealTimers();
});

describe("start", () => {
  it("a restored session signs in without a guest sign-in", async () => {
    backend(fake).reply("auth_restore", MEMBER);
    const session = controller();
    await session.start();
    expect(session.getState()).toMatchObject({ phase: "signed_in", legal: ACCEPTED, currentPlan: "free" });
    expect(fake.argsOf("auth_guest")).toHaveLength(0);
    expect(localStorage.getItem("nivora-last-account")).toBe("email");
    expect(events.map((entry) => entry.event)).toEqual(["app_open"]);
    session.dispose();
  });

  it("with no stored session and guests allowed, signs in a guest automatically", async () => {
    backend(fake).reply("auth_restore", null).reply("auth_guest", GUEST);
    const session = controller();
    await session.start();
    expect(session.getState().phase).toBe("signed_in");
    expect(session.getState().session?.user.is_guest).toBe(true);
    expect(events.map((entry) => entry.event)).toEqual(["guest_autologin", "app_open"]);
    session.dispose();
  });

  it.each([
    ["a stored e-mail session fails to restore for another reason", "email", "error"],
    ["a stored guest session fails to restore: a guest signs in again", "guest", "signed_in"],
  ])("%s", async (_name, lastAccount, outcome) => {
    localStorage.setItem("nivora-last-account", lastAccount);
    backend(fake, { storedSession: true }).fail("auth_restore", { code: "unauthorized", message: "refresh refused", status: 401 }).reply("auth_guest", GUEST);
    const session = controller();
    await session.start();
    if (outcome === "signed_in") {
      expect(session.getState().phase).toBe("signed_in");
    } else {
      expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: outcome });
      expect(fake.argsOf("auth_guest")).toHaveLength(0);
    }
    session.dispose();
  });

  it.each([
    ["the core still reported the stored session", true],
    ["the core had already dropped the refused session", false],
  ])("a refused stored session (401 invalid refresh token) ends on the sign-in screen with the signed-out text: %s", async (_name, stored) => {
    localStorage.setItem("nivora-last-account", "email");
    backend(fake, { storedSession: stored })
      .fail("auth_restore", { code: "invalid_refresh_token", message: "invalid refresh token", status: 401 })
      .reply("auth_guest", GUEST);
    const session = controller();
    await session.start();
    expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "error", signInError: "Сессия завершилась — нужно войти снова." });
    expect(fake.argsOf("auth_guest")).toHaveLength(0);
    session.dispose();
  });

  it("without a Secret Service the automatic guest sign-in fails with the store's own words", async () => {
    const noService = {
      code: "secure_store",
      message: "Не удалось сохранить учётные данные в хранилище секретов: служба Secret Service не запущена в этом сеансе D-Bus",
      status: 0,
    };
    backend(fake)
      .fail("auth_restore", { ...noService, message: "Не удалось прочитать учётные данные: нет" })
      .fail("auth_guest", noService);
    const session = controller();
    await session.start();
    expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "error", signInError: noService.message });
    // A sign-in started by hand says the same.
    await expect(session.signInAsGuest()).rejects.toMatchObject({ message: noService.message, code: "secure_store" });
    session.dispose();
  });

  it("guests switched off by the configuration: signed out, no guest sign-in", async () => {
    backend(fake)
      .reply("auth_restore", null)
      .reply("api_public_get", { signup: { guestEnabled: false } });
    const session = controller();
    await session.start();
    expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "guest_disabled" });
    expect(fake.argsOf("auth_guest")).toHaveLength(0);
    session.dispose();
  });

  it("outside the shell stays signed out without calling anything", async () => {
    removeBridge();
    const session = controller();
    await session.start();
    expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "error", info: null });
    expect(fake.calls).toHaveLength(0);
    session.dispose();
  });
});

describe("offline start", () => {
  it("a stored session restores itself at the next 20-second retry once the network is back", async () => {
    let online = false;
    backend(fake, { storedSession: true })
      .handle("auth_restore", () => (online ? MEMBER : Promise.reject(OFFLINE)))
      .reply("auth_guest", GUEST);
    const session = controller();
    await session.start();
    expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "offline", restorePending: true });

    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS);
    expect(session.getState().phase).toBe("signed_out");
    online = true;
    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS);
    expect(session.getState()).toMatchObject({ phase: "signed_in", signedOutReason: null });
    expect(session.getState().session?.user.user_id).toBe("u1");
    // Never a guest in place of the stored account.
    expect(fake.argsOf("auth_guest")).toHaveLength(0);
    session.dispose();
  });

  it("a refused refresh during the retries ends the pending restore with reason error", async () => {
    let refused = false;
    backend(fake, { storedSession: true }).handle("auth_restore", () =>
      Promise.reject(refused ? { code: "unauthorized", message: "нет", status: 401 } : OFFLINE),
    );
    const session = controller();
    await session.start();
    refused = true;
    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS);
    expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "error", restorePending: false });
    const calls = fake.argsOf("auth_restore").length;
    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS * 3);
    expect(fake.argsOf("auth_restore")).toHaveLength(calls);
    session.dispose();
  });

  it("the banner's retry during the timer's retry makes one guest sign-in, not two", async () => {
    let online = false;
    let release: () => void = () => undefined;
    backend(fake)
      .reply("auth_restore", null)
      .handle("auth_guest", () => (online ? new Promise((resolve) => (release = () => resolve(GUEST))) : Promise.reject(OFFLINE)));
    const session = controller();
    await session.start();
    online = true;
    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS);
    const fromBanner = session.retrySignIn();
    release();
    await fromBanner;
    expect(session.getState().phase).toBe("signed_in");
    expect(fake.argsOf("auth_guest")).toHaveLength(2);
    session.dispose();
  });

  it("an offline guest sign-in is retried as a guest sign-in", async () => {
    let online = false;
    backend(fake)
      .reply("auth_restore", null)
      .handle("auth_guest", () => (online ? GUEST : Promise.reject(OFFLINE)));
    const session = controller();
    await session.start();
    expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "offline", restorePending: false });
    online = true;
    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS);
    expect(session.getState().phase).toBe("signed_in");
    session.dispose();
  });
});

describe("terms state", () => {
  it("/me that never answers after a restore shows the unavailable screen at the sixth failure", async () => {
    backend(fake, { me: () => Promise.reject(OFFLINE) }).reply("auth_restore", MEMBER);
    const session = controller();
    const started = session.start();
    await vi.advanceTimersByTimeAsync(600 + 1200);
    await started;
    // The three reads at sign-in count for a restore.
    expect(session.getState()).toMatchObject({ phase: "signed_in", legal: null, meFailures: 3, meUnavailable: false });
    await vi.advanceTimersByTimeAsync(ME_POLL_MS * 2);
    expect(session.getState().meUnavailable).toBe(false);
    await vi.advanceTimersByTimeAsync(ME_POLL_MS);
    expect(session.getState()).toMatchObject({ meFailures: 6, meUnavailable: true, meUnavailableOffline: true });
    expect(events.filter((entry) => entry.event === "me_unavailable").map((entry) => entry.props)).toEqual([
      { attempt: 4, offline: true },
      { attempt: 5, offline: true },
      { attempt: 6, offline: true },
    ]);
    session.dispose();
  });

  it("a reply without the terms state counts as a failure; one with it ends the polling", async () => {
    backend(fake, { me: (call) => (call <= 2 ? {} : { legal: ACCEPTED }) }).reply("auth_restore", MEMBER);
    const session = controller();
    await session.start();
    expect(session.getState().legal).toBeNull();
    await vi.advanceTimersByTimeAsync(ME_POLL_MS);
    expect(session.getState()).toMatchObject({ meFailures: 1 });
    await vi.advanceTimersByTimeAsync(ME_POLL_MS);
    expect(session.getState()).toMatchObject({ legal: ACCEPTED, meFailures: 0 });
    const reads = fake.argsOf("api_request").filter((args) => args?.path === "/me").length;
    await vi.advanceTimersByTimeAsync(ME_POLL_MS * 3);
    expect(fake.argsOf("api_request").filter((args) => args?.path === "/me")).toHaveLength(reads);
    session.dispose();
  });

  it("accepting the terms posts the versions it was shown and stores the returned state", async () => {
    const fresh = { accepted: false, previously_accepted: false, terms_version: "7", privacy_version: "3" };
    backend(fake, { me: () => ({ legal: fresh }) }).reply("auth_restore", MEMBER);
    const session = controller();
    await session.start();
    await session.acceptLegal();
    expect(fake.argsOf("api_request").find((args) => args?.path === "/me/legal-acceptance")?.body).toEqual({
      terms_version: "7",
      privacy_version: "3",
    });
    expect(session.getState().legal?.accepted).toBe(true);
    session.dispose();
  });

  it("an acceptance reply without the terms state fails, so the screen can say so", async () => {
    const fresh = { accepted: false, terms_version: "7", privacy_version: "3" };
    backend(fake, { me: () => ({ legal: fresh }) }).reply("auth_restore", MEMBER);
    fake.serveBackend([...PAGE_ROUTES, { method: "GET", path: "/me", body: { legal: fresh } }, { method: "POST", path: "/me/legal-acceptance", body: {} }]);
    const session = controller();
    await session.start();
    await expect(session.acceptLegal()).rejects.toThrow();
    expect(session.getState().legal).toEqual(fresh);
    session.dispose();
  });
});

describe("sign-in operations", () => {
  it("a guest signing in asks the core to link the guest's data; a member does not", async () => {
    backend(fake).reply("auth_restore", null).reply("auth_guest", GUEST).reply("auth_login", MEMBER);
    const session = controller();
    await session.start();
    await session.signIn("a@b.ru", "secret-password");
    expect(fake.argsOf("auth_login")[0]).toEqual({ email: "a@b.ru", password: "secret-password", expectGuestUpgrade: true });
    await session.signIn("a@b.ru", "secret-password");
    expect(fake.argsOf("auth_login")[1]?.expectGuestUpgrade).toBe(false);
    expect(localStorage.getItem("nivora-last-account")).toBe("email");
    session.dispose();
  });

  it("a failed sign-in is rethrown with the user text and the record's code and details", async () => {
    backend(fake)
      .reply("auth_restore", null)
      .reply("auth_guest", GUEST)
      .fail("auth_code_login", { code: "code_invalid", message: "wrong", status: 400, details: { attemptsLeft: 2 } });
    const session = controller();
    await session.start();
    await expect(session.signInWithCode("a@b.ru", "123456")).rejects.toMatchObject({
      message: "Код не подошёл.",
      code: "code_invalid",
      details: { attemptsLeft: 2 },
    });
    expect(session.getState().session?.user.is_guest).toBe(true);
    session.dispose();
  });

  it("signing out forgets the account and the personal stores even when the core's logout fails", async () => {
    backend(fake).reply("auth_restore", MEMBER).fail("auth_logout", "нет связи");
    const session = controller();
    await session.start();
    await session.signOut();
    expect(session.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "logout", session: null, balance: null });
    expect(events.map((entry) => entry.event)).toEqual(["app_open", "logout", "forgot-stores"]);
    session.dispose();
  });

  it("5: signing out asks the personal stores first; while they hold unsent changes the user keeps, nothing is forgotten", async () => {
    backend(fake).reply("auth_restore", MEMBER);
    const session = controller();
    await session.start();
    let answer = false;
    const asked: number[] = [];
    session.attachPersonalStores({
      forgetPersonalStores: () => events.push({ event: "forgot-stores" }),
      beforeSignOut: async () => {
        asked.push(asked.length);
        return answer;
      },
    });
    await session.signOut();
    expect(session.getState().session?.user.email).toBe("a@b.ru");
    expect(events.map((entry) => entry.event)).toEqual(["app_open"]);
    expect(fake.argsOf("auth_logout")).toHaveLength(0);
    answer = true;
    await session.signOut();
    expect(asked).toHaveLength(2);
    expect(session.getState()).toMatchObject({ phase: "signed_out", session: null });
    expect(events.map((entry) => entry.event)).toEqual(["app_open", "logout", "forgot-stores"]);
    session.dispose();
  });

  it("gateway balance: available never below zero, percent of the granted total", async () => {
    backend(fake).reply("auth_restore", MEMBER);
    fake.handle("api_request", (args) => (args?.path === "/usage" ? { balance: { total_granted: 200, credits_balance: 150 } } : { legal: ACCEPTED }));
    const session = controller();
    await session.start();
    session.applyGatewayBalance(50, 80);
    expect(session.getState().balance).toMatchObject({ credits_balance: 50, credits_reserved: 80, credits_available: 0, percent_remaining: 25 });
    session.dispose();
  });
});

describe("access decision", () => {
  it("the blocked reason follows the interface language", async () => {
    backend(fake).reply("auth_restore", MEMBER).fail("api_public_get", OFFLINE).reply("set_ui_locale", null);
    fake.handle("api_request", (args) => (args?.path === "/me" ? { legal: ACCEPTED } : Promise.reject(OFFLINE)));
    const session = controller();
    await session.start();
    expect(session.getState().blockedReason).toBe("Нет связи с сервером НИВОРА. Новые задачи временно недоступны.");
    setLanguagePreference("en");
    expect(session.getState().blockedReason).toBe("No connection to the NIVORA server. New tasks are temporarily unavailable.");
    session.dispose();
  });

  it("a slow configuration load that fails after a newer one succeeded changes nothing", async () => {
    backend(fake).reply("auth_restore", null).reply("auth_guest", GUEST);
    const session = controller();
    await session.start();
    let failSlow: (error: unknown) => void = () => undefined;
    let loads = 0;
    fake.handle("api_public_get", () =>
      ++loads === 1 ? new Promise((_resolve, reject) => (failSlow = reject)) : { serviceEnabled: false, serviceMessage: "Работы" },
    );
    fake.handle("api_request", (args) => (args?.path === "/config" ? Promise.reject(OFFLINE) : { legal: ACCEPTED }));
    const slow = session.refreshConfig();
    await session.refreshConfig();
    expect(session.getState().config?.serviceEnabled).toBe(false);
    failSlow(OFFLINE);
    await slow;
    expect(session.getState().configState).toMatchObject({ stale: false });
    expect(session.getState().config?.serviceEnabled).toBe(false);
    session.dispose();
  });
});
