// Dictation end to end: the real core, the fake backend whose /config turns voice on, a loopback
// recognition service over wss with a test CA, and the main page in headless Chromium whose
// microphone plays speech from espeak-ng.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { openWindow, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { startRecognition } from "./lib/recognition.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const WAIT = { timeout: 30_000 };
const ACCOUNT = { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } };

let browser;
let work;
before(async () => {
  work = await mkdtemp(join(tmpdir(), "nivora-voice-e2e-"));
  await mkdir(artifactsDir, { recursive: true });
  const speech = join(work, "speech.wav");
  await promisify(execFile)("espeak-ng", ["-v", "ru", "-w", speech, "Открой калькулятор и посчитай сумму за март"]);
  const { chromium } = createRequire(join(repoRoot, "web", "package.json"))("playwright-core");
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--no-first-run", "--disable-sync", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${speech}`],
    timeout: 30_000,
  });
});
after(async () => {
  await browser?.close();
  await rm(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

describe("dictation", () => {
  it("streams the microphone in order, shows the service's texts in the composer, stops and cancels", { timeout: 180_000 }, async (t) => {
    const service = await startRecognition(work);
    const backend = await startFakeBackend({
      auth: ACCOUNT,
      routes: [{ method: "GET", path: "/config", body: { serviceEnabled: true, signup: { guestEnabled: true, registrationEnabled: true, freeSeatsAvailable: true }, voice: { enabled: true, sampleRateHertz: 16000, proxyUrl: service.url } } }],
    });
    const keyring = await startKeyring();
    const home = await mkdtemp(join(tmpdir(), "nivora-voice-home-"));
    const app = await startApp({
      env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_TEST_HOME: home, SSL_CERT_FILE: service.caFile },
    });
    t.after(async () => {
      await app.stop();
      await keyring.stop();
      await backend.stop();
      await service.stop();
      if (process.env.NIVORA_KEEP_HOME) console.log(`home: ${home}`); else await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    });
    const page = await openWindow(browser, app.conn, "main");
    await page.context().grantPermissions(["microphone"]);
    page.on("console", (message) => {
      if (message.type() === "error") console.log(`page: ${message.text()}`);
    });
    t.after(() => page.screenshot({ path: join(artifactsDir, "voice-last.png") }).catch(() => undefined));
    const allow = page.getByRole("button", { name: "Позже" });
    await Promise.race([allow.waitFor(WAIT).then(() => allow.click()), page.locator('[data-screen="shell"]').waitFor(WAIT)]);
    await page.locator('[data-screen="shell"]').waitFor(WAIT);

    const dictate = page.locator(".composer-dictate");
    await dictate.click();
    // The session opens; audio waits for "ready", then every frame goes out: 100 ms, 3200 bytes at 16 kHz.
    await service.waitFor(() => service.headers.length === 1);
    assert.match(service.headers[0].authorization, /^Bearer /);
    assert.ok(service.headers[0]["x-device-id"]);
    service.send({ type: "ready" });
    await service.waitFor((frames) => frames.filter((f) => f.kind === "binary").length >= 5);
    assert.ok(service.frames.filter((f) => f.kind === "binary").every((f) => f.bytes === 3200));

    service.send({ type: "partial", text: "открой" });
    await page.waitForFunction(() => document.querySelector(".composer-input textarea")?.value === "открой", undefined, WAIT);
    service.send({ type: "phrase", text: "Открой калькулятор" });
    await page.waitForFunction(() => document.querySelector(".composer-input textarea")?.value === "Открой калькулятор", undefined, WAIT);
    await page.screenshot({ path: join(artifactsDir, "voice-dictating.png") });

    // Stop: the stop text follows the audio, the service ends the session, the page is idle again.
    await dictate.click();
    await service.waitFor((frames) => frames.some((f) => f.kind === "text" && f.text === '{"type":"stop"}'));
    const texts = service.frames.filter((f) => f.kind === "text");
    assert.deepEqual(texts.map((f) => f.text), ['{"type":"stop"}']);
    assert.equal(service.frames.findIndex((f) => f.kind === "text"), service.frames.filter((f) => f.kind !== "close").length - 1);
    service.send({ type: "phrase", text: "и посчитай сумму" });
    service.close();
    await page.waitForFunction(() => document.querySelector(".composer-input textarea")?.value === "Открой калькулятор и посчитай сумму", undefined, WAIT);
    await page.waitForFunction(() => document.querySelector(".composer-dictate")?.getAttribute("aria-pressed") === "false", undefined, WAIT);

    // Cancel: a second dictation cancelled with Escape sends one cancel.
    await dictate.click();
    await service.waitFor(() => service.headers.length === 2);
    await page.keyboard.press("Escape");
    await service.waitFor((frames) => frames.some((f) => f.kind === "text" && f.text === '{"type":"cancel"}'));
    assert.equal(service.frames.filter((f) => f.kind === "text" && f.text === '{"type":"cancel"}').length, 1);
  });
});
