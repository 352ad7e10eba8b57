// The settings window and its billing page in the real GTK window: opened from the title bar's menu with
// real clicks, drawn with the page's own style sheets; saves gtk-settings-window.png and gtk-billing-page.png.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { clickBox, eventStream, findWindow, settled, startDisplay } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const CURTAIN = ".boot-curtain";
const DAY = 24 * 3_600_000;
const cleanups = [];
let display;

before(async () => {
  display = await startDisplay({ windowManager: true });
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });

after(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
  await display?.stop();
});

it("opens the settings window from the title bar and shows the billing page", { timeout: 240_000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), "nivora-settings-gtk-"));
  cleanups.push(() => rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
  const keyring = await startKeyring();
  cleanups.push(() => keyring.stop());
  const now = Date.now();
  const row = (id, days, credits, status) => ({ task_id: id, created_at: new Date(now - days * DAY).toISOString(), duration_ms: 95_000, credits_used: credits, status, this_device: false });
  const backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    billing: {
      balance: { credits_balance: 2140, credits_reserved: 60, total_granted: 3300, total_spent: 1160 },
      tasks: [row("a", 1, 320, "done"), row("b", 3, 180, "failed"), row("c", 6, 410, "done"), row("d", 9, 250, "stopped")],
    },
  });
  cleanups.push(() => backend.stop());
  const app = await startApp({ env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" } });
  cleanups.push(() => app.stop());
  const stream = await eventStream(app.conn);
  cleanups.push(async () => stream.close());
  const x = display.x;
  const window = await findWindow(x, app.conn.pid, "NIVORA");
  const look = (request, accept, what) => settled(app.conn, stream, { ...request, selectors: [CURTAIN, ...(request.selectors ?? [])] }, (page) => page.elements[CURTAIN] === null && accept(page), { what });

  const fine = "Доступ можно отключить в любой момент: Настройки → Компьютер.";
  let page = await look({ texts: ["Позже"], selectors: [".first-run-fine"] }, (p) => p.texts["Позже"] !== null && p.elements[".first-run-fine"] !== null, "the computer access frame");
  assert.equal(page.elements[".first-run-fine"].text, fine);
  await x("import", "-window", "root", join(artifactsDir, "gtk-access-frame.png"));
  await clickBox(x, window, page.texts["Позже"]);
  page = await look({ selectors: [".app-menu-button"] }, (p) => p.screen === "shell" && p.elements[".app-menu-button"] !== null, "the title bar");
  await clickBox(x, window, page.elements[".app-menu-button"]);
  page = await look({ selectors: [".app-menu-settings"] }, (p) => p.elements[".app-menu-settings"] !== null, "the menu");
  await clickBox(x, window, page.elements[".app-menu-settings"]);

  const nav = ".settings-nav";
  page = await look({ selectors: [".settings-window", nav, ".settings-tab.active", ".settings-account"] }, (p) => p.elements[".settings-account"] !== null, "the settings window");
  // The window's own sheet and the component library's apply in the real web view.
  assert.equal(page.elements[nav].display, "flex");
  assert.ok(page.elements[".settings-window"].width > 600, JSON.stringify(page.elements[".settings-window"]));
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-settings-window.png"));

  page = await look({ selectors: ['.settings-tab[data-section="billing"]'] }, (p) => p.elements['.settings-tab[data-section="billing"]'] !== null, "the billing tab");
  await clickBox(x, window, page.elements['.settings-tab[data-section="billing"]']);
  const cards = ".billing-plan-cards";
  page = await look(
    { selectors: [".billing-page", ".billing-balance", cards, ".usage-table", ".usage-bars"] },
    (p) => p.elements[cards] !== null && p.elements[".usage-table"] !== null,
    "the billing page with its plans and usage",
  );
  assert.equal(page.elements[cards].display, "grid");
  assert.equal(page.elements[".usage-bars"].display, "flex");
  await x("import", "-window", "root", join(artifactsDir, "gtk-billing-page.png"));

  // Closed, the window opens again from the floating panel's menu item «Настройки».
  await x("xdotool", "key", "Escape");
  page = await look({ selectors: [".settings-window"] }, (p) => p.elements[".settings-window"] === null, "the settings window closed");
  assert.equal((await call(app.conn, "event.emit_to", { label: "floating-panel", event: "panel-menu://action", payload: { kind: "settings" } })).ok, true);
  page = await look({ selectors: ['.settings-pane[data-section="general"]'] }, (p) => p.elements['.settings-pane[data-section="general"]'] !== null, "the settings window from the panel");
  await x("import", "-window", "root", join(artifactsDir, "gtk-settings-from-panel.png"));
});
