// The two interface dictionaries: the full tree of keys in both languages, leaves of the same kind, texts that read.
import { describe, expect, it } from "vitest";
import { programById, programCardNote } from "../programs";
import { dictionaryFor } from "./dictionary";

type Leaf = { path: string; kind: "text" | "function" | "list"; value: unknown };

function leaves(node: unknown, prefix = ""): Leaf[] {
  if (typeof node === "string") return [{ path: prefix, kind: "text", value: node }];
  if (typeof node === "function") return [{ path: prefix, kind: "function", value: node }];
  if (Array.isArray(node)) return [{ path: prefix, kind: "list", value: node }];
  return Object.entries(node as Record<string, unknown>).flatMap(([key, value]) => leaves(value, prefix ? `${prefix}.${key}` : key));
}

const ru = leaves(dictionaryFor("ru"));
const en = leaves(dictionaryFor("en"));

/** Sample arguments by parameter name, so every function can be called. */
function sampleArgs(fn: (...args: never[]) => unknown): unknown[] {
  const source = fn.toString();
  const params = source
    .slice(source.indexOf("(") + 1, source.indexOf(")"))
    .split(",")
    .map((part) => part.trim())
    .filter(Boolean);
  const numeric =
    /count|n$|^n|days|steps|step|total|attempt|percent|position|tasks|max|seconds|ms|before|after|width|height|day|year|done|credits$|expected|actual/i;
  return params.map((name) => {
    const bare = name.replace(/[?:].*$/, "");
    if (bare === "admin") return true;
    if (bare === "list") return "a, b";
    return numeric.test(bare) && !/^credits$/.test(bare) ? 3 : "X";
  });
}

describe("interface dictionaries", () => {
  it("have every key in both languages: 2643 leaves, ten sections of the documented sizes", () => {
    expect(ru).toHaveLength(2643);
    const sizes = Object.fromEntries(
      Object.keys(dictionaryFor("ru")).map((section) => [section, ru.filter((leaf) => leaf.path.startsWith(`${section}.`)).length]),
    );
    expect(sizes).toEqual({ common: 19, account: 556, chat: 523, panel: 167, agent: 407, run: 228, finance: 380, notes: 127, calendar: 209, personal: 27 });
  });

  it("have the same paths with leaves of the same kind; 14 lists", () => {
    expect(en.map((leaf) => `${leaf.path}:${leaf.kind}`)).toEqual(ru.map((leaf) => `${leaf.path}:${leaf.kind}`));
    expect(ru.filter((leaf) => leaf.kind === "list").map((leaf) => leaf.path)).toHaveLength(14);
  });

  it("every text and every function's result is non-empty, in the right script", () => {
    for (const [language, all] of [
      ["ru", ru],
      ["en", en],
    ] as const) {
      for (const leaf of all) {
        const texts =
          leaf.kind === "text"
            ? [leaf.value as string]
            : leaf.kind === "list"
              ? (leaf.value as string[])
              : [(leaf.value as (...args: unknown[]) => string)(...sampleArgs(leaf.value as (...args: never[]) => unknown))];
        for (const text of texts) {
          expect(typeof text, `${language} ${leaf.path}`).toBe("string");
          expect(text.trim(), `${language} ${leaf.path}`).not.toBe("");
          // A language is named in itself, so "Русский" stays Russian in the English list.
          if (language === "en" && leaf.path !== "common.language.options.ru") expect(text, `en ${leaf.path}`).not.toMatch(/[а-яё]/i);
        }
      }
    }
  });

  it.each([
    ["run.loopCheckpoint.noProgressTitle", [1], "Последние 1 шаг не дали результата. Продолжать?", "The last 1 step got nowhere. Keep going?"],
    ["run.loopCheckpoint.noProgressTitle", [3], "Последние 3 шага не дали результата. Продолжать?", "The last 3 steps got nowhere. Keep going?"],
    ["run.loopCheckpoint.noProgressTitle", [11], "Последние 11 шагов не дали результата. Продолжать?", "The last 11 steps got nowhere. Keep going?"],
    ["agent.permissions.title.deleteFile", [], "Убрать", "Remove the file"],
    ["agent.permissions.title.deleteFile", ["отчёт.docx"], "Убрать отчёт.docx", "Remove отчёт.docx"],
    ["agent.quote", ["x"], "«x»", "“x”"],
    // Texts that the engine's own descriptions fix word for word.
    ["run.retry.providerTitle", [2, 3], "Сервис модели не ответил — повторяю запрос (2 из 3)", "The model service didn't answer — retrying (2 of 3)"],
    ["run.planner.method", [1], "метод из 1 пункта", "a method of 1 step"],
    ["run.planner.method", [5], "метод из 5 пунктов", "a method of 5 steps"],
    ["run.planner.ready", ["3 критерия"], "Постановка готова: 3 критерия", "Task brief ready: 3 критерия"],
    ["run.questions.timedOut", [5], "Ответа нет 5 минут — продолжаю с осторожным вариантом", "No answer for 5 minutes — continuing with the cautious option"],
    [
      "run.statusReply.fallback",
      ["2 мин", 3, undefined],
      "Работаю над задачей 2 мин, сделала 3 действия. Продолжаю.",
      "I've been working on the task for 2 мин and done 3 actions. Continuing.",
    ],
    [
      "run.statusReply.fallback",
      ["5 с", 0, "Свести таблицу"],
      "Работаю над задачей 5 с. Сейчас: Свести таблицу.",
      "I've been working on the task for 5 с. Now: Свести таблицу.",
    ],
    [
      "run.triage.decision",
      ["сложная задача (документы или таблицы)", "группы pdf+xlsx+files", false],
      "Триаж: сложная задача (документы или таблицы), группы pdf+xlsx+files",
      "Triage: сложная задача (документы или таблицы), группы pdf+xlsx+files",
    ],
    ["chat.attachments.tooMany", [10], "За раз можно прикрепить 10 файлов и папок", "You can attach 10 files and folders at a time"],
    ["finance.settings.deleteAccountWith", [1], "Вместе с ним удалится 1 операция.", "1 transaction will be deleted with it."],
    ["notes.trash.left", [21], "Остался 21 день", "21 days left"],
    ["agent.andMore", ["a, b", 2], "a, b и ещё 2", "a, b and 2 more"],
  ])("%s(%j)", (path, args, ruText, enText) => {
    const call = (all: Leaf[]) => (all.find((leaf) => leaf.path === path)!.value as (...values: unknown[]) => string)(...args);
    expect(call(ru)).toBe(ruText);
    expect(call(en)).toBe(enText);
  });
});

describe("program catalogue", () => {
  it("finds an entry by a trimmed, case-insensitive id", () => {
    expect(programById(" FFmpeg ")?.title).toBe("FFmpeg");
    expect(programById("photoshop")).toBeUndefined();
  });

  it("the card note drops the reason's trailing points and writes the size in the page's format", () => {
    expect(programCardNote(programById("libreoffice")!, "Нужна для конвертации документов... ", "ru")).toBe(
      "Нужна для конвертации документов. Скачаю около 360 МБ, понадобятся права администратора.",
    );
    expect(programCardNote(programById("pandoc")!, "Needed to convert Markdown.", "en")).toBe("Needed to convert Markdown. I'll download about 35 MB.");
  });
});
