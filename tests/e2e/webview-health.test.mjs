// Web-view health in the real GTK window: a killed web process of the main window is recorded and the
// page comes back, three times within ten minutes; the fourth crash is recorded and not reloaded. The
// floating panel's web process is left alone throughout.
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

it("a killed web process of the main window is recorded and reloaded within the budget", { timeout: 180_000 }, async () => {
  const stream = await eventStream(app.conn);
  const { events, close } = stream;
  try {
    const readyCount = () => events.filter((e) => e.event === "e2e://gtk-ready" && e.payload?.label === "main").length;
    // The stream may open after the first load: ask the page to report once it listens.
    await until("the main page", async () => {
      await call(app.conn, "event.emit", { event: "e2e://probe", payload: null });
      return readyCount() > 0;
    });
    const environ = await environOf(app.conn.pid);
    const logFile = join(environ.XDG_DATA_HOME, "nivora", "app", "data", "logs", "lifecycle.jsonl");

    // The floating panel's page has a web process of its own, built soon after the main window shows;
    // the main window's process is the older one, and after each reload the one that is new.
    await until("the floating panel's window", async () => (await call(app.conn, "launch_probe")).value?.panel_found);
    const [mainFirst, panelWeb] = await until("the web processes of the main window and the panel", async () => {
      const found = await webProcesses(app.conn.pid);
      return found.length === 2 ? found : null;
    });
    // WebKit's first processes start with its speech voice data preloaded, when this WebKit loads it
    // (the dynamic loader's work at their start); the later ones get the user's environment.
    if (process.env.LD_PRELOAD === undefined && (await readFile(`/proc/${app.conn.pid}/maps`, "utf8")).includes("/libflite_cmu_time_awb.so")) {
      assert.match((await environOf(mainFirst)).LD_PRELOAD ?? "", /^\/\S*\/libflite_cmu_time_awb\.so\.1$/);
    }
    assert.equal((await environOf(panelWeb)).LD_PRELOAD, process.env.LD_PRELOAD);
    let web = mainFirst;
    for (let crash = 1; crash <= 4; crash += 1) {
      const known = new Set(await webProcesses(app.conn.pid));
      const before = readyCount();
      process.kill(web, "SIGKILL");
      const failures = await until(`record of crash ${crash}`, async () => {
        const records = await lifecycleRecords(logFile, "webview_process_failed");
        return records.length >= crash ? records : null;
      });
      const record = failures[crash - 1];
      assert.equal(record.label, "main");
      assert.equal(record.kind, "render_process_exited");
      if (crash <= 3) {
        assert.equal(record.reloaded, true, JSON.stringify(record));
        assert.equal(record.reload_limit_reached, false);
        // The page comes back: it loads again and answers through the bridge.
        await until(`the page after crash ${crash}`, async () => readyCount() > before);
        web = await until(`the main window's web process after crash ${crash}`, async () =>
          (await webProcesses(app.conn.pid)).find((pid) => !known.has(pid)),
        );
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
        assert.equal(record.reloaded, false, JSON.stringify(record));
        assert.equal(record.reload_limit_reached, true);
      }
    }
    // After the fourth crash no new web process comes for the main window; the panel's lives on.
    assert.deepEqual(await webProcesses(app.conn.pid), [panelWeb]);
  } finally {
    close();
  }
});
