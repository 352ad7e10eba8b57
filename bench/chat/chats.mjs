// With 1,000 and 10,000 stored chats of 50 messages each (the counts are the arguments), side by side: the time
// from page start to an interactive sidebar, the time to open a chat, and the search dialog's time per keystroke,
// in the real core's test mode and headless Chromium. Each is printed with its ratio to the goal (300 ms, 100 ms,
// 50 ms); below 1 meets it. The chats are stored through the core's chat store (a fresh app and profile per
// count) and the page reads them back the way it does at every start.
// Beside each wall time: the page's main-thread busy time (the browser's task duration) and, for the core's
// commands, the core process's processor time, so a loaded machine can be told from slow code.
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { call, launchBrowser, startApp, startFakeBackend, startKeyring } from "../../tests/e2e/lib/nivora.mjs";

const COUNTS = process.argv.slice(2).map(Number).filter((count) => Number.isInteger(count) && count > 0);
if (COUNTS.length === 0) COUNTS.push(1000, 10000);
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
    if (document.querySelector('[data-screen="shell"] .chat-list-item .chat-list-open') !== null) {
      performance.mark("bench:sidebar");
      window.benchSidebarShown?.();
    } else requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
}

/**
 * Resolves once a page of `context` has marked its sidebar. The page calls in itself: polling it from here
 * (Playwright's waitForFunction) puts Playwright's own script into the page while it starts, about 10 ms
 * of its main thread that the page's start would be charged with.
 */
async function sidebarShown(context) {
  let shown;
  const called = new Promise((resolve) => (shown = resolve));
  await context.exposeBinding("benchSidebarShown", () => shown());
  return () => {
    let timer;
    const limit = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("the sidebar did not show within 60 s")), 60_000)));
    return Promise.race([called, limit]).finally(() => clearTimeout(timer));
  };
}

const backend = await startFakeBackend({ auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } } });
const keyring = await startKeyring();
const browser = await launchBrowser();
const TYPED = "продажи номер";

/** The page's figures with `count` stored chats, in an app of its own with a fresh profile. */
async function measure(count) {
  const app = await startApp({ env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
  try {
    // The reference: the same page start with no stored chat. The run's very first page start is a cold one
    // (the browser's and the core's first page) and is not measured: the reference is the median of the three
    // starts after it, warm like the measured starts, restoring the same stored session with zero chats, so
    // the two differ by the chats alone. A single page start varies by a hundred milliseconds and more on a
    // shared machine, so the sidebar's figure is a median of three starts too.
    const startPage = async () => {
      const empty = await browser.newContext({ viewport: { width: 1180, height: 820 } });
      await empty.addInitScript(prepare);
      const emptyShown = await sidebarShown(empty);
      const emptyPage = await empty.newPage();
      const commands = [];
      emptyPage.on("request", (request) => {
        if (request.url().endsWith("/__nivora/invoke")) commands.push(JSON.parse(request.postData() ?? "{}").cmd);
      });

      await emptyPage.goto(`http://127.0.0.1:${app.conn.port}/__nivora/open?${new URLSearchParams({ token: app.conn.token, label: "main" })}`);
      await emptyShown();
      const at = await emptyPage.evaluate(() => performance.getEntriesByName("bench:sidebar")[0].startTime);
      await empty.close();
      return { at, guest: commands.includes("auth_guest") };
    };
    const storedChats = async () => {
      const reply = await call(app.conn, "chat_store_heads", {});
      if (!reply.ok) throw new Error(`chat_store_heads: ${reply.error}`);
      return reply.value;
    };
    const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
    await startPage();
    const references = [await startPage(), await startPage(), await startPage()];
    if (references.some((start) => start.guest)) throw new Error("the reference start signed in as a new guest instead of restoring the stored session");
    const reference = { at: median(references.map((start) => start.at)) };
    const left = await storedChats();
    if (!Array.isArray(left) || left.length > 0) throw new Error(`the reference start left stored chats: ${JSON.stringify(left).slice(0, 200)}`);

    let bytes = 0;
    const ids = [];
    for (let at = 0; at < count; at += 16) {
      const batch = Array.from({ length: Math.min(16, count - at) }, (_, offset) => chat(at + offset));
      await Promise.all(
        batch.map((entry) => {
          const content = JSON.stringify(entry);
          bytes += Buffer.byteLength(content);
          ids.push(entry.id);
          return call(app.conn, "chat_store_write", { chatId: entry.id, content });
        }),
      );
    }
    await call(app.conn, "chat_store_index", { ids: ids.reverse() });

    // The core's side: every chat whole (the reference) against the heads the sidebar starts from.
    const whole = await timedCall(app.conn, "chat_store_load", {});
    const heads = await timedCall(app.conn, "chat_store_heads", {});

    // Two page starts with the chats for the sidebar's median; the third is the page measured on.
    const starts = [(await startPage()).at, (await startPage()).at];
    const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    await context.addInitScript(prepare);
    const shown = await sidebarShown(context);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const busyMs = async () => ((await cdp.send("Performance.getMetrics")).metrics.find((metric) => metric.name === "TaskDuration")?.value ?? NaN) * 1000;
    const query = new URLSearchParams({ token: app.conn.token, label: "main" });
    await page.goto(`http://127.0.0.1:${app.conn.port}/__nivora/open?${query}`);
    const mark = (name) => page.evaluate((wanted) => performance.getEntriesByName(wanted)[0]?.startTime ?? null, name);
    await shown();
    const sidebar = median([...starts, await mark("bench:sidebar")]);
    const sidebarBusy = await busyMs();
    const preloaded = await mark("nivora:chats-preloaded");
    const drawn = await page.evaluate(() => document.querySelectorAll(".chat-list-item").length);
    await page.waitForFunction(() => performance.getEntriesByName("nivora:chats-bodies-loaded").length > 0, null, { timeout: 300_000, polling: 100 });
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

    // The search dialog, typed letter by letter twice: each keystroke timed to the frame that shows the results
    // of the query typed so far (the list says which query it shows), and the results of both rounds compared.
    const typeQuery = () =>
      page.evaluate(async (text) => {
        const input = document.querySelector(".search-dialog input");
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        const shows = (wanted) => document.querySelector(".search-results")?.getAttribute("data-query") === wanted;
        const times = [];
        const counts = [];
        let typed = "";
        for (const letter of text) {
          typed += letter;
          const started = performance.now();
          setter.call(input, typed);
          input.dispatchEvent(new Event("input", { bubbles: true }));
          while (!shows(typed)) await new Promise((resolve) => setTimeout(resolve, 0));
          await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
          times.push(performance.now() - started);
          counts.push(document.querySelectorAll(".search-result").length);
        }
        const results = [...document.querySelectorAll(".search-result")].map((element) => element.getAttribute("data-hit"));
        setter.call(input, "");
        input.dispatchEvent(new Event("input", { bubbles: true }));
        while (!shows("")) await new Promise((resolve) => setTimeout(resolve, 0));
        return { mean: times.reduce((a, b) => a + b, 0) / times.length, counts, results };
      }, TYPED);
    await page.keyboard.press("Control+k");
    await page.locator(".search-dialog input").waitFor();
    const busyBeforeSearch = await busyMs();
    const first = await typeQuery();
    const keystrokeBusy = (await busyMs() - busyBeforeSearch) / TYPED.length;
    const second = await typeQuery();
    const same = JSON.stringify(first.results) === JSON.stringify(second.results) && JSON.stringify(first.counts) === JSON.stringify(second.counts);
    await context.close();
    return {
      count,
      bytes,
      drawn,
      sidebar,
      sidebarBusy,
      emptySidebar: reference.at,
      open,
      openBusy,
      keystroke: (first.mean + second.mean) / 2,
      keystrokeBusy,
      hits: first.results.length,
      counts: first.counts,
      same,
      preloaded,
      bodies,
      heads,
      whole,
    };
  } finally {
    await app.stop();
  }
}

try {
  const runs = [];
  for (const count of COUNTS) runs.push(await measure(count));
  const width = 34;
  const cells = (format) => runs.map((run) => format(run).padStart(width)).join(" |");
  const row = (name, format) => console.log(`${name.padEnd(58)}|${cells(format)}`);
  const ms = (value) => `${value.toFixed(1)} ms`;
  const goal = (value, limit) => `${ms(value)} (ratio to goal ${(value / limit).toFixed(2)})`;
  console.log(`chat surface with stored chats of ${MESSAGES} messages, side by side (the goals hold at ${COUNTS[COUNTS.length - 1]} chats)`);
  row("stored chats", (run) => `${run.count}`);
  row("  chat files; sidebar rows drawn", (run) => `${(run.bytes / 1e6).toFixed(1)} MB; ${run.drawn} rows`);
  row(`page start to sidebar, median of 3 (goal ${GOALS.sidebar} ms)`, (run) => goal(run.sidebar, GOALS.sidebar));
  row("  page main thread busy (the last start)", (run) => ms(run.sidebarBusy));
  row("  the same page start with no stored chat", (run) => `${ms(run.emptySidebar)} (chats add ${ms(run.sidebar - run.emptySidebar)})`);
  row(`open a chat (goal ${GOALS.open} ms)`, (run) => goal(run.open, GOALS.open));
  row("  page main thread busy", (run) => ms(run.openBusy));
  row(`search per keystroke (goal ${GOALS.keystroke} ms)`, (run) => goal(run.keystroke, GOALS.keystroke));
  row("  page main thread busy", (run) => ms(run.keystrokeBusy));
  row(`  "${TYPED}": results; the same in both rounds`, (run) => `${run.hits}; ${run.same ? "yes" : "NO"}`);
  row("  results after each letter", (run) => run.counts.join(","));
  row("  chats from the disk at; every chat's messages at", (run) => `${ms(run.preloaded)}; ${(run.bodies / 1000).toFixed(1)} s`);
  row("  core: chat_store_heads through the test channel", (run) => `${ms(run.heads.wall)}, ${((run.heads.wall * 1000) / run.count).toFixed(1)} us/chat`);
  row("    core processor", (run) => `${run.heads.cpu.toFixed(0)} ms, ${((run.heads.cpu * 1000) / run.count).toFixed(1)} us/chat`);
  row("  core: chat_store_load of every chat whole (reference)", (run) => `${ms(run.whole.wall)} (heads' ratio ${(run.heads.wall / run.whole.wall).toFixed(2)})`);
  const last = runs[runs.length - 1];
  const met = last.sidebar < GOALS.sidebar && last.open < GOALS.open && last.keystroke < GOALS.keystroke && runs.every((run) => run.same);
  console.log(
    `goal at ${last.count} chats: sidebar < ${GOALS.sidebar} ms, open < ${GOALS.open} ms, keystroke < ${GOALS.keystroke} ms, the same results every time: ${met ? "met" : "NOT MET"}`,
  );
} finally {
  await browser.close();
  await keyring.stop();
  await backend.stop();
}
