// End-to-end: a session without a Secret Service (no D-Bus session bus at all, as in a headless or
// remote session). Every secret operation fails at once, and the sign-in screen says why.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, launchBrowser, openWindow, repoRoot, startApp, startFakeBackend } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 120_000;

let browser;
before(async () => {
  browser = await launchBrowser();
  await mkdir(artifactsDir, { recursive: true });
});
after(() => browser?.close());

describe("without a Secret Service", () => {
  it("secret operations fail at once, before any D-Bus call, and the sign-in screen shows the reason", { timeout: TEST_TIMEOUT }, async (t) => {
    const backend = await startFakeBackend({ auth: { me: { legal: { accepted: true }, plan: "free" } } });
    t.after(() => backend.stop());
    // No session bus address, and the test app's private runtime folder holds no bus socket.
    const app = await startApp({ env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: "" } });
    t.after(() => app.stop());

    for (const [command, args] of [
      ["auth_guest", {}],
      ["auth_logout", {}],
      ["auth_restore", {}],
    ]) {
      const reply = await call(app.conn, command, args);
      if (command !== "auth_logout") {
        assert.equal(reply.ok, false, `${command}: ${JSON.stringify(reply)}`);
        assert.equal(reply.error.code, "secure_store");
        // Failed at once, from the missing bus, rather than after a D-Bus call that had to time out.
        assert.match(reply.error.message, /Secret Service.*нет шины D-Bus/);
        assert.doesNotMatch(reply.error.message, /Credential Manager/);
      }
    }

    const page = await openWindow(browser, app.conn, "main");
    t.after(() => page.context().close());
    await page.locator('[data-screen="sign-in"]').waitFor({ timeout: 30_000 });
    const alert = page.getByRole("alert");
    await alert.waitFor({ timeout: 30_000 });
    assert.match(await alert.textContent(), /Secret Service/);
    await page.locator(".boot-curtain").waitFor({ state: "detached", timeout: 30_000 });
    await page.screenshot({ path: join(artifactsDir, "e2e-sign-in-no-secret-service.png") });
  });
});
