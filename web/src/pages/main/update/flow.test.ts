import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { errorText } from "../../../lib/ipc";
import { updateErrorClass } from "./errors";
import type { NotificationItem } from "../chat/notifications";
import { CHECK_EVERY_MS, decideUpdate, UpdateFlow, type UpdateFacts, type UpdateSnapshot } from "./flow";
import { updateNotificationItem } from "./notification";

const FAILED_KEY = "nivora-auto-update-failed";
/** An update command's rejection as the core sends it: the text and the kind the page decides by. */
const refusal = (code: string, message: string) => ({ code, message, status: 0 });
const MINUTE = 60_000;

describe("update flow", () => {
  let fake: FakeIpc;
  let uninstall: () => void;
  let track: ReturnType<typeof vi.fn<(event: string, props?: Record<string, unknown>) => void>>;
  let flow: UpdateFlow | null = null;

  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    fake = new FakeIpc("main").reply("auto_update_take_outcome", null).reply("auto_update_set_exit_policy", null).reply("trace_note", null);
    uninstall = installFakeIpc(fake);
    track = vi.fn();
  });
  afterEach(() => {
    flow?.stop();
    flow = null;
    uninstall();
    vi.useRealTimers();
    window.localStorage.clear();
  });

  let flushes: string[] = [];
  const start = (enabled: boolean | null = true) => {
    flushes = [];
    flow = new UpdateFlow({ track, flush: async () => void flushes.push(`flush after ${fake.argsOf("auto_update_install_now").length} installs`) });
    flow.start();
    if (enabled !== null) flow.setEnabled(enabled);
    return flow;
  };
  const settle = () => vi.advanceTimersByTimeAsync(0);
  const phase = () => flow?.snapshot().state;
  const tracked = (event: string) => track.mock.calls.filter(([name]) => name === event).map(([, props]) => props);
  const exitPolicies = () => fake.argsOf("auto_update_set_exit_policy").map((args) => args?.allowed);

  it("is unsupported outside the desktop shell and calls nothing", async () => {
    uninstall();
    flow = new UpdateFlow({ track, desktop: false });
    flow.start();
    flow.setEnabled(true);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(phase()).toEqual({ phase: "unsupported" });
    expect(fake.calls).toEqual([]);
  });

  it.each([
    [
      "installed",
      { version: "2.0.0", from: "1.9.0", when: "exit", installed: true, error: null },
      "update_auto_installed",
      { version: "2.0.0", from: "1.9.0", when: "exit" },
      null,
    ],
    [
      "failed on a signature",
      { version: "2.0.0", from: "1.9.0", when: "startup", installed: false, error: "подпись не сходится", error_code: "update_signature" },
      "update_auto_install_failed",
      { version: "2.0.0", from: "1.9.0", when: "startup", stage: "install", error: "signature" },
      "2.0.0",
    ],
    [
      // An older version's record has the text alone: its class is not guessed from the words.
      "failed, recorded by an older version",
      { version: "2.0.0", from: "1.9.0", when: "exit", installed: false, error: "Signature verification failed" },
      "update_auto_install_failed",
      { version: "2.0.0", from: "1.9.0", when: "exit", stage: "install", error: "other" },
      "2.0.0",
    ],
    [
      "left the old version in place",
      { version: "2.0.1", from: "1.9.0", when: "manual", installed: false, error: null },
      "update_auto_install_failed",
      { version: "2.0.1", from: "1.9.0", when: "manual", stage: "install", error: "unchanged" },
      "2.0.1",
    ],
  ])("reads the outcome of the last install at start: %s", async (_name, outcome, event, props, failed) => {
    fake.reply("auto_update_take_outcome", outcome);
    start(null);
    await settle();
    expect(fake.argsOf("auto_update_take_outcome")).toHaveLength(1);
    expect(track.mock.calls).toEqual([[event, props]]);
    expect(window.localStorage.getItem(FAILED_KEY)).toBe(failed);
  });

  it("checks 1500 ms after start, at the fallback, every 30 minutes and when online, never two at once", async () => {
    const replies = [deferred<null>(), deferred<null>()];
    fake.handle("auto_update_prepare", (_args, call) => (call <= replies.length ? replies[call - 1].promise : null));
    start();
    await vi.advanceTimersByTimeAsync(1499);
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(1);
    expect(phase()).toEqual({ phase: "checking" });
    // The fallback and going online come while the first check still runs: skipped.
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(1);
    replies[0].resolve(null);
    await settle();
    expect(phase()).toEqual({ phase: "idle" });
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(2);
    replies[1].resolve(null);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS - 11_500);
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(4);
  });

  it("checks at once when the configuration comes late, and the fallback without one checks in manual mode", async () => {
    fake.reply("auto_update_prepare", null);
    const late = start(null);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(1);
    expect(phase()).toEqual({ phase: "idle" });
    late.setEnabled(true);
    await settle();
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(2);
    expect(phase()).toEqual({ phase: "idle" });
  });

  it("shows the download's progress rounded and capped, and none without a length", async () => {
    const seen: unknown[] = [];
    const stream = (contentLength: number | null, chunks: number[]) => (args: Record<string, unknown> | undefined) => {
      const id = (args?.onEvent as { id: number }).id;
      const send = (message: unknown) => fake.deliver("nivora://channel", { id, message });
      send({ event: "Started", data: { version: "2.0.0", contentLength } });
      for (const chunkLength of chunks) send({ event: "Progress", data: { chunkLength } });
      send({ event: "Finished" });
      return null;
    };
    fake.handle("auto_update_prepare", stream(300, [100, 100, 150]));
    const running = start();
    running.subscribe(() => seen.push(running.snapshot().state));
    await vi.advanceTimersByTimeAsync(1500);
    expect(seen.filter((state) => (state as { phase: string }).phase === "downloading")).toEqual([
      { phase: "downloading", version: "2.0.0", progress: 0 },
      { phase: "downloading", version: "2.0.0", progress: 33 },
      { phase: "downloading", version: "2.0.0", progress: 67 },
      { phase: "downloading", version: "2.0.0", progress: 100 },
    ]);
    seen.length = 0;
    fake.handle("auto_update_prepare", stream(null, [100]));
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(seen).toContainEqual({ phase: "downloading", version: "2.0.0", progress: null });
    expect(seen.at(-1)).toEqual({ phase: "idle" });
  });

  // The update host offers nothing until the test publishes a version.
  const publishLater = () => {
    let published = false;
    fake.handle("auto_update_prepare", () => (published ? { version: "2.0.0", currentVersion: "1.9.0" } : null));
    return () => {
      published = true;
    };
  };

  it("installs at once an update staged 3 minutes after launch while no work started", async () => {
    const publish = publishLater();
    fake.handle("auto_update_install_now", () => new Promise(() => undefined));
    start();
    await vi.advanceTimersByTimeAsync(3 * MINUTE);
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(2);
    publish();
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(tracked("update_background_downloaded")).toEqual([{ version: "2.0.0", from: "1.9.0" }]);
    expect(fake.argsOf("auto_update_install_now")).toEqual([{ reason: "startup" }]);
    // The queued telemetry goes before the install ends the process.
    expect(flushes).toEqual(["flush after 0 installs"]);
    expect(phase()).toEqual({ phase: "installing", version: "2.0.0" });
  });

  it("waits for the exit when the update comes after a task ran, and lets the exit install it only while idle", async () => {
    fake.reply("auto_update_prepare", { version: "2.0.0", currentVersion: "1.9.0" });
    fake.reply("auto_update_install_now", null);
    const running = start();
    running.reportActivity({ busy: true, typing: false });
    await vi.advanceTimersByTimeAsync(1500);
    expect(phase()).toEqual({ phase: "ready", version: "2.0.0" });
    expect(exitPolicies().at(-1)).toBe(false);
    expect(running.snapshot().installsOnExit).toBe(false);
    running.reportActivity({ busy: false, typing: false });
    await settle();
    expect(fake.argsOf("auto_update_install_now")).toEqual([]);
    expect(exitPolicies().at(-1)).toBe(true);
    expect(running.snapshot().installsOnExit).toBe(true);
  });

  it("installs at exit only, past 5 minutes, even without any work", async () => {
    const publish = publishLater();
    fake.reply("auto_update_install_now", null);
    start();
    await vi.advanceTimersByTimeAsync(6 * MINUTE);
    publish();
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(phase()).toEqual({ phase: "ready", version: "2.0.0" });
    expect(fake.argsOf("auto_update_install_now")).toEqual([]);
    expect(exitPolicies().at(-1)).toBe(true);
  });

  it("tells the exit policy again after a failed telling", async () => {
    fake.handle("auto_update_set_exit_policy", (_args, call) => (call === 1 ? Promise.reject("канал закрыт") : null));
    const running = start();
    await settle();
    expect(exitPolicies()).toEqual([true]);
    // Same facts, but the core never heard them: told again at the next change.
    running.reportActivity({ busy: false, typing: true });
    await settle();
    expect(exitPolicies()).toEqual([true, true]);
    running.reportActivity({ busy: false, typing: false });
    await settle();
    expect(exitPolicies()).toEqual([true, true]);
  });

  it.each([
    [refusal("update_busy", "update_busy"), { phase: "ready", version: "2.0.0" }, null, false, 1, "ready"],
    [refusal("update_needs_admin", "установщику нужны права администратора"), { phase: "ready", version: "2.0.0" }, "2.0.0", true, 1, "ready"],
    // The core lost it: the next check stages it afresh and it installs again.
    [refusal("update_not_staged", "update_not_staged"), { phase: "idle" }, null, false, 2, "idle"],
    // The core dropped the failed package: the next check stages it again, offered by hand only.
    [
      refusal("update_failed", "disk full"),
      { phase: "error", version: "2.0.0", text: "Не удалось установить обновление. Не получилось из-за внутренней ошибки." },
      "2.0.0",
      true,
      1,
      "ready",
    ],
    // Decided by the code alone: the words of another failure change nothing.
    [
      refusal("update_failed", "update_busy"),
      { phase: "error", version: "2.0.0", text: "Не удалось установить обновление. Не получилось из-за внутренней ошибки." },
      "2.0.0",
      true,
      1,
      "ready",
    ],
  ])("maps an install failure %o", async (error, after, failed, reported, installs, afterCheck) => {
    fake.reply("auto_update_prepare", { version: "2.0.0", currentVersion: "1.9.0" });
    fake.fail("auto_update_install_now", error);
    start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(fake.argsOf("auto_update_install_now")).toEqual([{ reason: "startup" }]);
    expect(phase()).toEqual(after);
    expect(window.localStorage.getItem(FAILED_KEY)).toBe(failed);
    expect(tracked("update_auto_install_failed")).toEqual(
      reported ? [{ stage: "install", error: updateErrorClass(error.code), version: "2.0.0", when: "startup" }] : [],
    );
    expect(fake.calls.filter((call) => call.cmd === "trace_note").map((call) => call.args?.message)).toContain(
      `Установка обновления не удалась: ${errorText(error)}`,
    );
    // No second automatic install of a held update: busy counts as work started, a failed version installs only by hand.
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(fake.argsOf("auto_update_install_now")).toHaveLength(installs);
    expect(phase()?.phase).toBe(afterCheck);
    if (failed !== null) expect(exitPolicies().at(-1)).toBe(false);
  });

  it("installs a version that failed before only when the user asks", async () => {
    window.localStorage.setItem(FAILED_KEY, "2.0.0");
    fake.reply("auto_update_prepare", { version: "2.0.0", currentVersion: "1.9.0" });
    fake.handle("auto_update_install_now", () => new Promise(() => undefined));
    const running = start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(phase()).toEqual({ phase: "ready", version: "2.0.0" });
    expect(fake.argsOf("auto_update_install_now")).toEqual([]);
    expect(exitPolicies().at(-1)).toBe(false);
    running.installUpdate();
    await settle();
    expect(tracked("update_prompt_shown")).toEqual([{ version: "2.0.0", action: "install" }]);
    expect(fake.argsOf("auto_update_install_now")).toEqual([{ reason: "manual" }]);
  });

  it("reports a failed check once per stage and version, with the check's text", async () => {
    const unreachable = refusal("network_unavailable", "сервер обновлений недоступен: Couldn't connect to server");
    fake.fail("auto_update_prepare", unreachable);
    start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(phase()).toEqual({ phase: "error", text: "Не удалось проверить обновления. Не получилось из-за внутренней ошибки." });
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(fake.argsOf("auto_update_prepare")).toHaveLength(2);
    expect(tracked("update_auto_install_failed")).toEqual([{ stage: "check", error: "network", version: null, when: "background" }]);
    expect(fake.calls.filter((call) => call.cmd === "trace_note").map((call) => call.args?.message)).toContain(
      "Обновление не удалось: сервер обновлений недоступен: Couldn't connect to server (network_unavailable)",
    );
  });

  it("says a package install's updates come with its package, as a status and not a failure", async () => {
    const managed = "обновления приходят вместе с пакетом: их устанавливает менеджер пакетов системы";
    fake.fail("auto_update_prepare", refusal("update_managed", managed));
    start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(phase()).toEqual({ phase: "error", text: managed });
    expect(tracked("update_auto_install_failed")).toEqual([]);
  });

  describe("manual mode", () => {
    const STAGED = { version: "2.0.0", currentVersion: "1.9.0" };
    const TIMED_OUT = "Действие не успело завершиться вовремя.";
    const order = () => fake.calls.map((call) => call.cmd).filter((cmd) => cmd === "lifecycle_exit_intent" || cmd === "auto_update_install_now");
    beforeEach(() => {
      fake.reply("lifecycle_exit_intent", null);
    });

    it.each<[string, boolean | null]>([
      ["automatic install off", false],
      ["no configuration", null],
    ])("%s: stages the update and offers it, never installing it by itself, not even at exit", async (_name, enabled) => {
      fake.reply("auto_update_prepare", STAGED);
      fake.handle("auto_update_install_now", () => new Promise(() => undefined));
      const running = start(enabled);
      // The fallback check covers a configuration that never comes.
      await vi.advanceTimersByTimeAsync(10_000);
      expect(phase()).toEqual({ phase: "ready", version: "2.0.0" });
      // Idle, early, nothing started: automatic mode would install now; manual mode waits for the user.
      await vi.advanceTimersByTimeAsync(MINUTE);
      expect(fake.argsOf("auto_update_install_now")).toEqual([]);
      expect(exitPolicies()).toEqual([false]);
      expect(running.snapshot().installsOnExit).toBe(false);
      expect(updateNotificationItem(running.snapshot())).toMatchObject({ status: "Версия 2.0.0 готова к установке.", detail: "Установить" });
      expect(tracked("update_background_downloaded")).toEqual([]);

      running.installUpdate();
      await settle();
      expect(tracked("update_prompt_shown")).toEqual([{ version: "2.0.0", action: "install" }]);
      expect(order()).toEqual(["lifecycle_exit_intent", "auto_update_install_now"]);
      expect(fake.argsOf("lifecycle_exit_intent")).toEqual([{ reason: "updater_install", detail: "2.0.0" }]);
      expect(fake.argsOf("auto_update_install_now")).toEqual([{ reason: "manual" }]);
      expect(phase()).toEqual({ phase: "installing", version: "2.0.0" });
    });

    it.each([
      [refusal("update_needs_admin", "установщику нужны права администратора"), { phase: "ready", version: "2.0.0" }, "2.0.0"],
      [refusal("update_not_staged", "update_not_staged"), { phase: "idle" }, null],
      [
        refusal("update_failed", "disk full"),
        { phase: "error", version: "2.0.0", text: "Не удалось установить обновление. Не получилось из-за внутренней ошибки." },
        "2.0.0",
      ],
    ])("maps a failed install by hand as the automatic install does: %o", async (error, after, failed) => {
      fake.reply("auto_update_prepare", STAGED);
      fake.fail("auto_update_install_now", error);
      const running = start(false);
      await vi.advanceTimersByTimeAsync(1500);
      running.installUpdate();
      await settle();
      expect(order()).toEqual(["lifecycle_exit_intent", "auto_update_install_now"]);
      expect(phase()).toEqual(after);
      expect(window.localStorage.getItem(FAILED_KEY)).toBe(failed);
      expect(tracked("update_auto_install_failed")).toEqual(
        failed === null ? [] : [{ stage: "install", error: updateErrorClass(error.code), version: "2.0.0", when: "manual" }],
      );
    });

    it("gives up a check after 30 s: the check failed, and no new check starts until the core's call has ended", async () => {
      const late = deferred<typeof STAGED>();
      fake.handle("auto_update_prepare", (_args, call) => (call === 1 ? late.promise : STAGED));
      start(false);
      await vi.advanceTimersByTimeAsync(1500 + 29_999);
      expect(phase()).toEqual({ phase: "checking" });
      await vi.advanceTimersByTimeAsync(1);
      expect(phase()).toEqual({ phase: "error", text: `Не удалось проверить обновления. ${TIMED_OUT}` });
      expect(tracked("update_auto_install_failed")).toEqual([{ stage: "check", error: "network", version: null, when: "background" }]);
      window.dispatchEvent(new Event("online"));
      await settle();
      expect(fake.argsOf("auto_update_prepare")).toHaveLength(1);
      // The late reply is not taken; the next check finds the update the core staged meanwhile.
      late.resolve(STAGED);
      await settle();
      expect(phase()?.phase).toBe("error");
      window.dispatchEvent(new Event("online"));
      await settle();
      expect(fake.argsOf("auto_update_prepare")).toHaveLength(2);
      expect(phase()).toEqual({ phase: "ready", version: "2.0.0" });
    });

    it("lets a started download run 30 minutes, then gives it up and shows no more of its progress", async () => {
      let send: (message: unknown) => void = () => undefined;
      fake.handle("auto_update_prepare", (args) => {
        const id = (args?.onEvent as { id: number }).id;
        send = (message) => fake.deliver("nivora://channel", { id, message });
        return new Promise(() => undefined);
      });
      start(false);
      await vi.advanceTimersByTimeAsync(1500 + 29_000);
      send({ event: "Started", data: { version: "2.0.0", contentLength: 100 } });
      send({ event: "Progress", data: { chunkLength: 40 } });
      expect(phase()).toEqual({ phase: "downloading", version: "2.0.0", progress: 40 });
      await vi.advanceTimersByTimeAsync(30 * MINUTE - 1);
      expect(phase()?.phase).toBe("downloading");
      await vi.advanceTimersByTimeAsync(1);
      expect(phase()).toEqual({ phase: "error", version: "2.0.0", text: `Не удалось скачать обновление. ${TIMED_OUT}` });
      expect(tracked("update_auto_install_failed")).toEqual([{ stage: "download", error: "network", version: "2.0.0", when: "background" }]);
      send({ event: "Progress", data: { chunkLength: 40 } });
      expect(phase()?.phase).toBe("error");
    });

    it("keeps the update staged by hand when automatic install is switched on, and then decides on it", async () => {
      fake.reply("auto_update_prepare", STAGED);
      fake.handle("auto_update_install_now", () => new Promise(() => undefined));
      const running = start(false);
      await vi.advanceTimersByTimeAsync(1500);
      expect(phase()).toEqual({ phase: "ready", version: "2.0.0" });
      running.setEnabled(true);
      await settle();
      expect(fake.argsOf("auto_update_prepare")).toHaveLength(1);
      expect(fake.argsOf("auto_update_install_now")).toEqual([{ reason: "startup" }]);
      // The automatic install is the core's own: no exit announced by the page.
      expect(fake.argsOf("lifecycle_exit_intent")).toEqual([]);
    });
  });
});

describe("update decision", () => {
  const facts: UpdateFacts = { enabled: true, stagedVersion: "2.0.0", failedVersion: null, busy: false, workStarted: false, sinceLaunchMs: 3 * MINUTE };
  it.each<[string, Partial<UpdateFacts>, string]>([
    ["automatic install off", { enabled: false }, "off"],
    ["nothing staged", { stagedVersion: null }, "wait"],
    ["the staged version failed before", { failedVersion: "2.0.0", busy: true }, "manual_only"],
    ["the user is busy", { busy: true }, "on_exit"],
    ["no work and early", {}, "install_now"],
    ["no work, exactly 5 minutes", { sinceLaunchMs: 5 * MINUTE }, "install_now"],
    ["no work, later", { sinceLaunchMs: 5 * MINUTE + 1 }, "on_exit"],
    ["work started", { workStarted: true }, "on_exit"],
  ])("%s", (_name, change, decision) => {
    expect(decideUpdate({ ...facts, ...change })).toBe(decision);
  });
});

describe("update error class", () => {
  it.each<[string | null, string]>([
    ["update_signature", "signature"],
    ["update_in_progress", "busy"],
    ["update_not_staged", "busy"],
    ["update_permission", "permission"],
    ["update_needs_admin", "permission"],
    ["update_format", "format"],
    ["network_unavailable", "network"],
    ["timeout", "network"],
    ["update_server_refused", "network"],
    ["update_failed", "other"],
    ["toString", "other"],
    [null, "other"],
  ])("%s -> %s", (code, kind) => {
    expect(updateErrorClass(code)).toBe(kind);
  });
});

describe("update notification item", () => {
  it.each<[string, UpdateSnapshot, Partial<NotificationItem> | null]>([
    ["nothing staged", { state: { phase: "idle" }, installsOnExit: false }, null],
    ["downloading", { state: { phase: "downloading", version: "2.0.0", progress: 40 }, installsOnExit: false }, null],
    [
      "ready",
      { state: { phase: "ready", version: "2.0.0" }, installsOnExit: false },
      { id: "update:2.0.0", kind: "update", status: "Версия 2.0.0 готова к установке.", detail: "Установить" },
    ],
    [
      "ready for the exit",
      { state: { phase: "ready", version: "2.0.0" }, installsOnExit: true },
      { status: "Обновление установится, когда вы закроете НИВОРУ." },
    ],
    ["installing", { state: { phase: "installing", version: "2.0.0" }, installsOnExit: false }, { id: "update:2.0.0", status: "Устанавливаю обновление…" }],
  ])("%s", (_name, snapshot, expected) => {
    const item = updateNotificationItem(snapshot);
    if (expected === null) expect(item).toBeNull();
    else expect(item).toMatchObject({ title: "Обновление НИВОРЫ", ...expected });
  });
});
