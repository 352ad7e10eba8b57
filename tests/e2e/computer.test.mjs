// Computer use end to end: the test-mode app drives a real X11 desktop (Xvfb, openbox, xcompmgr)
// through execute_tool, and the GTK fixture program reports what reached it.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { spawn } from "node:child_process";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { baseUrl, call, repoRoot, startApp } from "./lib/nivora.mjs";
import { onDesktop, startDesktop, startFixture } from "./lib/desktop.mjs";
import { countColour, decodePng } from "./lib/images.mjs";
import { until } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
let desktop;
let fixture;
let app;
let calls = 0;

/** One tool call through execute_tool; resolves the tool reply {ok, data|error, artifacts}. */
async function tool(name, args = {}, { callId } = {}) {
  const request = { name, args, call_id: callId ?? `call-${++calls}`, task_id: "computer-e2e" };
  const reply = await call(app.conn, "execute_tool", { request }, { timeoutMs: 60_000 });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value;
}

async function ok(name, args) {
  const reply = await tool(name, args);
  assert.equal(reply.ok, true, `${name}: ${JSON.stringify(reply)}`);
  return reply.data;
}

const PATCH = [42, 125, 225];

/** The top four rows of the desktop as X shows it, RGBA. */
async function topEdge() {
  const { stdout } = await onDesktop(desktop, "import", ["-window", "root", "-crop", "2560x4+0+0", "-depth", "8", "rgba:-"]);
  return stdout;
}

/** How many pixels differ between two RGBA strips of the same size. */
function changedPixels(a, b) {
  let n = 0;
  for (let i = 0; i < Math.min(a.length, b.length); i += 4) if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) n++;
  return n;
}

/** The fixture's element of this role and name through ui_find. */
async function element(role, name) {
  const found = await ok("ui_find", { window_id: fixture.windowId, role, ...(name ? { name } : {}) });
  assert.ok(found.elements.length > 0, `no ${role} ${name}: ${JSON.stringify(found)}`);
  return found.elements[0];
}

async function focusFixture() {
  const focused = await ok("focus_window", { window_id: fixture.windowId });
  assert.equal(focused.active_window?.window_id, fixture.windowId, JSON.stringify(focused));
}

before(async () => {
  desktop = await startDesktop();
  fixture = await startFixture(desktop, ["--x", "1900", "--y", "60"]);
  // With no backend the page signs out and shows the main window once it has decided the launch.
  // Wait for that, so the window does not appear in the middle of a test and take the focus; it
  // stays clear of the fixture, on the left of the screen.
  app = await startApp({ env: { ...desktop.env, WAYLAND_DISPLAY: "", AT_SPI_BUS_ADDRESS: "" } });
  await until(() => call(app.conn, "launch_probe"), (r) => r.ok && r.value.launch_decided && r.value.main_visible, {
    timeoutMs: 60_000,
    what: "the launch decided with the main window shown",
  });
  await until(
    () => ok("list_windows", { app_contains: "nivora" }),
    (listed) => listed.windows.some((w) => w.title === "NIVORA" && w.pid === app.conn.pid),
    { timeoutMs: 30_000, what: "the main window on the desktop" },
  );
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 120_000 });

after(async () => {
  await app?.stop();
  await fixture?.stop();
  await desktop?.stop();
});

describe("computer tools on a real X11 desktop", { timeout: 240_000 }, () => {
  it("lists the fixture window and takes its screenshot", async () => {
    const listed = await ok("list_windows", { app_contains: "nivora-ui-fixture" });
    assert.equal(listed.count, 1, JSON.stringify(listed));
    assert.equal(listed.windows[0].window_id, fixture.windowId);
    assert.equal(listed.windows[0].title, "NIVORA fixture");
    const size = await ok("get_screen_size");
    assert.equal(size.displays[0].pixel_width, 2560);

    const shot = await tool("take_screenshot", { window_id: fixture.windowId });
    assert.equal(shot.ok, true, JSON.stringify(shot));
    assert.equal(shot.artifacts.length, 1);
    assert.equal(shot.artifacts[0].kind, "image");
    assert.equal(shot.artifacts[0].path, shot.data.path);
    assert.equal(shot.data.captured, "window");
    const image = decodePng(await readFile(shot.data.path));
    assert.equal(image.width, shot.data.width);
    // The colour patch of the fixture, 200 × 60 pixels, is in the picture as painted.
    assert.ok(countColour(image, PATCH) >= 200 * 60, `patch pixels: ${countColour(image, PATCH)}`);
    await writeFile(join(artifactsDir, "computer-fixture-screenshot.png"), await readFile(shot.data.path));
  });

  it("a mouse click on the button changes its label, and the check after it sees the change", async () => {
    await focusFixture();
    const button = await element("button", "Нажми меня");
    const clicked = fixture.next((e) => e.event === "clicked");
    const reply = await ok("mouse_click", { x: button.click_x, y: button.click_y });
    const event = await clicked;
    assert.equal(event.label, `Нажато: ${event.count}`);
    assert.equal(reply.clicks, 1);
    assert.equal(reply.observation.active_window.window_id, fixture.windowId);
    assert.equal(reply.observation.window_changed, true, JSON.stringify(reply.observation));
    assert.ok(Math.abs(reply.observation.cursor.x - button.click_x) <= 0.5, JSON.stringify(reply.observation.cursor));
    assert.ok(Math.abs(reply.observation.cursor.y - button.click_y) <= 0.5, JSON.stringify(reply.observation.cursor));
  });

  it("types Cyrillic and Latin text exactly while a Russian keyboard layout is active", async () => {
    await focusFixture();
    const entry = await element("edit", "Поле ввода");
    await ok("ui_set_value", { window_id: fixture.windowId, element_id: entry.element_id, value: "" });
    await ok("mouse_click", { x: entry.click_x, y: entry.click_y });
    const before = (await fixture.ask("keymap")).digest;
    await onDesktop(desktop, "setxkbmap", ["-layout", "ru"]);
    try {
      const text = "Привет, World! zY 42 ёЁ @#";
      const typed = await ok("keyboard_type", { text });
      assert.equal(typed.typed_chars, [...text].length);
      assert.equal((await fixture.ask("state")).entry, text);
      assert.deepEqual((await fixture.ask("keys")).down, []);
    } finally {
      await onDesktop(desktop, "setxkbmap", ["-layout", "us"]);
    }
    assert.equal((await fixture.ask("keymap")).digest, before);
  });

  it("the UI tools find, invoke, fill, toggle, select and expand the fixture's elements", async () => {
    const button = await element("button", "нажми");
    const clicked = fixture.next((e) => e.event === "clicked");
    const invoked = await ok("ui_click", { window_id: fixture.windowId, element_id: button.element_id });
    assert.equal(invoked.action, "invoke");
    await clicked;

    const entry = await element("edit", "Поле ввода");
    const filled = fixture.next((e) => e.event === "entry" && e.text === "Значение 1");
    await ok("ui_set_value", { window_id: fixture.windowId, element_id: entry.element_id, value: "Значение 1" });
    await filled;

    const check = await element("checkbox", "Флажок");
    const before = (await fixture.ask("state")).check;
    const toggled = await ok("ui_click", { window_id: fixture.windowId, element_id: check.element_id });
    assert.equal(toggled.action, "toggle");
    assert.equal(toggled.element.checked, !before);
    assert.equal((await fixture.ask("state")).check, !before);

    const items = await ok("ui_tree", { window_id: fixture.windowId, roles: ["listitem"], depth: 10 });
    assert.equal(items.elements.length, 3, JSON.stringify(items));
    const pear = items.elements[1];
    const selected = await ok("ui_click", { window_id: fixture.windowId, element_id: pear.element_id, action: "select" });
    assert.equal(selected.action, "select");
    assert.equal((await fixture.ask("state")).list, "Груша");

    const combo = await element("combobox", "Цвет");
    const popup = fixture.next((e) => e.event === "popup" && e.shown === true);
    const expanded = await ok("ui_click", { window_id: fixture.windowId, element_id: combo.element_id, action: "expand" });
    assert.equal(expanded.action, "expand");
    await popup;
    const closed = fixture.next((e) => e.event === "popup" && e.shown === false);
    await ok("keyboard_press", { key: "escape" });
    await closed;

    const label = await ok("ui_read_text", { window_id: fixture.windowId });
    assert.equal(label.source, "names");
    assert.match(label.text, /Нажато: \d+/);
  });

  it("focus_window brings the fixture to the front", async () => {
    const other = await startFixture(desktop, ["--title", "Другое окно", "--x", "1880", "--y", "40"]);
    try {
      // The model takes ids from list_windows: wait until the window manager lists the new window.
      for (const listedBy = Date.now() + 10_000; ; ) {
        const listed = await ok("list_windows", { include_offscreen: true, include_system: true });
        if (listed.windows.some((w) => w.window_id === other.windowId)) break;
        assert.ok(Date.now() < listedBy, `the second window is never listed: ${JSON.stringify(listed)}`);
        await new Promise((r) => setTimeout(r, 100));
      }
      const front = await ok("focus_window", { window_id: other.windowId });
      assert.equal(front.active_window.window_id, other.windowId);
      assert.equal((await fixture.ask("state")).focused, false);
      const back = await ok("focus_window", { window_id: fixture.windowId });
      assert.equal(back.focused.window_id, fixture.windowId);
      assert.equal(back.active_window.window_id, fixture.windowId);
      assert.equal((await fixture.ask("state")).focused, true);
      assert.equal((await ok("get_active_window")).active_window.window_id, fixture.windowId);
    } finally {
      await other.stop();
    }
  });

  it("the overlay shows the agent's cursor, lets clicks through and stays out of screenshots", async () => {
    await focusFixture();
    // The overlay window's own event stream, as its page sees it.
    const opened = await fetch(`${baseUrl(app.conn)}/__nivora/open?token=${app.conn.token}&label=control-overlay`, { redirect: "manual" });
    const cookie = opened.headers.get("set-cookie").split(";")[0];
    const controller = new AbortController();
    const stream = await fetch(`${baseUrl(app.conn)}/__nivora/events`, { headers: { cookie }, signal: controller.signal });
    const reader = stream.body.pipeThrough(new TextDecoderStream()).getReader();
    const seen = [];
    const reading = (async () => {
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          for (const line of value.split("\n")) if (line.startsWith("data: ")) seen.push(JSON.parse(line.slice(6)));
        }
      } catch {}
    })();
    const bareEdge = await topEdge();
    try {
      const shown = await call(app.conn, "set_control_overlay", { active: true });
      assert.equal(shown.ok, true, JSON.stringify(shown));
      const button = await element("button", "Нажми меня");
      const deadline = Date.now() + 10_000;
      // The stream may open after the first events: move the cursor until one arrives.
      for (;;) {
        await call(app.conn, "move_agent_cursor", { x: button.click_x, y: button.click_y, kind: "click" });
        const cursor = seen.find((m) => m.event === "agent-cursor");
        if (cursor) {
          assert.deepEqual(cursor.payload, { kind: "click", x: button.click_x, y: button.click_y });
          break;
        }
        assert.ok(Date.now() < deadline, `no agent-cursor event: ${JSON.stringify(seen)}`);
        await new Promise((r) => setTimeout(r, 100));
      }
      // The overlay covers the screen once its page has painted: the agent's frame glows along the
      // top edge of the desktop as X shows it…
      for (const painted = Date.now() + 20_000; ; ) {
        if (changedPixels(bareEdge, await topEdge()) > bareEdge.length / 8) break;
        assert.ok(Date.now() < painted, "the overlay never painted its frame over the screen");
        await new Promise((r) => setTimeout(r, 250));
      }
      await onDesktop(desktop, "import", ["-window", "root", join(artifactsDir, "computer-overlay.png")]);
      // …the agent's screenshot has it whole…
      const shot = await ok("take_screenshot", { window_id: fixture.windowId });
      assert.ok(countColour(decodePng(await readFile(shot.path)), PATCH) >= 200 * 60);
      // …and the click passes through to the fixture.
      const clicked = fixture.next((e) => e.event === "clicked");
      await ok("mouse_click", { x: button.click_x, y: button.click_y });
      await clicked;
    } finally {
      await call(app.conn, "set_control_overlay", { active: false });
      controller.abort();
      await reading;
    }
    const { stdout } = await onDesktop(desktop, "import", ["-window", "root", "-depth", "8", "rgba:-"]);
    assert.ok(countColour({ rgba: stdout }, PATCH) >= 200 * 60, "the fixture is whole after deactivation");
    for (const gone = Date.now() + 10_000; changedPixels(bareEdge, await topEdge()) > 0; ) {
      assert.ok(Date.now() < gone, "the overlay's frame stays after deactivation");
      await new Promise((r) => setTimeout(r, 250));
    }
  });

  it("long typing costs the window manager little work: the borrowed keys change in few keymap changes", async () => {
    await focusFixture();
    const entry = await element("edit", "Поле ввода");
    // Every keymap change is announced to every X client, and openbox answers each by grabbing its
    // keys again: its CPU time (in clock ticks) is the work typing costs it.
    const cpu = async () => {
      const fields = (await readFile(`/proc/${desktop.windowManagerPid}/stat`, "utf8")).split(") ")[1].split(" ");
      return Number(fields[11]) + Number(fields[12]);
    };
    // What a keymap change costs openbox on this machine: a character the layout lacks, typed alone,
    // lends a key and gives it back, two changes a call.
    await ok("ui_set_value", { window_id: fixture.windowId, element_id: entry.element_id, value: "" });
    await ok("mouse_click", { x: entry.click_x, y: entry.click_y });
    const calibration = await cpu();
    for (let i = 0; i < 20; i++) await ok("keyboard_type", { text: "ж" });
    const twentyCalls = (await cpu()) - calibration;
    assert.equal((await fixture.ask("state")).entry, "ж".repeat(20));
    // Ordinary prose: forty-one distinct characters, twice the spare keys of the desktop. Typed whole
    // and in order, though the field falls behind the keys as it grows.
    const paragraph =
      "Вчера вечером мы долго гуляли по набережной, разговаривали о работе и планах на будущий год. Погода была " +
      "тёплой, хотя к ночи поднялся ветер. Иван предложил зайти в кафе «Север», где подают отличный чай с чабрецом " +
      "и пироги с капустой. Мы согласились — никто не хотел расходиться. ";
    let text = "";
    while (text.length < 2400) text += paragraph;
    await ok("ui_set_value", { window_id: fixture.windowId, element_id: entry.element_id, value: "" });
    await ok("mouse_click", { x: entry.click_x, y: entry.click_y });
    const before = await cpu();
    const typed = await ok("keyboard_type", { text });
    const spent = (await cpu()) - before;
    assert.equal(typed.typed_chars, [...text].length);
    assert.equal((await fixture.ask("state")).entry, text);
    console.log(`openbox: ${spent} ticks for ${text.length} characters, ${twentyCalls} ticks for 40 keymap changes`);
    // Measured against the same machine's cost of a change, so a slow machine cannot fail it: the
    // prose costs less than thirty changes (a change every few words cost fifty to eighty).
    assert.ok(
      spent < (twentyCalls * 30) / 40,
      `openbox spent ${spent} ticks on ${text.length} characters, ${twentyCalls} on 40 keymap changes`,
    );
  });

  it("a stop during long typing ends it at once and leaves no key down and the keymap as it was", async () => {
    await focusFixture();
    const entry = await element("edit", "Поле ввода");
    await ok("ui_set_value", { window_id: fixture.windowId, element_id: entry.element_id, value: "" });
    await ok("mouse_click", { x: entry.click_x, y: entry.click_y });
    const keymap = (await fixture.ask("keymap")).digest;
    const text = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя ".repeat(100);
    const typing = tool("keyboard_type", { text }, { callId: "stop-typing" });
    await fixture.next((e) => e.event === "entry" && e.text.length > 40);
    await call(app.conn, "cancel_tool", { callId: "stop-typing" });
    const reply = await typing;
    assert.equal(reply.ok, false);
    // Once its reply is in, the stopped call sends nothing more: what it typed is all in the field once a
    // mark typed after the reply shows, and a key of it still coming would land between two such marks.
    const marked = async (mark) => {
      const shown = fixture.next((e) => e.event === "entry" && e.text.endsWith(mark), 30_000);
      await ok("keyboard_type", { text: mark });
      return (await shown).text;
    };
    const first = await marked("!");
    assert.equal(await marked("?"), `${first}?`);
    // It stopped part-way through the text.
    const stopped = first.slice(0, -1);
    assert.ok(text.startsWith(stopped) && stopped.length < text.length, `the field holds ${stopped.length} of ${text.length} characters`);
    assert.deepEqual((await fixture.ask("keys")).down, []);
    assert.equal((await fixture.ask("keymap")).digest, keymap);
  });
});

/** Starts a program of the system on the desktop; `output()` is what it printed on stdout so far. */
function startProgram(command, args = [], env = {}) {
  const child = spawn(command, args, { env: { ...desktop.env, ...env }, stdio: ["ignore", "pipe", "ignore"], detached: true });
  let printed = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => (printed += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    output: () => printed,
    running: () => child.exitCode === null && child.signalCode === null,
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
      await exited;
    },
  };
}

/** The program's window as list_windows gives it, once it is on the screen. */
function windowOf(program) {
  return until(
    () => ok("list_windows", { include_offscreen: true }),
    (listed) => listed.windows.some((w) => w.pid === program.child.pid),
    { timeoutMs: 30_000, what: `a window of ${program.child.spawnargs[0]}` },
  ).then((listed) => listed.windows.find((w) => w.pid === program.child.pid));
}

/** The first element of the window whose name is `name` exactly (after trimming), of `role`. */
async function named(windowId, role, name) {
  const found = await until(
    () => tool("ui_find", { window_id: windowId, role, name, limit: 200 }),
    (r) => r.ok && r.data.elements.some((e) => e.name.trim() === name),
    { timeoutMs: 20_000, what: `${role} «${name}»` },
  );
  return found.data.elements.find((e) => e.name.trim() === name);
}

describe("the UI tools on real programs of the system", { timeout: 240_000 }, () => {
  it("a file chosen in a GTK file dialog through ui_click is the file the dialog returns", async (t) => {
    const folder = await mkdtemp(join(tmpdir(), "nivora-files-"));
    t.after(() => rm(folder, { recursive: true, force: true }));
    for (const name of ["альфа.txt", "бета.txt", "гамма.txt"]) await writeFile(join(folder, name), name);
    const dialog = startProgram("zenity", ["--file-selection", `--filename=${join(folder, "альфа.txt")}`]);
    t.after(() => dialog.stop());
    const window = await windowOf(dialog);
    await ok("focus_window", { window_id: window.window_id });
    const file = await named(window.window_id, "dataitem", "бета.txt");
    const chosen = await ok("ui_click", { window_id: window.window_id, element_id: file.element_id, action: "select" });
    assert.equal(chosen.action, "select");
    assert.equal(chosen.element.selected, true, JSON.stringify(chosen.element));
    const open = await named(window.window_id, "button", "OK");
    await ok("ui_click", { window_id: window.window_id, element_id: open.element_id });
    assert.deepEqual(await dialog.exited, { code: 0, signal: null });
    assert.equal(dialog.output().trim(), join(folder, "бета.txt"));
  });

  it("the session is told that assistive technology runs once the UI tools are used", async () => {
    const status = async (...set) =>
      (
        await onDesktop(desktop, "gdbus", [
          "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
          "--method", `org.freedesktop.DBus.Properties.${set.length ? "Set" : "Get"}`, "org.a11y.Status", "IsEnabled", ...set,
        ])
      ).stdout.toString().trim();
    await status("<false>");
    assert.equal(await status(), "(<false>,)");
    await ok("ui_tree", { window_id: fixture.windowId, depth: 1 });
    assert.equal(await status(), "(<true>,)");
  });

  it("a Qt 5 program keeps running after its tree is read, and computes through ui_click", async (t) => {
    const calculator = startProgram("/usr/lib/x86_64-linux-gnu/qt5/examples/widgets/widgets/calculator/calculator");
    t.after(() => calculator.stop());
    const window = await windowOf(calculator);
    const tree = await until(
      () => tool("ui_tree", { window_id: window.window_id, depth: 20, max_elements: 500 }),
      (r) => r.ok && r.data.elements.some((e) => e.role === "button"),
      { timeoutMs: 20_000, what: "the calculator's tree" },
    );
    assert.ok(tree.data.count > 20, JSON.stringify(tree.data));
    await ok("ui_find", { window_id: window.window_id, name: "=" });
    assert.ok(calculator.running(), `the calculator died: ${JSON.stringify(await Promise.race([calculator.exited, null]))}`);
    for (const key of ["7", "+", "8", "="]) {
      const button = await named(window.window_id, "button", key);
      await ok("ui_click", { window_id: window.window_id, element_id: button.element_id });
    }
    await until(
      () => ok("ui_find", { window_id: window.window_id, role: "edit" }),
      (found) => found.elements.some((e) => e.value === "15"),
      { what: "15 on the calculator's display" },
    );
    assert.ok(calculator.running());
  });

  it("a GTK4 program is operated through ui_click and through mouse_click at the points it lists", async (t) => {
    const calculator = startProgram("gnome-calculator");
    t.after(() => calculator.stop());
    const window = await windowOf(calculator);
    const tree = await until(
      () => tool("ui_tree", { window_id: window.window_id }),
      (r) => r.ok && r.data.elements.some((e) => e.role === "button" && e.name.trim().startsWith("7")),
      { timeoutMs: 20_000, what: "the calculator's buttons at the default depth" },
    );
    const unknown = tree.data.elements.filter((e) => e.role === "unknown");
    assert.equal(unknown.length, 0, JSON.stringify(unknown));
    // Its buttons are named "7 7", "+ +": the label and the button's own text.
    const press = async (key) => {
      const found = await until(
        () => ok("ui_find", { window_id: window.window_id, role: "button", name: key, limit: 200 }),
        (r) => r.elements.some((e) => e.name.trim().split(" ")[0] === key),
        { what: `the button ${key}` },
      );
      const button = found.elements.find((e) => e.name.trim().split(" ")[0] === key);
      assert.equal(button.enabled, true, JSON.stringify(button));
      return button;
    };
    for (const key of ["7", "+", "8", "="]) {
      await ok("ui_click", { window_id: window.window_id, element_id: (await press(key)).element_id });
    }
    const display = () => ok("ui_find", { window_id: window.window_id, role: "edit", limit: 10 });
    await until(display, (found) => found.elements.some((e) => (e.value ?? "").trim() === "15"), {
      what: "15 on the calculator's display",
    });
    // The listed point is a point of the screen: a mouse click there presses the button.
    await ok("focus_window", { window_id: window.window_id });
    const nine = await press("9");
    await ok("mouse_click", { x: nine.click_x, y: nine.click_y });
    await until(display, (found) => found.elements.some((e) => (e.value ?? "").trim() === "9"), {
      what: "9 typed by the mouse on the display",
    });
  });

  it("a zenity form is filled by its fields' labels, its combo box takes the choice, and the form prints it", async (t) => {
    const form = startProgram("zenity", [
      "--forms", "--title=Анкета", "--add-entry=Имя", "--add-combo=Цвет", "--combo-values=красный|синий|зелёный",
    ]);
    t.after(() => form.stop());
    const window = await windowOf(form);
    const field = await named(window.window_id, "edit", "Имя");
    await ok("ui_set_value", { window_id: window.window_id, element_id: field.element_id, value: "Иван" });
    const blue = await named(window.window_id, "menuitem", "синий");
    const chosen = await ok("ui_click", { window_id: window.window_id, element_id: blue.element_id, action: "select" });
    assert.equal(chosen.action, "select");
    const combo = (await ok("ui_find", { window_id: window.window_id, role: "combobox" })).elements[0];
    const value = await ok("ui_read_text", { window_id: window.window_id, element_id: combo.element_id });
    assert.equal(value.text, "синий");
    const submit = await named(window.window_id, "button", "OK");
    await ok("ui_click", { window_id: window.window_id, element_id: submit.element_id });
    assert.deepEqual(await form.exited, { code: 0, signal: null });
    assert.equal(form.output().trim(), "Иван|синий");
  });
});
