// The app against the scripted fake backend: guest sign-in, session restore and logout through the page commands.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { until } from "./lib/gtk.mjs";
import { call, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

// Every request the fake backend received, without the log requests themselves.
async function backendRequests(backend) {
  const reply = await fetch(`${backend.url}/__fake/requests`);
  return (await reply.json()).filter((r) => r.path !== "/__fake/requests");
}

test("guest sign-in, restore and logout against the fake backend", { timeout: 120_000 }, async () => {
  const keyring = await startKeyring();
  const backend = await startFakeBackend();
  let app;
  try {
    app = await startApp({ env: { NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
    const { conn } = app;

    // The main window's page signs in as a guest on its own at start. Wait until it has decided the
    // launch (its sign-in is done by then), so that the sign-in requests the backend sees next come
    // from these calls; the page's later reads (/config, /usage, /plans) are left out below.
    await until(() => call(conn, "launch_probe"), (probe) => probe.ok && probe.value.launch_decided, {
      timeoutMs: 60_000,
      what: "the page's launch decision",
    });
    const before = (await backendRequests(backend)).length;
    const ours = async () =>
      (await backendRequests(backend)).slice(before).filter((r) => r.path.startsWith("/auth/") || r.path === "/me");

    const info = await call(conn, "backend_info");
    assert.equal(info.ok, true, JSON.stringify(info.error));
    assert.equal(info.value.base_url, backend.url);
    assert.equal(info.value.has_stored_session, true, "the page's guest session is stored");

    const guest = await call(conn, "auth_guest");
    assert.equal(guest.ok, true, JSON.stringify(guest.error));
    assert.equal(guest.value.user.is_guest, true);
    assert.equal(guest.value.device_id, info.value.device_id);
    assert.deepEqual(Object.keys(guest.value).sort(), ["balance", "beta_notice_required", "device_id", "user"]);

    const restored = await call(conn, "auth_restore");
    assert.equal(restored.ok, true, JSON.stringify(restored.error));
    assert.equal(restored.value.user.id, guest.value.user.id);

    const loggedOut = await call(conn, "auth_logout");
    assert.deepEqual(loggedOut, { ok: true, value: null });
    assert.deepEqual(await call(conn, "auth_restore"), { ok: true, value: null });
    assert.equal((await call(conn, "backend_info")).value.has_stored_session, false);

    const signedOut = await call(conn, "api_request", { method: "GET", path: "/me", body: null });
    assert.equal(signedOut.ok, false);
    assert.equal(signedOut.error.code, "unauthorized");

    const seen = (await ours()).map((r) => `${r.method} ${r.path}`);
    assert.deepEqual(seen, ["POST /auth/guest", "POST /auth/refresh", "GET /me", "POST /auth/logout"]);
    const guestRequest = (await ours())[0];
    assert.equal(guestRequest.headers["x-device-id"], info.value.device_id);
    assert.equal(guestRequest.headers.authorization, undefined);
  } finally {
    await app?.stop();
    await backend.stop();
    await keyring.stop();
  }
});

test("a refresh the server answered while the app was ending is kept: the next start restores the sign-in", { timeout: 120_000 }, async (t) => {
  const EMAIL = "keeper@example.test";
  const PASSWORD = "secret-1";
  const keyring = await startKeyring();
  const backend = await startFakeBackend({ auth: { accounts: [{ email: EMAIL, password: PASSWORD }], me: { legal: { accepted: true }, plan: "free" } } });
  const home = await mkdtemp(join(tmpdir(), "nivora-refresh-exit-"));
  t.after(async () => {
    await backend.stop();
    await keyring.stop();
    await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  });
  const env = { NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_TEST_HOME: home };
  const lifecycleLog = join(home, "data", "nivora", "app", "data", "logs", "lifecycle.jsonl");

  const first = await startApp({ env });
  t.after(() => first.stop());
  // The page's own start (its restore, a guest sign-in) is over before the account signs in here.
  await until(() => call(first.conn, "launch_probe"), (probe) => probe.ok && probe.value.launch_decided, { timeoutMs: 60_000, what: "the page's launch decision" });
  assert.equal((await call(first.conn, "auth_login", { email: EMAIL, password: PASSWORD, expectGuestUpgrade: false })).ok, true);

  // The next refresh retires the stored token at once and answers only when released; the app is asked
  // to end while it waits, and the answer comes once the app is on its way out.
  await fetch(`${backend.url}/__fake/hold-refresh`, { method: "POST" });
  const refreshes = async () => (await backendRequests(backend)).filter((r) => r.method === "POST" && r.path === "/auth/refresh").length;
  const before = await refreshes();
  call(first.conn, "auth_restore").catch(() => undefined);
  await until(refreshes, (count) => count > before, { timeoutMs: 30_000, what: "the held refresh" });
  let ended = false;
  const stopping = first.stop().then(() => (ended = true));
  const exitRecorded = async () => (await readFile(lifecycleLog, "utf8").catch(() => "")).split("\n").some((line) => line.includes('"event":"shell_exit"'));
  await until(async () => ended || (await exitRecorded()), (done) => done, { timeoutMs: 30_000, what: "the app's exit" });
  await fetch(`${backend.url}/__fake/release-refresh`, { method: "POST" });
  await stopping;

  const second = await startApp({ env });
  t.after(() => second.stop());
  const restored = await call(second.conn, "auth_restore");
  assert.equal(restored.ok, true, `the sign-in is lost: ${JSON.stringify(restored.error)}`);
  assert.equal(restored.value.user.email, EMAIL);
});
