// The worker browser: reads one request {action, args} per line on standard input and writes exactly one
// reply line {ok, data | error} per request on standard output, in order. It drives Chromium through
// playwright-core; the page work is the page-script library's, run in an isolated world of each page
// (a DevTools isolated world), so a page that replaces its own globals does not change what it sees.
//
// NIVORA_BROWSER_MODE: "isolated" (a fresh profile per start) or "persistent" (the profile folder
// NIVORA_BROWSER_PROFILE is kept); NIVORA_BROWSER_CDP: connect to a running Chromium instead;
// NIVORA_BROWSER_SHOTS: the folder of screenshots. Nothing but replies goes to standard output.
import { createInterface } from "node:readline";
import { randomUUID } from "node:crypto";
import { closeSync, existsSync, fsyncSync, linkSync, lstatSync, openSync, readFileSync, renameSync, rmSync, statSync, writeSync } from "node:fs";
import { basename, delimiter, dirname, extname, join } from "node:path";
import * as library from "./page-script.mjs";
import { checkAddress, openFailure, scrollSteps, waitCondition } from "./page-loops.mjs";
import { chromium } from "playwright-core";

const WORLD = "nivora-page-script";
const MODE = process.env.NIVORA_BROWSER_MODE === "persistent" ? "persistent" : "isolated";
const UPLOAD_LIMIT = 8 * 1024 * 1024;

let browser = null;
let context = null;
let current = null;
// Set while browser_download waits for the download its click starts.
let downloadAsked = false;
const pages = [];
const worlds = new WeakMap();
const network = new WeakMap();

// ---- The browser ------------------------------------------------------------------------------------

function chromiumPath() {
  for (const folder of (process.env.PATH ?? "/usr/bin").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"]) {
      const candidate = join(folder, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  return "/usr/bin/chromium";
}

// Chromium's sandbox stays on. As root it cannot run at all, which only a test run (NIVORA_E2E, where
// CI runs as root) accepts by turning it off.
function sandboxed() {
  return !(typeof process.getuid === "function" && process.getuid() === 0 && process.env.NIVORA_E2E !== undefined);
}

function track(page) {
  if (pages.includes(page)) return;
  pages.push(page);
  const log = [];
  network.set(page, log);
  page.on("response", (response) => {
    if (response.status() >= 400) log.push({ url: response.url(), status: response.status() });
    if (log.length > 200) log.shift();
  });
  page.on("requestfailed", (request) => {
    log.push({ url: request.url(), failure: request.failure()?.errorText ?? "failed" });
    if (log.length > 200) log.shift();
  });
  page.on("close", () => {
    const index = pages.indexOf(page);
    if (index >= 0) pages.splice(index, 1);
    if (current === page) current = pages[pages.length - 1] ?? null;
  });
  // No pop-ups and no downloads the agent did not ask for. A browser we start makes no new window at all
  // (below); one we are connected to has its pop-ups closed as they come.
  page.on("popup", (popup) => popup.close().catch(() => {}));
  page.on("download", (download) => {
    if (!downloadAsked) download.cancel().catch(() => {});
  });
}

async function ensureContext() {
  if (context !== null) return context;
  // Chromium's own pop-up blocker stays on (Playwright turns it off): a page's window.open without a
  // person's gesture makes nothing, so no request of its pop-ups leaves the browser, as it would when they
  // were closed once made. The agent's clicks carry no gesture.
  const options = { headless: true, chromiumSandbox: sandboxed(), executablePath: chromiumPath(), acceptDownloads: true, ignoreDefaultArgs: ["--disable-popup-blocking"] };
  try {
    if (process.env.NIVORA_BROWSER_CDP) {
      browser = await chromium.connectOverCDP(process.env.NIVORA_BROWSER_CDP);
      context = browser.contexts()[0] ?? (await browser.newContext());
    } else if (MODE === "persistent" && process.env.NIVORA_BROWSER_PROFILE) {
      context = await chromium.launchPersistentContext(process.env.NIVORA_BROWSER_PROFILE, options);
    } else {
      browser = await chromium.launch(options);
      context = await browser.newContext({ acceptDownloads: true });
    }
  } catch (error) {
    const text = String(error?.message ?? error).split("\n")[0];
    if (/without --no-sandbox/i.test(String(error?.message))) {
      throw new Error("Браузер-исполнитель не запускается от имени root: песочница Chromium под root не работает. Запустите НИВОРУ обычным пользователем");
    }
    throw new Error(`Не удалось запустить браузер-исполнитель: ${text}`);
  }
  for (const page of context.pages()) track(page);
  context.on("page", (page) => track(page));
  return context;
}

async function currentPage(create) {
  if (current !== null && !current.isClosed()) return current;
  if (!create) return null;
  await ensureContext();
  current = context.pages().find((page) => !page.isClosed()) ?? (await context.newPage());
  track(current);
  return current;
}

// A failure with the tools' reply code of its kind ("not_found", "bad_arguments", ...): the core reads
// the code beside the text, never the words.
function failure(message, code) {
  return Object.assign(new Error(message), { code });
}

// The code a failure names: its own, or a time-out for Playwright's time limits; else none.
function codeOf(error) {
  if (error?.name === "TimeoutError") return "timeout";
  return typeof error?.code === "string" ? error.code : undefined;
}

async function requirePage() {
  const page = await currentPage(false);
  if (page === null) throw new Error("Браузер ещё не открыт. Сначала вызови browser_open");
  return page;
}

// ---- The page-script library in the page's isolated world ------------------------------------------

async function worldOf(page, fresh) {
  let entry = worlds.get(page);
  if (!entry) {
    entry = { session: await page.context().newCDPSession(page), contextId: null };
    worlds.set(page, entry);
  }
  if (entry.contextId === null || fresh) {
    const { frameTree } = await entry.session.send("Page.getFrameTree");
    const created = await entry.session.send("Page.createIsolatedWorld", { frameId: frameTree.frame.id, worldName: WORLD });
    entry.contextId = created.executionContextId;
  }
  return entry;
}

async function run(page, name, args) {
  const fn = library[name];
  for (let attempt = 0; ; attempt += 1) {
    const entry = await worldOf(page, attempt > 0);
    let reply;
    try {
      reply = await entry.session.send("Runtime.callFunctionOn", {
        functionDeclaration: fn.toString(),
        executionContextId: entry.contextId,
        arguments: [{ value: args ?? {} }],
        returnByValue: true,
        awaitPromise: false,
      });
    } catch (error) {
      // The document was replaced since the world was made: a new world for the new document, once.
      if (attempt === 0 && /context/i.test(String(error?.message))) continue;
      throw error;
    }
    if (reply.exceptionDetails) {
      const details = reply.exceptionDetails;
      const text = details.exception?.description?.split("\n")[0] ?? details.text;
      throw new Error(String(text).replace(/^\w*Error: /, ""));
    }
    const value = reply.result?.value;
    if (value && typeof value === "object" && typeof value.__error === "string") throw failure(value.__error, value.__code);
    return value ?? null;
  }
}

// The in-app browser's reason for a navigation that would save a file.
const DOWNLOAD_REFUSED = "по адресу файл для скачивания, а скачивания здесь нет";

// Addresses a page may lead the browser to; the rest (local files, other programs' schemes) go nowhere.
const webAddress = (url) => /^(https?|about|data|blob):/i.test(url);

// Waits for a navigation that an action started: a main-frame navigation request seen before the page's
// queued work has run, until its document has loaded, the navigation failed or became a download (which
// is refused; 30 s at most). A navigation to an address outside the web is no load to wait for.
function watchNavigation(page) {
  const state = { started: false, ended: false, wake: null, failure: null, errorPage: false, wakeErrorPage: null };
  const end = () => {
    if (!state.started) return;
    state.ended = true;
    state.wake?.();
  };
  const refused = () => {
    state.failure = DOWNLOAD_REFUSED;
    end();
  };
  const onRequest = (request) => {
    if (request.isNavigationRequest() && request.frame() === page.mainFrame() && webAddress(request.url())) state.started = true;
  };
  const onFailed = async (request) => {
    if (!request.isNavigationRequest() || request.frame() !== page.mainFrame()) return;
    const reason = request.failure()?.errorText ?? "failed";
    // A navigation that had its answer and was then dropped became a download (its event comes later).
    const answered = reason === "net::ERR_ABORTED" ? await request.response().catch(() => null) : null;
    state.failure ??= answered ? DOWNLOAD_REFUSED : reason;
    end();
  };
  const onNavigated = (frame) => {
    if (frame !== page.mainFrame() || !frame.url().startsWith("chrome-error:")) return;
    state.errorPage = true;
    state.wakeErrorPage?.();
  };
  const events = { request: onRequest, load: end, requestfailed: onFailed, download: refused, framenavigated: onNavigated };
  for (const [name, listener] of Object.entries(events)) page.on(name, listener);
  return {
    async settle() {
      try {
        const entry = await worldOf(page, false);
        await entry.session.send("Runtime.evaluate", {
          expression: "new Promise((resolve) => setTimeout(resolve, 0))",
          contextId: entry.contextId,
          awaitPromise: true,
        });
      } catch {
        // The document went away: a navigation is on its way.
      }
      if (state.started && !state.ended) {
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, 30_000);
          state.wake = () => {
            clearTimeout(timer);
            resolve();
          };
        });
      }
      // The error page of a page that did not load commits after the failure (a refused download and a
      // navigation called off show none): it is waited for and left.
      const shown = state.started && state.failure !== null && state.failure !== DOWNLOAD_REFUSED && state.failure !== "net::ERR_ABORTED";
      if (shown && !state.errorPage) {
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, 5_000);
          state.wakeErrorPage = () => {
            clearTimeout(timer);
            resolve();
          };
        });
      }
      for (const [name, listener] of Object.entries(events)) page.off(name, listener);
      if (shown) await leaveErrorPage(page);
      // A navigation the action started and that went nowhere, in the in-app browser's words.
      return state.started && state.failure !== null ? `Переход не состоялся: ${state.failure}` : null;
    },
  };
}

const readPage = (page, max) => run(page, "pageRead", { max_elements: max });


const nonNegativeInteger = (value) => (Number.isInteger(value) && value >= 0 ? value : null);
const filled = (value) => typeof value === "string" && value.trim() !== "";

// The browser's reason of a failed navigation: "net::ERR_CONNECTION_REFUSED", "Download is starting".
function navigationReason(error) {
  const text = String(error?.message ?? error).split("\n")[0].replace(/^page\.goto: /, "");
  return text.replace(/ at \S+$/, "");
}

// Chromium shows a page that does not load as its error page; the in-app browser stays on the page it
// showed. The tab goes back to that page, or to a blank one when there was none.
async function leaveErrorPage(page) {
  if (!page.url().startsWith("chrome-error:")) return;
  await page.goBack({ waitUntil: "load", timeout: 30_000 }).catch(() => null);
  if (page.url().startsWith("chrome-error:")) await page.goto("about:blank").catch(() => {});
}

async function gotoAndRead(page, url, given = url) {
  // The error page of a failed navigation commits after the navigation has failed: the next one waits
  // for it, or that commit would interrupt it.
  const errorPage = page.waitForEvent("framenavigated", { predicate: (frame) => frame === page.mainFrame() && frame.url().startsWith("chrome-error:"), timeout: 5_000 });
  errorPage.catch(() => {});
  try {
    await page.goto(url, { waitUntil: "load", timeout: 30_000 });
  } catch (error) {
    // A page that does not finish in time is read as it stands; one that cannot be reached says why.
    if (!/Timeout/i.test(String(error?.message))) {
      if (!page.url().startsWith("chrome-error:") && /net::ERR_/.test(String(error?.message))) await errorPage.catch(() => {});
      await leaveErrorPage(page);
      throw openFailure(given, navigationReason(error));
    }
  }
  return readPage(page, 40);
}

function uploadArgument(args) {
  if (!filled(args.path)) throw failure("Нужен аргумент path — путь к файлу", "bad_arguments");
  const path = args.path;
  let info;
  try {
    info = lstatSync(path);
  } catch {
    throw failure(`Файл не найден: ${path}`, "not_found");
  }
  if (!info.isFile()) throw failure(`Это не файл: ${path}`, "refused");
  if (info.size > UPLOAD_LIMIT) throw failure(`Файл больше 8 МБ — такие на сайт отсюда не загружаются: ${path}`, "too_large");
  const data = readFileSync(path).toString("base64");
  const types = { ".pdf": "application/pdf", ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".txt": "text/plain", ".csv": "text/csv" };
  const { path: _omit, ...rest } = args;
  return { ...rest, files: [{ name: basename(path), type: types[extname(path).toLowerCase()] ?? "application/octet-stream", data }] };
}

function tabsOf() {
  return pages.filter((page) => !page.isClosed()).map((page, index) => ({ tab_id: index, index, url: page.url(), current: page === current }));
}

function pickTab(args) {
  const list = pages.filter((page) => !page.isClosed());
  const index = nonNegativeInteger(args.index);
  if (index !== null) return list[index] ?? null;
  if (typeof args.url_contains === "string") return list.find((page) => page.url().includes(args.url_contains)) ?? null;
  return null;
}

// ---- Actions -----------------------------------------------------------------------------------------

async function act(action, args) {
  switch (action) {
    case "browser_open": {
      if (typeof args.url !== "string") throw failure("Нужен аргумент url", "bad_arguments");
      const url = checkAddress(args.url);
      return gotoAndRead(await currentPage(true), url, args.url);
    }
    case "browser_new_tab": {
      await ensureContext();
      const page = await context.newPage();
      track(page);
      current = page;
      if (typeof args.url === "string" && args.url.trim() !== "") return { tab_id: pages.indexOf(page), ...(await gotoAndRead(page, checkAddress(args.url), args.url)) };
      return { tab_id: pages.indexOf(page), url: page.url() };
    }
    case "browser_status": {
      const page = await currentPage(false);
      return { engine: "Chromium", mode: MODE, open: page !== null, last_url: page?.url() ?? null, tabs: tabsOf().length };
    }
    case "browser_close": {
      for (const page of [...pages]) await page.close().catch(() => {});
      current = null;
      return { closed: true };
    }
    case "browser_list_tabs":
      return { tabs: tabsOf() };
    case "browser_switch_tab": {
      const page = pickTab(args);
      if (page === null) throw failure("Вкладка не найдена", "not_found");
      current = page;
      await page.bringToFront().catch(() => {});
      return readPage(page, 40);
    }
    case "browser_close_tab": {
      const page = args.index === undefined ? await requirePage() : pickTab(args);
      if (page === null) throw failure("Вкладка не найдена", "not_found");
      await page.close();
      return { closed: true, tabs: tabsOf() };
    }
    default:
      break;
  }
  const page = await requirePage();
  switch (action) {
    case "browser_show":
      throw new Error("Браузер-исполнитель работает без окна: показать страницу нельзя. Открой её человеку через open_url");
    case "browser_get_page":
      return readPage(page, nonNegativeInteger(args.max_elements) ?? 60);
    case "browser_click": {
      const watch = watchNavigation(page);
      const clicked = await run(page, "pageClick", args);
      const failed = await watch.settle();
      if (failed !== null && clicked && typeof clicked === "object") clicked.note = failed;
      return { clicked, page: await readPage(page, 40) };
    }
    case "browser_type": {
      const watch = watchNavigation(page);
      const typed = await run(page, "pageType", args);
      if (args.press_enter === true) await watch.settle();
      else await watch.settle().catch(() => {});
      return typed;
    }
    case "browser_press_key": {
      const watch = watchNavigation(page);
      const pressed = await run(page, "pagePressKey", args);
      await watch.settle();
      return pressed;
    }
    case "browser_hover":
      return run(page, "pageHover", args);
    case "browser_select":
      return run(page, "pageSelect", args);
    case "browser_extract":
      return run(page, "pageExtract", args);
    case "browser_scroll":
      return scrollSteps((name, argument) => run(page, name, argument), args);
    case "browser_wait":
      return waitCondition((name, argument) => run(page, name, argument), args);
    case "browser_upload":
      return run(page, "pageUpload", uploadArgument(args));
    case "browser_reload":
    case "browser_back":
    case "browser_forward": {
      const options = { waitUntil: "load", timeout: 30_000 };
      const step = action === "browser_reload" ? page.reload(options) : action === "browser_back" ? page.goBack(options) : page.goForward(options);
      await step.catch(() => {});
      return readPage(page, 40);
    }
    case "browser_screenshot": {
      if (!process.env.NIVORA_BROWSER_SHOTS) throw new Error("Не удалось создать каталог для скриншотов");
      const now = new Date();
      const two = (value) => String(value).padStart(2, "0");
      const stamp = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}-${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
      const path = join(process.env.NIVORA_BROWSER_SHOTS, `${stamp}-page-${randomUUID().slice(0, 6)}.png`);
      // frame_url: the element is looked for in the page's frame whose address holds it.
      const frame = filled(args.frame_url) ? page.frames().find((candidate) => candidate !== page.mainFrame() && candidate.url().includes(args.frame_url)) : page.mainFrame();
      if (!frame) throw new Error(`Фрейма с адресом, где есть «${args.frame_url}», нет. iframe на странице: ${page.frames().length - 1}`);
      const picture = filled(args.selector)
        ? await frame.locator(args.selector).first().screenshot({ timeout: 10_000 })
        : await page.screenshot({ fullPage: args.full_page === true });
      saveWhole(path, picture);
      return { path, url: page.url() };
    }
    case "browser_download": {
      if (!filled(args.destination)) throw failure("Нужен аргумент destination — куда сохранить файл", "bad_arguments");
      if (existsSync(args.destination)) throw failure(`Файл уже есть: ${args.destination}. Выбери другое имя`, "already_exists");
      const { destination: _omit, ...locator } = args;
      downloadAsked = true;
      let download;
      try {
        [download] = await Promise.all([page.waitForEvent("download", { timeout: 30_000 }), run(page, "pageClick", locator)]);
      } finally {
        downloadAsked = false;
      }
      // Saved beside its place under a hidden name and put there only whole: a full disk or a broken
      // download leaves the destination as it was, and nothing beside it.
      const staged = join(dirname(args.destination), `.${basename(args.destination)}.nivora-part-${randomUUID().slice(0, 8)}`);
      try {
        await download.saveAs(staged);
        const source = await download.path();
        if (source !== null && statSync(staged).size !== statSync(source).size) throw new Error(`Файл не сохранился целиком: ${args.destination}`);
        const fd = openSync(staged, "r");
        try {
          fsyncSync(fd);
        } finally {
          closeSync(fd);
        }
        // A link fails where a file has come meanwhile: an existing file is never replaced.
        linkSync(staged, args.destination);
      } finally {
        rmSync(staged, { force: true });
      }
      return { path: args.destination, suggested_name: download.suggestedFilename(), url: download.url() };
    }
    case "browser_drag": {
      if (!filled(args.from_selector) || !filled(args.to_selector)) throw failure("Нужны from_selector и to_selector", "bad_arguments");
      await page.dragAndDrop(args.from_selector, args.to_selector, { timeout: 10_000 });
      return { dragged: true, url: page.url() };
    }
    case "browser_get_network_summary": {
      const log = network.get(page) ?? [];
      const limit = nonNegativeInteger(args.limit) ?? 50;
      const entries = log.slice(-limit);
      if (args.clear === true) log.length = 0;
      return { url: page.url(), problems: entries };
    }
    case "browser_get_cookies_metadata": {
      const cookies = await page.context().cookies(page.url());
      return {
        url: page.url(),
        cookies: cookies.map((cookie) => ({ name: cookie.name, domain: cookie.domain, path: cookie.path, secure: cookie.secure, http_only: cookie.httpOnly, same_site: cookie.sameSite, expires: cookie.expires })),
      };
    }
    default:
      throw new Error(`Браузер-исполнитель не поддерживает ${action.replace(/^browser_/, "")}`);
  }
}

// A file written under a hidden name beside its own and given its name only when whole, so a full disk
// leaves no part of it.
function saveWhole(path, bytes) {
  const staged = join(dirname(path), `.${basename(path)}.nivora-part-${randomUUID().slice(0, 8)}`);
  try {
    const fd = openSync(staged, "wx", 0o600);
    try {
      for (let written = 0; written < bytes.length; ) written += writeSync(fd, bytes, written, bytes.length - written);
      fsyncSync(fd);
    } finally {
      closeSync(fd);
    }
    if (statSync(staged).size !== bytes.length) throw new Error(`Файл не сохранился целиком: ${path}`);
    renameSync(staged, path);
  } finally {
    rmSync(staged, { force: true });
  }
}

// ---- The line protocol -------------------------------------------------------------------------------

function reply(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

async function shutdown() {
  await (browser ?? context)?.close().catch(() => {});
  process.exit(0);
}

let queue = Promise.resolve();
const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  queue = queue.then(async () => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      reply({ ok: false, error: "Некорректный запрос" });
      return;
    }
    if (request?.action === "close") {
      await shutdown();
      return;
    }
    try {
      const data = await act(String(request?.action ?? ""), request?.args && typeof request.args === "object" ? request.args : {});
      reply({ ok: true, data: data ?? null });
    } catch (error) {
      const code = codeOf(error);
      reply({ ok: false, error: String(error?.message ?? error), ...(code === undefined ? {} : { code }) });
    }
  });
});
input.on("close", () => {
  queue.then(shutdown, shutdown);
});
