// The Debian package as a person meets it: its files where the desktop finds them (a valid desktop
// entry and AppStream file, the program's own files in /usr/lib/nivora), the program started from its
// menu entry under Xvfb with its window drawn in its styles, a nivora:// link opened with xdg-open
// reaching the running program, the user's Chromium connected through the installed host manifest,
// and nothing left in the install's tree once the package's own files are taken away. The package is
// unpacked into a folder of the test (the staged tree the desktop is pointed at with XDG_DATA_DIRS),
// since installing it into the machine's own /usr is not a test's to do.
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readdir, readFile, readlink, rm, rmdir, unlink, writeFile, lstat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { repoRoot, startKeyring } from "./lib/nivora.mjs";
import { startDisplay, until } from "./lib/gtk.mjs";

const run = promisify(execFile);
const packageDir = resolve(repoRoot, process.env.NIVORA_PACKAGE_DIR || "build");
const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const version = JSON.parse(await readFile(join(repoRoot, "config", "app.json"), "utf8")).version;
const debFile = join(packageDir, `nivora_${version}_amd64.deb`);
// The theme's light accent, its light grey and the offline banner's yellow: a page drawn without its
// style sheet has none of them.
const THEME_COLOURS = ["#D0EBFF", "#F1F3F5", "#FFF3BF"];

let display;
let keyring;
let work;
let root;
let env;
let entries;

before(async () => {
  assert.ok(existsSync(debFile), `${debFile} is missing: \`make package\` makes it (\`make test\` runs it first)`);
  work = await mkdtemp(join(tmpdir(), "nivora-package-"));
  root = join(work, "root");
  await mkdir(root);
  await run("dpkg-deb", ["-x", debFile, root]);
  entries = (await run("dpkg-deb", ["-c", debFile], { maxBuffer: 16 << 20 })).stdout
    .split("\n")
    .filter(Boolean)
    .map((line) => line.slice(line.indexOf("./") + 1).replace(/ -> .*$/, "").replace(/\/$/, ""))
    .filter((path) => path !== "" && path !== "/");
  display = await startDisplay({ windowManager: true });
  keyring = await startKeyring();
  const home = join(work, "home");
  for (const folder of ["data", "config", "cache", "run"]) await mkdir(join(home, folder), { recursive: true });
  await chmod(join(home, "run"), 0o700);
  env = {
    PATH: `${join(root, "usr", "bin")}:${process.env.PATH}`,
    HOME: home,
    DISPLAY: display.display,
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_RUNTIME_DIR: join(home, "run"),
    XDG_DATA_DIRS: `${join(root, "usr", "share")}:/usr/share`,
    LANGUAGE: "ru",
  };
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 120_000 });

after(async () => {
  await keyring?.stop();
  await display?.stop();
  if (work) await rm(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

const trace = () => readFile(join(env.XDG_DATA_HOME, "nivora", "app", "data", "logs", "native-trace.log"), "utf8").catch(() => "");

/** The processes whose program is `program`. */
async function processesRunning(program) {
  const found = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    if ((await readlink(`/proc/${name}/exe`).catch(() => "")) === program) found.push(Number(name));
  }
  return found;
}

/** How many pixels of each theme colour a screenshot of the whole screen holds. */
async function themePixels() {
  const shot = join(work, "screen.png");
  await run("/usr/bin/import", ["-display", display.display, "-window", "root", shot]);
  const { stdout } = await run("/usr/bin/convert", [shot, "-format", "%c", "histogram:info:-"], { maxBuffer: 64 << 20 });
  const counts = Object.fromEntries(THEME_COLOURS.map((colour) => [colour, 0]));
  for (const line of stdout.split("\n")) {
    const match = /^\s*(\d+):.*(#[0-9A-F]{6})\b/.exec(line);
    if (match && match[2] in counts) counts[match[2]] += Number(match[1]);
  }
  return { shot, counts };
}

it("lays its files out where the desktop and the browsers look, and they validate", { timeout: 300_000 }, async () => {
  for (const path of [
    "/usr/bin/nivora",
    "/usr/lib/nivora/native-host",
    "/usr/lib/nivora/modules/libnivora_pdf.so",
    "/usr/lib/nivora/modules/libnivora_audio.so",
    "/usr/lib/nivora/webkit-extensions/libnivora_page_console.so",
    "/usr/lib/nivora/extension/manifest.json",
    "/usr/lib/nivora/scripts/browser-worker.mjs",
    "/usr/lib/nivora/scripts/node_modules/playwright-core/package.json",
    "/usr/share/applications/nivora.desktop",
    "/usr/share/metainfo/com.nivora.Nivora.metainfo.xml",
    "/usr/share/icons/hicolor/scalable/apps/nivora.svg",
    "/usr/share/icons/hicolor/48x48/apps/nivora.png",
    "/usr/share/doc/nivora/copyright",
    "/etc/chromium/native-messaging-hosts/com.nivora.bridge.json",
  ]) {
    assert.ok(entries.includes(path), `${path} is not in the package`);
  }
  // Nothing of the build tree's or of the tests' is packaged.
  assert.deepEqual(entries.filter((path) => /fake-backend|nivora-call|ui-fixture|test-servers|\/tests?\//.test(path)), []);
  // Debian's own checks of a package: no error nor warning beyond the overrides the package ships.
  const lint = await run("lintian", ["--fail-on", "error,warning", debFile], { maxBuffer: 16 << 20 }).catch((error) => error);
  assert.ok(!(lint instanceof Error), `lintian:\n${lint.stdout}`);
  await run("desktop-file-validate", [join(root, "usr/share/applications/nivora.desktop")]);
  await run("appstreamcli", ["validate", "--no-net", join(root, "usr/share/metainfo/com.nivora.Nivora.metainfo.xml")]);
  const desktop = await readFile(join(root, "usr/share/applications/nivora.desktop"), "utf8");
  assert.match(desktop, /^Exec=nivora %u$/m);
  assert.match(desktop, /^MimeType=x-scheme-handler\/nivora;$/m);
  // The browsers' folder links to the manifest, which names the installed helper and our extension only.
  const link = join(root, "etc/chromium/native-messaging-hosts/com.nivora.bridge.json");
  assert.equal(await readlink(link), "/usr/lib/nivora/com.nivora.bridge.json");
  const manifest = JSON.parse(await readFile(join(root, "usr/lib/nivora/com.nivora.bridge.json"), "utf8"));
  assert.equal(manifest.path, "/usr/lib/nivora/native-host");
  assert.equal(manifest.name, "com.nivora.bridge");
  assert.deepEqual(manifest.allowed_origins, ["chrome-extension://ehibadehkkifoeilahmnlahbckcfphfl/"]);
});

it("starts from its menu entry, draws its window, takes a nivora:// link and the user's browser, and leaves its tree as installed", { timeout: 240_000 }, async () => {
  // What the package's install does for the desktop's menus: the handler cache of its entries.
  await run("update-desktop-database", [join(root, "usr/share/applications")]);
  const handler = await run("xdg-mime", ["query", "default", "x-scheme-handler/nivora"], { env });
  assert.equal(handler.stdout.trim(), "nivora.desktop");

  // The launched program keeps the standard streams it is given: the launcher gets none to hand down.
  const launcher = spawn("gio", ["launch", join(root, "usr/share/applications/nivora.desktop")], { env, stdio: "ignore" });
  assert.equal(await new Promise((done) => launcher.once("exit", done)), 0);
  const started = await until(trace, (text) => /pid=(\d+) \[main\] -- app: started/.test(text), { timeoutMs: 60_000, what: "the app's start" });
  const pid = Number(/pid=(\d+) \[main\] -- app: started/.exec(started)[1]);
  let exited = false;
  try {
    // The user's form: the tests' switches are not built in, and the copy knows the packages update it.
    assert.doesNotMatch(started, /сборка для тестов/);
    assert.equal((await readlink(`/proc/${pid}/exe`)), join(root, "usr/bin/nivora"));
    const drawn = await until(themePixels, ({ counts }) => THEME_COLOURS.filter((colour) => counts[colour] >= 1000).length >= 2, {
      timeoutMs: 60_000,
      what: "the main window drawn in its styles",
    });
    await run("cp", [drawn.shot, join(artifactsDir, "package-main-window.png")]);
    await until(trace, (text) => text.includes("обновления приходят вместе с пакетом"), { timeoutMs: 30_000, what: "the update status" });
    // Its own files are found in the installed lib/nivora, not beside /usr/bin: the exit watchdog runs
    // from there, and the web view's extension folder was there to load.
    const watchdog = join(root, "usr/lib/nivora/native-host");
    await until(() => processesRunning(watchdog), (pids) => pids.length > 0, { timeoutMs: 30_000, what: "the exit watchdog from lib/nivora" });
    assert.doesNotMatch(await trace(), /консоль страниц не попадёт в трассу/);

    // A link from another program reaches the running app, started again by the desktop for it.
    const opener = spawn("xdg-open", ["nivora://auth/callback?code=package-test"], { env, stdio: "ignore" });
    assert.equal(await new Promise((done) => opener.once("exit", done)), 0);
    await until(trace, (text) => text.includes("second instance: ссылка возврата"), { timeoutMs: 30_000, what: "the link at the running app" });

    // The user's Chromium with our extension loaded from the install reaches the app through the
    // installed host. The browser reads host manifests beside its profile; the manifest is the
    // installed one with its one absolute path pointing into this unpacked tree.
    const profile = join(work, "chromium");
    await mkdir(join(profile, "NativeMessagingHosts"), { recursive: true });
    const manifest = JSON.parse(await readFile(join(root, "usr/lib/nivora/com.nivora.bridge.json"), "utf8"));
    manifest.path = join(root, manifest.path);
    await writeFile(join(profile, "NativeMessagingHosts", "com.nivora.bridge.json"), JSON.stringify(manifest));
    const asRoot = process.getuid?.() === 0;
    const browser = spawn(
      "/usr/bin/chromium",
      [
        "--headless=new",
        ...(asRoot ? ["--no-sandbox"] : []),
        `--user-data-dir=${profile}`,
        `--load-extension=${join(root, "usr/lib/nivora/extension")}`,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "about:blank",
      ],
      { env, stdio: "ignore", detached: true },
    );
    try {
      await until(trace, (text) => text.includes("bridge: хост браузера подключился"), { timeoutMs: 90_000, what: "the browser's host at the app" });
    } finally {
      if (browser.exitCode === null) process.kill(-browser.pid, "SIGKILL");
    }

    process.kill(pid, "SIGTERM");
    await until(async () => existsSync(`/proc/${pid}`), (alive) => !alive, { timeoutMs: 30_000, what: "the app's exit" });
    exited = true;
  } finally {
    if (!exited) process.kill(pid, "SIGKILL");
  }

  // Taking the package's own files away (what removing it does) leaves the tree empty: the program
  // wrote nothing of its own beside itself. The desktop's handler cache is the desktop's, remade by it.
  await unlink(join(root, "usr/share/applications/mimeinfo.cache"));
  const ordered = [...entries].sort((a, b) => b.length - a.length);
  for (const path of ordered) {
    const full = join(root, path);
    const info = await lstat(full).catch(() => null);
    if (info === null) continue;
    if (info.isDirectory()) {
      if ((await readdir(full)).length === 0) await rmdir(full);
    } else {
      await unlink(full);
    }
  }
  const left = [];
  const walk = async (folder) => {
    for (const name of await readdir(folder)) {
      const full = join(folder, name);
      left.push(full.slice(root.length));
      if ((await lstat(full)).isDirectory()) await walk(full);
    }
  };
  await walk(root);
  assert.deepEqual(left, []);
});

it("`make run` starts the user's form of the program, which has none of the tests' switches", { timeout: 120_000 }, async () => {
  // What `make run` runs, as make itself says (a dry run executes nothing).
  const { stdout } = await run("make", ["-n", "--no-print-directory", "run"], { cwd: repoRoot });
  const line = stdout.split("\n").find((text) => text.includes("scripts/run-app"));
  assert.ok(line, stdout);
  const program = resolve(repoRoot, line.trim().split(/\s+/).at(-1));
  assert.ok(existsSync(program), `${program} is not built (\`make package\` builds it)`);
  const home = join(work, "run-home");
  for (const folder of ["data", "config", "cache", "run"]) await mkdir(join(home, folder), { recursive: true });
  await chmod(join(home, "run"), 0o700);
  const runEnv = { ...env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config"), XDG_CACHE_HOME: join(home, "cache"), XDG_RUNTIME_DIR: join(home, "run") };
  // A test build would take the test's backend on this machine; the user's form keeps its own address.
  const app = spawn(program, [], { env: { ...runEnv, NIVORA_E2E: "1", NIVORA_BACKEND_URL: "http://127.0.0.1:9" }, stdio: "ignore" });
  const exited = new Promise((done) => app.once("exit", done));
  try {
    const log = () => readFile(join(home, "data", "nivora", "app", "data", "logs", "native-trace.log"), "utf8").catch(() => "");
    const text = await until(log, (value) => value.includes("-- app: started"), { timeoutMs: 60_000, what: "the start" });
    assert.doesNotMatch(text, /сборка для тестов/);
  } finally {
    app.kill("SIGTERM");
    await exited;
  }
});

it("`make install` stages the package's layout under PREFIX in DESTDIR, with the host linked for both browsers", { timeout: 120_000 }, async () => {
  // What `make install` runs for this PREFIX and DESTDIR, as make itself says, run here.
  const prefix = "/opt/nivora-staged";
  const stage = join(work, "stage");
  const appTree = process.env.NIVORA_APP_BIN ? ["APP_BUILD_DIR=" + resolve(process.env.NIVORA_APP_BIN, "..")] : [];
  const { stdout } = await run("make", ["-n", "--no-print-directory", "install", `PREFIX=${prefix}`, `DESTDIR=${stage}`, ...appTree], { cwd: repoRoot });
  const line = stdout.split("\n").find((text) => text.includes("cmake --install"));
  assert.ok(line, stdout);
  await run("sh", ["-c", line], { cwd: repoRoot, maxBuffer: 16 << 20 });

  const staged = [];
  const walk = async (folder) => {
    for (const name of await readdir(folder)) {
      const full = join(folder, name);
      staged.push(full.slice(stage.length));
      if ((await lstat(full)).isDirectory()) await walk(full);
    }
  };
  await walk(stage);
  // The package's files, with /usr for the prefix; Google Chrome's folder in /etc/opt is make install's only.
  const chrome = "/etc/opt/chrome/native-messaging-hosts";
  const expected = [
    ...entries.map((path) => path.replace(/^\/usr(?=\/|$)/, prefix)),
    "/opt",
    "/etc/opt",
    "/etc/opt/chrome",
    chrome,
    `${chrome}/com.nivora.bridge.json`,
  ];
  assert.deepEqual([...staged].sort(), [...new Set(expected)].sort());

  const manifestFile = `${prefix}/lib/nivora/com.nivora.bridge.json`;
  const manifest = JSON.parse(await readFile(join(stage, manifestFile), "utf8"));
  assert.equal(manifest.path, `${prefix}/lib/nivora/native-host`);
  for (const folder of ["/etc/chromium/native-messaging-hosts", chrome]) {
    assert.equal(await readlink(join(stage, folder, "com.nivora.bridge.json")), manifestFile, folder);
  }
});
