// Mail through the app in test mode: a mailbox connected with a password at a loopback Dovecot, the
// email tools through execute_tool (search, read, save an attachment, send to the SMTP sink), and a
// mailbox connected through the OAuth flow against the fake backend, listed as default and removed.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

const bin = process.env.NIVORA_BIN || join(repoRoot, "build", "nivora");
let servers;
let folder;

/** Starts build/nivora-mail-test-servers and resolves its ports once it prints them. */
async function startMailServers() {
  folder = await mkdtemp(join(tmpdir(), "nivora-mail-e2e-"));
  // Dovecot's own processes run as other users and read their files below this folder.
  await chmod(folder, 0o755);
  const child = spawn(join(dirname(bin), "nivora-mail-test-servers"), [join(folder, "servers")], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const info = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) resolve(JSON.parse(out.split("\n")[0]));
    });
    exited.then((code) => reject(new Error(`mail servers exited (${code}): ${stderr}`)));
  });
  return {
    ...info,
    sinkLog: join(folder, "servers", "sink.jsonl"),
    stop: async () => {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
    },
  };
}

before(async () => {
  servers = await startMailServers();
});
after(async () => {
  await servers?.stop();
  if (folder) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

async function appWith(t, env = {}) {
  const keyring = await startKeyring();
  let app;
  t.after(async () => {
    await app?.stop();
    await keyring.stop();
  });
  app = await startApp({ env: { SSL_CERT_FILE: servers.ca, DBUS_SESSION_BUS_ADDRESS: keyring.address, ...env } });
  return app.conn;
}

async function tool(conn, name, args = {}) {
  const reply = await call(conn, "execute_tool", { request: { name, args } }, { timeoutMs: 60_000 });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.value.ok, true, JSON.stringify(reply.value));
  return reply.value;
}

async function waitFor(check, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test("a password mailbox: connect, search, read, save the attachment and send", async (t) => {
  const conn = await appWith(t);
  const connected = await call(conn, "imap_connect", {
    provider: "custom",
    address: "anna@example.test",
    password: 'p"a\\ss word',
    imapHost: "localhost",
    imapPort: servers.imap_port,
    smtpHost: "localhost",
    smtpPort: servers.smtp_port,
  }, { timeoutMs: 60_000 });
  assert.equal(connected.ok, true, JSON.stringify(connected));
  assert.equal(connected.value.default, true);

  const found = await tool(conn, "email_search", { subject: "Report" });
  assert.equal(found.data.messages[0].id, String(servers.report_uid));
  assert.equal(found.data.messages[0].has_attachments, true);
  const read = await tool(conn, "email_read", { id: String(servers.report_uid) });
  assert.equal(read.data.text, "The report is attached.");
  assert.equal(read.data.attachments[0].name, "report.pdf");
  const target = join(folder, "saved", "report.pdf");
  const saved = await tool(conn, "email_get_attachment", { id: String(servers.report_uid), index: 1, destination: target });
  assert.equal(saved.data.path, target);
  assert.equal(saved.artifacts[0].kind, "pdf");
  assert.equal((await readFile(target)).toString(), "%PDF-1.4\n");

  const sent = await tool(conn, "email_send", {
    recipients: ["dora@example.test"],
    bcc: "boss@example.test",
    subject: "Отчёт",
    body: "Пересылаю отчёт.",
    attachments: [target],
  });
  assert.deepEqual(sent.data.recipients, ["dora@example.test", "boss@example.test"]);
  const line = await waitFor(async () => (existsSync(servers.sinkLog) ? (await readFile(servers.sinkLog, "utf8")).trim() : ""));
  const message = JSON.parse(line.split("\n").at(-1));
  assert.deepEqual(message.rcpt_to, ["<dora@example.test>", "<boss@example.test>"]);
  assert.equal(message.data.includes("boss@example.test"), false);
  assert.match(message.data, /filename="?report\.pdf"?/);
});

test("an OAuth mailbox: begin, complete, listed as default, removed", async (t) => {
  const backend = await startFakeBackend({
    auth: { accounts: [{ email: "anna@example.ru", password: "secret" }] },
    routes: [
      { method: "POST", path: "/oauth/yandex/start", body: { state: "st-e2e", authorize_url: "https://oauth.example.test/a" } },
      {
        method: "POST",
        path: "/oauth/yandex/callback",
        body: { access_token: "oauth-token-olga-1", expires_in: 3600, refresh_token: "r1", scope: "mail", account: "olga@example.test" },
      },
    ],
  });
  t.after(() => backend.stop());
  const opened = join(folder, "opened.txt");
  const conn = await appWith(t, {
    NIVORA_BACKEND_URL: backend.url,
    NIVORA_MAIL_PROVIDER_SERVER: `localhost:${servers.imap_port}:${servers.smtp_port}`,
    NIVORA_OPEN_URL_LOG: opened,
  });
  const signedIn = await call(conn, "auth_login", { email: "anna@example.ru", password: "secret", expectGuestUpgrade: false });
  assert.equal(signedIn.ok, true, JSON.stringify(signedIn));

  const begun = await call(conn, "oauth_begin", { provider: "yandex" });
  assert.equal(begun.ok, true, JSON.stringify(begun));
  assert.equal(begun.value.state, "st-e2e");
  assert.equal((await readFile(opened, "utf8")).trim(), "https://oauth.example.test/a");

  const completed = await call(conn, "oauth_complete", { code: "code-1", state: "st-e2e" }, { timeoutMs: 60_000 });
  assert.equal(completed.ok, true, JSON.stringify(completed));
  assert.equal(completed.value.auth, "oauth");
  const list = await call(conn, "connections_list");
  assert.equal(list.value.length, 1);
  assert.equal(list.value[0].default, true);
  assert.equal(list.value[0].account, "olga@example.test");

  const folders = await tool(conn, "email_folders");
  assert.ok(folders.data.folders.some((f) => f.name === "Черновики" && f.role === "drafts"));

  const removed = await call(conn, "connection_remove", { id: list.value[0].id });
  assert.equal(removed.ok, true);
  assert.deepEqual((await call(conn, "connections_list")).value, []);
  const gone = await call(conn, "execute_tool", { request: { name: "email_folders", args: {} } });
  assert.equal(gone.value.error, "needs_connection: Почта не подключена: вызови email_connect");
});
