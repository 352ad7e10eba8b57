// Tests of the page transport inside and outside the desktop shell.
import { afterEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "./fake-ipc";
import { emit, emitTo, endEarlyCalls, errorText, invoke, invokeEarly, isDesktop, listen, windowLabel } from "./ipc";

let uninstall: (() => void) | undefined;
afterEach(() => {
  endEarlyCalls();
  uninstall?.();
  uninstall = undefined;
});

function withBridge(label = "main"): FakeIpc {
  const fake = new FakeIpc(label);
  uninstall = installFakeIpc(fake);
  return fake;
}

describe("outside the desktop shell", () => {
  it("rejects every command with the not_desktop record", async () => {
    expect(isDesktop()).toBe(false);
    expect(windowLabel()).toBeNull();
    await expect(invoke("system_locale")).rejects.toStrictEqual({
      code: "not_desktop",
      message: "НИВОРА работает только в desktop-приложении.",
      status: 0,
    });
  });

  it("hands out a fresh record each time so a caller cannot spoil the next failure", async () => {
    const first = await invoke("system_locale").catch((error: unknown) => error);
    (first as { message: string }).message = "changed";
    await expect(invoke("system_locale")).rejects.toMatchObject({ message: "НИВОРА работает только в desktop-приложении." });
  });

  it("gives a no-op unsubscribe and quietly drops emitted events", async () => {
    const unlisten = listen("panel://state", () => {
      throw new Error("no event can arrive outside the shell");
    });
    expect(() => unlisten()).not.toThrow();
    await expect(emit("panel://ready", {})).resolves.toBeUndefined();
    await expect(emitTo("main", "panel://ready", {})).resolves.toBeUndefined();
  });
});

describe("inside the desktop shell", () => {
  it("reads the bridge at call time, not when the module was loaded", async () => {
    const fake = withBridge("floating-panel").reply("system_locale", "ru-RU");
    expect(isDesktop()).toBe(true);
    expect(windowLabel()).toBe("floating-panel");
    await expect(invoke("system_locale")).resolves.toBe("ru-RU");
    expect(fake.calls).toEqual([{ cmd: "system_locale", args: {} }]);
  });

  it("passes the arguments through unchanged", async () => {
    const fake = withBridge().reply("session_load", "log text");
    await invoke("session_load", { chatId: "c-1" });
    expect(fake.calls).toEqual([{ cmd: "session_load", args: { chatId: "c-1" } }]);
  });

  const rejections: [string, unknown][] = [
    ["an ACL refusal text", "Command set_ui_locale not allowed by ACL"],
    ["a backend error record", { code: "unauthorized", message: "Войдите снова", status: 401, details: {} }],
  ];
  it.each(rejections)("rejects with %s exactly as the core sent it", async (_name, error) => {
    withBridge().fail("api_request", error);
    const caught = await invoke("api_request", { path: "/me" }).catch((value: unknown) => value);
    expect(caught).toBe(error);
  });

  it("delivers event payloads to the handler until unsubscribed", () => {
    const fake = withBridge();
    const seen: unknown[] = [];
    const unlisten = listen("panel://launch", (payload) => seen.push(payload));
    fake.deliver("panel://launch", { surface: "capsule" });
    unlisten();
    fake.deliver("panel://launch", { surface: "main" });
    expect(seen).toEqual([{ surface: "capsule" }]);
    expect(fake.listenerCount("panel://launch")).toBe(0);
  });

  it("sends events to all windows or to one label", async () => {
    const fake = withBridge("floating-panel");
    await emit("panel://ready", {});
    await emitTo("main", "panel://intent", { kind: "hidden" });
    expect(fake.emitted).toEqual([
      { label: null, event: "panel://ready", payload: {} },
      { label: "main", event: "panel://intent", payload: { kind: "hidden" } },
    ]);
  });
});

describe("calls sent early at page start", () => {
  it("hands the answer under way to the first identical call only", async () => {
    let answers = 0;
    const fake = withBridge().handle("backend_info", () => ({ answer: (answers += 1) }));
    invokeEarly([["backend_info", {}]]);
    expect(fake.calls).toHaveLength(1);
    await expect(invoke("backend_info", {})).resolves.toEqual({ answer: 1 });
    expect(fake.calls).toHaveLength(1);
    await expect(invoke("backend_info", {})).resolves.toEqual({ answer: 2 });
    expect(fake.calls).toHaveLength(2);
  });

  it("matches the arguments too", async () => {
    const fake = withBridge().handle("api_public_get", (args) => args?.path);
    invokeEarly([["api_public_get", { path: "/config" }]]);
    await expect(invoke("api_public_get", { path: "/plans" })).resolves.toBe("/plans");
    await expect(invoke("api_public_get", { path: "/config" })).resolves.toBe("/config");
    expect(fake.argsOf("api_public_get")).toEqual([{ path: "/config" }, { path: "/plans" }]);
  });

  it("gives a failure to the caller that takes it; one nobody takes is dropped quietly", async () => {
    const error = { code: "network_unavailable", message: "Нет сети", status: 0 };
    withBridge().fail("auth_restore", error).fail("chat_store_heads", error);
    invokeEarly([
      ["auth_restore", {}],
      ["chat_store_heads", {}],
    ]);
    await expect(invoke("auth_restore", {})).rejects.toBe(error);
    // The untaken failure must not surface as an unhandled rejection (the test run would fail on one).
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

  it("does not keep an answer for a caller that comes after the start", async () => {
    let answers = 0;
    const fake = withBridge().handle("chat_store_heads", () => (answers += 1));
    invokeEarly([["chat_store_heads", {}]]);
    expect(endEarlyCalls()).toEqual(["chat_store_heads {}"]);
    await expect(invoke("chat_store_heads", {})).resolves.toBe(2);
    expect(fake.calls).toHaveLength(2);
  });

  it("sends nothing outside the shell", async () => {
    invokeEarly([["backend_info", {}]]);
    await expect(invoke("backend_info", {})).rejects.toMatchObject({ code: "not_desktop" });
  });
});

describe("errorText", () => {
  const cases: [unknown, string][] = [
    ["Command x not found", "Command x not found"],
    [{ code: "not_desktop", message: "НИВОРА работает только в desktop-приложении.", status: 0 }, "НИВОРА работает только в desktop-приложении. (not_desktop)"],
    [{ message: "без кода" }, "без кода"],
    [{ unexpected: 1 }, '{"unexpected":1}'],
    [undefined, "undefined"],
  ];
  it.each(cases)("describes %j", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
