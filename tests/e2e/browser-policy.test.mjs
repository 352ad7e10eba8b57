// One policy for the three browsers the agent drives, checked by one table run against each: the in-app
// browser (WebKitGTK), the worker (Node with playwright-core driving Debian's Chromium) and the person's
// own browser (Debian's Chromium with our extension, through the native host and the bridge). A page
// downloads nothing into the person's folder, opens no pop-up and no new window, reaches no address
// outside the web, and a page that does not load is a failure that names its reason.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, repoRoot, startApp } from "./lib/nivora.mjs";
import { until } from "./lib/gtk.mjs";
import { startSite } from "./lib/site.mjs";

const REFUSED_SCHEME = "Поддерживаются только http:// и https://";
const notLoaded = (url) => new RegExp(`^Не удалось открыть ${url.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}: страница не загрузилась \\(.+\\)$`);

let site;
let app;
let home;
let deadPort;
let userBrowser = null;

/** A loopback port nobody listens on: a connection there is refused at once. */
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function appEnvironment() {
  return Object.fromEntries(
    (await readFile(`/proc/${app.conn.pid}/environ`, "utf8"))
      .split("\0")
      .filter(Boolean)
      .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]),
  );
}

/** Debian's Chromium with our extension, as the app's user, until the bridge reports its hello. */
async function startUserBrowser() {
  const installed = await call(app.conn, "bridge_install", {});
  assert.equal(installed.ok, true, JSON.stringify(installed));
  const environ = await appEnvironment();
  const folders = Object.fromEntries(["HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "DISPLAY"].map((key) => [key, environ[key]]));
  const build = dirname(process.env.NIVORA_BIN ?? join(repoRoot, "build", "nivora"));
  const browser = spawn(
    "/usr/bin/chromium",
    [
      "--headless=new",
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
      `--user-data-dir=${join(folders.XDG_CONFIG_HOME, "chromium")}`,
      `--load-extension=${join(build, "extension")}`,
      "--no-first-run",
      "--no-default-browser-check",
      "about:blank",
    ],
    { env: { PATH: process.env.PATH, ...folders }, stdio: "ignore", detached: true },
  );
  await until(async () => (await call(app.conn, "bridge_status", {})).value, (value) => value.connected === true && value.extension !== null, {
    timeoutMs: 60_000,
    what: "the extension's connection",
  });
  return browser;
}

before(async () => {
  site = await startSite({
    "/cookie.html": '<!doctype html><title>Печенье</title><script>document.cookie = "kept=1; max-age=86400; path=/";</script>',
    "/dead-end.html": () => `<!doctype html><meta charset="utf-8"><title>Тупик</title><a id="dead" href="http://127.0.0.1:${deadPort}/x">Туда</a><form action="http://127.0.0.1:${deadPort}/x"><input id="q" name="q"></form>`,
  });
  app = await startApp();
  home = (await appEnvironment()).HOME;
  deadPort = await closedPort();
}, { timeout: 60_000 });

after(async () => {
  if (userBrowser !== null && userBrowser.exitCode === null) process.kill(-userBrowser.pid, "SIGKILL");
  await app?.stop();
  await site?.stop();
});

const count = (path) => site.requests.filter((entry) => entry === path).length;

// Each case: steps [tool, args] run in order in one browser session (`open` is browser_open in the back
// end under test), then `check(replies)`.
const CASES = [
  {
    name: "a page that does not load is a failure with its reason, and the next page opens",
    // A refused connection, and a port browsers will not go to.
    steps: () => [
      ["open", { url: `http://127.0.0.1:${deadPort}/x` }],
      ["open", { url: site.url("/index.html") }],
      ["open", { url: "http://127.0.0.1:9/x" }],
      ["open", { url: site.url("/form.html") }],
    ],
    async check([refused, opened, blocked, next], { backEnd }) {
      assert.equal(refused.ok, false, JSON.stringify(refused));
      assert.match(refused.error, notLoaded(`http://127.0.0.1:${deadPort}/x`));
      assert.equal(opened.ok, true, JSON.stringify(opened));
      assert.equal(opened.data.title, "Магазин");
      assert.equal(blocked.ok, false, JSON.stringify(blocked));
      assert.match(blocked.error, notLoaded("http://127.0.0.1:9/x"));
      assert.equal(next.data.title, "Заказ", JSON.stringify(next));
      // The person's browser keeps no tab of a failed open: nobody would close it.
      if (backEnd === "user") {
        const { tabs } = (await call(app.conn, "bridge_tabs", {})).value;
        assert.deepEqual(tabs.filter((tab) => /:(9|\d+)\/x$/.test(tab.url) && tab.url.startsWith("http://127.0.0.1")), [], JSON.stringify(tabs));
      }
    },
  },
  {
    name: "a page that does not load, clicked, sent or opened, leaves the tab on the page it showed, and a click says why",
    steps: () => [
      ["open", { url: site.url("/dead-end.html") }],
      ["browser_click", { selector: "#dead" }],
      ["browser_get_page", {}],
      ["browser_type", { selector: "#q", text: "заказ", press_enter: true }],
      ["browser_get_page", {}],
      ["open", { url: `http://127.0.0.1:${deadPort}/x` }],
      ["browser_get_page", {}],
    ],
    check([opened, clicked, read, typed, sent, failed, again]) {
      assert.equal(opened.data.title, "Тупик", JSON.stringify(opened));
      assert.equal(clicked.ok, true, JSON.stringify(clicked));
      assert.match(clicked.data.clicked.note, /^Переход не состоялся: \S/, JSON.stringify(clicked));
      assert.equal(clicked.data.page.url, site.url("/dead-end.html"), JSON.stringify(clicked));
      assert.equal(typed.ok, true, JSON.stringify(typed));
      assert.match(failed.error, notLoaded(`http://127.0.0.1:${deadPort}/x`));
      for (const page of [read, sent, again]) {
        assert.deepEqual([page.ok, page.data?.url, page.data?.title], [true, site.url("/dead-end.html"), "Тупик"], JSON.stringify(page));
      }
    },
  },
  {
    name: "an address that only downloads a file does not open",
    steps: () => [["open", { url: site.url("/file.bin") }]],
    check([failed]) {
      assert.equal(failed.ok, false, JSON.stringify(failed));
      assert.match(failed.error, notLoaded(site.url("/file.bin")));
    },
  },
  {
    name: "neither the page's own download nor a link to a file saves anything, and the click answers on the page",
    steps: () => [
      ["open", { url: site.url("/download.html") }],
      ["browser_click", { selector: "#attachment" }],
    ],
    async check([opened, clicked], { backEnd }) {
      assert.equal(opened.data.title, "Скачать", JSON.stringify(opened));
      assert.equal(clicked.ok, true, JSON.stringify(clicked));
      assert.equal(clicked.data.page.url, site.url("/download.html"));
      // The click's navigation ended in the refusal, and the click says so at once. The person's browser
      // tells the refusal apart from a link that did nothing only after its answer, so it says nothing.
      if (backEnd !== "user") assert.equal(clicked.data.clicked.note, "Переход не состоялся: по адресу файл для скачивания, а скачивания здесь нет");
      // Both downloads were asked of the server and refused on this side.
      await until(async () => count("/file.bin"), (n) => n >= 2, { what: "both downloads asked" });
    },
  },
  {
    name: "a hundred pop-ups of a page make no window and no request, and a link into a new tab opens here",
    steps: () => [
      ["open", { url: site.url("/popups.html") }],
      ["browser_click", { selector: "#blank" }],
      ["browser_get_page", {}],
    ],
    before: () => count("/index.html"),
    check([opened, clicked, read], { given: indexBefore }) {
      assert.equal(opened.data.title, "Окна 0", JSON.stringify(opened));
      assert.equal(clicked.ok, true, JSON.stringify(clicked));
      assert.match(clicked.data.clicked.note, /^Ссылка открывалась в новой вкладке: она открыта здесь же/);
      assert.equal(read.data.url, site.url("/index.html"));
      // The only request for the pop-ups' page is the link followed here.
      assert.equal(count("/index.html"), indexBefore + 1);
    },
  },
  {
    name: "addresses outside the web are refused, as opened and as a page's links",
    steps: () => [
      ["open", { url: "file:///etc/passwd" }],
      ["open", { url: "nivora-app://localhost/index.html" }],
      ["open", { url: "data:text/html,<p>x</p>" }],
      ["open", { url: "javascript:alert(1)" }],
      ["open", { url: site.url("/escape.html") }],
      ["browser_click", { selector: "#local" }],
      ["browser_click", { selector: "#app" }],
      ["browser_get_page", {}],
    ],
    check(replies) {
      for (const refused of replies.slice(0, 4)) assert.deepEqual([refused.ok, refused.error], [false, REFUSED_SCHEME], JSON.stringify(refused));
      const [local, other, read] = replies.slice(5);
      assert.equal(local.error, "Ссылка ведёт на file:///etc/passwd — такие адреса здесь не открываются: поддерживаются только http:// и https://");
      assert.match(other.error, /^Ссылка ведёт на nivora-app:\/\/localhost\/index\.html — /);
      assert.equal(read.data.url, site.url("/escape.html"));
    },
  },
];

for (const backEnd of ["builtin", "isolated", "user"]) {
  describe(`the browser policy in the ${backEnd === "builtin" ? "in-app browser" : backEnd === "isolated" ? "worker" : "person's own browser"}`, () => {
    before(async () => {
      const set = await call(app.conn, "browser_set_settings", { settings: { mode: backEnd === "user" ? "builtin" : backEnd } });
      assert.equal(set.ok, true, JSON.stringify(set));
      if (backEnd === "user" && userBrowser === null) userBrowser = await startUserBrowser();
    }, { timeout: 90_000 });
    CASES.forEach((testCase, index) => {
      it(testCase.name, { timeout: 120_000 }, async () => {
        const session = `policy-${backEnd}-${index}`;
        const given = testCase.before?.();
        const replies = [];
        for (const [name, args] of testCase.steps()) {
          const open = name === "open";
          const request = { name: open ? "browser_open" : name, args: open && backEnd === "user" ? { ...args, where: "user" } : args, browser_session_id: session };
          const reply = await call(app.conn, "execute_tool", { request }, { timeoutMs: 60_000 });
          assert.equal(reply.ok, true, JSON.stringify(reply));
          replies.push(reply.value);
        }
        await testCase.check(replies, { backEnd, given });
      });
    });
    it("nothing landed in the person's Downloads", async () => {
      assert.deepEqual(await readdir(join(home, "Downloads")).catch(() => []), []);
    });
  });
}

it("a cookie set in the worker's persistent profile is still there after the app quit with the worker open", { timeout: 180_000 }, async () => {
  const kept = await mkdtemp(join(tmpdir(), "nivora-browser-profile-"));
  try {
    const cookies = [];
    for (const run of [0, 1]) {
      const instance = await startApp({ env: { NIVORA_TEST_HOME: kept } });
      try {
        const tool = async (name, args) => {
          const reply = await call(instance.conn, "execute_tool", { request: { name, args, browser_session_id: "kept" } }, { timeoutMs: 60_000 });
          assert.equal(reply.value?.ok, true, JSON.stringify(reply));
          return reply.value.data;
        };
        assert.equal((await call(instance.conn, "browser_set_settings", { settings: { mode: "persistent" } })).ok, true);
        await tool("browser_open", { url: site.url(run === 0 ? "/cookie.html" : "/index.html") });
        cookies.push((await tool("browser_get_cookies_metadata", {})).cookies.map((cookie) => cookie.name));
      } finally {
        // The app quits while its worker is open.
        await instance.stop();
      }
    }
    assert.deepEqual(cookies, [["kept"], ["kept"]]);
  } finally {
    await rm(kept, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  }
});
