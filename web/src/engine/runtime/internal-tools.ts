// The engine's own tools: the task title, the plan, more tool groups, and questions to the user.
import { ruPlural } from "../../lib/i18n/plural";
import { currentDictionary } from "../../lib/i18n/dictionary";
import { isGroupId } from "../registry/groups";
import { MODEL, LOG } from "../texts";
import { appendToolRecord } from "../execution/shrink";
import { parseQuestions as readQuestions } from "../advisory/planner";
import type { Question, ToolCall, ToolResult } from "../types";
import type { TaskRecord } from "./record";

/** The title as `set_task_title` sets it: spaces collapsed, end punctuation dropped, six words, 80 characters; null when too short. */
export function cleanTitle(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const words = value
    .replace(/\s+/g, " ")
    .trim()
    .replace(/[.!?]+$/, "")
    .split(" ")
    .slice(0, 6);
  const title = words.join(" ").slice(0, 80).trim();
  return title.length >= 2 ? title : null;
}

/** The plan steps of `set_plan`: its text items, the first eight. */
export function planSteps(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string" && item.trim() !== "").slice(0, 8) : [];
}

/** The valid group ids of `enable_tools`. */
export const requestedGroups = (value: unknown): string[] => (Array.isArray(value) ? [...new Set(value.filter(isGroupId))] : []);

/** The questions of `ask_user`, read as the brief's are; repeated question texts are dropped (the first stays). */
export function parseQuestions(value: unknown): Question[] {
  const seen = new Set<string>();
  return readQuestions(value).filter((question) => !seen.has(question.question) && seen.add(question.question) !== undefined);
}

export const QUESTION_LIMIT_MS = 180_000;
export const PHONE_QUESTION_LIMIT_MS = 600_000;
const PRESENCE_RECHECK_MS = 30_000;

export interface AskHost {
  readonly record: TaskRecord;
  readonly remote: boolean;
  inputSignal(): AbortSignal;
  userPresent(): boolean;
  onQuestion?(request: { call: ToolCall; questions: Question[]; step: { index: number; total: number } }, signal: AbortSignal): Promise<Record<string, string>>;
}

type StepEnd = { kind: "answers"; answers: Record<string, string> } | { kind: "changed" } | { kind: "timeout" };

/** Waits for one question: its answers, an amendment, or the time limit (never while the user is present). */
function askStep(host: AskHost, call: ToolCall, question: Question, index: number, total: number, limitMs: number): Promise<StepEnd> {
  return new Promise((resolve) => {
    const controller = new AbortController();
    const input = host.inputSignal();
    let timer: ReturnType<typeof setTimeout> | undefined;
    let done = false;
    const finish = (end: StepEnd) => {
      if (done) return;
      done = true;
      if (timer !== undefined) clearTimeout(timer);
      input.removeEventListener("abort", onChanged);
      controller.abort();
      resolve(end);
    };
    const onChanged = () => finish({ kind: "changed" });
    const check = () => {
      if (host.userPresent()) timer = setTimeout(check, PRESENCE_RECHECK_MS);
      else finish({ kind: "timeout" });
    };
    if (input.aborted) {
      finish({ kind: "changed" });
      return;
    }
    input.addEventListener("abort", onChanged, { once: true });
    timer = setTimeout(check, limitMs);
    if (host.onQuestion === undefined) {
      finish({ kind: "answers", answers: {} });
      return;
    }
    host.onQuestion({ call, questions: [question], step: { index, total } }, controller.signal).then(
      (answers) => finish({ kind: "answers", answers: answers ?? {} }),
      () => finish({ kind: "answers", answers: {} }),
    );
  });
}

const minutes = (n: number) => `${n} ${ruPlural(n, "минуту", "минуты", "минут")}`;

/** `ask_user`: one question at a time, then the answers (or what was answered before a change or time-out). */
export async function askUser(host: AskHost, call: ToolCall): Promise<ToolResult> {
  const record = host.record;
  const questions = parseQuestions(call.args.questions);
  if (questions.length === 0) return { ok: false, error: MODEL.askUserMalformed };
  const started = Date.now();
  record.patch({ status: "waiting_input" });
  record.event("answer_required", questions[0].question);
  record.log("question", questions.length === 1 ? LOG.questionOne : LOG.questionMany(questions.length), questions.map((q) => q.question).join(" · "));
  record.emit();
  const limit = host.remote ? PHONE_QUESTION_LIMIT_MS : QUESTION_LIMIT_MS;
  const answers: Record<string, string> = {};
  let end: StepEnd["kind"] = "answers";
  for (let index = 0; index < questions.length; index += 1) {
    const step = await askStep(host, call, questions[index], index + 1, questions.length, limit);
    if (step.kind === "answers") Object.assign(answers, step.answers);
    else {
      end = step.kind;
      break;
    }
  }
  record.patch({ status: "running" });
  const lines = questions
    .map((q) => `${q.question} → ${answers[q.question]?.trim() ? answers[q.question] : currentDictionary().agent.questions.noAnswer}`)
    .join("\n");
  let result: ToolResult;
  const m = Math.max(1, Math.round(limit / 60_000));
  if (end === "timeout") {
    const unanswered = questions.filter((q) => !answers[q.question]?.trim()).map((q) => q.question);
    const note =
      `Человек не ответил за ${minutes(m)}${host.remote ? " в мессенджере" : ""} — возможно, отошёл. Это НЕ разрешение и не выбор варианта. ` +
      "Если у вопроса есть обратимый вариант по умолчанию — он ничего не удаляет, не перезаписывает исходные файлы, ничего не отправляет наружу и не тратит деньги, — продолжай с ним, а в итоге прямо скажи, что выбрала и почему и что это можно поменять. " +
      "Если такого варианта нет — сделай всё, что от ответа не зависит, и закончи итогом, в котором задай этот вопрос. Тот же вопрос через ask_user повторно не задавай. Если человек ответит позже, ответ придёт уточнением задачи.";
    result = { ok: true, data: { answers, pending: true, unanswered, note } };
    record.log("question", `Ответа нет ${minutes(m)} — продолжаю с осторожным вариантом`, lines);
  } else {
    result = { ok: true, data: { answers } };
    record.log("question", end === "changed" ? LOG.questionReplaced : LOG.answerReceived, lines);
  }
  const recorded: ToolCall = { ...call, args: { ...call.args, answers, ...(end === "timeout" ? { pending: true } : {}) } };
  record.patch({ toolCalls: appendToolRecord(record.task.toolCalls, { call: recorded, result, durationMs: Date.now() - started }) });
  record.emit();
  return result;
}

export const titleResult = (title: string | null): ToolResult =>
  title === null ? { ok: false, error: MODEL.titleEmpty } : { ok: true, data: { title_updated: true } };
