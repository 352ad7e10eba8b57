// A small web site on loopback for the browser tests: a start page that tampers with its own globals, a
// form, a result page whose last element comes late, and hostile pages (pop-ups, a download).
import { createServer } from "node:http";

const page = (title, body) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>` +
  `<style>body{font:16px sans-serif;margin:24px;background:#fffbea;color:#222}h1{color:#8a4b00}a,button{font-size:18px}</style>` +
  `</head><body>${body}</body></html>`;

// The page's own main world replaces what a careless page library would lean on.
const TAMPERING = `<script>
  document.querySelector = () => null;
  document.querySelectorAll = () => [];
  window.JSON = { stringify: () => "{}", parse: () => ({}) };
  window.Promise = function () { throw new Error("no promises here"); };
  Function.prototype.toString = () => "function () { [tampered] }";
</script>`;

export const PAGES = {
  "/index.html": page("Магазин", `<h1>Добро пожаловать</h1><p>Главная страница тестового магазина.</p><a href="/form.html">Форма заказа</a>${TAMPERING}`),
  "/form.html": page(
    "Заказ",
    `<h1>Заказ</h1><form action="/done.html"><label for="name">Имя</label> <input id="name" name="q" placeholder="Ваше имя"> <button>Отправить</button></form>`,
  ),
  "/done.html": page(
    "Готово",
    `<h1>Спасибо</h1><p id="result"></p><script>
      document.getElementById("result").textContent = "Принято: " + new URLSearchParams(location.search).get("q");
      setTimeout(() => { const late = document.createElement("div"); late.id = "late"; late.textContent = "Заказ подтверждён"; document.body.append(late); }, 800);
    </script>`,
  ),
  "/popups.html": page(
    "Окна",
    `<h1>Сто окон</h1><script>let opened = 0; for (let i = 0; i < 100; i += 1) { if (window.open("/index.html?" + i, "_blank")) opened += 1; } document.title = "Окна " + opened;</script>` +
      `<a href="/index.html" target="_blank" id="blank">В новом окне</a>`,
  ),
  "/download.html": page(
    "Скачать",
    `<h1>Файл</h1><a id="file" href="/file.bin" download>Скачать файл</a> <a id="attachment" href="/file.bin">Вложение</a><script>setTimeout(() => document.getElementById("file").click(), 100)</script>`,
  ),
  "/downloads.html": page("Файлы", `<h1>Файлы</h1><a id="whole" href="/file.bin">Целый</a> <a id="broken" href="/broken.bin">Оборванный</a>`),
  "/escape.html": page(
    "Побег",
    `<h1>Побег</h1><a id="local" href="file:///etc/passwd">Файл</a> <a id="app" href="nivora-app://localhost/index.html">Приложение</a>`,
  ),
};

/** Starts the site on a free loopback port; `{url(path), requests, stop()}`. */
export async function startSite(extra = {}) {
  const requests = [];
  const pages = { ...PAGES, ...extra };
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    requests.push(path);
    if (path === "/broken.bin") {
      // A download that promises a megabyte and breaks off after 4 KB.
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Disposition": 'attachment; filename="broken.bin"', "Content-Length": String(1 << 20) });
      response.write(Buffer.alloc(4096, 9), () => response.destroy());
      return;
    }
    if (path === "/file.bin") {
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Disposition": 'attachment; filename="file.bin"' });
      response.end(Buffer.alloc(4096, 7));
      return;
    }
    const body = pages[path];
    if (body === undefined) {
      response.writeHead(404, { "Content-Type": "text/plain" });
      response.end("not found");
      return;
    }
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(typeof body === "function" ? body(request) : body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: (path) => `http://127.0.0.1:${port}${path}`,
    requests,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}
