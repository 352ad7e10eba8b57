// The personal sections in the real GTK window: an account whose vault already holds an expense, a note, an
// event and a memory entry (another device wrote them); the window syncs them in and draws each section with
// its own styles. In finance a request typed into the page's composer is recorded and shows in the section's
// history, the plan shows its bars and turns a monthly bill into a plan, and the categories page opens the icon
// catalogue; the calendar's month label opens the month picker. Screenshots go under build/artifacts/.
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
const comms = "fa000000-0000-4000-8000-000000000007";
// The same bill on the 13th of each of the three months before this one: the plan suggests making it regular.
const monthsAgo = (count) => {
  const at = new Date(now.getFullYear(), now.getMonth() - count, 13);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-13`;
};
const bills = [3, 2, 1].map((count) => ({
  id: `bill-${count}`,
  kind: "operation",
  updatedAt: 10 + count,
  data: { type: "expense", accountId: card, date: monthsAgo(count), amount: 65000, currency: "RUB", categoryId: comms, counterparty: "Ростелеком", source: "form", createdAt: 10 + count },
}));
// The scripted model of the finance page's own conversation.
const MODEL = [
  { when: { last_role: "user", any_contains: "coffee" }, error: { status: 402, code: "insufficient_credits", message: "Кредиты закончились", details: { available: 0 } } },
  { when: { has_tools: true, last_role: "user" }, reply: { tool_calls: [{ id: "f1", name: "finance_add", arguments: { operations: [{ type: "expense", amount: 640, category: "Такси", counterparty: "Ситимобил" }] } }] } },
  { when: { has_tools: true, last_role: "tool" }, reply: { content: "Записала такси на 640 ₽." } },
];
const SEED = [
  {
    email: EMAIL,
    section: "finance",
    records: [
      { id: card, kind: "account", updatedAt: 1, data: { name: "Карта", type: "card", currency: "RUB", openingBalance: 2500000, source: "manual" } },
      { id: "op-1", kind: "operation", updatedAt: 2, data: { type: "expense", accountId: card, date: today, amount: 64000, currency: "RUB", categoryId: taxi, counterparty: "Яндекс Go", source: "agent", createdAt: 2 } },
      { id: "op-2", kind: "operation", updatedAt: 3, data: { type: "income", accountId: card, date: today, amount: 8500000, currency: "RUB", categoryId: "fa000000-0000-4000-8000-000000000020", source: "form", createdAt: 3 } },
      ...bills,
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
    model: MODEL,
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

  // A request typed into the page's own composer; its history shows the day, the request, the record and the answer.
  const field = ".section-composer textarea";
  page = await look({ selectors: [field] }, (p) => p.elements[field] !== null, "the finance composer");
  await clickBox(x, window, page.elements[field]);
  await x("xdotool", "type", "--delay", "40", "такси 640");
  await x("xdotool", "key", "Return");
  const done = '.section-reply[data-task-status="completed"]';
  await look({ selectors: [done] }, (p) => p.elements[done] !== null, "the answer of the finance task");
  const historyButton = '.section-composer [aria-label="История раздела"]';
  page = await look({ selectors: [historyButton] }, (p) => p.elements[historyButton] !== null, "the history button");
  await clickBox(x, window, page.elements[historyButton]);
  page = await look(
    { selectors: [".section-history-day", ".section-history-row", ".section-history-user", ".section-history-composer"] },
    (p) => p.elements[".section-history-row"] !== null && p.elements[".section-history-user"] !== null,
    "the history with the task's record",
  );
  assert.equal(page.elements[".section-history-day"].text, "Сегодня");
  assert.match(page.elements[".section-history-row"].text, /Ситимобил/);
  assert.equal(page.elements[".section-history-composer"].display, "flex");
  await shoot("gtk-section-finance-history.png");
  // Undo from the history: the task's expense goes, as the record is still the version the task left.
  const undoButton = ".section-history-undo";
  page = await look({ selectors: [undoButton] }, (p) => p.elements[undoButton] !== null, "the history's undo button");
  await clickBox(x, window, page.elements[undoButton]);
  page = await look({ selectors: [undoButton] }, (p) => p.elements[undoButton]?.text === "Отменено", "the task undone from the history");
  await shoot("gtk-section-finance-history-undone.png");
  const closeHistory = '.section-history [aria-label="Закрыть"]';
  page = await look({ selectors: [closeHistory] }, (p) => p.elements[closeHistory] !== null, "the history's close button");
  await clickBox(x, window, page.elements[closeHistory]);

  // A request when the credits ran out: the reply offers to enter it by hand or to top up.
  page = await look({ selectors: [field] }, (p) => p.elements[field] !== null, "the finance composer again");
  await clickBox(x, window, page.elements[field]);
  await x("xdotool", "type", "--delay", "40", "coffee 300");
  await x("xdotool", "key", "Return");
  const topUp = '.section-reply[data-task-status="waiting_credits"] .section-top-up';
  page = await look({ selectors: [topUp, ".section-no-credits"] }, (p) => p.elements[topUp] !== null, "the no-credits reply with its top-up button");
  assert.equal(page.elements[topUp].text, "Пополнить");
  assert.equal(page.elements[".section-no-credits"].display, "flex");
  await shoot("gtk-section-finance-no-credits.png");

  // The plan: the bars of the months and the suggestion to make the monthly bill a plan, which writes it.
  page = await look({ selectors: [".finance-tab-plan"] }, (p) => p.elements[".finance-tab-plan"] !== null, "the plan tab");
  await clickBox(x, window, page.elements[".finance-tab-plan"]);
  page = await look({ texts: ["Скрыть ответ"], selectors: [".finance-chart"] }, (p) => p.texts["Скрыть ответ"] !== null && p.elements[".finance-chart"] !== null, "the plan under the reply");
  await clickBox(x, window, page.texts["Скрыть ответ"]);
  // The chart is a slider: clicked, it takes the keys; End shows the last day of the range with its balance.
  await clickBox(x, window, page.elements[".finance-chart"]);
  await x("xdotool", "mousemove", "0", "0");
  await x("xdotool", "key", "End");
  page = await look({ selectors: [".finance-chart", ".finance-chart-readout", ".finance-chart-selected"] }, (p) => p.elements[".finance-chart-selected"] !== null, "the chart's chosen day");
  assert.doesNotMatch(page.elements[".finance-chart-readout"].text, /Ведите по графику/);
  assert.match(page.elements[".finance-chart-readout"].text, /\d+ [а-я]+: /);
  await shoot("gtk-section-finance-chart.png");
  // The bars and the upcoming payments are below the chart: the wheel scrolls the page to them.
  await clickBox(x, window, page.elements[".finance-chart"]);
  for (let turn = 0; turn < 8; turn += 1) await x("xdotool", "click", "5");
  page = await look(
    { selectors: [".finance-bars-chart", ".finance-suggestion", ".finance-suggestions"] },
    (p) => p.elements[".finance-suggestion"] !== null && p.elements[".finance-bars-chart"] !== null && p.elements[".finance-suggestion"].y + p.elements[".finance-suggestion"].height < p.viewport.height,
    "the bars and the suggestion in view",
  );
  assert.match(page.elements[".finance-suggestion"].text, /Ростелеком/);
  assert.equal(page.elements[".finance-suggestions"].display, "flex");
  await shoot("gtk-section-finance-plan.png");
  page = await look({ texts: ["В план"] }, (p) => p.texts["В план"] !== null, "the suggestion's button");
  await clickBox(x, window, page.texts["В план"]);
  await look({ selectors: [".finance-suggestion"] }, (p) => p.elements[".finance-suggestion"] === null, "the suggestion taken into the plan");
  // The new monthly plan shows on the chart as expense markers; the quarter has two month lines.
  page = await look(
    { selectors: [".finance-chart", ".finance-chart-event.expense", ".finance-chart-month"] },
    (p) => p.elements[".finance-chart-event.expense"] !== null && p.elements[".finance-chart-month"] !== null,
    "the plan's markers on the chart",
  );
  for (let turn = 0; turn < 8; turn += 1) await x("xdotool", "click", "4");
  await shoot("gtk-section-finance-chart-markers.png");
  page = await look({ selectors: [".finance-tab-month"] }, (p) => p.elements[".finance-tab-month"] !== null, "the month tab");
  await clickBox(x, window, page.elements[".finance-tab-month"]);

  // The period label opens the picker with the months and the custom period's from and to dates.
  page = await look({ selectors: [".finance-period"] }, (p) => p.elements[".finance-period"] !== null, "the period label");
  await clickBox(x, window, page.elements[".finance-period"]);
  page = await look({ selectors: [".month-picker-dropdown", ".month-picker-range", ".month-picker-from input", ".month-picker-show"] }, (p) => p.elements[".month-picker-range"] !== null, "the custom period of the picker");
  assert.equal(page.elements[".month-picker-from input"].display === "none", false);
  await shoot("gtk-section-finance-period.png");
  await x("xdotool", "key", "Escape");

  // The categories page: a category's form with its icons, and the whole catalogue.
  page = await look({ selectors: [".finance-settings-button"] }, (p) => p.elements[".finance-settings-button"] !== null, "the settings button");
  await clickBox(x, window, page.elements[".finance-settings-button"]);
  page = await look({ selectors: [".finance-open-categories"] }, (p) => p.elements[".finance-open-categories"] !== null, "the categories entry");
  await clickBox(x, window, page.elements[".finance-open-categories"]);
  const taxiRow = `.finance-category-item[data-category-id="${taxi}"]`;
  page = await look({ selectors: [taxiRow] }, (p) => p.elements[taxiRow] !== null, "the taxi category");
  await clickBox(x, window, page.elements[taxiRow]);
  page = await look({ selectors: [".finance-all-icons"] }, (p) => p.elements[".finance-all-icons"] !== null, "the category form");
  await clickBox(x, window, page.elements[".finance-all-icons"]);
  page = await look({ selectors: [".finance-icon-picker", ".finance-icon-choice.selected", '.finance-icon-picker [data-icon="car-taxi-front"]'] }, (p) => p.elements[".finance-icon-picker"] !== null, "the icon catalogue");
  assert.equal(page.elements[".finance-icon-picker"].display, "flex");
  assert.notEqual(page.elements['.finance-icon-picker [data-icon="car-taxi-front"]'], null);
  await shoot("gtk-section-finance-categories.png");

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
  page = await look({ selectors: [".calendar-month-label"] }, (p) => p.elements[".calendar-month-label"] !== null, "the month label");
  await clickBox(x, window, page.elements[".calendar-month-label"]);
  page = await look({ selectors: [".month-picker-dropdown", ".month-picker-month.selected"] }, (p) => p.elements[".month-picker-dropdown"] !== null, "the month picker");
  assert.equal(page.elements[".month-picker-month.selected"].backgroundColor === "rgba(0, 0, 0, 0)", false);
  await shoot("gtk-section-calendar-months.png");
  await x("xdotool", "key", "Escape");

  await open("memory");
  page = await look({ selectors: [".memory-entry", ".memory-page"] }, (p) => p.elements[".memory-entry"] !== null, "the synced memory entry");
  assert.equal(page.elements[".memory-entry"].display, "flex");
  await shoot("gtk-section-memory.png");
});
