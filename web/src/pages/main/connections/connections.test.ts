import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import {
  CALLBACK_WAIT_MS,
  ConnectFailure,
  cachedConnections,
  computerConsent,
  connectFailureKind,
  connectFailureMessage,
  connectFailureText,
  connectMailboxByBrowser,
  connectMailboxByCode,
  connectionStatusText,
  currentPermissionMode,
  deferComputerUse,
  enabledMailProviders,
  freshConnections,
  grantComputerUse,
  isComputerUseGranted,
  mailActionAllowed,
  reloadConnections,
  removeMailbox,
  resetConnectionsForTests,
  resetPermissionModeForTests,
  setDefaultMailbox,
  setPermissionMode,
} from "./connections";

let fake: FakeIpc;
let remove: () => void;

beforeEach(() => {
  fake = new FakeIpc("main");
  remove = installFakeIpc(fake);
  resetConnectionsForTests();
  resetPermissionModeForTests();
  localStorage.clear();
});
afterEach(() => {
  remove();
  vi.useRealTimers();
});

const record = (id: string, extra: Record<string, unknown> = {}) => ({ id, provider: "yandex", kind: "mail", account: `${id}@x.ru`, ...extra });

describe("providers and actions", () => {
  it("turns off only what the configuration turns off", () => {
    expect(enabledMailProviders(undefined).map((p) => p.id)).toEqual(["yandex", "mailru", "imap"]);
    expect(enabledMailProviders({ providers: { mailru: { enabled: false } } }).map((p) => p.id)).toEqual(["yandex", "imap"]);
    expect(mailActionAllowed({ actions: { "yandex.send": false } }, "yandex", "send")).toBe(false);
    expect(mailActionAllowed({ actions: { "yandex.send": false } }, "yandex", "read")).toBe(true);
  });
});

describe("the connection list", () => {
  it("shares one reload between callers and keeps the cache on failure", async () => {
    let release: (value: unknown) => void = () => {};
    fake.handle("connections_list", () => new Promise((resolve) => (release = resolve)));
    const first = reloadConnections(0);
    const second = reloadConnections(0);
    release([record("c_1")]);
    expect(await first).toEqual([record("c_1")]);
    expect(await second).toEqual([record("c_1")]);
    expect(fake.argsOf("connections_list")).toHaveLength(1);
    fake.fail("connections_list", "boom");
    expect(await reloadConnections(0)).toBeNull();
    expect(cachedConnections()).toEqual([record("c_1")]);
  });

  it("answers from the cache for 60 s and treats a non-list as empty", async () => {
    vi.useFakeTimers();
    fake.reply("connections_list", "not a list");
    expect(await freshConnections()).toEqual([]);
    await freshConnections();
    expect(fake.argsOf("connections_list")).toHaveLength(1);
    vi.advanceTimersByTime(60_001);
    await freshConnections();
    expect(fake.argsOf("connections_list")).toHaveLength(2);
  });

  it("gives up waiting after the wait time but the reload still lands", async () => {
    vi.useFakeTimers();
    let release: (value: unknown) => void = () => {};
    fake.handle("connections_list", () => new Promise((resolve) => (release = resolve)));
    const waiting = reloadConnections(100);
    vi.advanceTimersByTime(101);
    expect(await waiting).toBeNull();
    release([record("c_2")]);
    await vi.runAllTimersAsync();
    expect(cachedConnections()).toEqual([record("c_2")]);
  });

  it("removes with a reload and sets the default from the reply", async () => {
    fake.reply("connection_remove", null).reply("connections_list", []);
    await removeMailbox("c_1");
    expect(fake.argsOf("connection_remove")).toEqual([{ id: "c_1" }]);
    expect(cachedConnections()).toEqual([]);
    fake.reply("connection_set_default", [record("c_3", { default: true })]);
    expect(await setDefaultMailbox("c_3")).toEqual([record("c_3", { default: true })]);
    expect(cachedConnections()).toEqual([record("c_3", { default: true })]);
  });
});

describe("connecting through the browser", () => {
  it("waits for the callback with the begun state, ignoring others, and completes", async () => {
    vi.useFakeTimers();
    const stages: string[] = [];
    fake
      .reply("oauth_begin", { state: "s1", authorize_url: "https://x" })
      .reply("oauth_pending_callback", null)
      .handle("oauth_complete", (args) => ({ id: "c_9", ...args }))
      .reply("connections_list", [record("c_9")]);
    const done = connectMailboxByBrowser("yandex", (stage) => stages.push(stage));
    await vi.advanceTimersByTimeAsync(0);
    fake.deliver("oauth-callback", "nivora://oauth?code=c0&state=other");
    await vi.advanceTimersByTimeAsync(1000);
    fake.deliver("oauth-callback", "nivora://oauth?code=abc&state=s1");
    expect(await done).toEqual({ id: "c_9", code: "abc", state: "s1" });
    expect(stages).toEqual(["opening", "waiting", "connecting", "connected"]);
    expect(cachedConnections()).toEqual([record("c_9")]);
    expect(fake.listenerCount("oauth-callback")).toBe(0);
  });

  it("takes a link that arrived before the page listened, by polling", async () => {
    vi.useFakeTimers();
    fake
      .reply("oauth_begin", { state: "s1" })
      .handle("oauth_pending_callback", (_args, n) => (n === 2 ? "nivora://x?code=k&state=s1" : null))
      .reply("oauth_complete", { id: "c_1" })
      .reply("connections_list", []);
    const done = connectMailboxByBrowser("yandex");
    await vi.advanceTimersByTimeAsync(1000);
    expect(await done).toEqual({ id: "c_1" });
  });

  it.each([
    ["nivora://x?error=access_denied&state=s1", "provider_denied", "Доступ к ящику не разрешён."],
    ["nivora://x?error=server_error&state=s1", "provider_refused", "Почтовый сервис отказал в подключении."],
    ["nivora://x?state=s1", "no_code", "Почтовый сервис не передал код подключения."],
  ])("a callback without a code (%s) fails with its kind", async (url, kind, text) => {
    fake.reply("oauth_begin", { state: "s1" }).reply("oauth_pending_callback", url);
    const failure = await connectMailboxByBrowser("mailru").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ConnectFailure);
    expect((failure as ConnectFailure).kind).toBe(kind);
    expect((failure as ConnectFailure).userText).toBe(text);
  });

  it("fails with no_callback after ten minutes and reports it", async () => {
    vi.useFakeTimers();
    fake.reply("oauth_begin", { state: "s1" }).reply("oauth_pending_callback", null).reply("trace_note", null);
    const done = connectMailboxByBrowser("yandex").catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(CALLBACK_WAIT_MS);
    const failure = (await done) as ConnectFailure;
    expect(failure.kind).toBe("no_callback");
    expect(failure.userText).toBe("Подключение не завершилось: ссылка из браузера не пришла.");
    const notes = fake.argsOf("trace_note").map((args) => String(args?.message));
    expect(notes.some((note) => note.includes("connection_failed") && note.includes('"error_type":"no_callback"'))).toBe(true);
  });

  it("a cancelled wait ends without telemetry", async () => {
    const controller = new AbortController();
    fake.reply("oauth_begin", { state: "s1" }).reply("oauth_pending_callback", null).reply("trace_note", null);
    const done = connectMailboxByBrowser("yandex", () => {}, controller.signal).catch((e: unknown) => e);
    controller.abort();
    expect(((await done) as ConnectFailure).kind).toBe("no_callback");
    expect(fake.argsOf("trace_note")).toHaveLength(0);
  });
});

describe("connecting with a pasted code", () => {
  it.each([
    ["abc.def", { code: "abc", state: "def" }],
    ["  a.b.c ", { code: "a", state: "b.c" }],
  ])("%s splits at the first dot", async (text, args) => {
    fake.handle("oauth_complete", (a) => a).reply("connections_list", []);
    expect(await connectMailboxByCode(text)).toEqual(args);
  });

  it.each([".abc", "abc.", "abc"])("%s is not a code", async (text) => {
    fake.reply("trace_note", null);
    const failure = (await connectMailboxByCode(text).catch((e: unknown) => e)) as ConnectFailure;
    expect(failure.kind).toBe("not_a_code");
    expect(fake.argsOf("oauth_complete")).toHaveLength(0);
  });
});

describe("failure texts", () => {
  // The connection commands reject with the core's record: its text and the code the page decides by.
  const refusal = (code: string, message: string, status = 0) => ({ code, message, status });

  it.each([
    [refusal("reauth_required", "Доступ к ящику истёк — нужно переподключить"), "reauth_required", "Доступ к ящику истёк — нужно переподключить."],
    [refusal("provider_error", "Почтовый сервер не отвечает или отказал"), "provider_error", "Почтовый сервер не отвечает или отказал."],
    [refusal("connection_not_found", "Подключение c_1 не найдено"), "not_found", "Этот ящик уже отключён."],
    [refusal("browser_not_opened", "Не удалось открыть браузер: нет xdg-open"), "browser", "Не удалось открыть браузер."],
    [refusal("no_mailbox_access", "Провайдер не выдал доступ к ящику"), "no_access", "Почтовый сервис не выдал доступ к ящику."],
    [refusal("oauth_state_invalid", "Подключение устарело: нажмите «Подключить» ещё раз"), "state_invalid", "Подключение устарело — его нужно начать заново."],
    // The backend's own refusals, passed on unchanged.
    [refusal("oauth_state_invalid", "The connection request has expired", 400), "state_invalid", "Подключение устарело — его нужно начать заново."],
    [refusal("oauth_disabled", "Подключение почты ещё не настроено на сервере", 503), "oauth_disabled", "Подключение почты сейчас недоступно."],
    [refusal("network_unavailable", "Нет связи с сервером: connection refused"), "backend_unreachable", "Нет связи с сервером НИВОРЫ."],
  ])("%o", async (error, kind, text) => {
    expect(connectFailureKind(error)).toBe(kind);
    expect(connectFailureText(error)).toEqual({ text, generic: false });
    // What the core rejects with reaches the card and the telemetry as it is.
    fake.fail("oauth_complete", error).reply("trace_note", null);
    const failure = await connectMailboxByCode("abc.def", "yandex").catch((e: unknown) => e);
    expect(failure).toEqual(error);
    expect(fake.argsOf("trace_note").map((args) => String(args?.message))).toContainEqual(
      `telemetry connection_failed ${JSON.stringify({ provider: "yandex", stage: "attempt", error_type: kind })}`,
    );
  });

  it("decides by the code, never by the words", () => {
    // The words of a known failure without its code, and the code of one with other words.
    expect(connectFailureKind("reauth_required: почтовый сервер не принял доступ")).toBe("unknown");
    expect(connectFailureKind(refusal("failed", "Подключение c_1 не найдено"))).toBe("unknown");
    expect(connectFailureKind(refusal("connection_not_found", "whatever"))).toBe("not_found");
  });

  it("anything else is unknown and may be generic", () => {
    expect(connectFailureKind(refusal("failed", "Хранилище секретов недоступно"))).toBe("unknown");
    expect(connectFailureText(refusal("failed", "Хранилище секретов недоступно")).generic).toBe(true);
    expect(connectFailureMessage("Не подключилось", refusal("failed", "что-то странное"))).toBe("Не подключилось.");
    expect(connectFailureMessage("Не подключилось", refusal("provider_error", "x"))).toBe("Не подключилось. Почтовый сервер не отвечает или отказал.");
    expect(connectFailureKind(refusal("toString", "x"))).toBe("unknown");
    expect(connectFailureKind(new ConnectFailure("x"))).toBe("failed");
  });
});

describe("status line", () => {
  it("shows the error, the last check or just connected", () => {
    const now = new Date(2026, 8, 1, 15, 0);
    expect(connectionStatusText(record("a", { last_error: "Папка не найдена" }), now)).toBe("Папка не найдена");
    expect(connectionStatusText(record("a", { last_error: "provider_error: EOF os error 104" }), now)).toBe("Последняя проверка ящика не удалась");
    expect(connectionStatusText(record("a", { last_ok_at: new Date(2026, 8, 1, 9, 5).getTime() }), now)).toBe("Работает, проверено в 09:05");
    expect(connectionStatusText(record("a", { last_ok_at: new Date(2026, 7, 20).getTime() }), now)).toMatch(/^Работает, проверено 20 август/);
    expect(connectionStatusText(record("a"), now)).toBe("Подключён");
  });
});

describe("computer-use consent and permission mode", () => {
  it("grants and defers through the two keys", () => {
    expect(computerConsent()).toBeNull();
    grantComputerUse();
    expect(computerConsent()).toBe("granted");
    expect(isComputerUseGranted()).toBe(true);
    deferComputerUse();
    expect(computerConsent()).toBe("deferred");
    expect(localStorage.getItem("nivora-computer-consent")).toBeNull();
    expect(isComputerUseGranted()).toBe(false);
  });

  it("stores only a non-default mode; a stored ask reads as consequence", () => {
    localStorage.setItem("nivora-permission-mode", "ask");
    expect(currentPermissionMode()).toBe("consequence");
    setPermissionMode("full");
    expect(localStorage.getItem("nivora-permission-mode")).toBe("full");
    setPermissionMode("consequence");
    expect(localStorage.getItem("nivora-permission-mode")).toBeNull();
    expect(currentPermissionMode()).toBe("consequence");
  });
});
