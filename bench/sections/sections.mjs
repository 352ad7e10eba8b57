// With 10,000 notes and 10,000 finance operations on the account (another device wrote them): the time from
// opening each section on a fresh profile to its page showing everything synced (goal < 1 s each), a search
// keystroke over the notes (goal < 50 ms), and the page's JavaScript heap with all of it loaded, against the
// same page with empty sections measured in the same run. The real core in test mode, the fake backend,
// headless Chromium; each time is printed with its ratio to the goal (below 1 meets it).
import { call, launchBrowser, startApp, startFakeBackend, startKeyring } from "../../tests/e2e/lib/nivora.mjs";

const COUNT = 10_000;
const GOALS = { finance: 1000, notes: 1000, keystroke: 50 };
const EMAIL = "bench@example.ru";
const PASSWORD = "bench-1";
const WORDS = "замок ключ дача ремонт краска обои плитка отчёт договор счёт поставка клиент молоко хлеб сыр поездка билеты отель врач анализы".split(" ");
const CARD = "fa000000-0000-4000-8100-000000000001";
const CATEGORIES = Array.from({ length: 19 }, (_, index) => `fa000000-0000-4000-8000-${String(index + 1).padStart(12, "0")}`);

const pad = (value) => String(value).padStart(2, "0");
const dateOf = (daysAgo) => {
  const at = new Date(Date.now() - daysAgo * 86_400_000);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
};
const base = Date.now() - COUNT * 1000;

function notes() {
  return Array.from({ length: COUNT }, (_, index) => {
    const words = Array.from({ length: 40 }, (_, n) => WORDS[(index * 7 + n * 3) % WORDS.length]);
    return {
      id: `note-${index}`,
      kind: "note",
      updatedAt: base + index * 1000,
      data: { title: `Заметка ${index} ${WORDS[index % WORDS.length]}`, body: `${words.join(" ")}\n- [ ] ${WORDS[(index + 3) % WORDS.length]}\n- [x] ${WORDS[(index + 5) % WORDS.length]}`, source: "form", createdAt: new Date(base + index * 1000).toISOString() },
    };
  });
}

function operations() {
  const records = [{ id: CARD, kind: "account", updatedAt: 1, data: { name: "Карта", type: "card", currency: "RUB", openingBalance: 0, source: "manual" } }];
  let total = 0;
  for (let index = 0; index < COUNT; index += 1) {
    const amount = 10_000 + ((index * 137) % 500_000);
    total -= amount;
    records.push({
      id: `op-${index}`,
      kind: "operation",
      updatedAt: base + index,
      data: { type: "expense", accountId: CARD, date: dateOf(index % 365), amount, currency: "RUB", categoryId: CATEGORIES[index % CATEGORIES.length], counterparty: `Магазин ${index % 300}`, source: "form", createdAt: base + index },
    });
  }
  return { records, total };
}

const finance = operations();
const money = (kopecks) => new Intl.NumberFormat("ru-RU", { style: "currency", currency: "RUB", currencyDisplay: "narrowSymbol", minimumFractionDigits: kopecks % 100 === 0 ? 0 : 2, maximumFractionDigits: 2 }).format(kopecks / 100).replace("-", "−");
const CONFIG = { serviceEnabled: true, signup: { guestEnabled: false, registrationEnabled: true, freeSeatsAvailable: true }, features: { finance: true, memory: false }, sections: { notes: true, calendar: false } };
const ME = { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" };

const backend = await startFakeBackend({
  auth: { accounts: [{ email: EMAIL, password: PASSWORD }, { email: "empty@example.ru", password: PASSWORD }], me: ME },
  routes: [{ method: "GET", path: "/config", body: CONFIG }],
  vault: { seed: [{ email: EMAIL, section: "notes", records: notes() }, { email: EMAIL, section: "finance", records: finance.records }] },
});
const keyring = await startKeyring();
const app = await startApp({ env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
const browser = await launchBrowser();

function prepare() {
  localStorage.setItem("nivora-computer-consent-decision-v1", "deferred");
  localStorage.setItem("nivora-onboarding-v1", "done");
  localStorage.setItem("nivora-sidebar", "open");
}

/** A fresh page of the account: its local copies start empty, so opening a section is its first sync. */
async function freshPage(email) {
  const login = await call(app.conn, "auth_login", { email, password: PASSWORD, expectGuestUpgrade: false });
  if (!login.ok) throw new Error(`auth_login: ${JSON.stringify(login)}`);
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  await context.addInitScript(prepare);
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${app.conn.port}/__nivora/open?${new URLSearchParams({ token: app.conn.token, label: "main" })}`);
  await page.locator('.section-tile[data-section="notes"]').waitFor({ timeout: 60_000 });
  return { context, page };
}

/** Opens a section by its tile; the time until `ready` holds in the page. */
async function openTimed(page, section, ready, argument) {
  return page.evaluate(
    async ({ section, ready, argument }) => {
      const check = new Function("argument", ready);
      const started = performance.now();
      document.querySelector(`.section-tile[data-section="${section}"]`).click();
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      for (;;) {
        await frame();
        if (check(argument)) return performance.now() - started;
        if (performance.now() - started > 120_000) throw new Error(`${section} never got ready`);
      }
    },
    { section, ready, argument },
  );
}

async function heapMb(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return usedSize / 1_048_576;
}

const ratio = (ms, goal) => `${ms.toFixed(0)} ms (ratio to the ${goal} ms goal: ${(ms / goal).toFixed(2)})`;
try {
  // The reference: the same pages of an account whose sections are empty.
  const empty = await freshPage("empty@example.ru");
  await openTimed(empty.page, "finance", "return document.querySelector('.section-empty') !== null");
  await openTimed(empty.page, "notes", "return document.querySelector('.section-empty') !== null");
  const emptyHeap = await heapMb(empty.page);
  await empty.context.close();

  const { page, context } = await freshPage(EMAIL);
  const total = money(finance.total);
  const financeMs = await openTimed(page, "finance", "return document.querySelector('.finance-operation') !== null && document.querySelector('.finance-total')?.textContent === argument", total);
  const notesMs = await openTimed(page, "notes", `return document.querySelector('.notes-row[data-note-id="note-${COUNT - 1}"]') !== null`);
  // The index is made while the page is idle after the sync; the keystrokes come after that, as a person's do.
  await page.waitForTimeout(1000);
  let found = "";
  const keystrokes = await page.evaluate(async (word) => {
    const input = document.querySelector(".notes-search input");
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const times = [];
    for (let length = 1; length <= word.length; length += 1) {
      const started = performance.now();
      setter.call(input, word.slice(0, length));
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await frame();
      times.push(performance.now() - started);
    }
    // What the search shows is read before the field is cleared: a search that finds nothing is no result.
    const shown = { title: document.querySelector(".notes-group-title")?.textContent ?? "", ids: [...document.querySelectorAll(".notes-row")].map((row) => row.getAttribute("data-note-id")) };
    setter.call(input, "");
    input.dispatchEvent(new Event("input", { bubbles: true }));
    return { times, shown };
  }, "замок ключ").then(({ times, shown }) => {
    const byId = new Map(notes().map((note) => [note.id, `${note.data.title} ${note.data.body}`.toLowerCase()]));
    if (shown.ids.length === 0) throw new Error(`the notes search for "замок ключ" showed nothing (group title: "${shown.title}")`);
    const wrong = shown.ids.filter((id) => !["замок", "ключ"].every((word) => byId.get(id)?.includes(word)));
    if (wrong.length > 0) throw new Error(`the notes search showed ${wrong.length} notes without both words: ${wrong.slice(0, 5).join(", ")}`);
    found = `${shown.title}, ${shown.ids.length} shown`;
    return times;
  });
  const heap = await heapMb(page);
  await context.close();

  const sorted = [...keystrokes].sort((a, b) => a - b);
  console.log(`sections: first sync of ${COUNT} finance operations to an interactive finance page: ${ratio(financeMs, GOALS.finance)}`);
  console.log(`sections: first sync of ${COUNT} notes to an interactive notes page: ${ratio(notesMs, GOALS.notes)}`);
  console.log(`sections: search keystroke over ${COUNT} notes ("замок ключ", ${keystrokes.length} keystrokes, ${found}): median ${ratio(sorted[Math.floor(sorted.length / 2)], GOALS.keystroke)}, slowest ${sorted[sorted.length - 1].toFixed(0)} ms`);
  console.log(`sections: page heap with them loaded: ${heap.toFixed(1)} MB, with empty sections ${emptyHeap.toFixed(1)} MB (ratio ${(heap / emptyHeap).toFixed(2)})`);
} finally {
  await browser.close();
  await app.stop();
  await keyring.stop();
  await backend.stop();
}
