// The keep-the-source decision: before a task changes a user's existing file in place, it writes a copy beside it
// instead, unless the person asked for the file itself or chose so when asked. Asked once per task.
import { newId } from "../../lib/ids";
import type { StageContext } from "../runtime/hooks";
import type { ToolCall } from "../types";
import { fileChangesOf } from "./file-changes";
import { copyName, OPEN_EXCEL_BOOK, OPEN_WORD_DOCUMENT, sourceCopyRule, wantsInPlace, withCopyTarget, type SourceCopyMatch } from "./source-copy";

/** Tries of successive copy names for one source. */
const COPY_NAME_TRIES = 20;

const TEXT = {
  header: "Исходник",
  question: (name: string) => `Файл «${name}» уже существует. Сохранить результат в копию рядом или изменить сам файл?`,
  copyLabel: "Сохранить в копию рядом (рекомендуется)",
  copyDescription: (copy: string) => `Исходник останется как был; копия — «${copy}»`,
  inPlaceLabel: "Изменить исходный файл",
  inPlaceDescription: "Прежняя версия сохранится в резервной копии, её можно вернуть",
  wishLog: "Меняю сам файл",
  wishDetail: "Вы попросили об этом в задаче",
  chosenInPlace: "Меняю сам файл — вы так выбрали",
  chosenCopy: "Результат — в копию рядом",
  chosenDetail: "Исходник останется как был",
  keptLog: "Исходник не тронут",
  keptDetail: (name: string) => `Результат — в копии «${name}»`,
  liveNotice: (book: boolean, name: string) =>
    `Исходный файл не изменён: ${book ? "книга сохраняется" : "документ сохраняется"} копией рядом с файлом («${name} (НИВОРА)»), так решил пользователь. Путь копии придёт в ответе сохранения — назови его в итоге.`,
  copyNotice: (path: string) =>
    `Исходный файл не изменён: результат записан в копию ${path} — исходник остаётся как был, так решил пользователь. Дальше работай с копией и назови её в итоге.`,
};

/** What the decision needs of the run. */
export interface KeepSourceHost {
  /** The request with its amendments. */
  request: string;
  /** Files made by this task or by earlier tasks of the chat: never asked about. */
  createdFiles(): readonly string[];
  probe(path: string): Promise<{ exists: boolean; videoProject: boolean }>;
  /** Asks one `ask_user` call and gives its answers; null when no question can be asked. */
  ask: ((call: ToolCall) => Promise<Record<string, string>>) | null;
  log(title: string, detail: string): void;
}

type Verdict = "skip" | "in_place" | "copy";

const normal = (path: string) => path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
const nameOf = (path: string) =>
  path
    .replace(/[\\/]+$/, "")
    .split(/[\\/]/)
    .pop() ?? path;
const stemOf = (name: string) => (name.lastIndexOf(".") > 0 ? name.slice(0, name.lastIndexOf(".")) : name);

/** The decision of one task: taken once, and the copy path of each source made once. */
export class KeepSource {
  private decision: "in_place" | "copy" | null = null;
  private readonly copies = new Map<string, string>();

  /** The call rewritten to write a copy, with the notice for the model; null to run it as asked. */
  async apply(host: KeepSourceHost, call: ToolCall): Promise<{ call: ToolCall; notice: string } | null> {
    const match = sourceCopyRule(call);
    if (match === null) return null;
    const live = match.rule.kind === "live";
    const verdict = await this.verdict(host, match, live);
    if (verdict !== "copy") return null;
    if (live) {
      const book = call.name === "excel_save";
      const name = match.path === OPEN_EXCEL_BOOK || match.path === OPEN_WORD_DOCUMENT ? match.path : stemOf(nameOf(match.path));
      host.log(TEXT.keptLog, TEXT.keptDetail(`${name} (НИВОРА)`));
      return { call: withCopyTarget(call, match, ""), notice: TEXT.liveNotice(book, name) };
    }
    const copy = await this.freeCopyPath(host, match.path);
    host.log(TEXT.keptLog, TEXT.keptDetail(nameOf(copy)));
    return { call: withCopyTarget(call, match, copy), notice: TEXT.copyNotice(copy) };
  }

  private async verdict(host: KeepSourceHost, match: SourceCopyMatch, live: boolean): Promise<Verdict> {
    if (!live) {
      const path = normal(match.path);
      if (host.createdFiles().some((created) => normal(created) === path)) return "skip";
      const found = await host.probe(match.path);
      if (found.videoProject) return "skip";
      if (match.rule.kind === "overwrite" && !found.exists) return "skip";
    }
    if (this.decision !== null) return this.decision;
    if (wantsInPlace(host.request)) {
      host.log(TEXT.wishLog, TEXT.wishDetail);
      return (this.decision = "in_place");
    }
    if (host.ask === null) return (this.decision = "copy");
    const name = live ? match.path : nameOf(match.path);
    const copy = live ? `${stemOf(nameOf(match.path))} (НИВОРА)` : nameOf(await this.freeCopyPath(host, match.path));
    const question = TEXT.question(name);
    const answers = await host.ask({
      id: `keep-source-${newId()}`,
      name: "ask_user",
      args: {
        questions: [
          {
            question,
            header: TEXT.header,
            options: [
              { label: TEXT.copyLabel, description: TEXT.copyDescription(copy) },
              { label: TEXT.inPlaceLabel, description: TEXT.inPlaceDescription },
            ],
          },
        ],
      },
    });
    const inPlace = (answers[question] ?? "").trim().startsWith(TEXT.inPlaceLabel);
    host.log(inPlace ? TEXT.chosenInPlace : TEXT.chosenCopy, TEXT.chosenDetail);
    return (this.decision = inPlace ? "in_place" : "copy");
  }

  /** The copy path of a source, made once per task: the first copy name that does not exist yet. */
  private async freeCopyPath(host: KeepSourceHost, source: string): Promise<string> {
    const known = this.copies.get(normal(source));
    if (known !== undefined) return known;
    const existing = new Set<string>();
    let candidate = copyName(source, () => false);
    for (let attempt = 1; attempt < COPY_NAME_TRIES && (await host.probe(candidate)).exists; attempt += 1) {
      existing.add(candidate);
      candidate = copyName(source, (name) => existing.has(name));
    }
    this.copies.set(normal(source), candidate);
    return candidate;
  }
}

/** The decision as the loop's hook: one `KeepSource` per run. */
export function keepSourceHook(probe: (path: string, taskId: string) => Promise<{ exists: boolean; videoProject: boolean }>) {
  const runs = new WeakMap<StageContext, KeepSource>();
  return async (context: StageContext, call: ToolCall): Promise<{ call: ToolCall; notice: string } | null> => {
    let keep = runs.get(context);
    if (keep === undefined) {
      keep = new KeepSource();
      runs.set(context, keep);
    }
    return keep.apply(
      {
        request: context.request,
        createdFiles: () => [
          ...(context.options.session?.createdFiles ?? []),
          ...fileChangesOf(context.task, { forSourceChecks: true })
            .filter((change) => change.kind === "created")
            .map((change) => change.path),
        ],
        probe: (path) => probe(path, context.taskId),
        ask: context.askUser ?? null,
        log: (title, detail) => {
          context.record.log("system", title, detail);
          context.record.emit();
        },
      },
      call,
    );
  };
}
