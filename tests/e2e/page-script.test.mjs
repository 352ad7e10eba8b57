// The page-script library in both engines it runs in: each case opens a loopback page and runs one
// browser tool in the in-app browser (WebKitGTK) and in the worker (Chromium), with the same outcome.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, startApp } from "./lib/nivora.mjs";
import { startSite } from "./lib/site.mjs";

const html = (body) => `<!doctype html><html><head><meta charset="utf-8"><title>Библиотека</title></head><body>${body}</body></html>`;

const PAGES = {
  "/read.html": html(`
    <button aria-label="Закрыть окно">X</button>
    <button>${"Очень длинная подпись ".repeat(10)}</button>
    <button style="display:none">Скрытая</button>
    <a href="/x" style="display:inline-block;width:0;height:0;overflow:hidden">Ноль</a>
    <button id="a.b:c" onclick="this.textContent='нажата'">Спец</button>
    <p>Текст страницы</p>`),
  "/click.html": html(`
    <div role="dialog" onclick="document.title='диалог'">Окно: <button onclick="event.stopPropagation();document.title='кнопка'">Купить</button></div>
    <button onclick="document.title='по тексту'">Далее</button>`),
  "/type.html": html(`
    <input id="first" value="старое" placeholder="Первое">
    <form onsubmit="event.preventDefault();document.title='отправлена'"><textarea id="note" placeholder="Заметка"></textarea></form>
    <div id="keys"></div>
    <script>addEventListener("keydown", (e) => { document.getElementById("keys").textContent += e.key + ":" + e.code + ":" + e.ctrlKey + " "; });</script>`),
  "/select.html": html(`
    <select id="one"><option value="a">Первый</option><option value="b">  Второй  </option><option value="b">Второй ещё</option></select>
    <a href="/one">Ссылка</a><a>Без адреса</a>`),
  "/upload.html": html(`<input type="file" id="f1"><input type="file" id="f2">`),
  "/wait.html": html(`
    <div style="display:none">Спрятанный текст</div>
    <p>Большой   Текст  Здесь</p>
    <a href="/about">О магазине</a><a role="none">Без ссылки</a>
    <iframe srcdoc="<p>внутри</p>"></iframe><iframe srcdoc="<p>ещё</p>"></iframe>`),
  // A frame of this site and one of another (localhost is another origin than 127.0.0.1).
  "/frames.html": (request) =>
    html(
      `<p>Снаружи</p><iframe name="side" src="/inner.html"></iframe><iframe src="http://localhost:${request.socket.localPort}/inner.html?other"></iframe>` +
        `<a id="into-frame" href="/inner.html?again" target="side">Во фрейм</a>`,
    ),
  "/inner.html": html(`<p id="inside">Внутри фрейма</p><button onclick="document.getElementById('inside').textContent='Нажато во фрейме'">Нажми</button>`),
  "/many.html": html(Array.from({ length: 300 }, (_, i) => `<button>Кнопка ${i}</button>`).join("")),
};

let site;
let app;
let folder;
before(async () => {
  site = await startSite(PAGES);
  app = await startApp();
  folder = await mkdtemp(join(tmpdir(), "nivora-page-script-"));
  await writeFile(join(folder, "doc.txt"), "файл");
}, { timeout: 60_000 });
after(async () => {
  await app?.stop();
  await site?.stop();
  if (folder) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

/** One browser tool in the chat's browser: its reply `{ok, data | error}`. */
async function run(session, name, args) {
  const reply = await call(app.conn, "execute_tool", { request: { name, args, browser_session_id: session } }, { timeoutMs: 60_000 });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value;
}

const CASES = [
  {
    name: "pageRead labels by aria-label, cuts labels at 120, lists no hidden or empty element, escapes ids",
    page: "/read.html",
    steps: [["browser_get_page", {}]],
    check([read]) {
      const labels = read.data.elements.map((element) => element.label);
      assert.equal(labels[0], "Закрыть окно");
      assert.equal(labels[1].length, 120);
      assert.ok(!labels.includes("Скрытая") && !labels.includes("Ноль"), JSON.stringify(labels));
      assert.equal(read.data.elements[2].selector, "#a\\.b\\:c");
      assert.match(read.data.text, /Текст страницы/);
    },
  },
  {
    name: "the escaped id is a selector querySelector takes; a stale selector falls back to the text",
    page: "/read.html",
    steps: [["browser_click", { selector: "#a\\.b\\:c" }], ["browser_click", { selector: "#gone", text: "нажата" }]],
    check([byId, byText]) {
      assert.equal(byId.data.clicked.matched_by, "selector");
      assert.equal(byText.data.clicked.matched_by, "text");
    },
  },
  {
    name: "a click by text takes the first pool element in document order; role button needs the attribute",
    page: "/click.html",
    steps: [["browser_click", { text: "купить" }], ["browser_click", { role: "button" }]],
    check([byText, byRole]) {
      assert.equal(byText.data.page.title, "диалог");
      assert.equal(byRole.ok, false);
      assert.equal(byRole.error, 'Элемент не найден по {"role":"button"}. iframe на странице: 0');
    },
  },
  {
    name: "typing replaces or appends; a selector that matches nothing is no field even when the placeholder matches",
    page: "/type.html",
    steps: [
      ["browser_type", { selector: "#first", text: "новое" }],
      ["browser_type", { selector: "#first", text: "+1", append: true }],
      ["browser_type", { selector: "#none", placeholder: "Первое", text: "x" }],
      ["browser_extract", { selector: "#first", mode: "attribute", attribute: "id" }],
    ],
    check([typed, appended, missing]) {
      assert.equal(typed.data.value_length, 5);
      assert.equal(appended.data.value_length, 7);
      assert.equal(missing.error, "Поле для ввода не найдено");
    },
  },
  {
    name: "key chords get their code and modifiers; Shift+Enter in a form field does not send it, Enter does",
    page: "/type.html",
    steps: [
      ["browser_press_key", { key: "Control+A", selector: "#first" }],
      ["browser_press_key", { key: "5", selector: "#first" }],
      ["browser_press_key", { key: "arrowdown", selector: "#first" }],
      ["browser_press_key", { key: "Shift+Enter", selector: "#note" }],
      ["browser_get_page", {}],
      ["browser_press_key", { key: "Enter", selector: "#note" }],
      ["browser_get_page", {}],
    ],
    check([chord, digit, arrow, , before, , afterEnter]) {
      assert.equal(chord.data.pressed, "Control+A");
      assert.equal(digit.data.pressed, "5");
      assert.equal(arrow.data.pressed, "arrowdown");
      assert.match(before.data.text, /A:KeyA:true 5:Digit5:false Arrowdown:Arrowdown:false Enter:Enter:false/);
      assert.equal(before.data.title, "Библиотека");
      assert.equal(afterEnter.data.title, "отправлена");
    },
  },
  {
    name: "a single-choice list takes the first match; captions compare without case and spaces; attributes default to href",
    page: "/select.html",
    steps: [
      ["browser_select", { selector: "#one", value: "b" }],
      ["browser_select", { value: "второй", by_label: true }],
      ["browser_select", { value: "z" }],
      ["browser_extract", { selector: "a", mode: "attribute" }],
    ],
    check([byValue, byLabel, none, hrefs]) {
      assert.deepEqual(byValue.data.selected, ["Второй"]);
      assert.deepEqual(byLabel.data.selected, ["Второй"]);
      assert.equal(none.error, "Нет варианта z. Есть: a, b, b");
      assert.deepEqual(hrefs.data.values, ["/one", null]);
    },
  },
  {
    name: "with two file fields and no locator the upload asks which; with one named it puts the file in",
    page: "/upload.html",
    steps: [
      ["browser_upload", { path: "<doc>" }],
      ["browser_upload", { path: "<doc>", selector: "#f2" }],
    ],
    check([unsure, uploaded]) {
      assert.match(unsure.error, /^Не понять, в какое из 2 полей выбора файла загружать/);
      assert.deepEqual(uploaded.data.uploaded, ["doc.txt"]);
      assert.equal(uploaded.data.bytes, 8);
    },
  },
  {
    name: "wait checks: hidden text, case and spaces, disappearance, implicit roles, the address alone, frames",
    page: "/wait.html",
    steps: [
      ["browser_wait", { text: "спрятанный текст", timeout_ms: 0 }],
      ["browser_wait", { text: "большой текст здесь", timeout_ms: 0 }],
      ["browser_wait", { text: "нет такого", state: "hidden", timeout_ms: 0 }],
      ["browser_wait", { role: "link", name: "о магазине", timeout_ms: 0 }],
      ["browser_wait", { role: "link", name: "без ссылки", timeout_ms: 0 }],
      ["browser_wait", { url_contains: "/wait.html", text: "нет такого", timeout_ms: 0 }],
      ["browser_wait", { text: "нигде", timeout_ms: 0 }],
      ["browser_wait", { selector: "##", timeout_ms: 0 }],
    ],
    check([hidden, spaced, gone, link, noLink, address, missing, invalid]) {
      assert.match(hidden.error, /^Условие не наступило за 0 мс: текст «спрятанный текст»: есть в разметке, но не виден\. /);
      assert.equal(spaced.data.done, true);
      assert.deepEqual([gone.data.done, gone.data.state], [true, "hidden"]);
      assert.deepEqual(link.data.matched, ["элемент role=link с именем «о магазине»"]);
      assert.match(noLink.error, /: на странице нет\./);
      assert.equal(address.data.done, true);
      assert.match(missing.error, /На странице iframe: 2 — содержимое фреймов с других сайтов отсюда не видно\./);
      assert.equal(invalid.error, "Неверный CSS-селектор: ##. Возьми готовый из browser_get_page или жди по text");
    },
  },
  {
    name: "frame_url works in that frame: its text is read and its button clicked; a frame of another site or none is said",
    page: "/frames.html",
    steps: [
      ["browser_wait", { frame_url: "/inner.html", text: "Нажми", timeout_ms: 10_000 }],
      ["browser_extract", { frame_url: "/inner.html", selector: "#inside" }],
      ["browser_click", { frame_url: "/inner.html", text: "Нажми" }],
      ["browser_extract", { frame_url: "/inner.html", selector: "#inside" }],
      ["browser_extract", { selector: "p" }],
      ["browser_extract", { frame_url: "?other", selector: "p" }],
      ["browser_extract", { frame_url: "/nowhere", selector: "p" }],
      ["browser_screenshot", { frame_url: "/inner.html", selector: "#inside" }],
      ["browser_screenshot", { frame_url: "/nowhere", selector: "#inside" }],
      ["browser_click", { selector: "#into-frame" }],
    ],
    check([, before, clicked, afterClick, outside, other, none, shot, noShot, intoFrame], mode) {
      assert.deepEqual(before.data.values, ["Внутри фрейма"]);
      assert.equal(clicked.ok, true, JSON.stringify(clicked));
      assert.deepEqual(afterClick.data.values, ["Нажато во фрейме"]);
      assert.deepEqual(outside.data.values, ["Снаружи"]);
      assert.match(other.error, /^Фрейм http:\/\/localhost:\d+\/inner\.html\?other — с другого сайта: его содержимое отсюда не видно/);
      assert.equal(none.error, "Фрейма с адресом, где есть «/nowhere», нет. iframe на странице: 2");
      // A link into a frame of the page opens there, not in place of the page.
      assert.equal(intoFrame.data.clicked.note, undefined, JSON.stringify(intoFrame));
      assert.match(intoFrame.data.page.url, /\/frames\.html$/);
      // Only the worker takes screenshots; the element is the frame's.
      if (mode === "isolated") {
        assert.match(shot.data.path, /\.png$/, JSON.stringify(shot));
        assert.equal(noShot.error, none.error);
      } else {
        assert.match(shot.error, /^Встроенный браузер не поддерживает screenshot\. /);
      }
    },
  },
  {
    name: "a page read gives at most 200 elements, and says so when more were asked",
    page: "/many.html",
    steps: [["browser_get_page", { max_elements: 2000 }], ["browser_get_page", { max_elements: 150 }]],
    check([capped, asked]) {
      assert.equal(capped.data.elements.length, 200);
      assert.match(capped.data.note, /^Элементов за раз не больше 200/);
      assert.equal(asked.data.elements.length, 150);
      assert.equal(asked.data.note, undefined);
    },
  },
];

for (const [engine, mode] of [
  ["WebKitGTK (the in-app browser)", "builtin"],
  ["Chromium (the worker)", "isolated"],
]) {
  describe(`the page-script library in ${engine}`, () => {
    before(async () => {
      const set = await call(app.conn, "browser_set_settings", { settings: { mode } });
      assert.equal(set.ok, true, JSON.stringify(set));
    });
    CASES.forEach((testCase, index) => {
      it(testCase.name, { timeout: 90_000 }, async () => {
        const session = `library-${mode}-${index}`;
        const opened = await run(session, "browser_open", { url: site.url(testCase.page) });
        assert.equal(opened.ok, true, JSON.stringify(opened));
        const replies = [];
        for (const [name, args] of testCase.steps) {
          const given = JSON.parse(JSON.stringify(args).replaceAll("<doc>", join(folder, "doc.txt")));
          replies.push(await run(session, name, given));
        }
        testCase.check(replies, mode);
      });
    });
  });
}
