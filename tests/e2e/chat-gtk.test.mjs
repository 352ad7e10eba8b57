// The chat surface in the real GTK window: a request typed into the composer, the permission card answered with
// real clicks, the finished task; then a file dragged from a desktop program onto the window becomes a chip;
// a task stopped while its question card is open ends as stopped; and a picture is looked at through the
// vision model with the person's permission; and with a thousand stored chats the sidebar lists them and the
// search dialog finds one; after a restart the last task's rating row is not left under the composer.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, afterEach, before, it } from "node:test";
import { promisify } from "node:util";
import { clickBox, eventStream, findWindow, geometry, openMainWindow, sendFromComposer, settled, startDisplay, typeInto } from "./lib/gtk.mjs";
import { repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const appBinary = process.env.NIVORA_BIN || join(repoRoot, "build", "nivora");
const dragSource = process.env.NIVORA_DRAG_SOURCE || join(dirname(appBinary), "nivora-drag-source");

let display;
let folder;
const cleanups = [];

before(async () => {
  folder = await mkdtemp(join(tmpdir(), "nivora-chat-gtk-"));
  await writeFile(join(folder, "report.txt"), "total: 100\n");
  display = await startDisplay({ windowManager: true });
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });

// Each test's app, keyring and backend end with the test, so the next test's window is the only one on the display.
async function cleanUp() {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
}
afterEach(cleanUp);

after(async () => {
  await cleanUp();
  await display?.stop();
  if (folder) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

it("types a request, allows it once, shows the finished task, and takes a file dropped from the desktop", { timeout: 240_000 }, async () => {
  const file = join(folder, "report.txt");
  const { x, window, look } = await sendFromComposer(display, cleanups, "save report.txt with total 4200", [
    {
      when: { call_id_suffix: "-1" },
      reply: {
        tool_calls: [
          { id: "t1", name: "set_task_title", arguments: { title: "Обновление отчёта" } },
          { id: "w1", name: "write_file", arguments: { path: file, content: "total: 4200\n" } },
        ],
      },
    },
    { when: { last_role: "tool" }, reply: { content: "Готово: отчёт обновлён, итоговая сумма 4200." } },
  ]);

  // The file exists: the task first asks whether to keep it and write a copy; the person picks the file itself.
  const inPlace = ".question-options > :nth-child(2) label";
  let page = await look({ selectors: [".question-card", inPlace] }, (p) => p.elements[inPlace]?.text === "Изменить исходный файл", "the keep-the-source question");
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-keep-source.png"));
  await clickBox(x, window, page.elements[inPlace]);
  page = await look({ texts: ["Ответить"] }, (p) => p.texts["Ответить"] !== null, "the answer button");
  await clickBox(x, window, page.texts["Ответить"]);

  page = await look({ selectors: [".permission-card"], texts: ["Можно один раз"] }, (p) => p.texts["Можно один раз"] !== null, "the permission card");
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-permission.png"));
  assert.equal(await readFile(join(folder, "report.txt"), "utf8"), "total: 100\n");
  await clickBox(x, window, page.texts["Можно один раз"]);

  const done = '.execution-message[data-task-status="completed"]';
  const idle = '.composer[data-busy="false"]';
  page = await look(
    { selectors: [done, ".file-change", idle, ".feedback-bar", ".problem-report-link"] },
    (p) => p.elements[done] !== null && p.elements[".file-change"] !== null && p.elements[idle] !== null && p.elements[".feedback-bar"] !== null,
    "the finished task",
  );
  assert.equal(await readFile(join(folder, "report.txt"), "utf8"), "total: 4200\n");
  // Under the finished task: the rating bar and the problem-report link, styled by the page's own sheet.
  assert.equal(page.elements[".feedback-bar"].display, "flex");
  assert.ok(page.elements[".problem-report-link"].width > 0);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-finished.png"));

  // A file dragged from a desktop program onto the window becomes a chip of the composer.
  const dropped = join(folder, "dropped.txt");
  await writeFile(dropped, "x");
  const source = spawn(dragSource, [dropped], { env: { ...process.env, DISPLAY: display.display }, stdio: ["ignore", "pipe", "inherit"] });
  cleanups.push(async () => {
    if (source.exitCode === null) source.kill("SIGTERM");
  });
  await new Promise((done, fail) => {
    source.stdout.once("data", done);
    source.once("exit", (code) => fail(new Error(`drag source exited with ${code}`)));
  });
  const sourceWindow = await findWindow(x, source.pid, "nivora-drag-source");
  const from = await geometry(x, sourceWindow);
  page = await look({ selectors: [".composer-box"] }, (p) => p.elements[".composer-box"] !== null, "the composer box");
  const target = await geometry(x, window);
  const box = page.elements[".composer-box"];
  const toX = Math.round(target.x + box.x + box.width / 2);
  const toY = Math.round(target.y + box.y + box.height / 2);
  const fromX = Math.round(from.x + from.width / 2);
  const fromY = Math.round(from.y + from.height / 2);
  const steps = [];
  for (let step = 1; step <= 10; step += 1) {
    steps.push("mousemove", String(Math.round(fromX + ((toX - fromX) * step) / 10)), String(Math.round(fromY + ((toY - fromY) * step) / 10)), "sleep", "0.1");
  }
  await x("xdotool", "mousemove", "--sync", String(fromX), String(fromY), "mousedown", "1", "sleep", "0.2", ...steps, "sleep", "0.3", "mouseup", "1");
  page = await look({ selectors: [".attachment-chip"] }, (p) => p.elements[".attachment-chip"]?.text === "dropped.txt", "the dropped file's chip");
  assert.ok(page.elements[".attachment-chip"].width > 0);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-dropped.png"));
});

// The offer to keep a guest's account, which the first finished task of a guest brings: its text and each of
// its buttons lie whole inside its card, none over another, and the two buttons stand side by side in one row.
const OFFER = { card: ".account-offer", text: ".account-offer > :first-child", save: "Сохранить аккаунт", later: "Не сейчас" };
const offerRequest = { selectors: [OFFER.card, OFFER.text], texts: [OFFER.save, OFFER.later] };
function assertOfferLaidOut(page) {
  const card = page.elements[OFFER.card];
  const parts = { text: page.elements[OFFER.text], save: page.texts[OFFER.save], later: page.texts[OFFER.later] };
  const where = JSON.stringify({ card, ...parts });
  const inside = (box) => box.x >= card.x && box.y >= card.y && box.x + box.width <= card.x + card.width && box.y + box.height <= card.y + card.height;
  const apart = (a, b) => a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
  for (const [name, box] of Object.entries(parts)) assert.ok(box.width > 0 && inside(box), `${name} outside the offer: ${where}`);
  assert.ok(apart(parts.text, parts.save) && apart(parts.text, parts.later) && apart(parts.save, parts.later), `the offer's parts overlap: ${where}`);
  assert.equal(parts.save.y, parts.later.y, `the offer's buttons are not in one row: ${where}`);
  assert.ok(parts.save.x + parts.save.width <= parts.later.x, `«${OFFER.later}» is not beside «${OFFER.save}»: ${where}`);
}

it("rates a finished task with real clicks in a main window at its minimum size of 800×650", { timeout: 240_000 }, async () => {
  const { x, window, look, backend } = await sendFromComposer(display, cleanups, "how much is 2+2", [
    { reply: { content: "Получится 4: два плюс два — четыре." } },
  ]);
  await x("xdotool", "windowsize", "--sync", window, "800", "650");

  // One of the first finished tasks asks in words. What a click must reach is drawn whole in the part of
  // the timeline that shows, above the cards over the composer that would take the click instead.
  const yes = "Да, всё хорошо";
  const no = "Нет, есть проблема";
  const done = '.execution-message[data-task-status="completed"]';
  const shown = (p, box) => {
    const timeline = p.elements[".timeline"];
    return box !== null && box.width > 0 && box.x >= 0 && box.x + box.width <= p.viewport.width && box.y >= timeline.y && box.y + box.height <= timeline.y + timeline.height;
  };
  const header = { bar: ".chat-header", menu: ".chat-header-menu", end: ".chat-header > :last-child" };
  let page = await look(
    { selectors: [done, ".timeline", ...offerRequest.selectors, ...Object.values(header)], texts: [yes, no, ...offerRequest.texts] },
    (p) => p.elements[done] !== null && p.texts[yes] !== null && p.texts[no] !== null && p.texts[OFFER.later] !== null && p.elements[header.menu] !== null,
    "the rating bar and the account offer at 800×650",
  );
  assert.deepEqual(page.viewport, { width: 800, height: 650 });
  // The chat's menu stands with the header's items at its right end, not in the middle of the header.
  const [bar, menu, end] = [page.elements[header.bar], page.elements[header.menu], page.elements[header.end]];
  const where = JSON.stringify({ bar, menu, end });
  assert.ok(end.x - (menu.x + menu.width) <= 12 && bar.x + bar.width - (end.x + end.width) <= 24, `the chat's menu is not at the header's right end: ${where}`);
  for (const label of [yes, no]) assert.ok(shown(page, page.texts[label]), `${label}: ${JSON.stringify(page.texts[label])}, timeline ${JSON.stringify(page.elements[".timeline"])}`);
  assertOfferLaidOut(page);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-rating-800x650.png"));

  // A thumbs down with a reason and a comment, with the pointer and the keyboard: the form that opens
  // below the bar comes into view whole.
  await clickBox(x, window, page.texts[no]);
  const reason = '.feedback-reasons input[value="wrong_result"] + label';
  const comment = ".feedback-form textarea";
  const send = "Отправить";
  page = await look(
    { selectors: [reason, comment, ".timeline"], texts: [send] },
    (p) => p.elements[reason] !== null && p.elements[comment] !== null && p.texts[send] !== null,
    "the rating form",
  );
  assert.equal(page.elements[reason].text, "Неверный результат");
  for (const box of [page.elements[reason], page.elements[comment], page.texts[send]]) assert.ok(shown(page, box), `${JSON.stringify(box)}, timeline ${JSON.stringify(page.elements[".timeline"])}`);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-rating-800x650-form.png"));
  await clickBox(x, window, page.elements[reason]);
  await clickBox(x, window, page.elements[comment]);
  await x("xdotool", "type", "--delay", "20", "wrong sum");
  await look({ selectors: [comment] }, (p) => p.elements[comment]?.value === "wrong sum", "the comment typed");
  await clickBox(x, window, page.texts[send]);
  const sent = '.feedback-bar[data-sent="true"]';
  page = await look({ selectors: [sent] }, (p) => p.elements[sent] !== null, "the thanks");
  assert.equal(page.elements[sent].text, "Спасибо, разберёмся.");
  const requests = await (await fetch(`${backend.url}/__fake/requests`)).json();
  const feedback = requests.filter((request) => request.path === "/telemetry/feedback").map((request) => JSON.parse(request.body));
  assert.deepEqual(feedback.map((body) => [body.feedback, body.reason, body.comment]), [["negative", "wrong_result", "wrong sum"]]);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-rating-800x650-sent.png"));

  // With the sidebar open the chat keeps its narrowest width: the offer's buttons may go under its text, still as one row.
  const toggle = '.app-header [aria-label="Показать задачи"]';
  page = await look({ selectors: [toggle] }, (p) => p.elements[toggle] !== null, "the sidebar's toggle");
  await clickBox(x, window, page.elements[toggle]);
  page = await look({ ...offerRequest, selectors: [...offerRequest.selectors, ".chat-list-item"] }, (p) => p.elements[".chat-list-item"] !== null && p.texts[OFFER.later] !== null, "the offer beside the sidebar");
  assertOfferLaidOut(page);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-account-offer-800x650-sidebar.png"));
});

it("shows the last task's rating row whole above the composer after a restart, at 800×650", { timeout: 240_000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), "nivora-gtk-home-"));
  cleanups.push(() => rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
  const keyring = await startKeyring();
  cleanups.push(() => keyring.stop());
  // Answers long enough that three tasks fill more than the timeline shows.
  const answer = (n) => ({ reply: { content: [`Ответ ${n}.`, "", ...Array.from({ length: 6 }, (_, i) => `- пункт ${i + 1}: строка, которая занимает место в ленте`)].join("\n") } });
  const backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    model: [answer(1), answer(2), answer(3)],
  });
  cleanups.push(() => backend.stop());
  const env = { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" };
  const x = display.x;
  const first = await startApp({ env });
  cleanups.push(() => first.stop());
  const { window, look } = await openMainWindow(display, first, cleanups);
  await x("xdotool", "windowsize", "--sync", window, "800", "650");
  const field = ".composer-input textarea";
  const last = ".timeline-inner > .message-row.assistant:last-child";
  for (const n of [1, 2, 3]) {
    const page = await look({ selectors: [field] }, (p) => p.screen === "shell" && p.elements[field] !== null, "the composer");
    await clickBox(x, window, page.elements[field]);
    await typeInto(x, look, field, `task ${n}`);
    await x("xdotool", "key", "Return");
    await look({ selectors: [last, `${last} .feedback-bar`] }, (p) => (p.elements[last]?.text ?? "").startsWith(`Ответ ${n}.`) && p.elements[`${last} .feedback-bar`] !== null, `task ${n} finished`);
  }
  await first.stop();

  // The chat comes back from storage: its rows are laid out after the timeline first went to its bottom.
  const again = await startApp({ env });
  cleanups.push(() => again.stop());
  const stream = await eventStream(again.conn);
  cleanups.push(async () => stream.close());
  const restored = await findWindow(x, again.conn.pid, "NIVORA");
  await x("xdotool", "windowsize", "--sync", restored, "800", "650");
  const bar = `${last} .feedback-bar`;
  const page = await settled(
    again.conn,
    stream,
    { selectors: [".boot-curtain", ".timeline", last, bar] },
    (p) => p.elements[".boot-curtain"] === null && p.viewport.height === 650 && p.elements[bar] !== null && (p.elements[last]?.text ?? "").startsWith("Ответ 3."),
    { what: "the restored chat" },
  );
  const [timeline, row] = [page.elements[".timeline"], page.elements[bar]];
  assert.ok(row.y >= timeline.y && row.y + row.height <= timeline.y + timeline.height, `the last rating row is not whole in the timeline: row ${JSON.stringify(row)}, timeline ${JSON.stringify(timeline)}`);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-rating-after-restart-800x650.png"));
});

it("stops a task while its question card is open, and the task ends as stopped", { timeout: 240_000 }, async () => {
  const { x, window, look } = await sendFromComposer(display, cleanups, "ask me the format of the report", [
    {
      when: { call_id_suffix: "-1" },
      reply: { tool_calls: [{ id: "q1", name: "ask_user", arguments: { questions: [{ question: "В каком формате?", options: [{ label: "PDF" }, { label: "Word" }] }] } }] },
    },
    { when: { last_role: "tool" }, reply: { content: "Не должна продолжать после остановки." } },
  ]);
  const stop = '.composer button[aria-label="Остановить"]';
  let page = await look({ selectors: [".question-card", stop] }, (p) => p.elements[".question-card"] !== null && p.elements[stop] !== null, "the question card");
  await clickBox(x, window, page.elements[stop]);

  const stopped = '.execution-message[data-task-status="stopped"]';
  const idle = '.composer[data-busy="false"]';
  page = await look(
    { selectors: [stopped, '.execution-message[data-task-status="failed"]', ".question-card", idle] },
    (p) => p.elements[stopped] !== null && p.elements[idle] !== null,
    "the stopped task",
  );
  assert.equal(page.elements['.execution-message[data-task-status="failed"]'], null);
  assert.equal(page.elements[".question-card"], null);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-stopped-question.png"));
});

it("looks at a picture with the person's permission and answers from what the vision model saw", { timeout: 240_000 }, async () => {
  const picture = join(folder, "receipt.png");
  await promisify(execFile)("gm", ["convert", "-size", "320x200", "xc:#ffffff", "-fill", "#2a7de1", "-draw", "rectangle 20,20 300,180", picture]);
  const { x, window, look, backend } = await sendFromComposer(display, cleanups, "what is on receipt.png", [
    {
      when: { call_id_suffix: "-1" },
      reply: { tool_calls: [{ id: "v1", name: "look_at_image", arguments: { path: picture, question: "Что на картинке?" } }] },
    },
    { when: { last_role: "tool" }, reply: { content: "На картинке синий прямоугольник на белом фоне." } },
  ]);
  let page = await look({ selectors: [".permission-card"], texts: ["Можно один раз"] }, (p) => p.texts["Можно один раз"] !== null, "the permission card");
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-vision-permission.png"));
  await clickBox(x, window, page.texts["Можно один раз"]);

  const done = '.execution-message[data-task-status="completed"]';
  const answer = "На картинке синий прямоугольник на белом фоне.";
  page = await look({ selectors: [done, ".task-answer", ".artifacts"] }, (p) => p.elements[done] !== null && p.elements[".task-answer"]?.text === answer, "the answer");
  // The copy of the picture that was sent stands under the answer.
  assert.match(page.elements[".artifacts"].text, /vision-file-[0-9a-f]{6}\.png/);
  const log = await (await fetch(`${backend.url}/__fake/requests`)).json();
  const sent = log.filter((r) => r.method === "POST" && r.path === "/v1/vision").map((r) => JSON.parse(r.body));
  assert.equal(sent.length, 1);
  assert.equal(sent[0].image_mime, "image/png");
  assert.deepEqual([sent[0].image_width, sent[0].image_height], [320, 200]);
  assert.equal(sent[0].question, "Что на картинке?");
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-vision-answer.png"));
});

it("lists a thousand stored chats in the sidebar and finds one of them from the search dialog", { timeout: 240_000 }, async () => {
  // The chats as the core's chat store keeps them, in the home the app starts with.
  const home = await mkdtemp(join(tmpdir(), "nivora-gtk-home-"));
  cleanups.push(() => rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
  const chats = join(home, "data", "nivora", "app", "data", "chats");
  await mkdir(chats, { recursive: true });
  const ids = [];
  for (let index = 0; index < 1000; index += 1) {
    const id = `chat-${String(index).padStart(4, "0")}`;
    const at = (minute) => new Date(Date.UTC(2026, 10, 1) + (index * 60 + minute) * 60_000).toISOString();
    const topic = index === 437 ? "Договор поставки с ООО «Берёза»" : `Задача ${index}`;
    const messages = [
      { id: `${id}-1`, role: "user", content: `${topic}: проверь цифры`, createdAt: at(1) },
      { id: `${id}-2`, role: "assistant", content: index === 437 ? "Сумма договора **1 250 000 ₽**, оплата квартальная." : "Готово.", createdAt: at(2) },
    ];
    await writeFile(join(chats, `${id}.json`), JSON.stringify({ id, title: topic, titleSource: "user", createdAt: at(0), updatedAt: at(2), messages }));
    ids.push(id);
  }
  await writeFile(join(chats, "index.json"), JSON.stringify(ids.reverse()));
  const keyring = await startKeyring();
  cleanups.push(() => keyring.stop());
  const backend = await startFakeBackend({ auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } } });
  cleanups.push(() => backend.stop());
  const app = await startApp({ env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" } });
  cleanups.push(() => app.stop());
  const x = display.x;
  const { window, look } = await openMainWindow(display, app, cleanups);

  // The sidebar opens on the newest chats.
  const toggle = '.app-header [aria-label="Показать задачи"]';
  let page = await look({ selectors: [toggle, ".chat-list-item"] }, (p) => p.screen === "shell" && (p.elements[toggle] !== null || p.elements[".chat-list-item"] !== null), "the shell");
  if (page.elements[".chat-list-item"] === null) await clickBox(x, window, page.elements[toggle]);
  page = await look({ selectors: [".chat-list-item"], texts: ["Задача 999"] }, (p) => p.texts["Задача 999"] !== null, "the newest chat in the sidebar");

  await x("xdotool", "key", "ctrl+k");
  page = await look({ selectors: [".search-dialog input"] }, (p) => p.elements[".search-dialog input"] !== null, "the search dialog");
  await x("xdotool", "type", "--delay", "30", "сумма договора");
  const hit = '.search-result[data-hit="chat-0437:chat-0437-2"]';
  page = await look({ selectors: [".search-results", hit, ".search-result mark"] }, (p) => p.elements[".search-results"]?.text?.includes("1 250 000") && p.elements[hit] !== null, "the search hit");
  // The hit reads as plain text with the query marked, in the dialog's own styles.
  assert.match(page.elements[hit].text, /Сумма договора 1 250 000 ₽/);
  assert.doesNotMatch(page.elements[hit].text, /\*\*/);
  assert.notEqual(page.elements[".search-result mark"], null);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-search-1000.png"));

  await clickBox(x, window, page.elements[hit]);
  await look({ selectors: [".message-row"] }, (p) => p.elements[".message-row"]?.text === "Договор поставки с ООО «Берёза»: проверь цифры", "the found chat");
  await x("import", "-window", "root", join(artifactsDir, "gtk-chat-search-opened.png"));
});
