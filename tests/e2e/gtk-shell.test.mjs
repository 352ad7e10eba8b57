// Smoke test of the real GTK/WebKitGTK window: the main page loads from the app scheme and a command round-trips.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { call, nextEvent, repoRoot, startApp } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
let app;

before(async () => {
  app = await startApp();
}, { timeout: 90_000 });

after(async () => {
  await app?.stop();
});

it("the GTK main window loads index.html from the app scheme and a command round-trips", { timeout: 60_000 }, async () => {
  const { isOpen, found, close } = await nextEvent(
    app.conn,
    (m) => m.event === "e2e://gtk-ready" && m.payload?.label === "main" && m.payload?.href?.startsWith("nivora-app:"),
    { timeoutMs: 45_000 },
  );
  await isOpen;
  // Ask the real window to probe again now that the stream listens: the event goes core -> GTK page,
  // the page calls a command through the script-message bridge, and reports back through the core.
  const sent = await call(app.conn, "event.emit", { event: "e2e://probe", payload: null });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  const ready = await found.finally(close);
  assert.equal(ready.payload.href, "nivora-app://localhost/index.html");
  assert.equal(ready.payload.value, false);
  assert.equal(ready.payload.profile, "desktop");

  // The launch decision shows the main window (at the latest when the 12-second launch watchdog fires).
  const deadline = Date.now() + 30_000;
  for (;;) {
    const visible = await call(app.conn, "window.is_visible", {});
    if (visible.ok && visible.value === true) break;
    assert.ok(Date.now() < deadline, `the main window was never shown: ${JSON.stringify(visible)}`);
    await new Promise((resolveWait) => setTimeout(resolveWait, 200));
  }

  // A screenshot of the virtual display, found through the app's own environment.
  const environ = await readFile(`/proc/${app.conn.pid}/environ`, "utf8");
  const display = environ.split("\0").find((entry) => entry.startsWith("DISPLAY="))?.slice(8);
  assert.ok(display, "the app runs without DISPLAY");
  await mkdir(artifactsDir, { recursive: true });
  await promisify(execFile)("import", ["-display", display, "-window", "root", join(artifactsDir, "gtk-main-window.png")]);
});
