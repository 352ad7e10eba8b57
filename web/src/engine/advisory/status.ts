// Status questions: telling "what are you doing?" from an amendment, and the short answer written beside the running task.
import { formatDuration } from "../../lib/i18n/format";
import { actionJournal } from "../history/compaction";
import type { AgentTask, ChatMessage } from "../types";

const STATUS = new RegExp(
  [
    String.raw`что\s+(?:же\s+)?(?:ты\s+)?(?:(?:сейчас|там|вообще|опять|постоянно|всё\s+время|все\s+время|так\s+долго)\s+)*(?:дела(?:ешь|ла|ли|л|ете)?|сделала|наделала|натворила|творишь|успела|нашла|выяснила)(?![а-яё])`,
    String.raw`что\s*(?:н|не|ни)\s*так(?:\s+(?:опять|снова|там|теперь|у\s+тебя))?\s*(?:[?!.…,)]|$)`,
    String.raw`что\s+(?:случилось|происходит|произошло|стряслось|сломалось|с\s+тобой|с\s+задачей|там\s+у\s+тебя|у\s+тебя\s+там|получилось|вышло)(?:\s+(?:опять|снова|там|теперь|у\s+тебя))?\s*(?:[?!.…,)]|$)`,
    String.raw`(?:^|[^а-яё])(?:ты\s+)?(?:завис(?:ла|ло|ли)?|уснула|заснула|умерла|жива|тут|здесь)\s*\?`,
    String.raw`(?:^|[^а-яё])ты\s+где(?:\s+(?:лазаешь|ходишь|бродишь|копаешься|пропала))?(?![а-яё])`,
    String.raw`(?:^|[^а-яё])где\s+ты\s+(?:лазаешь|ходишь|бродишь|копаешься|пропала)`,
    String.raw`(?:^|[^а-яё])(?:ты\s+)?работаешь\s*\?`,
    String.raw`почему\s+(?:ты\s+)?(?:так\s+долго|молчишь|ничего\s+не\s+(?:говоришь|пишешь|отвечаешь)|не\s+отвечаешь)`,
    String.raw`ни\s*чего\s+не\s+понятно`,
    String.raw`на\s+ч[её]м\s+(?:ты\s+)?остановилась`,
    String.raw`сколько\s+(?:ещё|еще)\s+(?:ждать|осталось)`,
    String.raw`\bwhat\s+are\s+you\s+doing\b`,
    String.raw`\bwhat(?:'s|\s+is)\s+(?:wrong|going\s+on|happening)\b`,
    String.raw`\bwhat\s+did\s+you\s+(?:do|find)\b`,
    String.raw`\bare\s+you\s+(?:stuck|there|working|frozen)\b`,
    String.raw`\bwhy\s+(?:is\s+it\s+taking\s+so\s+long|so\s+slow|are\s+you\s+silent)\b`,
  ].join("|"),
  "i",
);
const COMMAND =
  /(?:^|[^а-яё])(?:продолж\S*|доделай\S*|делай(?:те)?|сделай(?:те)?|переделай\S*|почини\S*|чини|исправ(?:ь|ьте|ляй)|запусти\S*|открой\S*|найди\S*|удали\S*|создай\S*|напиши\S*|верни\S*|повтори\S*|проверь\S*|посмотри\S*|давай)(?![а-яё])|\b(?:continue|go on|keep going|fix|retry|redo|do it|finish)\b/i;

/** Whether a later message asks how the work goes rather than changing it. */
export function isStatusQuestion(text: string): boolean {
  const trimmed = text.trim();
  return trimmed !== "" && trimmed.length <= 160 && !COMMAND.test(trimmed) && STATUS.test(trimmed);
}

export const STATUS_SYSTEM =
  "Ты — НИВОРА, ИИ-помощница на компьютере человека. Сейчас ты выполняешь его задачу, и он спрашивает, как идут дела. Ответь 1–3 короткими фразами, на языке вопроса, о себе в женском роде: что делаешь сейчас, что уже сделано, что мешает, если что-то мешает. Опирайся только на журнал действий ниже и ничего не додумывай; сроков, которых нет в журнале, не обещай. Говори обычными словами: без названий инструментов, кода, путей к служебным файлам, моделей и серверов. Работа продолжается — не говори, что остановилась или закончила, и не задавай вопросов.";

/** The two messages of the status reply call. */
export function statusMessages(task: AgentTask, question: string, now: number): ChatMessage[] {
  const amendments = task.amendments.filter((item) => item.kind !== "status");
  const parts = [
    `Задача: ${task.request}`,
    amendments.length > 0 ? `Уточнения человека:\n${amendments.map((item) => `- ${item.text}`).join("\n")}` : null,
    task.plan.length > 0 ? `План:\n${task.plan.map((step) => `- [${step.status}] ${step.title}`).join("\n")}` : null,
    `Работаю: ${formatDuration(Math.max(0, now - Date.parse(task.startedAt)), "ru")}.`,
    `Журнал действий:\n${actionJournal(task.toolCalls, 6000)}`,
    `Вопрос человека: ${question}`,
  ];
  return [
    { role: "system", content: STATUS_SYSTEM },
    { role: "user", content: parts.filter((part): part is string => part !== null).join("\n\n") },
  ];
}

/** The model's answer cut to 700 characters, or null when it is empty. */
export function statusAnswer(content: string | null | undefined): string | null {
  const text = (content ?? "").trim();
  if (text === "") return null;
  return text.length > 700 ? `${text.slice(0, 700).trimEnd()}…` : text;
}
