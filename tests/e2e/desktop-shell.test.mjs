// The desktop shell in the real GTK app under Xvfb with a window manager and a compositor: the launch
// is decided, closing the main window hands over to the floating panel, the panel's menu opens by the
// side rule and closes on a click outside, "open tasks" brings the main window back and "quit" exits
// with the exit intent recorded. Each step is checked by the app's own probes; the panel and its menu
// are saved as a screenshot under build/artifacts/.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { eventStream, inspect, startDisplay, until } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 240_000;

let display;
let keyring;
let backend;
let home;
let env;

async function lifecycleEvents() {
  const text = await readFile(join(home, "data", "nivora", "app", "data", "logs", "lifecycle.jsonl"), "utf8").catch(() => "");
  return text.split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

const probe = async (conn, cmd) => {
  const reply = await call(conn, cmd);
  assert.equal(reply.ok, true, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.value;
};

/** What the page of window `label` draws (the test-mode probe), asked until it answers. */
const inspectWindow = (conn, stream, label, request) => inspect(conn, stream, { ...request, label });

before(async () => {
  // The panel's window is transparent around its capsule: blended only with a compositor.
  display = await startDisplay({ windowManager: true, compositor: true });
  keyring = await startKeyring();
  // The account's terms state comes late: the launch waits for it past the page's own start.
  backend = await startFakeBackend({
    routes: [
      {
        method: "GET",
        path: "/me",
        delay_ms: 4000,
        body: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" },
      },
    ],
  });
  home = await mkdtemp(join(tmpdir(), "nivora-desktop-home-"));
  env = {
    DISPLAY: display.display,
    NIVORA_TEST_HOME: home,
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    NIVORA_BACKEND_URL: backend.url,
    LANGUAGE: "ru",
  };
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });

after(async () => {
  await backend?.stop();
  await keyring?.stop();
  await display?.stop();
  if (home) await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

describe("the desktop shell", { concurrency: false }, () => {
  it("hands the main window over to the panel, opens and closes the panel menu, comes back and quits", { timeout: TEST_TIMEOUT }, async () => {
    const app = await startApp({ env });
    const stream = await eventStream(app.conn);
    try {
      // No tray host on this display: a trace note, not a failed start.
      const { conn } = app;
      // While the launch waits for the account, the floating panel shows its start-up card in the middle
      // of the work area.
      const splash = await until(
        async () => {
          const before = await probe(conn, "launch_probe");
          if (before.launch_decided || !before.panel_visible || before.main_visible) return { before };
          const card = await probe(conn, "panel_probe_rect");
          return { before, card, after: await probe(conn, "launch_probe") };
        },
        (seen) => seen.after !== undefined && !seen.after.launch_decided,
        { timeoutMs: 20_000, what: "the panel's start-up card while the launch waits" },
      );
      assert.equal(splash.card.w, 272, JSON.stringify(splash.card));
      // The hidden main window's page already has the window's size, so that it can lay out its first
      // screen while the window is being shown.
      const hiddenPage = await inspectWindow(conn, stream, "main", {});
      assert.equal((await probe(conn, "launch_probe")).main_visible, false, "the main window showed before the check");
      assert.deepEqual(hiddenPage.viewport, { width: 1180, height: 820 });
      assert.ok(Math.abs(splash.card.x + splash.card.w / 2 - (splash.card.monitor.x + splash.card.monitor.width / 2)) <= 1, JSON.stringify(splash.card));
      const decided = await until(() => probe(conn, "launch_probe"), (p) => p.launch_decided && p.main_visible, {
        timeoutMs: 40_000,
        what: "the launch decided with the main window on screen",
      });
      assert.equal(decided.panel_visible, false);

      // Closing the main window: it goes, the panel comes (the main page answers main://hidden).
      const hidden = stream.next((m) => m.event === "main://hidden", 20_000);
      assert.equal((await call(conn, "window.close")).ok, true);
      await hidden;
      const handed = await until(() => probe(conn, "launch_probe"), (p) => !p.main_visible && p.panel_visible && p.panel_found, {
        timeoutMs: 20_000,
        what: "the panel shown after the hand-over",
      });
      assert.equal(handed.panel_os_visible, true);
      const rect = await until(() => probe(conn, "panel_probe_rect"), (r) => r.h >= 40 && r.h < 400, { what: "the panel sized by its page" });
      // Its home place: within the monitor, 12 px from its right edge and 64 px from its bottom.
      assert.ok(Math.abs(rect.x + rect.w - (rect.monitor.x + rect.monitor.width - 12)) <= 2, JSON.stringify(rect));
      assert.ok(Math.abs(rect.y + rect.h - (rect.monitor.y + rect.monitor.height - 64)) <= 2, JSON.stringify(rect));
      const panel = await until(() => inspectWindow(conn, stream, "floating-panel", { selectors: [".capsule"] }), (p) => p.elements[".capsule"] !== null, {
        what: "the capsule drawn",
      });
      assert.ok(panel.elements[".capsule"]?.width >= 156, `the capsule is not drawn: ${JSON.stringify(panel)}`);
      assert.equal(panel.elements[".capsule"].display, "flex", "the panel's styles are missing");

      // The menu: the panel sits in the lower right quarter, so it opens above, pinned right.
      const placement = await probe(conn, "panel_popover_side");
      assert.deepEqual(placement, { pinRight: true, side: "above" });
      const opened = await call(conn, "panel_menu_open", { state: { micMuted: true, showInCapture: false } });
      assert.deepEqual(opened, { ok: true, value: { above: true, pinRight: true } });
      // The menu page reports its size again as its fonts settle, and the panel's page may still resize
      // the panel (its first-use tip coming or going), which places the menu again: each look takes the
      // menu's and the panel's frames of the same moment.
      const { menu, panel: at } = await until(
        async () => ({ menu: await probe(conn, "panel_menu_probe"), panel: await probe(conn, "panel_probe_rect") }),
        ({ menu: p, panel }) => p.found && p.visible && p.open && Math.abs(p.y + p.h - (panel.y + 10)) <= 2,
        { timeoutMs: 20_000, what: "the menu shown above the panel by its page's size report" },
      );
      assert.deepEqual(menu.inset, [16, 10, 16, 8]);
      // Above: the menu's window ends where the panel's body begins (8 px gap + 8 px bottom margin).
      assert.ok(Math.abs(menu.y + menu.h - (at.y + 10)) <= 2, JSON.stringify({ menu, at }));
      // Pinned right: the menu's box and the panel's body share their right edge.
      assert.ok(Math.abs(menu.x + menu.w - 16 - (at.x + at.w - 16)) <= 2, JSON.stringify({ menu, at }));
      const menuPage = await until(() => inspectWindow(conn, stream, "panel-menu", { selectors: [".menu-box"] }), (p) => p.elements[".menu-box"] !== null, {
        what: "the menu drawn",
      });
      assert.ok(menuPage.elements[".menu-box"]?.width >= 280, `the menu is not drawn: ${JSON.stringify(menuPage)}`);
      await display.x("import", "-window", "root", join(artifactsDir, "e2e-panel-menu.png"));

      // The panel changes size while its menu is open (its tip going away, a task starting): the menu
      // is placed again against the panel's new body, in both directions.
      for (const height of [at.h + 60, at.h]) {
        assert.equal((await call(conn, "panel_resize", { width: at.w, height })).ok, true);
        const now = await probe(conn, "panel_probe_rect");
        assert.equal(now.h, height, JSON.stringify(now));
        const followed = await until(
          () => probe(conn, "panel_menu_probe"),
          (p) => p.open && p.visible && Math.abs(p.y + p.h - (now.y + 10)) <= 2,
          { what: `the menu above the panel's body once the panel is ${height} px high` },
        );
        assert.ok(Math.abs(followed.x + followed.w - 16 - (now.x + now.w - 16)) <= 2, JSON.stringify({ followed, now }));
      }

      // Presses are held for 200 ms, as a hand's: the watcher samples the buttons every 16 ms. A press
      // inside the menu's window (its transparent top margin, off every item) keeps it open; a press
      // outside both windows closes it.
      // The page may still resize the menu as its fonts settle (it stays anchored above the panel, so
      // its top moves): press only once two looks a quarter second apart agree.
      const settledMenu = (
        await until(
          async () => {
            const first = await probe(conn, "panel_menu_probe");
            await new Promise((r) => setTimeout(r, 250));
            return { first, second: await probe(conn, "panel_menu_probe") };
          },
          ({ first, second }) => ["x", "y", "w", "h"].every((k) => first[k] === second[k]),
          { what: "the menu's frame settled" },
        )
      ).second;
      await display.x("xdotool", "mousemove", "--sync", `${Math.round(settledMenu.x + settledMenu.w / 2)}`, `${Math.round(settledMenu.y + 3)}`,
        "mousedown", "1", "sleep", "0.2", "mouseup", "1");
      await new Promise((r) => setTimeout(r, 300));
      assert.equal((await probe(conn, "panel_menu_probe")).open, true, "a press inside the menu closed it");
      await display.x("xdotool", "mousemove", "--sync", "40", "40", "mousedown", "1", "sleep", "0.2", "mouseup", "1");
      await until(() => probe(conn, "panel_menu_probe"), (p) => !p.open && !p.visible, { what: "the menu closed and hidden" });
      await display.x("import", "-window", "root", join(artifactsDir, "e2e-panel.png"));

      // "Open tasks" from the menu: the main window again, the panel hidden.
      assert.equal((await call(conn, "event.emit_to", { label: "floating-panel", event: "panel-menu://action", payload: { kind: "open-main" } })).ok, true);
      await until(() => probe(conn, "launch_probe"), (p) => p.main_visible && !p.panel_visible, { what: "the main window back, the panel hidden" });
      // The main page acts on the panel's open-main intent too (it opens the chat and shows its window):
      // the window is closed again only after it has, or that late show brings the window back.
      const traceFile = join(home, "data", "nivora", "app", "data", "logs", "native-trace.log");
      await until(() => readFile(traceFile, "utf8").catch(() => ""), (text) => text.includes("telemetry panel_opened_main"), {
        what: "the main page's open-main",
      });

      // Closing again, then "quit" from the panel's menu: the exit intent is on disk, the app ends with 0.
      assert.equal((await call(conn, "window.close")).ok, true);
      await until(() => probe(conn, "launch_probe"), (p) => !p.main_visible && p.panel_visible, { what: "the panel after the second close" });
      assert.equal((await call(conn, "event.emit_to", { label: "floating-panel", event: "panel-menu://action", payload: { kind: "exit" } })).ok, true);
      const exit = await Promise.race([app.exited, new Promise((_, reject) => setTimeout(() => reject(new Error("the app did not quit")), 30_000))]);
      assert.deepEqual(exit, { code: 0, signal: null });
      const events = (await lifecycleEvents()).filter((r) => r.event === "exit_intent" || r.event.startsWith("shell_exit"));
      assert.deepEqual(events.map((r) => r.event), ["exit_intent", "shell_exit_requested", "shell_exit"]);
      assert.equal(events[0].reason, "panel_menu");
      const trace = await readFile(traceFile, "utf8");
      assert.match(trace, /трей недоступен/);
    } finally {
      stream.close();
      await app.stop();
    }
  });
});
