// Web-view health in the real GTK window: the floating panel's page runs in the main window's web
// process, and the panel menu's too once it has opened; that process killed is recorded for the main
// window and the panel and both come back (WebKit then starts a process for each), three times within
// ten minutes; the fourth crash is recorded for both and neither is reloaded. The menu, which has no
// health rules, comes back with the next event of its own.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, readdir } from "node:fs/promises";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { eventStream, settled } from "./lib/gtk.mjs";
import { call, repoRoot, startApp } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
let app;

before(async () => {
  app = await startApp();
}, { timeout: 90_000 });

after(async () => {
  await app?.stop();
});

async function until(what, check, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function environOf(pid) {
  const text = await readFile(`/proc/${pid}/environ`, "utf8");
  return Object.fromEntries(
    text
      .split("\0")
      .filter(Boolean)
      .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]),
  );
}

/** The WebKit web processes below `root` (WebKitGTK starts them as the app's children), oldest first. */
async function webProcesses(root) {
  const parents = new Map();
  const names = new Map();
  const starts = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const fields = stat.slice(close + 2).split(" ");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parents.set(Number(entry), Number(fields[1]));
      starts.set(Number(entry), Number(fields[19]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid) => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) if (p === root) return true;
    return false;
  };
  return [...names]
    .filter(([pid, name]) => name.startsWith("WebKitWebProces") && below(pid))
    .map(([pid]) => pid)
    .sort((a, b) => starts.get(a) - starts.get(b) || a - b);
}

async function lifecycleRecords(logFile, event) {
  const text = await readFile(logFile, "utf8").catch(() => "");
  return text
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((record) => record.event === event);
}

it("a killed web process of the main window and the panel is recorded and reloaded within the budget", { timeout: 180_000 }, async () => {
  const stream = await eventStream(app.conn);
  const { events, close } = stream;
  try {
    const readyCount = (label) => events.filter((e) => e.event === "e2e://gtk-ready" && e.payload?.label === label).length;
    const bothReady = () => Math.min(readyCount("main"), readyCount("floating-panel"));
    // The panel's page is built soon after the main window shows; the stream may open after either
    // page's first load: ask the pages to report once they listen.
    await until("the main page and the panel's", async () => {
      await call(app.conn, "event.emit", { event: "e2e://probe", payload: null });
      return bothReady() > 0;
    });
    const environ = await environOf(app.conn.pid);
    const logFile = join(environ.XDG_DATA_HOME, "nivora", "app", "data", "logs", "lifecycle.jsonl");

    // One web process serves both pages, and the menu's page once it opens.
    const [first] = await until("the web process of the main window and the panel", async () => {
      const found = await webProcesses(app.conn.pid);
      return found.length === 1 ? found : null;
    });
    const openMenu = async () =>
      assert.equal((await call(app.conn, "panel_menu_open", { state: { micMuted: true, showInCapture: false } })).ok, true);
    // The panel's page closes any open menu as it mounts (after a crash too): a menu closed before it
    // showed is opened again.
    const menuOpened = async (what) => {
      await openMenu();
      await until(what, async () => {
        const menu = (await call(app.conn, "panel_menu_probe")).value;
        if (menu?.open === false) await openMenu();
        return menu?.visible && menu.open;
      });
      assert.equal((await call(app.conn, "panel_menu_close")).ok, true);
    };
    await menuOpened("the menu shown at its first opening");
    assert.deepEqual(await webProcesses(app.conn.pid), [first]);
    // WebKit's first processes start with its speech voice data preloaded, when this WebKit loads it
    // (the dynamic loader's work at their start); the later ones get the user's environment.
    if (process.env.LD_PRELOAD === undefined && (await readFile(`/proc/${app.conn.pid}/maps`, "utf8")).includes("/libflite_cmu_time_awb.so")) {
      assert.match((await environOf(first)).LD_PRELOAD ?? "", /^\/\S*\/libflite_cmu_time_awb\.so\.1$/);
    }
    for (let crash = 1; crash <= 4; crash += 1) {
      const known = await webProcesses(app.conn.pid);
      const before = bothReady();
      const menuBefore = readyCount("panel-menu");
      for (const pid of known) process.kill(pid, "SIGKILL");
      const failures = await until(`records of crash ${crash}`, async () => {
        const records = await lifecycleRecords(logFile, "webview_process_failed");
        return records.length >= 2 * crash ? records : null;
      });
      const records = failures.slice(2 * crash - 2, 2 * crash);
      assert.deepEqual(records.map((r) => r.label).sort(), ["floating-panel", "main"]);
      for (const record of records) assert.equal(record.kind, "render_process_exited");
      if (crash <= 3) {
        for (const record of records) {
          assert.equal(record.reloaded, true, JSON.stringify(record));
          assert.equal(record.reload_limit_reached, false);
        }
        // The pages come back: they load again and answer through the bridge. The menu's page went with
        // the process too: the panel's page closes any menu as it mounts, and that event of the menu's
        // own loads its page again.
        await until(`the pages after crash ${crash}`, async () => bothReady() > before && readyCount("panel-menu") > menuBefore);
        const now = await until(`the web processes after crash ${crash}`, async () => {
          const found = await webProcesses(app.conn.pid);
          return found.length > 0 && found.every((pid) => !known.includes(pid)) ? found : null;
        });
        for (const pid of now) assert.equal((await environOf(pid)).LD_PRELOAD, process.env.LD_PRELOAD);
        if (crash === 1) await menuOpened("the menu shown after the crash");
        if (crash === 3) {
          // Drawn again with its styles, not only loaded: the header of the main screen has its box.
          await settled(app.conn, stream, { selectors: [".app-header"] }, (page) => page.elements[".app-header"]?.width > 0, {
            what: "the reloaded page",
          });
          await mkdir(artifactsDir, { recursive: true });
          await promisify(execFile)("import", [
            "-display", environ.DISPLAY, "-window", "root", join(artifactsDir, "webview-reloaded.png"),
          ]);
        }
      } else {
        for (const record of records) {
          assert.equal(record.reloaded, false, JSON.stringify(record));
          assert.equal(record.reload_limit_reached, true);
        }
      }
    }
    // After the fourth crash no page is reloaded: no web process comes back.
    assert.deepEqual(await webProcesses(app.conn.pid), []);
  } finally {
    close();
  }
});
