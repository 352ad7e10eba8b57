// browser_download in the worker browser: the file reaches its destination only whole, under its own
// name, and a download that breaks off leaves neither a file there nor anything beside it.
import assert from "node:assert/strict";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { call, startAppWithBackend } from "./lib/nivora.mjs";
import { startSite } from "./lib/site.mjs";

let site;
let folder;
before(async () => {
  site = await startSite();
  folder = await mkdtemp(join(tmpdir(), "nivora-downloads-"));
});
after(async () => {
  await site?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const ME = { auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } } };
const run = (app, name, args) => call(app.conn, "execute_tool", { request: { name, args, browser_session_id: "downloads" } }, { timeoutMs: 90_000 });

it("saves a whole download in place and leaves nothing of a broken one", { timeout: 180_000 }, async (t) => {
  const { app } = await startAppWithBackend(t, ME);
  assert.equal((await call(app.conn, "browser_set_settings", { settings: { mode: "isolated" } })).ok, true);
  const opened = await run(app, "browser_open", { url: site.url("/downloads.html") });
  assert.equal(opened.value.ok, true, JSON.stringify(opened));

  const whole = join(folder, "whole.bin");
  const saved = await run(app, "browser_download", { selector: "#whole", destination: whole });
  assert.equal(saved.value.ok, true, JSON.stringify(saved));
  assert.deepEqual(await readFile(whole), Buffer.alloc(4096, 7));

  const broken = join(folder, "broken.bin");
  const failed = await run(app, "browser_download", { selector: "#broken", destination: broken });
  assert.equal(failed.value.ok, false, JSON.stringify(failed));
  assert.deepEqual((await readdir(folder)).sort(), ["whole.bin"]);
});
