// Benchmark: the in-app browser's read of a 1 MB page through execute_tool (browser_open: the page
// loaded in the chat's WebKitGTK view and read by the page-script library, its text in the reply),
// against `chromium --headless --dump-dom` of the same page, both timed from the request to the answer.
// The view exists before the timed reads (the chat's first open creates it); Chromium starts for each read.
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { promisify } from "node:util";
import { call, startApp } from "../../tests/e2e/lib/nivora.mjs";

const run = promisify(execFile);
const ROUNDS = 10;
const GOAL = 1.0;

function bigPage() {
  const paragraph = "Каталог товаров: цены, наличие, доставка и отзывы покупателей о каждом товаре магазина. ";
  let body = "<h1>Каталог</h1>";
  let item = 0;
  while (body.length < 1024 * 1024) {
    body += `<section><h2>Раздел ${item}</h2><p>${paragraph.repeat(8)}</p><a href="/item/${item}">Товар ${item}</a> <button>Купить ${item}</button></section>`;
    item += 1;
  }
  return `<!doctype html><html><head><meta charset="utf-8"><title>Каталог</title></head><body>${body}</body></html>`;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const page = bigPage();
  const server = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    response.end(page);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = (n) => `http://127.0.0.1:${server.address().port}/catalog.html?n=${n}`;
  const app = await startApp();
  try {
    const open = (n) => call(app.conn, "execute_tool", { request: { name: "browser_open", args: { url: url(n) }, browser_session_id: "bench" } }, { timeoutMs: 60_000 });
    const first = await open("warm");
    if (!first.ok || !first.value.ok) throw new Error(`the in-app browser did not read the page: ${JSON.stringify(first)}`);
    const ours = [];
    let text = 0;
    for (let i = 0; i < ROUNDS; i += 1) {
      const started = performance.now();
      const reply = await open(i);
      ours.push(performance.now() - started);
      if (!reply.value?.ok) throw new Error(JSON.stringify(reply));
      text = reply.value.data.text.length;
    }
    const chromium = [];
    const sandbox = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
    let dumped = 0;
    for (let i = 0; i < ROUNDS; i += 1) {
      const started = performance.now();
      const { stdout } = await run("/usr/bin/chromium", ["--headless=new", ...sandbox, "--disable-gpu", "--dump-dom", url(`c${i}`)], { maxBuffer: 64 * 1024 * 1024 });
      chromium.push(performance.now() - started);
      dumped = stdout.length;
    }
    const ratio = median(ours) / median(chromium);
    console.log(
      `in-app browser read of a ${(page.length / 1024 / 1024).toFixed(2)} MB page: median ${median(ours).toFixed(0)} ms ` +
        `(text in the reply: ${text} characters); chromium --headless --dump-dom: median ${median(chromium).toFixed(0)} ms ` +
        `(${dumped} characters); ratio ${ratio.toFixed(2)} (goal <= ${GOAL.toFixed(1)})`,
    );
  } finally {
    await app.stop();
    server.close();
  }
}

await main();
