// The chat's session log: line records, reading and writing, the turn log of a task, replay, chat compaction and the chat memo.
import { newId } from "../../lib/ids";
import { ruPlural } from "../../lib/i18n/plural";
import type { ChatMemo, ChatMessage, LegacyHistory, RunSession, SessionStore } from "../types";
import { isBookkeeping } from "../registry/definitions";
import { isGroupId } from "../registry/groups";
import { cutMiddle } from "../execution/shrink";
import { canonicalJson, listSize, messageSize } from "./compaction";

export interface SessionTurn {
  id: string;
  messages: ChatMessage[];
  status: string | null;
}

export interface SessionState {
  summary: string | null;
  summarizedIds: string[];
  turns: SessionTurn[];
  skills: string[];
  memory: string | null;
}

export const emptySessionState = (): SessionState => ({ summary: null, summarizedIds: [], turns: [], skills: [], memory: null });

export const CHAT_COMPACT_ABOVE = 80_000;
const NEWEST_TURN_LIMIT = 60_000;
const KEPT_TURNS_LIMIT = 40_000;
const CHAT_RESULT_LIMIT = 4000;
const CHAT_RESULT_CUT = 1500;
const SUMMARY_LIMIT = 8000;
const TRANSCRIPT_LIMIT = 100_000;
export const SUMMARY_TIMEOUT_MS = 30_000;
const FOLDED_IDS_KEPT = 200;
const LEGACY_CONTENT_LIMIT = 12_000;

const INTERRUPTED_TURN = "Работа над этим ходом оборвалась: приложение закрылось посреди неё. Что успела сделать — выше.";
const UNANSWERED_CALL = '{"ok":false,"error":"Не выполнено: ход прервался раньше, чем дошла очередь до этого действия."}';
const SUMMARY_HEAD = "Сводка ранней части этого чата — сжата автоматически, считай её достоверной:";
const SUMMARY_CUT_NOTE = "(Сводка обрезана по длине: конец не вошёл — нужное из него перепроверь.)";

// ---- Lines ----------------------------------------------------------------------------------------

function withoutReasoning(message: ChatMessage): ChatMessage {
  if (!("reasoning_content" in message)) return message;
  const copy = { ...message };
  delete copy.reasoning_content;
  return copy;
}

const line = (record: Record<string, unknown>) => `${JSON.stringify({ v: 1, ...record })}\n`;
export const messageLine = (turn: string, message: ChatMessage) => line({ kind: "message", turn, message: withoutReasoning(message) });
export const turnLine = (turn: string, status: string, at: string) => line({ kind: "turn", turn, status, at });
export const skillsLine = (skills: readonly string[]) => line({ kind: "skills", skills });
export const memoryLine = (block: string, at: string) => line({ kind: "memory", block, at });
export const summaryLine = (content: string, turnIds: readonly string[], at: string) => line({ kind: "summary", content, turnIds, at });

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

/** Reads a session log; unreadable lines and lines of another version are skipped, later lines win. */
export function parseSessionLog(text: string): SessionState {
  const state = emptySessionState();
  const byId = new Map<string, SessionTurn>();
  for (const raw of text.split("\n")) {
    if (raw.trim() === "") continue;
    let record: unknown;
    try {
      record = JSON.parse(raw);
    } catch {
      continue;
    }
    if (!isObject(record) || record.v !== 1) continue;
    switch (record.kind) {
      case "summary":
        if (typeof record.content === "string") {
          state.summary = record.content;
          state.summarizedIds = Array.isArray(record.turnIds) ? record.turnIds.filter((id): id is string => typeof id === "string") : [];
        }
        break;
      case "memory":
        if (typeof record.block === "string") state.memory = record.block;
        break;
      case "skills":
        if (Array.isArray(record.skills)) state.skills = [...new Set(record.skills.filter(isGroupId))];
        break;
      case "message": {
        const message = record.message;
        if (typeof record.turn !== "string" || !isObject(message) || typeof message.role !== "string") break;
        let turn = byId.get(record.turn);
        if (turn === undefined) {
          turn = { id: record.turn, messages: [], status: null };
          byId.set(record.turn, turn);
          state.turns.push(turn);
        }
        turn.messages.push(message as unknown as ChatMessage);
        break;
      }
      case "turn": {
        const turn = typeof record.turn === "string" ? byId.get(record.turn) : undefined;
        if (turn !== undefined && typeof record.status === "string") turn.status = record.status;
        break;
      }
      default:
        break;
    }
  }
  return state;
}

/** The whole log of a state: memory, summary and skills lines, then each turn's messages and its end. */
export function serializeSession(state: SessionState, now = new Date().toISOString()): string {
  let text = "";
  if (state.memory !== null) text += memoryLine(state.memory, now);
  if (state.summary !== null) text += summaryLine(state.summary, state.summarizedIds, now);
  if (state.skills.length > 0) text += skillsLine(state.skills);
  for (const turn of state.turns) {
    for (const message of turn.messages) text += messageLine(turn.id, message);
    if (turn.status !== null) text += turnLine(turn.id, turn.status, now);
  }
  return text;
}

// ---- The turn log of a task ------------------------------------------------------------------------------

export class TurnLog {
  private readonly messages: ChatMessage[] = [];
  private written = 0;
  private chain: Promise<void> = Promise.resolve();
  private finished = false;

  constructor(
    private readonly store: SessionStore,
    private readonly chatId: string,
    private readonly turnId: string,
  ) {}

  get hasMessages(): boolean {
    return this.messages.length > 0;
  }

  add(...messages: ChatMessage[]): void {
    if (this.finished) return;
    this.messages.push(...messages.map(withoutReasoning));
  }

  /** Applies the content-filter notice to the results not written yet. */
  redactUnseen(redact: (messages: ChatMessage[]) => number): void {
    const unseen = this.messages.slice(this.written);
    redact(unseen);
    this.messages.splice(this.written, unseen.length, ...unseen);
  }

  private append(lines: string): void {
    // Appends run one after another; a failed one is ignored and the next still runs.
    this.chain = this.chain.then(() => this.store.append(this.chatId, lines)).catch(() => undefined);
  }

  flush(): void {
    if (this.written >= this.messages.length) return;
    const lines = this.messages
      .slice(this.written)
      .map((message) => messageLine(this.turnId, message))
      .join("");
    this.written = this.messages.length;
    this.append(lines);
  }

  async finish(status: string, summary: string | undefined, skills: readonly string[], at = new Date().toISOString()): Promise<void> {
    if (!this.finished) {
      if (summary !== undefined && summary.trim() !== "") this.add({ role: "assistant", content: summary });
      this.flush();
      this.finished = true;
      this.append(turnLine(this.turnId, status, at) + skillsLine(skills));
    }
    await this.chain;
  }
}

// ---- Loading, with the catch-up of older chat messages -------------------------------------------------------

/** The session state of a chat at the start of a task; the log is rewritten when it cannot be read or belongs elsewhere. */
export async function loadSessionState(session: RunSession, now = new Date().toISOString()): Promise<SessionState> {
  let state = emptySessionState();
  let rewrite = false;
  try {
    const text = await session.store.load(session.chatId);
    if (text !== null) state = parseSessionLog(text);
  } catch {
    rewrite = true;
  }
  const legacy: LegacyHistory | undefined = session.legacyHistory;
  if (legacy !== undefined) {
    const known = new Set([...state.turns.map((turn) => turn.id), ...state.summarizedIds]);
    const catchUp = legacy.unlogged(known);
    const hasHistory = state.turns.length > 0 || state.summary !== null;
    if (hasHistory && !catchUp.anyKnown && catchUp.messages.length > 0) {
      state = emptySessionState();
      rewrite = true;
    }
    if (catchUp.messages.length > 0) {
      const turn: SessionTurn = {
        id: catchUp.lastTaskId ?? `history-${newId()}`,
        messages: catchUp.messages.map((message) => ({ role: message.role, content: message.content.slice(0, LEGACY_CONTENT_LIMIT) })),
        status: "completed",
      };
      state.turns.push(turn);
      try {
        if (rewrite) await session.store.write(session.chatId, serializeSession(state, now));
        else
          await session.store.append(
            session.chatId,
            turn.messages.map((message) => messageLine(turn.id, message)).join("") + turnLine(turn.id, "completed", now),
          );
      } catch {
        // The task goes on without history persistence.
      }
      return state;
    }
  }
  if (rewrite) {
    try {
      await session.store.write(session.chatId, "");
    } catch {
      // Ignored like every other write failure.
    }
  }
  return state;
}

// ---- Replay -------------------------------------------------------------------------------------------------

function repairTurn(turn: SessionTurn): ChatMessage[] {
  const out: ChatMessage[] = [];
  // The calls of the last assistant message still waiting for their answers.
  let pending: { id: string; name: string }[] = [];
  const closePending = () => {
    for (const call of pending) out.push({ role: "tool", tool_call_id: call.id, name: call.name, content: UNANSWERED_CALL });
    pending = [];
  };
  for (const message of turn.messages) {
    if (message.role === "tool") {
      const index = pending.findIndex((call) => call.id === message.tool_call_id);
      if (index >= 0) {
        out.push(message);
        pending.splice(index, 1);
      }
      continue;
    }
    closePending();
    out.push(message);
    if (message.role === "assistant") pending = (message.tool_calls ?? []).map((call) => ({ id: call.id, name: call.function.name }));
  }
  closePending();
  if (turn.status === null && out.length > 0) out.push({ role: "assistant", content: INTERRUPTED_TURN });
  return out;
}

const isPlainAssistant = (message: ChatMessage) => message.role === "assistant" && (message.tool_calls?.length ?? 0) === 0;

/** The history the executor sees: the summary, then every turn repaired, consecutive plain answers kept once. */
export function sessionReplay(state: SessionState): ChatMessage[] {
  const out: ChatMessage[] = [];
  if (state.summary !== null) out.push({ role: "user", content: `${SUMMARY_HEAD}\n${state.summary}` });
  for (const turn of state.turns) {
    for (const message of repairTurn(turn)) {
      const previous = out[out.length - 1];
      if (previous !== undefined && isPlainAssistant(previous) && isPlainAssistant(message)) out[out.length - 1] = message;
      else out.push(message);
    }
  }
  return out;
}

export const sessionSize = (state: SessionState) => listSize(sessionReplay(state));

export const sessionHasHistory = (state: SessionState) => state.turns.length > 0 || state.summary !== null;

// ---- Chat compaction ------------------------------------------------------------------------------------------

export type Summariser = (messages: ChatMessage[], signal: AbortSignal) => Promise<{ content: string; cutByLimit: boolean; reply?: unknown } | null>;

export interface CompactionResult {
  state: SessionState;
  summary: "model" | "mechanical" | "none";
  before: number;
  after: number;
  response?: unknown;
}

const SUMMARISER_PROMPT =
  "Ты сжимаешь раннюю часть разговора НИВОРЫ — ИИ-помощницы на компьютере пользователя — с пользователем, чтобы она продолжила работу без неё; сводку НИВОРА прочитает сама. Пиши по-русски, обычным текстом, в пяти разделах:\n1. Чего хочет пользователь — его словами.\n2. Решения и предпочтения пользователя: что разрешено, что запрещено, как называть, куда сохранять.\n3. Что не закончено или обещано.\n4. Что сделано, по шагам, с результатами и неудачами.\n5. Факты, которые могут понадобиться позже, дословно: имена и пути файлов и папок, адреса, отправители и темы писем, идентификаторы, числа, названия окон, программ и сайтов.\nДействия НИВОРЫ описывай в женском роде или безлично, никогда в мужском. Если дана прежняя сводка, включи её содержание. Ничего не выдумывай. Уложись в 6000 знаков: сокращай сначала разделы 4 и 5, разделы 1–3 оставляй целиком.";

function shrinkTurnResults(turn: SessionTurn): SessionTurn {
  return {
    ...turn,
    messages: turn.messages.map((message) =>
      message.role === "tool" && typeof message.content === "string" && message.content.length > CHAT_RESULT_LIMIT
        ? { ...message, content: cutMiddle(message.content, CHAT_RESULT_CUT, "; результат сокращён при сжатии памяти чата") }
        : message,
    ),
  };
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();
const cut = (text: string, max: number) => (text.length > max ? text.slice(0, max) : text);

/** The transcript the summariser reads: one "### Ход n" block per turn, oldest dropped while too long. */
export function summaryTranscript(turns: readonly SessionTurn[]): string {
  const blocks = turns.map((turn, index) => {
    const lines = [`### Ход ${index + 1}`];
    for (const message of repairTurn(turn)) {
      const text = typeof message.content === "string" ? message.content : "";
      if (message.role === "user") lines.push(`Пользователь: ${cut(text, 3000)}`);
      else if (message.role === "tool") lines.push(`← ${cut(text, 1500)}`);
      else if (message.role === "assistant" && (message.tool_calls?.length ?? 0) > 0) {
        for (const call of message.tool_calls!) lines.push(`→ ${call.function.name}(${cut(canonicalArguments(call.function.arguments), 300)})`);
      } else if (message.role === "assistant") lines.push(`НИВОРА: ${cut(text, 3000)}`);
    }
    return lines.join("\n");
  });
  // The oldest turns go first while the rest is too long; lengths are summed, not joined again each time.
  let length = blocks.reduce((sum, block) => sum + block.length, 0) + 2 * Math.max(0, blocks.length - 1);
  let first = 0;
  while (length > TRANSCRIPT_LIMIT && blocks.length - first > 1) {
    length -= blocks[first].length + 2;
    first += 1;
  }
  const text = (first > 0 ? "(начало разговора опущено)\n\n" : "") + blocks.slice(first).join("\n\n");
  return text.slice(0, TRANSCRIPT_LIMIT);
}

function canonicalArguments(text: string): string {
  try {
    return canonicalJson(JSON.parse(text));
  } catch {
    return text;
  }
}

/** The model's summary kept within 8000 characters, with a note when it was cut. */
export function capSummary(summary: string, cutByLimit: boolean): string {
  if (!cutByLimit && summary.length <= SUMMARY_LIMIT) return summary;
  let text = summary.slice(0, SUMMARY_LIMIT - (SUMMARY_CUT_NOTE.length + 1));
  const lastBreak = text.lastIndexOf("\n");
  if (lastBreak >= text.length / 2) text = text.slice(0, lastBreak);
  return `${text.trimEnd()}\n${SUMMARY_CUT_NOTE}`;
}

/** The summary written without the model: request, actions and outcome of each older turn. */
export function mechanicalSummary(oldSummary: string | null, turns: readonly SessionTurn[]): string {
  const blocks = turns.map((turn) => {
    const firstUser = turn.messages.find((message) => message.role === "user");
    const request = collapse((firstUser?.content ?? "").replace(/^Задача пользователя:\s*\n?/, ""));
    const calls = turn.messages
      .flatMap((message) => message.tool_calls ?? [])
      .filter((call) => !isBookkeeping(call.function.name))
      .slice(-15)
      .map((call) => `${call.function.name}(${cut(canonicalArguments(call.function.arguments), 160)})`);
    const answers = turn.messages.filter(isPlainAssistant);
    const outcome = answers.length > 0 ? cut(collapse(answers[answers.length - 1].content ?? ""), 1000) : "—";
    const lines = [`- Просьба: ${cut(request, 400)}`];
    if (calls.length > 0) lines.push(`  Действия: ${calls.join("; ")}`);
    lines.push(`  Итог: ${outcome || "—"}`);
    return lines.join("\n");
  });
  const head = oldSummary === null ? "" : `${cut(oldSummary, 3000)}\n\nДальше:\n`;
  const note = "(ранние ходы опущены)\n";
  let length = head.length + blocks.reduce((sum, block) => sum + block.length, 0) + Math.max(0, blocks.length - 1);
  let first = 0;
  while ((first > 0 ? length + note.length : length) > 12_000 && blocks.length - first > 1) {
    length -= blocks[first].length + 1;
    first += 1;
  }
  return head + (first > 0 ? note : "") + blocks.slice(first).join("\n");
}

/** Folds the older turns of a long chat into a summary (by model when allowed, else mechanically) and rewrites the log. */
export async function compactSession(
  session: RunSession,
  state: SessionState,
  options: { useModel: boolean; summarise?: Summariser; signal?: AbortSignal; now?: string },
): Promise<CompactionResult | null> {
  const before = sessionSize(state);
  if (before <= CHAT_COMPACT_ABOVE) return null;
  const turns = state.turns.map(shrinkTurnResults);
  const kept: SessionTurn[] = [];
  let keptSize = 0;
  for (let index = turns.length - 1; index >= 0; index -= 1) {
    const size = turns[index].messages.reduce((sum, message) => sum + messageSize(message), 0);
    if (index === turns.length - 1) {
      if (size > NEWEST_TURN_LIMIT) break;
    } else if (keptSize + size > KEPT_TURNS_LIMIT) break;
    kept.unshift(turns[index]);
    keptSize += size;
  }
  const older = turns.slice(0, turns.length - kept.length);
  let summary = state.summary;
  let kind: CompactionResult["summary"] = "none";
  let response: unknown;
  if (older.length > 0) {
    if (options.useModel && options.summarise !== undefined) {
      const user = [...(state.summary === null ? [] : [`Прежняя сводка:\n${state.summary}`]), `Ранние ходы разговора:\n${summaryTranscript(older)}`].join(
        "\n\n",
      );
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), SUMMARY_TIMEOUT_MS);
      const onStop = () => controller.abort();
      options.signal?.addEventListener("abort", onStop, { once: true });
      try {
        const reply = await options.summarise(
          [
            { role: "system", content: SUMMARISER_PROMPT },
            { role: "user", content: user },
          ],
          controller.signal,
        );
        if (reply !== null && reply.content.trim().length >= 40) {
          summary = capSummary(reply.content.trim(), reply.cutByLimit);
          kind = "model";
          response = reply.reply;
        }
      } catch {
        // A failed or slow summariser falls back to the mechanical summary.
      } finally {
        clearTimeout(timer);
        options.signal?.removeEventListener("abort", onStop);
      }
    }
    if (kind === "none") {
      summary = mechanicalSummary(state.summary, older);
      kind = "mechanical";
    }
  }
  const next: SessionState = {
    summary,
    summarizedIds: older.length > 0 ? [...state.summarizedIds, ...older.map((turn) => turn.id)].slice(-FOLDED_IDS_KEPT) : state.summarizedIds,
    turns: kept,
    skills: state.skills,
    memory: null,
  };
  try {
    await session.store.write(session.chatId, serializeSession(next, options.now));
  } catch {
    // The compacted state still serves this task.
  }
  return { state: next, summary: kind, before, after: sessionSize(next), response };
}

/** The log line of a compaction. */
export function compactionLogTitle(kind: CompactionResult["summary"]): string {
  if (kind === "model") return "Память чата сжата: ранние ходы — в сводке";
  if (kind === "mechanical") return "Память чата сжата: ранние ходы — в журнале действий";
  return "Память чата сжата: большие результаты сокращены";
}

/** "Память чата: <n> прошлых ходов" and " и сводка ранних" when there is a summary. */
export function sessionLoadedLog(state: SessionState): string {
  const n = state.turns.length;
  return `Память чата: ${n} ${ruPlural(n, "прошлый ход", "прошлых хода", "прошлых ходов")}${state.summary !== null ? " и сводка ранних" : ""}`;
}

/** The calls of the newest turn with calls, for the triage: the last 12 within 1200 characters. */
export function previousWork(state: SessionState): string | null {
  for (let index = state.turns.length - 1; index >= 0; index -= 1) {
    const calls = state.turns[index].messages.flatMap((message) => message.tool_calls ?? []).filter((call) => !isBookkeeping(call.function.name));
    if (calls.length === 0) continue;
    const lines = calls.slice(-12).map((call) => `- ${call.function.name}(${cut(canonicalArguments(call.function.arguments), 160)})`);
    while (lines.join("\n").length > 1200 && lines.length > 1) lines.shift();
    return lines.join("\n");
  }
  return null;
}

const MEMO_REUSE_MS = 15 * 60_000;

/** The chat's memo: reused within 15 minutes of its last use, else a fresh one that keeps only the last browser page. */
export function chatMemo(memos: Map<string, ChatMemo>, chatId: string, now: number): ChatMemo {
  const existing = memos.get(chatId);
  if (existing !== undefined && now - existing.touchedAt <= MEMO_REUSE_MS) {
    existing.touchedAt = now;
    return existing;
  }
  const memo: ChatMemo = { remembered: new Set(), lastBrowserUrl: existing?.lastBrowserUrl ?? null, knownWindows: [], touchedAt: now };
  memos.set(chatId, memo);
  return memo;
}
