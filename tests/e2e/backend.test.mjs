// The app against the scripted fake backend: guest sign-in, session restore and logout through the page commands.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

import { call, startApp, startFakeBackend } from "./lib/nivora.mjs";

// Every request the fake backend received, without the log requests themselves.
async function backendRequests(backend) {
  const reply = await fetch(`${backend.url}/__fake/requests`);
  return (await reply.json()).filter((r) => r.path !== "/__fake/requests");
}

// A private session bus with an unlocked keyring, so the app's secret store works without a desktop
// session and never touches the user's own keyring. Resolves {address, stop()}.
async function startKeyring() {
  const folder = await mkdtemp(join(tmpdir(), "nivora-keyring-"));
  await mkdir(join(folder, "run"), { mode: 0o700 });
  const bus = spawn("dbus-daemon", ["--session", "--print-address=1", "--nofork", "--nopidfile"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const busExited = new Promise((resolve) => bus.once("exit", resolve));
  const address = await new Promise((resolve, reject) => {
    let out = "";
    bus.stdout.setEncoding("utf8");
    bus.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    bus.once("exit", (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
  const env = {
    ...process.env,
    DBUS_SESSION_BUS_ADDRESS: address,
    HOME: folder,
    XDG_RUNTIME_DIR: join(folder, "run"),
    XDG_DATA_HOME: join(folder, "share"),
  };
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "ignore", "inherit"],
  });
  const keyringExited = new Promise((resolve) => keyring.once("exit", resolve));
  keyring.stdin.end("nivora-e2e");
  const stop = async () => {
    keyring.kill("SIGTERM");
    await keyringExited;
    bus.kill("SIGTERM");
    await busExited;
    await rm(folder, { recursive: true, force: true });
  };
  // Ready once the unlocked login keyring exists and the secrets service owns its bus name.
  const deadline = Date.now() + 15_000;
  for (;;) {
    if (existsSync(join(folder, "share", "keyrings", "login.keyring"))) {
      const { stdout } = await promisify(execFile)(
        "dbus-send",
        ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        { env },
      );
      if (/boolean true/.test(stdout)) return { address, stop };
    }
    if (Date.now() > deadline) {
      await stop();
      throw new Error("the test keyring did not start");
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test("guest sign-in, restore and logout against the fake backend", { timeout: 120_000 }, async () => {
  const keyring = await startKeyring();
  const backend = await startFakeBackend();
  let app;
  try {
    app = await startApp({ env: { NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
    const { conn } = app;

    const info = await call(conn, "backend_info");
    assert.equal(info.ok, true, JSON.stringify(info.error));
    assert.equal(info.value.base_url, backend.url);
    assert.equal(info.value.has_stored_session, false);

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

    const seen = (await backendRequests(backend)).map((r) => `${r.method} ${r.path}`);
    assert.deepEqual(seen, ["POST /auth/guest", "POST /auth/refresh", "GET /me", "POST /auth/logout"]);
    const guestRequest = (await backendRequests(backend))[0];
    assert.equal(guestRequest.headers["x-device-id"], info.value.device_id);
    assert.equal(guestRequest.headers.authorization, undefined);
  } finally {
    await app?.stop();
    await backend.stop();
    await keyring.stop();
  }
});
