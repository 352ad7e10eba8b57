// With 1,000 stored chats of 50 messages each: the time from page start to an interactive sidebar, the time to
// open a chat, and the search dialog's time per keystroke, in the real core's test mode and headless Chromium.
// Each is printed with its ratio to the goal (300 ms, 100 ms, 50 ms); below 1 meets it. The chats are stored
// through the core's chat store and the page reads them back the way it does at every start.
// Beside each wall time: the page's main-thread busy time (the browser's task duration) and, for the core's
// commands, the core process's processor time, so a loaded machine can be told from slow code.
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { call, launchBrowser, startApp, startFakeBackend, startKeyring } from "../../tests/e2e/lib/nivora.mjs";

const CHATS = 1000;
const MESSAGES = 50;
const GOALS = { sidebar: 300, open: 100, keystroke: 50 };
const WORDS = "отчёт таблица счёт договор письмо сумма квартал продажи клиент поставка оплата акт склад проект".split(" ");

function chat(index) {
  const at = (offset) => new Date(Date.UTC(2026, 0, 1) + index * 3_600_000 + offset * 1000).toISOString();
  const messages = Array.from({ length: MESSAGES }, (_, n) => ({
    id: randomUUID(),
    role: n % 2 === 0 ? "user" : "assistant",
    content: `${WORDS[(index + n) % WORDS.length]} ${WORDS[(index * 7 + n) % WORDS.length]} номер ${index}-${n}: ${"подробности задачи ".repeat(6)}`,
    createdAt: at(n),
  }));
  return { id: randomUUID(), title: `Задача ${index} ${WORDS[index % WORDS.length]}`, titleSource: "user", createdAt: at(0), updatedAt: at(MESSAGES), messages };
}

/** Processor time of a process so far, in ms (user + system). */
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

async function timedCall(conn, cmd, args) {
  const cpu = cpuMs(conn.pid);
  const started = performance.now();
  const reply = await call(conn, cmd, args, { timeoutMs: 120_000 });
  if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
  return { wall: performance.now() - started, cpu: cpuMs(conn.pid) - cpu, reply };
}

function prepare() {
  localStorage.setItem("nivora-computer-consent-decision-v1", "deferred");
  localStorage.setItem("nivora-onboarding-v1", "done");
  localStorage.setItem("nivora-sidebar", "open");
  // The first frame that shows the shell with the chat list: the sidebar is interactive from then on.
  const watch = () => {
    if (document.querySelector('[data-screen="shell"] .chat-list-item .chat-list-open') !== null) performance.mark("bench:sidebar");
    else requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
}

const backend = await startFakeBackend({ auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } } });
const keyring = await startKeyring();
const app = await startApp({ env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
const browser = await launchBrowser();
try {
  // The reference: the same page start with no stored chat. The run's very first page start is a cold one
  // (the browser's and the core's first page) and is not measured: the reference is the start after it, warm
  // like the measured start, restoring the same stored session with zero chats, so the two differ by the
  // chats alone.
  const startEmpty = async () => {
    const empty = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    await empty.addInitScript(prepare);
    const emptyPage = await empty.newPage();
    const commands = [];
    emptyPage.on("request", (request) => {
      if (request.url().endsWith("/__nivora/invoke")) commands.push(JSON.parse(request.postData() ?? "{}").cmd);
    });

    await emptyPage.goto(`http://127.0.0.1:${app.conn.port}/__nivora/open?${new URLSearchParams({ token: app.conn.token, label: "main" })}`);
    await emptyPage.waitForFunction(() => performance.getEntriesByName("bench:sidebar").length > 0, null, { timeout: 60_000, polling: 50 });
    const at = await emptyPage.evaluate(() => performance.getEntriesByName("bench:sidebar")[0].startTime);
    await empty.close();
    return { at, guest: commands.includes("auth_guest") };
  };
  const storedChats = async () => {
    const reply = await call(app.conn, "chat_store_heads", {});
    if (!reply.ok) throw new Error(`chat_store_heads: ${reply.error}`);
    return reply.value;
  };
  await startEmpty();
  const reference = await startEmpty();
  if (reference.guest) throw new Error("the reference start signed in as a new guest instead of restoring the stored session");
  const emptySidebar = reference.at;
  const left = await storedChats();
  if (!Array.isArray(left) || left.length > 0) throw new Error(`the reference start left stored chats: ${JSON.stringify(left).slice(0, 200)}`);

  const chats = Array.from({ length: CHATS }, (_, index) => chat(index));
  for (let at = 0; at < chats.length; at += 16) {
    await Promise.all(chats.slice(at, at + 16).map((entry) => call(app.conn, "chat_store_write", { chatId: entry.id, content: JSON.stringify(entry) })));
  }
  await call(app.conn, "chat_store_index", { ids: chats.map((entry) => entry.id).reverse() });
  const bytes = chats.reduce((sum, entry) => sum + Buffer.byteLength(JSON.stringify(entry)), 0);

  // The core's side: every chat whole (the reference) against the heads the sidebar starts from.
  const whole = await timedCall(app.conn, "chat_store_load", {});
  const heads = await timedCall(app.conn, "chat_store_heads", {});

  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  await context.addInitScript(prepare);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const busyMs = async () => ((await cdp.send("Performance.getMetrics")).metrics.find((metric) => metric.name === "TaskDuration")?.value ?? NaN) * 1000;
  const query = new URLSearchParams({ token: app.conn.token, label: "main" });
  await page.goto(`http://127.0.0.1:${app.conn.port}/__nivora/open?${query}`);
  const mark = (name) => page.evaluate((wanted) => performance.getEntriesByName(wanted)[0]?.startTime ?? null, name);
  await page.waitForFunction(() => performance.getEntriesByName("bench:sidebar").length > 0, null, { timeout: 60_000, polling: 50 });
  const sidebar = await mark("bench:sidebar");
  const sidebarBusy = await busyMs();
  const preloaded = await mark("nivora:chats-preloaded");
  const drawn = await page.evaluate(() => document.querySelectorAll(".chat-list-item").length);
  await page.waitForFunction(() => performance.getEntriesByName("nivora:chats-bodies-loaded").length > 0, null, { timeout: 120_000, polling: 100 });
  const bodies = await mark("nivora:chats-bodies-loaded");

  // Opening a chat: the click to the frame that shows its messages.
  const busyBeforeOpen = await busyMs();
  const open = await page.evaluate(async () => {
    const times = [];
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    for (let index = 2; index < 12; index += 1) {
      const item = document.querySelectorAll(".chat-list-item")[index];
      const before = document.querySelector(".message-row")?.getAttribute("data-message-id");
      const started = performance.now();
      item.querySelector(".chat-list-open").click();
      await frame();
      while (document.querySelector(".message-row")?.getAttribute("data-message-id") === before) await frame();
      times.push(performance.now() - started);
    }
    return times.reduce((a, b) => a + b, 0) / times.length;
  });
  const openBusy = (await busyMs() - busyBeforeOpen) / 10;

  await page.keyboard.press("Control+k");
  await page.locator(".search-dialog input").waitFor();
  const typed = "продажи номер";
  const busyBeforeSearch = await busyMs();
  const keystroke = await page.evaluate(async (text) => {
    const input = document.querySelector(".search-dialog input");
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const times = [];
    let query = "";
    for (const letter of text) {
      query += letter;
      const started = performance.now();
      setter.call(input, query);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      // The results follow the query once the deferred render has run.
      while (!document.querySelector(".search-results")) await new Promise((resolve) => setTimeout(resolve, 0));
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      times.push(performance.now() - started);
    }
    return times.reduce((a, b) => a + b, 0) / times.length;
  }, typed);
  const keystrokeBusy = (await busyMs() - busyBeforeSearch) / typed.length;
  const hits = await page.evaluate(() => document.querySelectorAll(".search-result").length);

  const line = (name, ms, goal, busy) => console.log(`${name}: ${ms.toFixed(1)} ms (goal ${goal} ms, ratio ${(ms / goal).toFixed(2)}; page main thread busy ${busy.toFixed(1)} ms)`);
  console.log(`chat surface with ${CHATS} stored chats of ${MESSAGES} messages (${(bytes / 1e6).toFixed(1)} MB; ${drawn} sidebar rows drawn)`);
  line("page start to interactive sidebar", sidebar, GOALS.sidebar, sidebarBusy);
  console.log(`  the same page start with no stored chat: ${emptySidebar.toFixed(1)} ms; the chats add ${(sidebar - emptySidebar).toFixed(1)} ms (ratio ${(sidebar / emptySidebar).toFixed(2)})`);
  line("open a chat", open, GOALS.open, openBusy);
  line("search per keystroke", keystroke, GOALS.keystroke, keystrokeBusy);
  console.log(`  chats from the disk at ${preloaded.toFixed(1)} ms; every chat's messages in the page at ${bodies.toFixed(1)} ms; "${typed}": ${hits} results`);
  const core = (name, measured) => `${name} ${measured.wall.toFixed(1)} ms (core processor ${measured.cpu.toFixed(0)} ms)`;
  console.log(`  core through the test channel: ${core("chat_store_heads", heads)} against ${core("chat_store_load of every chat whole", whole)}, ratio ${(heads.wall / whole.wall).toFixed(2)}`);
} finally {
  await browser.close();
  await app.stop();
  await keyring.stop();
  await backend.stop();
}
