// The keep-the-source decision: a copy beside the user's file unless the person wants the file itself; asked once per task.
import { describe, expect, it } from "vitest";
import type { ToolCall } from "../types";
import { KeepSource, type KeepSourceHost } from "./keep-source";

function host(options: { request?: string; existing?: string[]; created?: string[]; answer?: string | null; video?: string[] } = {}) {
  const asked: ToolCall[] = [];
  const logs: string[] = [];
  const existing = new Set(options.existing ?? []);
  const value: KeepSourceHost = {
    request: options.request ?? "поправь таблицу",
    createdFiles: () => options.created ?? [],
    probe: async (path) => ({ exists: existing.has(path), videoProject: (options.video ?? []).includes(path) }),
    ask:
      options.answer === null
        ? null
        : async (call) => {
            asked.push(call);
            const question = (call.args.questions as { question: string }[])[0].question;
            const answer = options.answer;
            return typeof answer === "string" ? { [question]: answer } : {};
          },
    log: (title, detail) => void logs.push(`${title} | ${detail}`),
  };
  return { value, asked, logs };
}

const edit = (path: string, extra: Record<string, unknown> = {}): ToolCall => ({ id: "c1", name: "xlsx_edit", args: { path, ...extra } });

describe("keep the source", () => {
  it("without a way to ask, an edit of an existing file goes into the first free copy, the same copy for the rest of the task", async () => {
    const { value, asked, logs } = host({ answer: null, existing: ["/d/отчёт.xlsx", "/d/отчёт (НИВОРА).xlsx"] });
    const keep = new KeepSource();
    const first = await keep.apply(value, edit("/d/отчёт.xlsx"));
    expect(first?.call.args.output).toBe("/d/отчёт (НИВОРА 2).xlsx");
    expect(first?.notice).toContain("копию /d/отчёт (НИВОРА 2).xlsx");
    expect(asked).toEqual([]);
    expect(logs).toContain("Исходник не тронут | Результат — в копии «отчёт (НИВОРА 2).xlsx»");
    const again = await keep.apply(value, edit("/d/отчёт.xlsx"));
    expect(again?.call.args.output).toBe("/d/отчёт (НИВОРА 2).xlsx");
  });

  it("asks once with the copy's name; the choice of the file itself holds for later calls", async () => {
    const { value, asked, logs } = host({ existing: ["/d/a.docx", "/d/b.docx"], answer: "Изменить исходный файл" });
    const keep = new KeepSource();
    expect(await keep.apply(value, { id: "1", name: "docx_edit", args: { path: "/d/a.docx" } })).toBeNull();
    expect(await keep.apply(value, { id: "2", name: "docx_edit", args: { path: "/d/b.docx" } })).toBeNull();
    expect(asked).toHaveLength(1);
    const [question] = asked[0].args.questions as { question: string; header: string; options: { label: string; description: string }[] }[];
    expect(question.question).toBe("Файл «a.docx» уже существует. Сохранить результат в копию рядом или изменить сам файл?");
    expect(question.header).toBe("Исходник");
    expect(question.options[0]).toEqual({
      label: "Сохранить в копию рядом (рекомендуется)",
      description: "Исходник останется как был; копия — «a (НИВОРА).docx»",
    });
    expect(logs[0]).toBe("Меняю сам файл — вы так выбрали | Исходник останется как был");
  });

  it("an unanswered question means a copy", async () => {
    const { value } = host({ existing: ["/d/a.xlsx"] });
    expect((await new KeepSource().apply(value, edit("/d/a.xlsx")))?.call.args.output).toBe("/d/a (НИВОРА).xlsx");
  });

  it("a request that asks for the file itself changes it without a question", async () => {
    const { value, asked, logs } = host({ request: "поправь прямо в файле", existing: ["/d/a.xlsx"] });
    expect(await new KeepSource().apply(value, edit("/d/a.xlsx"))).toBeNull();
    expect(asked).toEqual([]);
    expect(logs).toEqual(["Меняю сам файл | Вы попросили об этом в задаче"]);
  });

  it.each([
    ["a file the chat created", host({ existing: ["/d/new.xlsx"], created: ["/D/NEW.xlsx"] }), edit("/d/new.xlsx")],
    ["an overwrite of a file that does not exist", host({}), { id: "w", name: "write_file", args: { path: "/d/none.txt", content: "x" } }],
    ["a video project", host({ existing: ["/d/film"], video: ["/d/film"] }), edit("/d/film")],
    ["an edit that already names its output", host({ existing: ["/d/a.xlsx"] }), edit("/d/a.xlsx", { output: "/d/b.xlsx" })],
    ["a call outside the rules", host({ existing: ["/d/a.txt"] }), { id: "r", name: "read_file", args: { path: "/d/a.txt" } }],
  ])("%s runs as asked, with no question", async (_name, fixture, call) => {
    expect(await new KeepSource().apply(fixture.value, call as ToolCall)).toBeNull();
    expect(fixture.asked).toEqual([]);
  });

  it("the open Excel book is saved as a copy", async () => {
    const { value } = host({ answer: null });
    const kept = await new KeepSource().apply(value, { id: "x", name: "excel_save", args: {} });
    expect(kept?.call.args.as_copy).toBe(true);
    expect(kept?.notice).toBe(
      "Исходный файл не изменён: книга сохраняется копией рядом с файлом («открытая книга Excel (НИВОРА)»), так решил пользователь. Путь копии придёт в ответе сохранения — назови его в итоге.",
    );
  });
});
