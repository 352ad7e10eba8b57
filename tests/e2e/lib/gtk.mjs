// End-to-end helpers for the real GTK window: a virtual display with a window manager, the X tools
// that drive the mouse and read window state, and the page probe that reports what a window draws.
import { execFile, spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { baseUrl, call, startApp, startFakeBackend, startKeyring } from "./nivora.mjs";

const run = promisify(execFile);

// The Russian letters on keys of their own (spare multimedia keys of the server's map, small and
// capital on one key). `xdotool type` types a character the map lacks by binding it to a spare key for
// that one press, and a busy window that reads the key after the binding is gone gets another
// character or none; a character the map has is typed as a plain key press.
const RUSSIAN_KEYS = "a be ve ghe de ie io zhe ze i shorti ka el em en o pe er es te u ef ha tse che sha shcha hardsign yeru softsign e yu ya"
  .split(" ")
  .flatMap((letter, index) => ["-e", `keycode ${215 + index} = Cyrillic_${letter} Cyrillic_${letter.toUpperCase()}`]);

/**
 * Starts Xvfb on a free display, with openbox as its window manager when `windowManager` is true and
 * the xcompmgr compositor (transparent windows are blended only with one) when `compositor` is true.
 * Resolves `{display, x(tool, ...args), stop()}`; `x` runs an X tool on that display and resolves its output.
 */
export async function startDisplay({ windowManager = true, compositor = false } = {}) {
  const folder = await mkdtemp(join(tmpdir(), "nivora-display-"));
  const children = [];
  const stop = async () => {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await new Promise((resolve) => child.once("exit", resolve));
      }
    }
    await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  };
  try {
    // Xvfb picks a free display itself and writes its number to descriptor 3 once it is ready.
    // -noreset keeps the keyboard map below when no client is connected for a moment.
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    children.push(xvfb);
    const number = await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error("Xvfb gave no display within 15 s")), 15_000);
      xvfb.stdio[3].setEncoding("utf8");
      xvfb.stdio[3].on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      xvfb.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
    });
    const display = `:${number}`;
    const env = { ...process.env, DISPLAY: display };
    const x = async (tool, ...args) => (await run(tool, args, { env, timeout: 20_000 })).stdout;
    await x("xmodmap", ...RUSSIAN_KEYS);
    if (windowManager) await startWindowManager(env, folder, x, children);
    if (compositor) children.push(spawn("xcompmgr", [], { env, stdio: "ignore" }));
    return { display, x, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/**
 * Starts openbox on the display and resolves once it has claimed the screen as the EWMH window
 * manager. A start that dies or hangs before claiming it (seen once on a loaded CI machine) is tried
 * again, up to three times; the error then carries what openbox printed.
 */
async function startWindowManager(env, folder, x, children) {
  let said = "";
  let asked = "";
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    const openbox = spawn("openbox", ["--sm-disable"], {
      env: { ...env, HOME: folder, XDG_CONFIG_HOME: folder },
      stdio: ["ignore", "ignore", "pipe"],
    });
    children.push(openbox);
    said = "";
    openbox.stderr.setEncoding("utf8");
    openbox.stderr.on("data", (chunk) => (said = (said + chunk).slice(-2000)));
    const deadline = Date.now() + 15_000;
    for (;;) {
      const check = await x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").catch((error) => {
        asked = String(error.stderr || error.message).trim().slice(-500);
        return "";
      });
      if (/window id/.test(check)) return;
      if (openbox.exitCode !== null || openbox.signalCode !== null || Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    if (openbox.exitCode === null && openbox.signalCode === null) {
      openbox.kill("SIGKILL");
      await new Promise((resolve) => openbox.once("exit", resolve));
    }
    said = `attempt ${attempt}: exit ${openbox.exitCode ?? openbox.signalCode}; ${said.trim()}`;
  }
  throw new Error(`openbox did not start (${said}; xprop: ${asked || "no error"})`);
}

/** The visible top-level window of process `pid` titled `title`, as an X window id (decimal text). */
export async function findWindow(x, pid, title, { timeoutMs = 30_000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = await x("xdotool", "search", "--onlyvisible", "--pid", String(pid), "--name", `^${title}$`).catch(() => "");
    const id = found.split("\n").find(Boolean);
    if (id) return id;
    if (Date.now() > deadline) throw new Error(`no visible window "${title}" of process ${pid}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

/** The window's position on the screen (translated by the X server itself) and its size. */
export async function geometry(x, window) {
  const text = await x("xwininfo", "-id", window);
  const value = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)?.[1]);
  return { x: value("Absolute upper-left X"), y: value("Absolute upper-left Y"), width: value("Width"), height: value("Height") };
}

/** The ICCCM state of the window: "Normal", "Iconic" or "Withdrawn". */
export async function windowState(x, window) {
  return /window state: (\w+)/.exec(await x("xprop", "-id", window, "WM_STATE"))?.[1] ?? "unknown";
}

/** Polls `read` until `accept` holds for its value; resolves the value. */
export async function until(read, accept, { timeoutMs = 15_000, what = "the condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`${what} never held; last: ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
}

/**
 * The core's preparation of the update the host offers, on event channel `id`. The main window's page
 * checks on its own too: while its download runs the core answers that one is in progress; once staged,
 * every caller gets the same reply.
 */
export function prepareUpdate(conn, id) {
  return until(
    () => call(conn, "auto_update_prepare", { onEvent: { id } }),
    (reply) => !(reply.ok === false && String(reply.error).includes("already in progress")),
    { timeoutMs: 60_000, what: "the staged update" },
  );
}

/**
 * The app's event stream as the main window: `next(match, timeoutMs)` resolves the first event
 * `match` accepts from now on; `events` keeps every event in arrival order; `close()` ends the
 * stream. Resolves once the stream is open.
 */
export async function eventStream(conn) {
  const controller = new AbortController();
  const response = await fetch(`${baseUrl(conn)}/__nivora/events`, {
    headers: { Authorization: `Bearer ${conn.token}` },
    signal: controller.signal,
  });
  if (response.status !== 200) throw new Error(`event stream: HTTP ${response.status}`);
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  const waiters = new Set();
  const events = [];
  let buffer = "";
  let ended = null;
  let opened;
  const open = new Promise((resolve) => (opened = resolve));
  (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        opened();
        buffer += value;
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const data = buffer.slice(0, end).split("\n").find((line) => line.startsWith("data: "));
          buffer = buffer.slice(end + 2);
          if (!data) continue;
          const message = JSON.parse(data.slice(6));
          events.push(message);
          for (const waiter of [...waiters]) waiter(message);
        }
      }
      ended = new Error("event stream ended");
    } catch (error) {
      ended = error;
    }
    for (const waiter of [...waiters]) waiter(null);
  })();
  await open;
  return {
    events,
    next(match, timeoutMs = 30_000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => finish(() => reject(new Error(`no matching event within ${timeoutMs} ms`))), timeoutMs);
        const finish = (action) => {
          clearTimeout(timer);
          waiters.delete(waiter);
          action();
        };
        const waiter = (message) => {
          if (message === null) finish(() => reject(ended));
          else if (match(message)) finish(() => resolve(message));
        };
        if (ended) finish(() => reject(ended));
        else waiters.add(waiter);
      });
    },
    close: () => controller.abort(),
  };
}

/**
 * Asks the page of a window (the main one unless `label` names another) what it draws (the test-mode
 * probe answers `e2e://inspect`): `{sheets, screen, elements: {selector: box}, texts: {text: box}}`.
 * Asks again until the page answers, as it may still be loading.
 */
export async function inspect(conn, stream, { selectors = [], texts = [], log, label = "main" } = {}) {
  const id = randomUUID();
  const answer = stream.next((m) => m.event === "e2e://inspected" && m.payload?.id === id && m.payload.label === label, 30_000);
  let answered = false;
  answer.then(() => (answered = true), () => (answered = true));
  for (let attempt = 0; !answered && attempt < 30; attempt += 1) {
    const sent = await call(conn, "event.emit", { event: "e2e://inspect", payload: { id, selectors, texts, log } });
    if (!sent.ok) throw new Error(`e2e://inspect: ${JSON.stringify(sent)}`);
    await Promise.race([answer.catch(() => undefined), new Promise((resolve) => setTimeout(resolve, 1000))]);
  }
  return (await answer).payload;
}

/**
 * Inspects the page until `accept` holds and what was asked for stays where it is between two looks
 * (screens fade and settle after they appear; a click must not land on a moving target).
 */
export async function settled(conn, stream, request, accept, { timeoutMs = 45_000, what = "the page" } = {}) {
  const deadline = Date.now() + timeoutMs;
  const boxes = (page) => JSON.stringify([page.elements, page.texts]);
  let previous = null;
  for (;;) {
    const page = await inspect(conn, stream, request);
    if (accept(page)) {
      if (previous !== null && boxes(previous) === boxes(page)) return page;
      previous = page;
    } else {
      previous = null;
    }
    if (Date.now() > deadline) throw new Error(`${what} never settled; last: ${JSON.stringify(page)}`);
    await new Promise((resolve) => setTimeout(resolve, 400));
  }
}

/**
 * The floating panel's page once what it draws and the panel window's place hold still between two
 * looks: resolves `{page, rect}`, `rect` being the window's frame on the screen (the test-mode probe).
 */
export async function panelSettled(conn, stream, request, accept, what, { timeoutMs = 40_000 } = {}) {
  let previous = null;
  const look = await until(
    async () => {
      const page = await inspect(conn, stream, { ...request, label: "floating-panel" });
      const reply = await call(conn, "panel_probe_rect");
      if (!reply.ok) throw new Error(`panel_probe_rect: ${JSON.stringify(reply)}`);
      const current = { page, rect: reply.value, key: JSON.stringify([page.elements, page.texts, reply.value]) };
      const still = previous !== null && previous.key === current.key;
      previous = current;
      return { ...current, still };
    },
    (current) => current.still && accept(current.page),
    { timeoutMs, what },
  );
  return { page: look.page, rect: look.rect };
}

/** A real click in the middle of a box of the floating panel's page (`look` from `panelSettled`). */
export async function clickInPanel(x, { rect }, box) {
  if (!box) throw new Error("nothing to click in the panel");
  const px = Math.round(rect.x + box.x + box.width / 2);
  const py = Math.round(rect.y + box.y + box.height / 2);
  await x("xdotool", "mousemove", "--sync", String(px), String(py), "mousedown", "1", "sleep", "0.1", "mouseup", "1");
}

/** Moves the pointer to the middle of a box of the page in `window` and clicks (twice for `double`). */
export async function clickBox(x, window, box, { double = false } = {}) {
  if (!box) throw new Error("nothing to click");
  // Screen coordinates: xdotool's window-relative moves go wrong once the window manager has moved it.
  const origin = await geometry(x, window);
  const px = String(Math.round(origin.x + box.x + box.width / 2));
  const py = String(Math.round(origin.y + box.y + box.height / 2));
  const click = ["click", "--repeat", double ? "2" : "1", "--delay", "120", "1"];
  // xdotool's --sync waits for the pointer to move, which it never does when it already stands there
  // (a second click on the same field): it then gives up only after many seconds.
  const here = await x("xdotool", "getmouselocation", "--shell");
  if (here.includes(`X=${px}\n`) && here.includes(`Y=${py}\n`)) await x("xdotool", ...click);
  else await x("xdotool", "mousemove", "--sync", px, py, ...click);
}

/** The native trace of a test home (scripts/nivora-test-app with NIVORA_TEST_HOME). */
export async function nativeTrace(home) {
  return readFile(join(home, "data", "nivora", "app", "data", "logs", "native-trace.log"), "utf8").catch(() => "");
}

const CURTAIN = ".boot-curtain";

/**
 * The app's main window on `display` past the first-run frame (its "Позже" clicked): the app's event
 * stream (closed with the test's `cleanups`), the window, and `look(request, accept, what)`, which
 * waits until the page, with the boot curtain gone, settles where `accept` holds.
 */
export async function openMainWindow(display, app, cleanups, { timeoutMs = 45_000 } = {}) {
  const stream = await eventStream(app.conn);
  cleanups.push(async () => stream.close());
  const window = await findWindow(display.x, app.conn.pid, "NIVORA");
  const look = (request, accept, what) =>
    settled(app.conn, stream, { ...request, selectors: [CURTAIN, ...(request.selectors ?? [])] }, (page) => page.elements[CURTAIN] === null && accept(page), {
      what,
      timeoutMs,
    });
  const page = await look({ texts: ["Позже"] }, (p) => p.texts["Позже"] !== null, "the computer access frame");
  await clickBox(display.x, window, page.texts["Позже"]);
  return { stream, window, look };
}

const SIGNED_IN = { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" };

/**
 * Starts the app in a fresh home, with a keyring and a fake backend (answering with the `model` script) of
 * its own, on `display`; passes the computer access frame and types `request` into the composer. Every part
 * is stopped by `cleanups`. Resolves the display's X runner, the window, `look(request, accept, what)` and the
 * fake backend.
 */
export async function sendFromComposer(display, cleanups, request, model, { timeoutMs } = {}) {
  const home = await mkdtemp(join(tmpdir(), "nivora-gtk-home-"));
  cleanups.push(() => rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
  const keyring = await startKeyring();
  cleanups.push(() => keyring.stop());
  const backend = await startFakeBackend({ auth: { me: SIGNED_IN }, model });
  cleanups.push(() => backend.stop());
  const app = await startApp({
    env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" },
  });
  cleanups.push(() => app.stop());
  const x = display.x;
  const { window, look } = await openMainWindow(display, app, cleanups, timeoutMs === undefined ? {} : { timeoutMs });

  const field = ".composer-input textarea";
  const page = await look({ selectors: [field, ".app-header"] }, (p) => p.screen === "shell" && p.elements[field] !== null, "the composer");
  // The page's own styles apply in the real window.
  if (page.elements[".app-header"].display !== "flex") throw new Error(`the header is not styled: ${JSON.stringify(page.elements[".app-header"])}`);
  await clickBox(x, window, page.elements[field]);
  await typeInto(x, look, field, request);
  await x("xdotool", "key", "Return");
  return { x, window, look, backend };
}

/**
 * Types `text` into the focused field `selector` and resolves once the page's field holds exactly it.
 * `xdotool type` types a character the keyboard map lacks (Cyrillic, on the test server's US map) by
 * binding it to a spare key for that one press, and a busy window may read the key after the binding is
 * gone: the character is lost or another one lands. A field that settles on other text is emptied and
 * typed again, so a request is never sent other than it was written.
 */
export async function typeInto(x, look, selector, text, { attempts = 3 } = {}) {
  let held = null;
  for (let attempt = 0; attempt < attempts; attempt += 1) {
    if (attempt > 0) await x("xdotool", "key", "ctrl+a", "BackSpace");
    await x("xdotool", "type", "--delay", "20", text);
    const page = await look({ selectors: [selector] }, (p) => typeof p.elements[selector]?.value === "string", "the typed text");
    held = page.elements[selector].value;
    if (held === text) return;
  }
  throw new Error(`the field holds ${JSON.stringify(held)} after ${attempts} attempts to type ${JSON.stringify(text)}`);
}
