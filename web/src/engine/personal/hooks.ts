// The personal sections in the engine: the section tools and the help tool run in the page, the `memory` tool
// runs in the engine, and the memory, finance, notes and calendar blocks join the system message.
//
// A section tool uses the store the main window gives (the same object its screen shows), else a store of
// the run's own over the backend (user "agent", kept in memory). The tools are offered exactly when the
// account's features enable their section, and every offered tool has its runner here.
import { apiRequest, type BackendPath } from "../../lib/backend/client";
import { localDate } from "../../lib/finance/dates";
import { FinanceVault } from "../../lib/finance/store";
import { loadRates, type RateSet } from "../../lib/finance/rates";
import { NotesVault } from "../../lib/notes/store";
import { CalendarVault } from "../../lib/calendar/store";
import { deviceZone } from "../../lib/calendar/zones";
import { memoryBlock, type MemoryChange, type MemoryEntry } from "../../lib/memory/store";
import { MEMORY_RULES } from "../../lib/memory/rules";
import { memoryStorage } from "../../lib/vault/storage";
import { BATCH_LIMITS, backendTransport } from "../../lib/vault/transport";
import { siteUrl } from "../../lib/site";
import { memoryLine } from "../history/session";
import { undoEntries } from "../../lib/vault/undo";
import { PERSONAL_SECTIONS, groupById, sectionEnabled, sectionOfTool, type PersonalSection } from "../registry/groups";
import type { PageToolContext, PageToolRunner, StageContext, StageHooks } from "../runtime/hooks";
import type { MemoryAccess, ToolCall, ToolResult } from "../types";
import { calendarAgendaBlock, calendarDateLines, recentEventsBlock, runCalendarTool } from "./calendar-tools";
import { financeContext, helpLookup, runFinanceTool } from "./finance-tools";
import { notesContext, runNotesTool } from "./notes-tools";
import { confirmationGate, type Evidence, type OperationContext } from "./safeguards";

export type { MemoryAccess, PersonalStores } from "../types";

const UNAVAILABLE: Record<PersonalSection["id"], { off: string; failed: string }> = {
  finance: {
    off: "Учёт финансов для этого аккаунта выключен",
    failed: "Учёт финансов сейчас не ответил. Скажи человеку, что не вышло, — пусть повторит позже.",
  },
  notes: { off: "Заметки для этого аккаунта недоступны", failed: "Заметки сейчас не ответили. Скажи человеку, что не вышло, — пусть повторит позже." },
  calendar: { off: "Календарь для этого аккаунта недоступен", failed: "Календарь сейчас не ответил. Скажи человеку, что не вышло, — пусть повторит позже." },
};
const MEMORY_OFF = "Память для этой задачи выключена";
const TOOL_TEXT_LIMIT = 200_000;
const HELP_HOST = new URL(siteUrl("/")).host;

type AnyStore = FinanceVault | NotesVault | CalendarVault;

/** The run's own stores, made when no screen shares one; dropped when a call on them fails. */
const ownStores = new WeakMap<StageContext, Map<string, AnyStore>>();

function sharedStore(context: StageContext, section: PersonalSection["id"]): AnyStore | null {
  const stores = context.options.stores;
  return ((section === "finance" ? stores?.finance?.() : section === "notes" ? stores?.notes?.() : stores?.calendar?.()) ?? null) as AnyStore | null;
}

function ownStore(context: StageContext, section: PersonalSection["id"]): AnyStore {
  let stores = ownStores.get(context);
  if (stores === undefined) {
    stores = new Map();
    ownStores.set(context, stores);
  }
  let store = stores.get(section);
  if (store === undefined) {
    const options = { userId: "agent", transport: backendTransport(section), storage: memoryStorage(), ...BATCH_LIMITS[section] };
    store =
      section === "finance" ? new FinanceVault(options) : section === "notes" ? new NotesVault(options) : new CalendarVault({ ...options, zone: deviceZone() });
    stores.set(section, store);
  }
  return store;
}

/** The request and its amendments, then the answers of the task's questions. */
export function turnUserText(context: StageContext): string {
  const task = context.task;
  const answers = task.toolCalls
    .filter((record) => record.call.name === "ask_user" && record.result.ok)
    .flatMap((record) => Object.values(((record.result.data ?? {}) as { answers?: Record<string, string> }).answers ?? {}));
  return [task.request, ...task.amendments.filter((item) => item.kind !== "status").map((item) => item.text), ...answers]
    .filter((text) => typeof text === "string" && text !== "")
    .join("\n");
}

/** The data of the task's successful calls (not questions or memory), up to about 200 000 characters. */
export function toolResultsText(context: StageContext): string {
  const parts: string[] = [];
  let total = 0;
  for (const record of context.task.toolCalls) {
    if (!record.result.ok || record.call.name === "ask_user" || record.call.name === "memory") continue;
    const text = JSON.stringify(record.result.data ?? null);
    parts.push(text);
    total += text.length;
    if (total > TOOL_TEXT_LIMIT) break;
  }
  return parts.join("\n");
}

export function turnImageText(context: StageContext): string {
  return context.task.toolCalls
    .filter((record) => record.call.name === "look_at_image" && record.result.ok)
    .map((record) => JSON.stringify(record.result.data ?? null))
    .join("\n");
}

function evidence(context: StageContext): Evidence[] {
  return context.task.toolCalls.map((record): Evidence =>
    record.call.name === "ask_user" && record.result.ok
      ? { kind: "answer", texts: Object.values(((record.result.data ?? {}) as { answers?: Record<string, string> }).answers ?? {}) }
      : { kind: "tool", name: record.call.name, ok: record.result.ok, data: (record.result as { data?: unknown }).data },
  );
}

// The operation ids each run made, so a retry tells its own writes from those of the attempt that failed.
const runOperations = new WeakMap<object, Set<string>>();

function operation(context: StageContext, step: number | undefined, call: ToolCall): OperationContext {
  const scope = context.options.operationScope ?? context.taskId;
  const id = `${scope}:${step ?? 0}:${call.id}`;
  let made = runOperations.get(context.record);
  if (made === undefined) runOperations.set(context.record, (made = new Set()));
  made.add(id);
  if (scope === context.taskId) return { id, scope };
  const mine = made;
  return { id, scope, retry: { mine: (value: string) => mine.has(value) } };
}

async function sectionTool(call: ToolCall, tools: PageToolContext): Promise<ToolResult> {
  const stage = tools.stage;
  const section = sectionOfTool(call.name);
  if (section === undefined || stage === undefined) return { ok: false, error: `Нет инструмента ${call.name}` };
  const texts = UNAVAILABLE[section.id];
  if (!sectionEnabled(section, stage.features)) return { ok: false, error: texts.off };
  const shared = sharedStore(stage, section.id);
  const store = shared ?? ownStore(stage, section.id);
  try {
    await store.load();
    try {
      await store.sync();
    } catch (error) {
      if (shared === null) throw error;
    }
    const before = new Map(store.records);
    const result: ToolResult = await runSection(section.id, store, stage, tools, call);
    if (!result.ok) return result;
    const undo = undoEntries(section.id, result.data, before, store.records);
    return undo.length === 0 ? result : { ...result, undo };
  } catch {
    if (shared === null) ownStores.get(stage)?.delete(section.id);
    return { ok: false, error: texts.failed };
  }
}

function runSection(section: PersonalSection["id"], store: AnyStore, stage: StageContext, tools: PageToolContext, call: ToolCall) {
  const op = operation(stage, tools.step, call);
  const confirmation = confirmationGate(call.name, evidence(stage));
  const now = Date.now();
  if (section === "finance") {
    const stores = stage.options.stores;
    const receipt = turnImageText(stage);
    return runFinanceTool(call.name, call.args, {
      sync: store as FinanceVault,
      today: localDate(new Date(now)),
      userText: turnUserText(stage),
      ...(receipt !== "" ? { receiptText: receipt } : {}),
      rates: () => (stores?.rates?.() as Promise<RateSet | null> | undefined) ?? loadRates(),
      op,
      confirmation,
    });
  }
  if (section === "notes") return runNotesTool(call.name, call.args, { sync: store as NotesVault, now: new Date(now), op });
  return runCalendarTool(call.name, call.args, {
    sync: store as CalendarVault,
    now,
    tz: (store as CalendarVault).zone,
    userText: turnUserText(stage),
    op,
    confirmation,
  });
}

function memoryAccess(context: StageContext): MemoryAccess | null {
  const access = context.options.memory;
  return context.features.memory === true && access !== undefined && access.store.enabled ? access : null;
}

async function memoryTool(call: ToolCall, context: StageContext): Promise<ToolResult> {
  const access = memoryAccess(context);
  if (access === null) return { ok: false, error: MEMORY_OFF };
  const title = context.task.title.slice(0, 200);
  const outcome = await access.store.runCommand(call.args, {
    source: { channel: access.channel, ...(access.chatId ? { chatId: access.chatId } : {}), taskId: context.taskId, ...(title ? { title } : {}) },
    allowDevice: access.allowDevice,
    provenance: { userText: turnUserText(context), toolText: toolResultsText(context) },
  });
  if (!outcome.ok) return { ok: false, error: outcome.error, ...(outcome.code ? { errorCode: "policy_refusal" } : {}) };
  if (outcome.change !== undefined) {
    const changes = [...((context.task.memoryChanges ?? []) as MemoryChange[]), outcome.change];
    context.record.patch({ memoryChanges: changes });
    context.record.emit();
  }
  return { ok: true, data: outcome.result };
}

/** The ids the previous turn of the chat wrote with the calendar tools (not deleted), from its session log. */
function previousCalendarWrites(context: StageContext): string[] {
  const turn = context.session?.turns[context.session.turns.length - 1];
  if (turn === undefined) return [];
  const names = new Map<string, string>();
  const ids: string[] = [];
  for (const message of turn.messages as {
    role: string;
    content?: unknown;
    tool_calls?: { id: string; function?: { name?: string } }[];
    tool_call_id?: string;
  }[]) {
    for (const call of message.tool_calls ?? []) names.set(call.id, call.function?.name ?? "");
    if (message.role !== "tool" || typeof message.content !== "string") continue;
    const name = names.get(message.tool_call_id ?? "");
    if (name !== "calendar_add" && name !== "calendar_edit") continue;
    try {
      const parsed = JSON.parse(message.content) as { ok?: boolean; data?: { written?: { id?: string; deleted?: boolean }[] } };
      for (const item of parsed.data?.written ?? []) if (parsed.ok && typeof item.id === "string" && item.deleted !== true) ids.push(item.id);
    } catch {
      // A shrunk or unreadable result names nothing.
    }
  }
  return ids.slice(-5);
}

async function loadedStore(context: StageContext, section: PersonalSection["id"]): Promise<AnyStore> {
  const shared = sharedStore(context, section);
  const store = shared ?? ownStore(context, section);
  await store.load();
  // A shared store is used as the screen has it; the run's own one is synced first.
  if (shared === null) await store.sync();
  return store;
}

async function contextBlocks(context: StageContext): Promise<string[]> {
  const blocks: string[] = [];
  const features = context.features as Record<string, unknown> & { sections?: Record<string, unknown> };
  const access = memoryAccess(context);
  if (access !== null) {
    try {
      const remembered = context.session?.memory ?? null;
      if (remembered !== null) blocks.push(remembered);
      else {
        await access.store.load();
        const block = memoryBlock(access.store.promptEntries(access.allowDevice) as MemoryEntry[]);
        blocks.push(block);
        const session = context.options.session;
        if (session !== undefined) await session.store.append(session.chatId, memoryLine(block, new Date().toISOString())).catch(() => undefined);
        if (context.session !== null) (context.session as { memory: string | null }).memory = block;
      }
    } catch {
      // A block that fails is left out.
    }
  }
  const fromSection = context.options.section;
  if (features.finance === true) {
    try {
      const store = (await loadedStore(context, "finance")) as FinanceVault;
      blocks.push(financeContext(store.state, fromSection === "finance"));
    } catch {
      // Left out.
    }
  }
  if (features.sections?.notes === true) {
    try {
      const store = (await loadedStore(context, "notes")) as NotesVault;
      blocks.push(notesContext(store.state.notes, fromSection === "notes"));
    } catch {
      // Left out.
    }
  }
  if (features.sections?.calendar === true) {
    const now = Date.now();
    try {
      const store = (await loadedStore(context, "calendar")) as CalendarVault;
      const parts = [calendarDateLines(now, store.zone)];
      if (fromSection === "calendar" || context.activeGroups.includes("calendar"))
        parts.push(calendarAgendaBlock(store.state, now, store.zone, fromSection === "calendar"));
      const recent = recentEventsBlock(store.state, previousCalendarWrites(context), store.zone, now);
      if (recent !== null) parts.push(recent);
      blocks.push(parts.join("\n"));
    } catch {
      blocks.push(calendarDateLines(now, deviceZone()));
    }
  }
  return blocks;
}

/** The section tools: the members of the sections' skill groups. */
const SECTION_TOOLS = PERSONAL_SECTIONS.flatMap((section) => groupById(section.skill)?.tools ?? []);

/** The personal sections' part of the stage hooks. */
export function personalHooks(): Pick<StageHooks, "pageTools" | "internalTools" | "contextBlocks" | "promptParts"> {
  const pageTools: Record<string, PageToolRunner> = Object.fromEntries(SECTION_TOOLS.map((name) => [name, sectionTool]));
  pageTools.nivora_help = (call) => helpLookup(call.args, (path) => apiRequest("GET", path as BackendPath), HELP_HOST) as Promise<ToolResult>;
  return {
    pageTools,
    internalTools: { memory: memoryTool },
    contextBlocks,
    promptParts: (context) => (memoryAccess(context) !== null ? { memoryRules: true, memoryRulesText: MEMORY_RULES } : {}),
  };
}

/** The advisory hooks with the personal sections joined in: tools added, context blocks one after the other. */
export function withPersonalHooks(hooks: StageHooks): StageHooks {
  const personal = personalHooks();
  return {
    ...hooks,
    pageTools: { ...personal.pageTools, ...hooks.pageTools },
    internalTools: { ...personal.internalTools, ...hooks.internalTools },
    contextBlocks: async (context) => {
      const [own, other] = await Promise.all([
        personal.contextBlocks!(context).catch(() => []),
        hooks.contextBlocks?.(context).catch(() => []) ?? Promise.resolve([]),
      ]);
      return [...own, ...other];
    },
    promptParts: (context, groups, toolNames) => ({
      ...(hooks.promptParts?.(context, groups, toolNames) ?? {}),
      ...personal.promptParts!(context, groups, toolNames),
    }),
  };
}
