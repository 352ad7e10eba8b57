// Backend client: what each operation sends, what it gives outside the shell, and the paths it builds.
import { afterEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../fake-ipc";
import type { CommandName } from "../commands";
import * as client from "./client";

let remove: (() => void) | null = null;

function inShell(): FakeIpc {
  const fake = new FakeIpc("main");
  remove = installFakeIpc(fake);
  return fake;
}

afterEach(() => {
  remove?.();
  remove = null;
});

const NOT_DESKTOP = { code: "not_desktop", status: 0 };
const raises = { raises: NOT_DESKTOP };

// Operation, command it calls, arguments the command receives, and the result outside the shell.
const cases: [string, () => Promise<unknown>, CommandName, Record<string, unknown>, { value: unknown } | typeof raises][] = [
  ["apiRequest without a body", () => client.apiRequest("GET", client.backendPath`/me`), "api_request", { method: "GET", path: "/me", body: null }, raises],
  ["apiPublicGet", () => client.apiPublicGet(client.backendPath`/config`), "api_public_get", { path: "/config" }, raises],
  ["backendInfo", () => client.backendInfo(), "backend_info", {}, raises],
  ["login", () => client.login("a@b.ru", "pw"), "auth_login", { email: "a@b.ru", password: "pw", expectGuestUpgrade: false }, raises],
  [
    "register as a guest upgrade",
    () => client.register("a@b.ru", "pw", true),
    "auth_register",
    { email: "a@b.ru", password: "pw", expectGuestUpgrade: true },
    raises,
  ],
  ["guestLogin", () => client.guestLogin(), "auth_guest", {}, raises],
  ["requestFlashCall", () => client.requestFlashCall("+79990000000"), "auth_request_flash_call", { phone: "+79990000000" }, raises],
  [
    "loginWithFlashCall",
    () => client.loginWithFlashCall("+7999", "1234"),
    "auth_flash_call_login",
    { phone: "+7999", code: "1234", expectGuestUpgrade: false },
    raises,
  ],
  ["sendEmailCode", () => client.sendEmailCode("a@b.ru", "password_reset"), "auth_send_code", { email: "a@b.ru", purpose: "password_reset" }, raises],
  [
    "loginWithEmailCode",
    () => client.loginWithEmailCode("a@b.ru", "123456"),
    "auth_code_login",
    { email: "a@b.ru", code: "123456", expectGuestUpgrade: false },
    raises,
  ],
  [
    "resetPasswordWithCode",
    () => client.resetPasswordWithCode("a@b.ru", "123456", "new"),
    "auth_reset_password",
    { email: "a@b.ru", code: "123456", password: "new" },
    raises,
  ],
  ["restoreSession", () => client.restoreSession(), "auth_restore", {}, { value: null }],
  ["logout", () => client.logout(), "auth_logout", {}, { value: undefined }],
  ["attachEmail", () => client.attachEmail("a@b.ru"), "api_request", { method: "POST", path: "/auth/email", body: { email: "a@b.ru" } }, raises],
  ["setAccountPassword", () => client.setAccountPassword("pw"), "api_request", { method: "POST", path: "/auth/password", body: { password: "pw" } }, raises],
  [
    "continueTaskAfterCheckpoint",
    () => client.continueTaskAfterCheckpoint("t1"),
    "api_request",
    { method: "POST", path: "/tasks/continue", body: { task_id: "t1" } },
    raises,
  ],
  [
    "requestTaskRefund",
    () => client.requestTaskRefund("t1", "Не то"),
    "api_request",
    { method: "POST", path: "/tasks/refund", body: { task_id: "t1", reason: "Не то" } },
    raises,
  ],
  [
    "gatewayChatCompletion fills max_tokens and model",
    () => client.gatewayChatCompletion({ task_id: "t", call_id: "c", messages: [], tools: [] }),
    "gateway_chat_completion",
    { request: { task_id: "t", call_id: "c", messages: [], tools: [], max_tokens: null, model: "auto" } },
    raises,
  ],
  ["uploadTrace", () => client.uploadTrace("t1", "{}"), "upload_trace", { taskId: "t1", traceJson: "{}" }, { value: null }],
];

describe("operations", () => {
  it.each(cases)("%s sends its command and arguments", async (_name, call, command, args) => {
    const fake = inShell().reply(command, null);
    await call().catch(() => undefined);
    expect(fake.calls).toEqual([{ cmd: command, args }]);
  });

  it.each(cases)("%s outside the shell", async (_name, call, _command, _args, outside) => {
    if ("raises" in outside) {
      await expect(call()).rejects.toMatchObject(outside.raises);
    } else {
      await expect(call()).resolves.toBe(outside.value);
    }
  });

  it("the core's failure record comes through unchanged", async () => {
    const failure = { code: "rate_limited", message: "x", status: 429, details: { retryAfterSeconds: 3 } };
    inShell().fail("auth_login", failure);
    await expect(client.login("a@b.ru", "pw")).rejects.toEqual(failure);
  });
});

describe("changeBouncedEmail", () => {
  const user = { user_id: "u1", email: "new@b.ru", is_guest: false };

  it.each([
    ["a code was sent, with the defaults", { code_sent: true }, { done: false, codeSent: { sent: true, expires_in: 600, resend_after: 60, code_length: 6 } }],
    [
      "a code was sent, with the reply's numbers",
      { code_sent: true, user, expires_in: 300, resend_after: 30, code_length: 4 },
      { done: false, codeSent: { sent: true, expires_in: 300, resend_after: 30, code_length: 4 } },
    ],
    ["no user counts as a code step", {}, { done: false, codeSent: { sent: true, expires_in: 600, resend_after: 60, code_length: 6 } }],
    ["changed and resent", { user, resent: true }, { done: true, user, resent: true }],
    ["resent only when exactly true", { user, resent: "yes" }, { done: true, user, resent: false }],
  ])("%s", async (_name, reply, result) => {
    const fake = inShell().reply("api_request", reply);
    expect(await client.changeBouncedEmail("new@b.ru", "123456")).toEqual(result);
    expect(fake.argsOf("api_request")[0]).toEqual({ method: "POST", path: "/me/email", body: { email: "new@b.ru", code: "123456" } });
  });

  it("without a code only the address is sent", async () => {
    const fake = inShell().reply("api_request", { code_sent: true });
    await client.changeBouncedEmail("new@b.ru");
    expect(fake.argsOf("api_request")[0]?.body).toEqual({ email: "new@b.ru" });
  });
});

describe("backendPath", () => {
  it.each([
    ["..", "/tasks/%2E%2E/refund"],
    [".", "/tasks/%2E/refund"],
    ["...", "/tasks/.../refund"],
    ["v1.2", "/tasks/v1.2/refund"],
    ["a/b", "/tasks/a%2Fb/refund"],
  ])("an id %j stays inside its segment", (id, path) => {
    expect(client.backendPath`/tasks/${id}/refund`).toBe(path);
  });
});
