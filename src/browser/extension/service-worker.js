// NIVORA's browser extension: the end of the bridge inside the user's browser. It talks to NIVORA
// through our native messaging host (com.nivora.bridge), says hello once connected, and answers each
// request {id, action, args} with {id, ok, data | error}. The agent works only in tabs it opened (kept in
// the tab group «НИВОРА»), or in a tab the person pointed it to; page work is the page-script library's,
// one function per injection into the tab's isolated world.
import * as library from "./page-script.js";
import { checkAddress, openFailure, scrollSteps, waitCondition } from "./page-loops.js";

const HOST = "com.nivora.bridge";
const GROUP_TITLE = "НИВОРА";
const agentTabs = new Set();
let port = null;
let retry = 1000;

function browserKind() {
  const brands = (navigator.userAgentData?.brands ?? []).map((entry) => entry.brand);
  const agent = navigator.userAgent;
  if (brands.some((brand) => /Yandex/i.test(brand)) || /YaBrowser/.test(agent)) return "yandex";
  if (brands.some((brand) => /Edge/i.test(brand)) || /Edg\//.test(agent)) return "edge";
  if (brands.some((brand) => /Opera/i.test(brand)) || /OPR\//.test(agent)) return "opera";
  if (brands.includes("Google Chrome")) return "chrome";
  return "chromium";
}

function connect() {
  if (port !== null) return;
  port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener((message) => {
    void answer(message);
  });
  port.onDisconnect.addListener(() => {
    port = null;
    // The host is not registered yet or NIVORA is not running: try again, less and less often.
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 30_000);
  });
  port.postMessage({ event: "hello", browser: browserKind(), extension_id: chrome.runtime.id, extension_version: chrome.runtime.getManifest().version });
}

async function answer(message) {
  if (!message || typeof message !== "object" || !Number.isInteger(message.id)) return;
  retry = 1000;
  try {
    const data = await act(String(message.action ?? ""), message.args && typeof message.args === "object" ? message.args : {});
    port?.postMessage({ id: message.id, ok: true, data: data ?? {} });
  } catch (error) {
    const code = typeof error?.code === "string" ? error.code : undefined;
    port?.postMessage({ id: message.id, ok: false, error: String(error?.message ?? error), ...(code === undefined ? {} : { code }) });
  }
}

// ---- Tabs ----------------------------------------------------------------------------------------------

async function isAgentTab(tab) {
  if (agentTabs.has(tab.id)) return true;
  if (tab.groupId === undefined || tab.groupId < 0 || !chrome.tabGroups) return false;
  const group = await chrome.tabGroups.get(tab.groupId).catch(() => null);
  return group?.title === GROUP_TITLE;
}

async function groupAgentTab(tab) {
  if (!chrome.tabGroups) return;
  try {
    const [existing] = await chrome.tabGroups.query({ title: GROUP_TITLE, windowId: tab.windowId });
    const groupId = await chrome.tabs.group(existing ? { tabIds: [tab.id], groupId: existing.id } : { tabIds: [tab.id] });
    if (!existing) await chrome.tabGroups.update(groupId, { title: GROUP_TITLE, color: "blue" });
  } catch {
    // A browser without tab groups keeps the tab ungrouped; the agent still knows it as its own.
  }
}

// The browser hands tab events to this worker only while a listener is registered with it, and a listener
// added when a wait begins is registered only after the browser has answered the wait's own tabs.get: a
// page that finishes loading in between would be waited for until the limit. So the listeners stay
// registered from the worker's start, and each wait subscribes here.
const tabWaits = new Set();
chrome.tabs.onUpdated.addListener((id, info) => {
  for (const wait of [...tabWaits]) wait.updated(id, info);
});
chrome.tabs.onRemoved.addListener((id) => {
  for (const wait of [...tabWaits]) wait.removed(id);
});

// Resolves once the tab has finished loading (30 s at most, or when it is closed).
function tabLoaded(tabId, graceForStart = 0) {
  return new Promise((resolve) => {
    let started = false;
    const timer = setTimeout(done, 30_000);
    const grace = graceForStart > 0 ? setTimeout(() => { if (!started) done(); }, graceForStart) : null;
    const wait = {
      updated(id, info) {
        if (id !== tabId) return;
        if (info.status === "loading") started = true;
        if (info.status === "complete" && (started || graceForStart === 0)) done();
      },
      removed(id) {
        if (id === tabId) done();
      },
    };
    function done() {
      clearTimeout(timer);
      if (grace !== null) clearTimeout(grace);
      tabWaits.delete(wait);
      resolve();
    }
    tabWaits.add(wait);
    chrome.tabs.get(tabId).then((tab) => {
      if (!tabWaits.has(wait)) return;
      if (tab.status === "loading") started = true;
      else if (graceForStart === 0) done();
    }, done);
  });
}

// Why the last page of a tab did not load (Chromium's net:: reason), until the tab navigates again.
const loadErrors = new Map();
chrome.webNavigation.onBeforeNavigate.addListener(({ tabId, frameId }) => {
  if (frameId === 0) loadErrors.delete(tabId);
});
chrome.webNavigation.onErrorOccurred.addListener(({ tabId, frameId, error }) => {
  if (frameId === 0) loadErrors.set(tabId, error);
});
chrome.tabs.onRemoved.addListener((id) => loadErrors.delete(id));

// No page of the agent's tabs saves a file in the person's Downloads: a download whose page (its
// referrer) is an agent tab's, or, without a referrer, whose address is on the site of an agent tab and
// of no tab of the person's, is cancelled before it gets its name. The person's own downloads go on.
const withoutFragment = (url) => String(url ?? "").split("#")[0];
const originOf = (url) => {
  try {
    return new URL(String(url).replace(/^blob:/, "")).origin;
  } catch {
    return null;
  }
};
async function fromAgentTab(item) {
  const tabs = await chrome.tabs.query({});
  const agent = [];
  const person = [];
  for (const tab of tabs) ((await isAgentTab(tab)) ? agent : person).push(tab.url ?? "");
  if (agent.length === 0) return false;
  const referrer = withoutFragment(item.referrer);
  if (referrer !== "") return agent.some((url) => withoutFragment(url) === referrer);
  const site = originOf(item.finalUrl || item.url);
  return site !== null && agent.some((url) => originOf(url) === site) && !person.some((url) => originOf(url) === site);
}
chrome.downloads.onDeterminingFilename.addListener((item, suggest) => {
  fromAgentTab(item).then(
    (refused) => {
      if (refused) chrome.downloads.cancel(item.id).catch(() => {}).finally(() => suggest());
      else suggest();
    },
    () => suggest(),
  );
  return true;
});

// ---- Page functions ------------------------------------------------------------------------------------

function selectorFault(selector) {
  try {
    document.querySelector(selector);
    return null;
  } catch (error) {
    return String(error && error.message || error);
  }
}

async function inject(tabId, func, args) {
  try {
    const [first] = await chrome.scripting.executeScript({ target: { tabId }, func, args });
    return first;
  } catch (error) {
    // A tab whose page did not load shows the browser's error page, where nothing runs: say why.
    if (!/error page/i.test(String(error?.message))) throw error;
    throw new Error(`Страница вкладки не загрузилась (${loadErrors.get(tabId) ?? "страница ошибки браузера"}): открой адрес снова или другой через browser_open`);
  }
}

async function run(tabId, name, args) {
  // An invalid selector would throw inside the page, where the exception stays; it is named here.
  if (name !== "pageWaitCheck" && typeof args.selector === "string" && args.selector !== "") {
    const fault = (await inject(tabId, selectorFault, [args.selector]))?.result;
    if (typeof fault === "string") throw new Error(fault);
  }
  const injected = await inject(tabId, library[name], [args]);
  if (injected?.error) throw new Error(String(injected.error.message ?? injected.error));
  const value = injected?.result;
  if (value === undefined || value === null) throw new Error("Страница не ответила на действие");
  // The page's code of the failure's kind ("not_found", ...) goes back beside its text.
  if (typeof value === "object" && typeof value.__error === "string") throw Object.assign(new Error(value.__error), { code: value.__code });
  return value;
}

// Resolves once the tab starts loading a page or is closed; `cancel()` stops watching.
function navigationStart(tabId) {
  let wait;
  const started = new Promise((resolve) => {
    const end = (id) => {
      if (id !== tabId) return;
      tabWaits.delete(wait);
      resolve();
    };
    wait = { updated: (id, info) => info.status === "loading" && end(id), removed: end };
    tabWaits.add(wait);
  });
  return { started, cancel: () => tabWaits.delete(wait) };
}

// A page action, then the page's queued work runs and a navigation it started is waited for. The tab is
// watched from before the action: a navigation ends the document the settling script waits in, and the
// browser then never answers that script, so its start ends the settling.
async function actThenSettle(tabId, action, settles = true) {
  const navigation = navigationStart(tabId);
  let result;
  try {
    result = await action();
    if (!settles) return result;
    const settled = inject(tabId, () => new Promise((resolve) => setTimeout(resolve, 0)), []).catch(() => {});
    await Promise.race([settled, navigation.started]);
  } finally {
    navigation.cancel();
  }
  await tabLoaded(tabId, 150);
  return result;
}

const readPage = (tabId, max) => run(tabId, "pageRead", { max_elements: max });

// A page that did not load shows the browser's error page, where nothing runs, and the other browsers
// stay on the page they showed: the tab goes back to it in its history, or, where Chromium's history skips
// that page (one nobody touched: the agent's clicks are no user gesture to it), to its address again.
async function leaveErrorPage(tabId, previous) {
  const back = await chrome.tabs.goBack(tabId).then(
    () => true,
    () => false,
  );
  if (!back && previous) await chrome.tabs.update(tabId, { url: previous }).catch(() => {});
  await tabLoaded(tabId, 150);
  // A page restored from the back-forward cache starts no navigation that would clear the tab's error.
  loadErrors.delete(tabId);
}

function tabIdOf(args) {
  if (!Number.isInteger(args.tab_id)) throw new Error("Нужна вкладка: tab_id");
  return args.tab_id;
}

async function act(action, args) {
  switch (action) {
    case "open_agent_tab": {
      const url = checkAddress(String(args.url ?? ""));
      let tab = Number.isInteger(args.tab_id) ? await chrome.tabs.get(args.tab_id).catch(() => null) : null;
      const reused = tab !== null && (await isAgentTab(tab));
      const previous = reused ? tab.url : null;
      if (reused) {
        loadErrors.delete(tab.id);
        tab = await chrome.tabs.update(tab.id, { url });
      } else {
        tab = await chrome.tabs.create({ url, active: false });
        agentTabs.add(tab.id);
        await groupAgentTab(tab);
      }
      await tabLoaded(tab.id);
      // A page that did not load is a failure, as in the other browsers, not the browser's error page. A
      // tab opened for it is closed: a failed open names no tab, so nobody would close it later.
      const failed = () => (loadErrors.has(tab.id) ? openFailure(String(args.url), loadErrors.get(tab.id)) : null);
      const fail = async (error) => {
        if (!reused) {
          agentTabs.delete(tab.id);
          await chrome.tabs.remove(tab.id).catch(() => {});
        } else {
          await leaveErrorPage(tab.id, previous);
        }
        return error;
      };
      if (failed()) throw await fail(failed());
      // The browser may close the tab itself (a tab opened for an address that only downloads a file), and
      // its load error goes with it: a tab that is gone, before its page is read or while it is, has shown
      // no page.
      const closed = async () => {
        if ((await chrome.tabs.get(tab.id).catch(() => null)) !== null) return false;
        agentTabs.delete(tab.id);
        return true;
      };
      const closedFailure = () => openFailure(String(args.url), "вкладка закрылась, не показав страницу");
      if (await closed()) throw closedFailure();
      let page;
      try {
        page = await readPage(tab.id, 40);
      } catch (error) {
        if (await closed()) throw closedFailure();
        if (/^Страница вкладки не загрузилась/.test(String(error?.message))) throw await fail(failed() ?? openFailure(String(args.url), "страница ошибки браузера"));
        throw error;
      }
      return { tab_id: tab.id, ...page };
    }
    case "show_tab": {
      const tab = await chrome.tabs.update(tabIdOf(args), { active: true });
      await chrome.windows.update(tab.windowId, { focused: true }).catch(() => {});
      return { shown: true, tab_id: tab.id, url: tab.url ?? null };
    }
    case "close_tabs": {
      const closed = [];
      for (const id of Array.isArray(args.tab_ids) ? args.tab_ids : []) {
        const tab = await chrome.tabs.get(id).catch(() => null);
        // Only the agent's own tabs are ever closed.
        if (tab === null || !(await isAgentTab(tab))) continue;
        await chrome.tabs.remove(id).catch(() => {});
        agentTabs.delete(id);
        closed.push(id);
      }
      return { closed };
    }
    case "list_tabs": {
      const tabs = await chrome.tabs.query({});
      const list = [];
      for (const [index, tab] of tabs.entries()) {
        list.push({ tab_id: tab.id, index, url: tab.url ?? "", title: tab.title ?? "", active: tab.active, agent: await isAgentTab(tab) });
      }
      return { tabs: list };
    }
    case "cookies_metadata": {
      const tab = await chrome.tabs.get(tabIdOf(args));
      const cookies = await chrome.cookies.getAll({ url: tab.url });
      return {
        url: tab.url,
        cookies: cookies.map((cookie) => ({ name: cookie.name, domain: cookie.domain, path: cookie.path, secure: cookie.secure, http_only: cookie.httpOnly, same_site: cookie.sameSite, session: cookie.session })),
      };
    }
    default:
      break;
  }
  const tabId = tabIdOf(args);
  const { tab_id: _tab, ...pageArgs } = args;
  const call = (name, argument) => run(tabId, name, argument);
  switch (action) {
    case "get_page":
      return readPage(tabId, Number.isInteger(args.max_elements) && args.max_elements >= 0 ? args.max_elements : 60);
    case "click": {
      const from = (await chrome.tabs.get(tabId).catch(() => null))?.url;
      const clicked = await actThenSettle(tabId, () => call("pageClick", pageArgs));
      // A navigation the click started whose page did not load: the tab goes back to the page it was
      // clicked on, and the click says why, as in the other browsers.
      const failed = loadErrors.get(tabId);
      if (failed !== undefined) {
        if (clicked && typeof clicked === "object") clicked.note = `Переход не состоялся: ${failed}`;
        await leaveErrorPage(tabId, from);
      }
      return { clicked, page: await readPage(tabId, 40) };
    }
    case "type":
    case "press_key": {
      // An Enter may send a form to a page that does not load: the tab goes back, as after a click.
      const from = (await chrome.tabs.get(tabId).catch(() => null))?.url;
      const done =
        action === "type"
          ? await actThenSettle(tabId, () => call("pageType", pageArgs), pageArgs.press_enter === true)
          : await actThenSettle(tabId, () => call("pagePressKey", pageArgs), pageArgs.key === "Enter");
      if (loadErrors.has(tabId)) await leaveErrorPage(tabId, from);
      return done;
    }
    case "hover":
      return call("pageHover", pageArgs);
    case "select":
      return call("pageSelect", pageArgs);
    case "extract":
      return call("pageExtract", pageArgs);
    case "scroll":
      return scrollSteps(call, pageArgs);
    case "wait":
      return waitCondition(call, pageArgs);
    case "reload":
    case "back":
    case "forward": {
      if (action === "reload") await chrome.tabs.reload(tabId);
      else if (action === "back") await chrome.tabs.goBack(tabId).catch(() => {});
      else await chrome.tabs.goForward(tabId).catch(() => {});
      await tabLoaded(tabId, 150);
      return readPage(tabId, 40);
    }
    default:
      throw new Error(`Расширение не знает действия ${action}`);
  }
}

chrome.runtime.onStartup.addListener(connect);
chrome.runtime.onInstalled.addListener(connect);
connect();
