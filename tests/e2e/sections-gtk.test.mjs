// The personal sections in the real GTK window: an account whose vault already holds an expense, a note, an
// event and a memory entry (another device wrote them); the window syncs them in and draws each section with
// its own styles. One screenshot per section goes under build/artifacts/.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { clickBox, eventStream, findWindow, settled, startDisplay } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const EMAIL = "anna@example.ru";
const PASSWORD = "secret-1";
const CURTAIN = ".boot-curtain";

const pad = (value) => String(value).padStart(2, "0");
const now = new Date();
const today = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
const card = "fa000000-0000-4000-8100-000000000001";
const taxi = "fa000000-0000-4000-8000-000000000004";
const SEED = [
  {
    email: EMAIL,
    section: "finance",
    records: [
      { id: card, kind: "account", updatedAt: 1, data: { name: "Карта", type: "card", currency: "RUB", openingBalance: 2500000, source: "manual" } },
      { id: "op-1", kind: "operation", updatedAt: 2, data: { type: "expense", accountId: card, date: today, amount: 64000, currency: "RUB", categoryId: taxi, counterparty: "Яндекс Go", source: "agent", createdAt: 2 } },
      { id: "op-2", kind: "operation", updatedAt: 3, data: { type: "income", accountId: card, date: today, amount: 8500000, currency: "RUB", categoryId: "fa000000-0000-4000-8000-000000000020", source: "form", createdAt: 3 } },
    ],
  },
  {
    email: EMAIL,
    section: "notes",
    records: [{ id: "note-1", kind: "note", updatedAt: Date.now(), data: { title: "Покупки", body: "- [ ] молоко\n- [x] хлеб\n- [ ] сыр", source: "form", createdAt: new Date().toISOString() } }],
  },
  {
    email: EMAIL,
    section: "calendar",
    records: [
      { id: "settings", kind: "settings", updatedAt: 1, data: { tz: "Europe/Moscow", dayStart: "09:00", defaultRemind: 15, weekStart: 1, channels: ["push", "pc"], pushText: true, brief: false } },
      { id: "event-1", kind: "event", updatedAt: 2, data: { title: "Стоматолог", allDay: false, start: `${today}T15:00`, end: `${today}T16:00`, tz: "Europe/Moscow", remind: [60], source: "form", createdAt: new Date().toISOString() } },
    ],
  },
  {
    email: EMAIL,
    section: "memory",
    records: [{ id: "mem-1", kind: "entry", updatedAt: 1, data: { kind: "about", text: "Работает бухгалтером в 1С", source: { channel: "pc" }, createdAt: new Date().toISOString() } }],
  },
];

let display;
let work;
before(async () => {
  work = await mkdtemp(join(tmpdir(), "nivora-sections-gtk-"));
  display = await startDisplay({ windowManager: true });
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });
after(async () => {
  await display?.stop();
  if (work) await rm(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

it("draws the finance, notes, calendar and memory pages of a synced account in the GTK window", { timeout: 300_000 }, async (t) => {
  const backend = await startFakeBackend({
    auth: { accounts: [{ email: EMAIL, password: PASSWORD }], me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    routes: [{ method: "GET", path: "/config", body: { serviceEnabled: true, signup: { guestEnabled: false, registrationEnabled: true, freeSeatsAvailable: true }, features: { finance: true, memory: true }, sections: { notes: true, calendar: true } } }],
    vault: { seed: SEED },
  });
  const keyring = await startKeyring();
  t.after(async () => {
    await keyring.stop();
    await backend.stop();
  });
  const home = join(work, "home");
  const env = { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" };
  // A first start signs in through the core and ends; the second start's window restores that session.
  const first = await startApp({ env });
  assert.equal((await call(first.conn, "auth_login", { email: EMAIL, password: PASSWORD, expectGuestUpgrade: false })).ok, true);
  await first.stop();
  const app = await startApp({ env });
  t.after(() => app.stop());
  const stream = await eventStream(app.conn);
  t.after(() => stream.close());
  const x = display.x;
  const window = await findWindow(x, app.conn.pid, "NIVORA");
  const look = (request, accept, what) => settled(app.conn, stream, { ...request, selectors: [CURTAIN, ...(request.selectors ?? [])] }, (page) => page.elements[CURTAIN] === null && accept(page), { what });
  const shoot = async (name) => {
    await x("xdotool", "mousemove", "0", "0");
    await x("import", "-window", "root", join(artifactsDir, name));
  };

  let page = await look({ texts: ["Позже"] }, (p) => p.texts["Позже"] !== null, "the computer access frame");
  await clickBox(x, window, page.texts["Позже"]);
  // The sidebar starts folded with one chat: the sections open from the app menu.
  const open = async (section) => {
    const button = await look({ selectors: [".app-menu-button"] }, (p) => p.screen === "shell" && p.elements[".app-menu-button"] !== null, "the menu button");
    await clickBox(x, window, button.elements[".app-menu-button"]);
    const item = `.app-menu-${section}`;
    const menu = await look({ selectors: [item] }, (p) => p.elements[item] !== null, `the menu entry ${section}`);
    await clickBox(x, window, menu.elements[item]);
  };

  await open("finance");
  const expense = '.finance-operation[data-operation-id="op-1"]';
  page = await look({ selectors: [expense, ".section-header", ".finance-total"] }, (p) => p.elements[expense] !== null, "the synced expense");
  // The page's own style sheets apply in the real window.
  assert.equal(page.elements[".section-header"].display, "flex");
  assert.equal(page.elements[expense].display, "flex");
  await shoot("gtk-section-finance.png");

  await open("notes");
  const note = '.notes-row[data-note-id="note-1"]';
  page = await look({ selectors: [note, ".notes-item"] }, (p) => p.elements[note] !== null && p.elements[".notes-item"] !== null, "the synced note with its boxes");
  assert.equal(page.elements[".notes-item"].display, "flex");
  await shoot("gtk-section-notes.png");

  await open("calendar");
  const chip = ".calendar-chip";
  page = await look({ selectors: [chip, ".calendar-grid"] }, (p) => p.elements[chip] !== null, "the synced event in the month");
  assert.equal(page.elements[".calendar-grid"].display, "grid");
  await shoot("gtk-section-calendar.png");

  await open("memory");
  page = await look({ selectors: [".memory-entry", ".memory-page"] }, (p) => p.elements[".memory-entry"] !== null, "the synced memory entry");
  assert.equal(page.elements[".memory-entry"].display, "flex");
  await shoot("gtk-section-memory.png");
});
