// The system tools in the real app in test mode: execute_tool with this machine's data, the GTK
// clipboard under Xvfb, printing through a CUPS-like lp, and the opening commands reaching a
// recording opener. The first-run screen's legal links open from the real window (gtk-shell test).
import assert from "node:assert/strict";
import { chmod, mkdtemp, readFile, rm, writeFile, mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, startApp } from "./lib/nivora.mjs";

let dir;
let bin;

/** Writes the fake programs: an opener and lp that record their arguments one per line. */
async function fakePrograms() {
  dir = await mkdtemp(join(tmpdir(), "nivora-system-e2e-"));
  bin = join(dir, "bin");
  await mkdir(bin);
  const recorder = (file, extra = "") => `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${join(dir, file)}'; done\n${extra}\n`;
  await writeFile(join(bin, "xdg-open"), recorder("opened"));
  await writeFile(join(bin, "lp"), recorder("printed", "echo 'request id is fake-1 (1 file(s))'"));
  await chmod(join(bin, "xdg-open"), 0o755);
  await chmod(join(bin, "lp"), 0o755);
}

const recorded = async (file) => (await readFile(join(dir, file), "utf8").catch(() => "")).split("\n").filter(Boolean);

async function tool(conn, name, args = {}) {
  const reply = await call(conn, "execute_tool", { request: { name, args, call_id: `${name}-${Date.now()}` } });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value;
}

before(fakePrograms);
after(() => rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));

describe("system tools in the app", () => {
  let app;
  before(async () => {
    app = await startApp({ env: { PATH: `${bin}:${process.env.PATH}` } });
  }, { timeout: 90_000 });
  after(() => app?.stop());

  it("answers with this machine's facts", { timeout: 60_000 }, async () => {
    const info = await tool(app.conn, "get_system_info");
    assert.equal(info.ok, true);
    assert.equal(info.data.os, "Linux");
    assert.ok(info.data.total_memory_bytes > 0 && info.data.cpu_count > 0);
    assert.ok(info.data.home_directory.startsWith("/"));

    const installed = await tool(app.conn, "installed_apps");
    assert.equal(installed.data.platform, "linux");
    assert.ok(Array.isArray(installed.data.onec) && typeof installed.data.office === "object");
    assert.equal(installed.data.programs.length, Math.min(300, installed.data.programs_total));

    const running = await tool(app.conn, "get_running_apps");
    assert.ok(running.data.applications.includes("nivora"), running.data.applications.join(", "));
    assert.equal(running.data.count, running.data.applications.length);

    const defaults = await tool(app.conn, "default_app_for", { extension: "TXT" });
    assert.equal(defaults.data.extension, ".txt");
    assert.equal(typeof defaults.data.available, "boolean");

    const command = await tool(app.conn, "run_command", { command: "echo $((6*7))" });
    assert.deepEqual(command.data, { exit_code: 0, stderr: "", stdout: "42\n", success: true });
  });

  it("runs programs with the user's environment, without the switches the app set for its own start", { timeout: 60_000 }, async () => {
    for (const name of ["WEBKIT_DISABLE_DMABUF_RENDERER", "LD_PRELOAD"]) {
      const command = await tool(app.conn, "run_command", { command: `printenv ${name} || echo unset` });
      assert.equal(command.data.stdout, `${process.env[name] ?? "unset"}\n`, name);
    }
  });

  it("writes and reads the GTK clipboard under the X server", { timeout: 60_000 }, async () => {
    const written = await tool(app.conn, "clipboard_write", { text: "Привет из теста 😀" });
    assert.deepEqual(written.data, { written_chars: 17 });
    const read = await tool(app.conn, "clipboard_read");
    assert.deepEqual(read.data, { files: [], has_files: false, has_text: true, text: "Привет из теста 😀", truncated: false });
  });

  it("prints through lp and opens files, folders and web addresses with the opener", { timeout: 60_000 }, async () => {
    const file = join(dir, "отчёт за март.pdf");
    await writeFile(file, "%PDF-1.4\n");
    const printed = await tool(app.conn, "print_file", { path: file });
    assert.equal(printed.data.printed, file);
    assert.deepEqual(await recorded("printed"), [file]);

    for (const path of [file, dir, "https://example.org/terms.html"]) {
      assert.deepEqual(await call(app.conn, "open_path", { path }), { ok: true, value: null });
    }
    assert.deepEqual(await recorded("opened"), [file, dir, "https://example.org/terms.html"]);
    assert.deepEqual(await call(app.conn, "open_path_with", { path: join(dir, "missing.txt") }), { ok: false, error: "Файл не найден" });
    assert.deepEqual(await call(app.conn, "show_path_in_folder", { path: join(dir, "missing.txt") }), { ok: false, error: "Файл не найден" });
  });
});

describe("open with", () => {
  it("shows GTK's application chooser in the real window system", { timeout: 90_000 }, async (t) => {
    const { spawn, execFile } = await import("node:child_process");
    const { promisify } = await import("node:util");
    const run = promisify(execFile);
    const { resolve } = await import("node:path");
    const { repoRoot } = await import("./lib/nivora.mjs");
    // An X server of this test's own, so that its screen can be captured.
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    t.after(() => xvfb.kill());
    const display = await new Promise((done, fail) => {
      xvfb.stdio[3].once("data", (chunk) => done(`:${String(chunk).trim()}`));
      setTimeout(() => fail(new Error("Xvfb did not start")), 15_000);
    });
    const app = await startApp({ env: { DISPLAY: display, LANGUAGE: "ru", PATH: `${bin}:${process.env.PATH}` } });
    t.after(() => app.stop());
    const file = join(dir, "письмо.txt");
    await writeFile(file, "текст\n");
    const answer = call(app.conn, "open_path_with", { path: file }, { timeoutMs: 60_000 }).catch((error) => ({ error }));
    let tree = "";
    const deadline = Date.now() + 20_000;
    while (Date.now() < deadline) {
      tree = (await run("xwininfo", ["-display", display, "-root", "-tree"])).stdout;
      if (/Выбрать приложение|Выбор приложения|Select Application|письмо\.txt/.test(tree)) break;
      await new Promise((done) => setTimeout(done, 200));
    }
    assert.match(tree, /Выбрать приложение|Выбор приложения|Select Application|письмо\.txt/);
    await new Promise((done) => setTimeout(done, 1000));
    const artifacts = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
    await mkdir(artifacts, { recursive: true });
    await run("import", ["-display", display, "-window", "root", join(artifacts, "e2e-open-with-chooser.png")]);
    await app.stop();
    await answer;
  });
});
