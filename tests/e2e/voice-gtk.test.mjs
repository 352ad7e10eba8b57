// Dictation in the real GTK window: WebKitGTK captures the microphone of a PulseAudio server of the
// test's own (speech from espeak-ng played to a null sink whose monitor a remapped source records), the
// page's worklet makes the frames, and they reach a loopback recognition service over wss. First in the
// main window's composer, then in the floating panel, whose dictation becomes a task of the main window.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { clickBox, clickInPanel, inspect, openMainWindow, panelSettled, startDisplay, until } from "./lib/gtk.mjs";
import { startRecognition } from "./lib/recognition.mjs";

const run = promisify(execFile);
const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const ACCOUNT = { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } };
const PANEL_REQUEST = "Посчитай сумму за март";
const PANEL_RESULT = "Сумма за март: 48 300 ₽.";

let work;
let display;
let pulse;
const cleanups = [];

before(async () => {
  work = await mkdtemp(join(tmpdir(), "nivora-voice-gtk-"));
  await mkdir(artifactsDir, { recursive: true });
  // Speech of about half a minute: longer than any stretch of the journey, so the dictation never
  // falls silent for its ten seconds and stops by itself on a slow machine; each playing is ended once
  // its part of the journey is done.
  await run("espeak-ng", ["-v", "ru", "-w", join(work, "speech.wav"), Array(5).fill("Открой калькулятор и посчитай сумму за март, потом сохрани отчёт.").join(" ")]);
  const env = { ...process.env, XDG_RUNTIME_DIR: work, HOME: work };
  const socket = join(work, "native");
  await run("pulseaudio", ["-n", "--daemonize=yes", "--exit-idle-time=-1", `--log-target=file:${join(work, "pulse.log")}`,
    "-L", `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    "-L", "module-null-sink sink_name=speaker format=float32le rate=48000 channels=2",
    "-L", "module-remap-source master=speaker.monitor source_name=mic source_properties=device.description=Mic"], { env });
  pulse = { server: `unix:${socket}`, stop: () => run("pulseaudio", ["--kill"], { env }).catch(() => undefined) };
  await run("pactl", [`--server=${pulse.server}`, "set-default-source", "mic"]);
  display = await startDisplay({ windowManager: true });
}, { timeout: 60_000 });

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  await display?.stop();
  await pulse?.stop();
  // The exit watchdog may still be writing its record into the app's home there.
  if (work) await rm(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

/** Plays the speech into the virtual microphone; `stop()` ends the playing and waits for it. */
function play() {
  const child = spawn("paplay", [`--server=${pulse.server}`, "-d", "speaker", join(work, "speech.wav")], { stdio: "ignore" });
  const exited = new Promise((done) => child.once("exit", done));
  return {
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

it("dictates into the composer of the real window, then a task from the floating panel", { timeout: 300_000 }, async () => {
  const service = await startRecognition(work);
  cleanups.push(() => service.stop());
  const backend = await startFakeBackend({
    auth: ACCOUNT,
    routes: [{ method: "GET", path: "/config", body: { serviceEnabled: true, signup: { guestEnabled: true, registrationEnabled: true, freeSeatsAvailable: true }, voice: { enabled: true, sampleRateHertz: 16000, proxyUrl: service.url } } }],
    model: [{ when: { any_contains: PANEL_REQUEST }, reply: { content: PANEL_RESULT } }],
  });
  cleanups.push(() => backend.stop());
  const keyring = await startKeyring();
  cleanups.push(() => keyring.stop());
  const home = join(work, "home");
  await mkdir(home);
  const app = await startApp({
    env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url,
      LANGUAGE: "ru", PULSE_SERVER: pulse.server, SSL_CERT_FILE: service.caFile },
  });
  cleanups.push(() => app.stop());
  const x = display.x;
  const { stream, window, look } = await openMainWindow(display, app, cleanups);
  const dictate = ".composer-dictate";
  let page = await look({ selectors: [dictate, ".app-header"] }, (p) => p.screen === "shell" && p.elements[dictate] !== null, "the dictate button");
  assert.equal(page.elements[".app-header"].display, "flex"); // the page's own styles apply
  await clickBox(x, window, page.elements[dictate]);

  await service.waitFor(() => service.headers.length === 1, 60_000);
  service.send({ type: "ready" });
  // The speech plays on while the test goes on: the dictation hears sound until it is stopped (ten
  // seconds of silence would stop it by itself).
  let playing = play();
  await service.waitFor((frames) => frames.filter((f) => f.kind === "binary").length >= 10, 60_000);
  assert.ok(service.frames.filter((f) => f.kind === "binary").every((f) => f.bytes === 3200));
  service.send({ type: "phrase", text: "Открой калькулятор" });
  const field = ".composer-input textarea";
  page = await look({ selectors: [dictate, field, ".composer-voice-status"] }, (p) => p.elements[".composer-voice-status"] !== null, "the recording status");
  await x("import", "-window", "root", join(artifactsDir, "gtk-voice-dictating.png"));
  await clickBox(x, window, page.elements[dictate]);
  await service.waitFor((frames) => frames.some((f) => f.kind === "text" && f.text === '{"type":"stop"}'));
  assert.equal(service.frames.filter((f) => f.kind === "text").length, 1, "the stop went out once, after the audio");
  service.close();
  await playing.stop();
  // Nothing is clicked here, so the page's state is enough: its boxes need not also hold still between
  // two looks, which a busy machine's late frames (the recording status leaving) can keep from happening.
  const idle = '.composer-dictate[aria-pressed="false"]';
  await until(() => inspect(app.conn, stream, { selectors: [idle] }), (p) => p.elements[idle] !== null, { timeoutMs: 60_000, what: "the composer idle again" });

  // The floating panel: closing the main window hands over to it; the capsule's microphone dictates.
  const framesBefore = service.frames.length;
  assert.equal((await call(app.conn, "window.close")).ok, true);
  await until(() => call(app.conn, "launch_probe"), (r) => r.ok && !r.value.main_visible && r.value.panel_visible, {
    timeoutMs: 20_000,
    what: "the panel after the hand-over",
  });
  const mic = ".capsule-dictate:not(:disabled)";
  let panel = await panelSettled(app.conn, stream, { selectors: [mic] }, (p) => p.elements[mic] !== null, "the panel's microphone");
  await clickInPanel(x, panel, panel.page.elements[mic]);
  await service.waitFor(() => service.headers.length === 2, 60_000);
  assert.equal(service.frames.length, framesBefore, "the panel's session opened without a word to the old one");
  panel = await panelSettled(app.conn, stream, { selectors: [".voice-card", ".voice-state"] }, (p) => p.elements[".voice-card"] !== null, "the panel's voice card");
  assert.equal(panel.page.elements[".voice-card"].text.includes("Новая задача"), true, panel.page.elements[".voice-card"].text);
  service.send({ type: "ready" });
  playing = play();
  await service.waitFor((frames) => frames.slice(framesBefore).filter((f) => f.kind === "binary").length >= 10, 60_000);
  assert.ok(service.frames.slice(framesBefore).filter((f) => f.kind === "binary").every((f) => f.bytes === 3200));
  // The words heard so far show in the card while the service still listens.
  service.send({ type: "partial", text: "посчитай сумму" });
  panel = await panelSettled(app.conn, stream, { selectors: [".voice-transcript", ".voice-state"] }, (p) => p.elements[".voice-transcript"]?.text === "«посчитай сумму»",
    "the words heard so far in the voice card");
  assert.equal(panel.page.elements[".voice-state"].text, "Слушаю…");
  await x("import", "-window", "root", join(artifactsDir, "gtk-panel-voice-dictating.png"));

  // The phrase, then a pause, sends it: the main window starts the task, the microphone goes quiet,
  // the panel shows the task's result.
  service.send({ type: "phrase", text: PANEL_REQUEST });
  await service.waitFor((frames) => frames.slice(framesBefore).some((f) => f.kind === "text" && f.text === '{"type":"cancel"}'));
  panel = await panelSettled(app.conn, stream, { selectors: [".task-summary", ".capsule"] }, (p) => p.elements[".task-summary"]?.text === PANEL_RESULT, "the result in the panel");
  assert.equal(panel.page.elements[".capsule"].display, "flex", "the panel's styles are missing");
  await x("import", "-window", "root", join(artifactsDir, "gtk-panel-voice-done.png"));
  const chat = await inspect(app.conn, stream, { selectors: [".message-row.user"] });
  assert.equal(chat.elements[".message-row.user"]?.text, PANEL_REQUEST);
  await playing.stop();
});
