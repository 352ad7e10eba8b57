// The notes tools of the agent: `notes_query`, `notes_add`, `notes_edit`, and the notes context block.
import { NOTE_BODY_MAX, NOTE_TITLE_MAX, NOTES_MAX, appendToNote, checkItem, noteTitle, type Note } from "../../lib/notes/model";
import { noteSnippet, searchNotes } from "../../lib/notes/search";
import type { NotesVault } from "../../lib/notes/store";
import { errorMessage, vaultFailureText } from "../../lib/vault/types";
import { recordId, retryRefusal, writtenBefore, type OperationContext, type ToolAnswer } from "./safeguards";

export interface NotesToolContext {
  sync: NotesVault;
  now: Date;
  op?: OperationContext;
  newId?: () => string;
}

const fail = (error: string, data?: unknown): ToolAnswer => (data === undefined ? { ok: false, error } : { ok: false, error, data });
const PAGE = 8000;
const NO_NOTE = "Заметки с таким id нет: возьми id из notes_query";

const pad = (value: number) => String(value).padStart(2, "0");
function localStamp(ms: number): string {
  const at = new Date(ms);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

function findNote(sync: NotesVault, id: unknown): Note | undefined {
  if (typeof id !== "string") return undefined;
  const key = id.trim().toLowerCase();
  return [...sync.state.byId.values()].find((note) => note.id.toLowerCase() === key);
}

async function notesQuery(args: Record<string, unknown>, context: NotesToolContext): Promise<ToolAnswer> {
  const state = context.sync.state;
  if (args.id !== undefined && args.id !== null && args.id !== "") {
    const note = findNote(context.sync, args.id);
    if (note === undefined) return fail(NO_NOTE);
    const offset = Number.isInteger(args.offset) && (args.offset as number) > 0 ? (args.offset as number) : 0;
    const length = note.body.length;
    if (offset > 0 && offset >= length) return fail(`offset за концом: в заметке ${length} знаков`);
    const body = note.body.slice(offset, offset + PAGE);
    const to = offset + body.length;
    return {
      ok: true,
      data: {
        id: note.id,
        title: noteTitle(note),
        body,
        length,
        ...(offset > 0 ? { offset } : {}),
        ...(to < length ? { next_offset: to, part: `Показаны знаки ${offset}–${to} из ${length}: дальше — notes_query с этим id и offset: ${to}` } : {}),
        ...(note.pinned ? { pinned: true } : {}),
        ...(note.trashedAt ? { trashed: true } : {}),
      },
    };
  }
  let list = args.trashed === true ? state.trashed : args.pinned === true ? state.notes.filter((note) => note.pinned) : state.notes;
  const text = typeof args.text === "string" ? args.text : "";
  if (text.trim() !== "") list = searchNotes(list, text, Number.POSITIVE_INFINITY);
  const limit = Number.isInteger(args.limit) ? Math.min(10, Math.max(1, args.limit as number)) : 10;
  return {
    ok: true,
    data: {
      notes: list.slice(0, limit).map((note) => ({
        id: note.id,
        title: noteTitle(note),
        snippet: text.trim() !== "" ? noteSnippet(note, text).text : note.body.replace(/\s+/g, " ").trim().slice(0, 120),
        updated: localStamp(note.updatedAt || Date.parse(note.createdAt)),
        ...(note.pinned ? { pinned: true } : {}),
        ...(note.trashedAt ? { trashed: true } : {}),
      })),
      total: list.length,
    },
  };
}

async function write(context: NotesToolContext, note: Note): Promise<Note> {
  let written = note;
  await context.sync.writeThrough(async () => {
    written = await context.sync.put(note);
  });
  return written;
}

async function notesAdd(args: Record<string, unknown>, context: NotesToolContext): Promise<ToolAnswer> {
  const text = typeof args.text === "string" ? args.text : "";
  if (text.trim() === "") return fail("text — текст заметки, обязателен");
  if (text.length > NOTE_BODY_MAX) return fail("Текст длиннее 20000 знаков: раздели на несколько заметок");
  const title = typeof args.title === "string" ? args.title.trim() : "";
  if (title.length > NOTE_TITLE_MAX) return fail("Название длиннее 200 знаков: сократи");
  const id = recordId(context.op, 0, context.newId ?? (() => crypto.randomUUID()));
  const existing = context.sync.state.byId.get(id);
  if (existing !== undefined) return { ok: true, data: { written: [{ id, title: noteTitle(existing) }] } };
  if (context.op?.retry !== undefined) {
    const earlier = [...context.sync.state.byId.values()].filter((note) => writtenBefore(context.op, note.op) === "earlier_attempt");
    if (earlier.length > 0) return fail(retryRefusal(earlier.map((note) => `заметка «${noteTitle(note)}»`)));
  }
  if (context.sync.state.notes.length + context.sync.state.trashed.length >= NOTES_MAX) {
    return fail("Заметок уже 5000 — больше не поместится. Скажи человеку: пусть удалит ненужные или допишет в существующую (notes_edit append)");
  }
  const note = await write(context, {
    id,
    updatedAt: 0,
    title,
    body: text,
    ...(args.pinned === true ? { pinned: true } : {}),
    source: "agent",
    createdAt: context.now.toISOString(),
    ...(context.op ? { op: context.op.id } : {}),
    extra: {},
  });
  return { ok: true, data: { written: [{ id: note.id, title: noteTitle(note) }] } };
}

async function notesEdit(args: Record<string, unknown>, context: NotesToolContext): Promise<ToolAnswer> {
  const original = findNote(context.sync, args.id);
  if (original === undefined) return fail(NO_NOTE);
  const by = writtenBefore(context.op, original.op);
  if (by === "this_call") return { ok: true, data: { written: [{ id: original.id, title: noteTitle(original), already: "эта правка уже сделана" }] } };
  if (by === "earlier_attempt") return fail(retryRefusal([`заметка «${noteTitle(original)}»`]));
  const given = (key: string) => args[key] !== undefined && args[key] !== null;
  if (!["append", "replace", "text", "title", "pinned", "check"].some(given) && args.trash !== true && args.restore !== true) {
    return fail("Нечего менять: укажи append, replace, text, title, pinned, check, trash или restore");
  }
  if (given("append") && given("text")) return fail("append и text — что-то одно: append дописывает, text заменяет текст целиком");
  if (given("replace") && given("text")) return fail("replace и text — что-то одно: replace меняет кусок, text — текст целиком");
  if (given("text") && original.body.length > PAGE)
    return fail(`Заметка длиннее 8000 знаков (${original.body.length}): целиком не заменяю — правь частью: replace { find, with } или append`);
  if (args.trash === true && args.restore === true) return fail("trash и restore — что-то одно");
  if (original.trashedAt !== undefined && args.restore !== true) return fail("Заметка в корзине: сначала верни её (restore: true)");
  if (args.restore === true && original.trashedAt === undefined)
    return fail("Эта заметка не в корзине — возвращать нечего. Удалённые заметки — notes_query с trashed: true");
  const note: Note = { ...original };
  const change: string[] = [];
  const result: Record<string, unknown> = {};
  if (given("append")) {
    if (typeof args.append !== "string" || args.append.trim() === "") return fail("append — строка, которую дописать");
    const appended = appendToNote(note.body, args.append);
    note.body = appended.body;
    change.push("append");
    if (appended.added.length > 0) result.added = appended.added;
    if (appended.skipped.length > 0) result.skipped = appended.skipped;
    if (appended.unchecked.length > 0) result.unchecked = appended.unchecked;
  }
  if (given("replace")) {
    const replace = args.replace as { find?: unknown; with?: unknown };
    if (typeof replace !== "object" || typeof replace.find !== "string" || replace.with === undefined)
      return fail("replace — { find: точный фрагмент текста, with: чем заменить }");
    const count = replace.find === "" ? 0 : note.body.split(replace.find).length - 1;
    if (count === 0) return fail("replace: такого фрагмента в заметке нет — возьми точный текст из notes_query");
    if (count > 1) return fail(`replace: фрагмент встречается ${count} раза — возьми длиннее, чтобы он был один`);
    note.body = note.body.replace(replace.find, () => String(replace.with));
    change.push("replace");
  }
  if (given("text")) {
    if (typeof args.text !== "string" || args.text.trim() === "") return fail("text — новый текст целиком; удалить заметку — trash: true");
    note.body = args.text.trim();
    change.push("text");
  }
  if (given("check")) {
    const check = args.check as { item?: unknown; done?: unknown };
    if (typeof check !== "object" || typeof check.item !== "string" || check.item.trim() === "" || typeof check.done !== "boolean")
      return fail("check — { item: текст пункта, done: true или false }");
    const checked = checkItem(note.body, check.item, check.done);
    if ("error" in checked) return fail(checked.error);
    note.body = checked.body;
    result.item = checked.item;
    change.push("check");
  }
  if (given("title")) {
    if (typeof args.title !== "string") return fail("title — строка");
    const title = args.title.trim();
    if (title.length > NOTE_TITLE_MAX) return fail("Название длиннее 200 знаков: сократи");
    note.title = title;
    change.push("title");
  }
  if (given("pinned")) {
    if (typeof args.pinned !== "boolean") return fail("pinned — true или false");
    if (args.pinned) note.pinned = true;
    else delete note.pinned;
    change.push("pinned");
  }
  if (note.body.length > NOTE_BODY_MAX) return fail("Текст станет длиннее 20000 знаков: начни новую заметку");
  if (args.trash === true) {
    note.trashedAt = context.now.toISOString();
    change.push("trash");
  }
  if (args.restore === true) {
    delete note.trashedAt;
    change.push("restore");
  }
  if (context.op) note.op = context.op.id;
  const written = await write(context, note);
  return { ok: true, data: { written: [{ id: written.id, title: noteTitle(written), change, ...result }] } };
}

export async function runNotesTool(name: string, args: Record<string, unknown>, context: NotesToolContext): Promise<ToolAnswer> {
  try {
    switch (name) {
      case "notes_query":
        return await notesQuery(args, context);
      case "notes_add":
        return await notesAdd(args, context);
      case "notes_edit":
        return await notesEdit(args, context);
      default:
        return fail(`Нет инструмента ${name}`);
    }
  } catch (error) {
    return fail(vaultFailureText(error) ?? `Заметки не ответили: ${errorMessage(error)}`);
  }
}

export function notesContext(notes: readonly Note[], fromSection: boolean): string {
  let line = `Заметки человека: ${notes.length}.`;
  const pinned = notes.filter((note) => note.pinned);
  if (pinned.length > 0) {
    const items: string[] = [];
    let used = 0;
    for (const note of pinned.slice(0, 10)) {
      const item = `«${noteTitle(note) || "без названия"}» (id ${note.id})`;
      if (used + item.length + 2 > 400) break;
      items.push(item);
      used += item.length + 2;
    }
    if (items.length > 0) line += ` Закреплённые: ${items.join(", ")}.`;
  }
  if (!fromSection) return line;
  return `${line}\nЧеловек пишет из раздела «Заметки»: просьба записать, составить список или чек-лист, дописать, отметить, убрать — про его заметки (notes_add, notes_edit), а не про файлы и программы на компьютере. Вопрос о чём-то из его жизни («какой размер обуви у мамы?», «когда поезд?») — сначала notes_query: ответ ищи в заметках и только потом где-то ещё. Вопрос о самом разделе («с чего начать?») — ответь сразу по описанию раздела, без инструментов.`;
}
