// Our browser extension's service worker against a model of the browser's extension API that keeps the
// one property of it the worker must live with: tab events reach the worker only once a listener of it is
// registered with the browser, which happens after the worker adds it, not at once. The page loads, as
// the browser sees them, are placed around the worker's own tabs.get.
import assert from "node:assert/strict";
import { join } from "node:path";
import { it } from "node:test";
import { pathToFileURL } from "node:url";
import { repoRoot } from "./lib/nivora.mjs";

const worker = pathToFileURL(join(repoRoot, "build", "extension", "service-worker.js")).href;
let loads = 0;

const turns = async (count) => {
  for (let i = 0; i < count; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

/** An event of the extension API: delivered only to listeners the browser has registered. */
function browserEvent() {
  const listeners = new Set();
  let registered = false;
  return {
    addListener(listener) {
      listeners.add(listener);
      if (!registered) setImmediate(() => (registered = listeners.size > 0));
    },
    removeListener(listener) {
      listeners.delete(listener);
      if (listeners.size === 0) registered = false;
    },
    dispatch(...args) {
      if (!registered) return;
      for (const listener of [...listeners]) listener(...args);
    },
  };
}

/** The browser: one window, tabs that load when `loadWhen` says ("before-get", "after-get" or "never"). */
function fakeBrowser(loadWhen) {
  const onUpdated = browserEvent();
  const onRemoved = browserEvent();
  const tabs = new Map();
  const sent = [];
  let deliver = null;
  const finish = (tab) => {
    tab.status = "complete";
    onUpdated.dispatch(tab.id, { status: "complete" }, { ...tab });
  };
  const chrome = {
    runtime: {
      id: "testextension",
      getManifest: () => ({ version: "1.0.0" }),
      onStartup: browserEvent(),
      onInstalled: browserEvent(),
      connectNative: () => ({
        onMessage: { addListener: (listener) => (deliver = listener) },
        onDisconnect: { addListener() {} },
        postMessage: (message) => sent.push(message),
      }),
    },
    webNavigation: { onBeforeNavigate: browserEvent(), onErrorOccurred: browserEvent() },
    downloads: { onDeterminingFilename: browserEvent(), cancel: async () => {} },
    tabs: {
      onUpdated,
      onRemoved,
      async create({ url }) {
        const tab = { id: tabs.size + 1, url, status: "loading", windowId: 1, groupId: -1, active: false };
        tabs.set(tab.id, tab);
        if (loadWhen === "before-get") finish(tab);
        return { ...tab };
      },
      get(id) {
        const tab = tabs.get(id);
        if (!tab) return Promise.reject(new Error(`No tab with id: ${id}.`));
        const answer = { ...tab };
        // The load ends once the browser has answered, before it has taken the worker's new listener.
        if (loadWhen === "after-get" && tab.status === "loading") finish(tab);
        return Promise.resolve(answer);
      },
    },
    scripting: {
      async executeScript({ target, func }) {
        const tab = tabs.get(target.tabId);
        if (func.name === "pageClick") {
          // The link leaves the page: the next page starts loading once the click's script has answered,
          // and has loaded a moment later.
          tab.leaving = true;
          setImmediate(() => {
            Object.assign(tab, { status: "loading", url: "http://127.0.0.1:9/form.html", leaving: false });
            onUpdated.dispatch(tab.id, { status: "loading", url: tab.url }, { ...tab });
            setImmediate(() => finish(tab));
          });
          return [{ result: { matched_by: "text" } }];
        }
        // A script that waits in a page that goes away is never answered.
        if (func.name === "") return tab.leaving ? new Promise(() => {}) : [{ result: undefined }];
        return [{ result: { title: tab.url.endsWith("/form.html") ? "Заказ" : "Магазин", text: "Главная страница", elements: [] } }];
      },
    },
  };
  return { chrome, sent, deliver: (message) => deliver(message) };
}

/** A fresh service worker in the browser `fakeBrowser(loadWhen)` models, with the clock stopped. */
async function startWorker(t, loadWhen) {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const browser = fakeBrowser(loadWhen);
  globalThis.chrome = browser.chrome;
  globalThis.navigator ??= { userAgent: "Chromium" };
  await import(`${worker}?${(loads += 1)}`);
  // The listeners it added at its start are registered with the browser.
  await turns(2);
  return browser;
}

for (const loadWhen of ["before-get", "after-get"]) {
  it(`open_agent_tab answers once its page has loaded, when the load ends ${loadWhen === "before-get" ? "before the worker looks" : "just after the browser said it was still loading"}`, async (t) => {
    const browser = await startWorker(t, loadWhen);
    browser.deliver({ id: 1, action: "open_agent_tab", args: { url: "http://127.0.0.1:9/index.html" } });
    // No clock moves: the answer may not come from the wait's 30 s limit.
    await turns(20);
    assert.deepEqual(
      browser.sent.find((message) => message.id === 1),
      { id: 1, ok: true, data: { tab_id: 1, title: "Магазин", text: "Главная страница", elements: [] } },
      JSON.stringify(browser.sent),
    );
  });
}

it("open_agent_tab waits for a page that never finishes loading only until the 30 s limit", async (t) => {
  const browser = await startWorker(t, "never");
  browser.deliver({ id: 1, action: "open_agent_tab", args: { url: "http://127.0.0.1:9/index.html" } });
  await turns(20);
  t.mock.timers.tick(29_999);
  await turns(20);
  assert.equal(browser.sent.find((message) => message.id === 1), undefined);
  t.mock.timers.tick(1);
  await turns(20);
  assert.equal(browser.sent.find((message) => message.id === 1)?.ok, true, JSON.stringify(browser.sent));
});

it("a click that leaves the page answers with the page it led to", async (t) => {
  const browser = await startWorker(t, "before-get");
  browser.deliver({ id: 1, action: "open_agent_tab", args: { url: "http://127.0.0.1:9/index.html" } });
  await turns(20);
  browser.deliver({ id: 2, action: "click", args: { tab_id: 1, text: "Форма заказа" } });
  await turns(20);
  assert.deepEqual(
    browser.sent.find((message) => message.id === 2),
    { id: 2, ok: true, data: { clicked: { matched_by: "text" }, page: { title: "Заказ", text: "Главная страница", elements: [] } } },
    JSON.stringify(browser.sent),
  );
});
