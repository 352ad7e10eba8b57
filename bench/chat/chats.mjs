// With 1,000 stored chats of 50 messages each: the time from page start to an interactive sidebar, the time to
// open a chat, and the search dialog's time per keystroke, in the real core's test mode and headless Chromium.
// Each is printed with its ratio to the goal (300 ms, 100 ms, 50 ms); below 1 meets it.
// The page's work is what is timed: the chats reach the page from memory in place of the core's
// `chat_store_load` (whose transfer through the test mode's HTTP channel is printed on its own:
// in the app the web view's message bridge carries it).
import { randomUUID } from "node:crypto";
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

const backend = await startFakeBackend({ auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } } });
const keyring = await startKeyring();
const app = await startApp({ env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
const browser = await launchBrowser();
try {
  const chats = Array.from({ length: CHATS }, (_, index) => JSON.stringify(chat(index)));
  // The core's own answer for comparison: the same chats stored and read back through the test channel.
  for (const [index, text] of chats.slice(0, 100).entries()) await call(app.conn, "chat_store_write", { chatId: JSON.parse(text).id, content: chats[index] });
  const loadStarted = Date.now();
  await call(app.conn, "chat_store_load", {});
  const channelMs = Date.now() - loadStarted;

  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  await context.addInitScript((stored) => {
    localStorage.setItem("nivora-computer-consent-decision-v1", "deferred");
    localStorage.setItem("nivora-onboarding-v1", "done");
    // The bridge installs the command channel after this script: its chat store calls answer from memory.
    let bridge;
    Object.defineProperty(window, "__NIVORA_IPC__", {
      configurable: true,
      get: () => bridge,
      set(value) {
        const invoke = value.invoke.bind(value);
        bridge = {
          ...value,
          invoke: (cmd, args) =>
            cmd === "chat_store_load" ? Promise.resolve(stored) : cmd === "chat_store_write" || cmd === "chat_store_index" ? Promise.resolve(null) : invoke(cmd, args),
        };
      },
    });
  }, chats);
  const page = await context.newPage();
  const query = new URLSearchParams({ token: app.conn.token, label: "main" });
  await page.goto(`http://127.0.0.1:${app.conn.port}/__nivora/open?${query}`);
  // Interactive: the shell is shown with the list drawn (the sign-in with the loopback backend included).
  await page.waitForFunction(() => document.querySelector('[data-screen="shell"] .chat-list-item') !== null, null, { timeout: 60_000, polling: "raf" }).catch(async (error) => {
    await page.screenshot({ path: "/tmp/chat-fast/bench-fail.png" });
    throw error;
  });
  const ready = await page.evaluate(() => performance.getEntriesByName("nivora:chats-preloaded")[0]?.startTime ?? NaN);
  const drawn = await page.evaluate(() => document.querySelectorAll(".chat-list-item").length);
  // The sidebar drawn again from the store: folded and opened, timed to the frame after.
  const render = await page.evaluate(async () => {
    const toggle = document.querySelector(".app-header button");
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    toggle.click();
    await frame();
    const started = performance.now();
    toggle.click();
    await frame();
    if (document.querySelector(".chat-list-item") === null) throw new Error("the sidebar did not come back");
    return performance.now() - started;
  });
  const sidebar = ready + render;

  const open = await page.evaluate(async () => {
    const times = [];
    const items = [...document.querySelectorAll(".chat-list-item .chat-list-open")].slice(2, 12);
    for (const button of items) {
      const started = performance.now();
      button.click();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      if (document.querySelectorAll(".message-row").length === 0) throw new Error("the chat did not open");
      times.push(performance.now() - started);
    }
    return times.reduce((a, b) => a + b, 0) / times.length;
  });

  await page.keyboard.press("Control+k");
  await page.locator(".search-dialog input").waitFor();
  const keystroke = await page.evaluate(async () => {
    const input = document.querySelector(".search-dialog input");
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const times = [];
    let text = "";
    for (const letter of "продажи квартал") {
      text += letter;
      const started = performance.now();
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      // The results follow the query once the deferred render has run.
      while (!document.querySelector(".search-results")) await new Promise((resolve) => setTimeout(resolve, 0));
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      times.push(performance.now() - started);
    }
    return times.reduce((a, b) => a + b, 0) / times.length;
  });

  const line = (name, ms, goal) => console.log(`${name}: ${ms.toFixed(1)} ms (goal ${goal} ms, ratio ${(ms / goal).toFixed(2)})`);
  console.log(`chat surface with ${CHATS} chats of ${MESSAGES} messages (${drawn} sidebar rows drawn)`);
  console.log(`page start to chats ready: ${ready.toFixed(1)} ms; sidebar drawn: ${render.toFixed(1)} ms`);
  line("page start to interactive sidebar", sidebar, GOALS.sidebar);
  line("open a chat", open, GOALS.open);
  line("search per keystroke", keystroke, GOALS.keystroke);
  console.log(`(core chat_store_load of 100 of these chats through the test channel: ${channelMs} ms)`);
} finally {
  await browser.close();
  await app.stop();
  await keyring.stop();
  await backend.stop();
}
