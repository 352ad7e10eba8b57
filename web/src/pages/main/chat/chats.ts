// The chats of the main window: the records, their repair after a restart, titles, and the store that saves them to disk.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { newId } from "../../../lib/ids";
import { readStored, removeStored, writeStored } from "../../../lib/storage";
import type { AgentTask, TaskStatus } from "../../../engine/contract";
import type { FileChange, FileChangesReview } from "../../../engine/contract";

export const CHATS_KEY = "nivora-chats-v1";
export const ACTIVE_CHAT_KEY = "nivora-active-chat";

export type Section = "finance" | "notes" | "calendar";
export type TitleSource = "local" | "model" | "user";
export type ChatPermissionMode = "consequence" | "ask" | "auto" | "full";

/** The task record as a chat keeps it: the engine's record and what the user decided about it. */
export type ChatTask = AgentTask & {
  fileChanges?: FileChange[];
  fileChangesReview?: FileChangesReview;
  interruptedAt?: string;
  feedback?: { rating: string; reason?: string; comment?: string; sentAt: string };
  problemReport?: { sentAt: string };
};

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  createdAt: string;
  task?: ChatTask;
}

export interface Chat {
  id: string;
  title: string;
  titleSource: TitleSource;
  createdAt: string;
  updatedAt: string;
  workspacePath?: string;
  permissionMode?: ChatPermissionMode;
  model?: string;
  section?: Section;
  messages: ChatMessage[];
}

export const ACTIVE_STATUSES: readonly string[] = [
  "queued",
  "planning",
  "running",
  "waiting_resource",
  "waiting_credits",
  "waiting_permission",
  "waiting_input",
];
const INTERRUPTIBLE = new Set([...ACTIVE_STATUSES, "paused"]);
const FINAL: ReadonlySet<string> = new Set(["completed", "failed", "stopped"]);
const MODES = new Set(["consequence", "ask", "auto", "full"]);
const SECTIONS = new Set(["finance", "notes", "calendar"]);

/** The instant of an ISO time; an unreadable one counts as the oldest. */
export const instant = (value: string | undefined): number => {
  const time = value === undefined ? NaN : Date.parse(value);
  return Number.isNaN(time) ? 0 : time;
};

/** The chats by `updatedAt`, newest first (of one instant, in the given order), each time read once: a sort of
 * 10,000 chats would otherwise read about 300,000 times. A list in that order already (the stored one, as a
 * rule) comes back as it is. */
export function newestFirst<T extends { updatedAt: string }>(chats: Iterable<T>): T[] {
  const list = Array.from(chats);
  const at = new Float64Array(list.length);
  let ordered = true;
  for (let index = 0; index < list.length; index += 1) {
    at[index] = instant(list[index].updatedAt);
    if (index > 0 && at[index] > at[index - 1]) ordered = false;
  }
  if (ordered) return list;
  const order = Array.from(list.keys());
  order.sort((a, b) => at[b] - at[a] || a - b);
  return order.map((index) => list[index]);
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

export function isDefaultTitle(title: string | undefined): boolean {
  const text = collapse(title ?? "");
  return text === "" || text === "Новая задача" || text === "New task" || text === "Новый чат";
}

/** The title a chat shows: a default title follows the interface language unless the user gave it. */
export function shownTitle(chat: Pick<Chat, "title" | "titleSource">): string {
  return chat.titleSource !== "user" && isDefaultTitle(chat.title) ? currentDictionary().chat.titles.newTask : chat.title;
}

/** The title made from a first request: up to six short words, else the first 39 characters and "…". */
export function titleFromRequest(request: string): string {
  const words = collapse(request)
    .split(" ")
    .filter((word) => word !== "");
  if (words.length === 0) return currentDictionary().chat.titles.newTask;
  const six = words.slice(0, 6).join(" ");
  if (words.length <= 6 && six.length <= 42) return six;
  return `${six.slice(0, 39).trim()}…`;
}

const clipTitle = (title: string) => collapse(title).slice(0, 80);

export const isVisible = (chat: Chat) => chat.section === undefined;

export function latestTask(chat: Chat): ChatTask | undefined {
  for (let index = chat.messages.length - 1; index >= 0; index -= 1) {
    const task = chat.messages[index].task;
    if (task !== undefined) return task;
  }
  return undefined;
}

/** A task that the previous run left half-done can no longer run: it becomes failed, or stopped for credits. */
export function interruptTask(task: ChatTask, now: Date): ChatTask {
  if (!INTERRUPTIBLE.has(task.status)) return task;
  const texts = currentDictionary().chat.interrupted;
  const at = now.toISOString();
  const durationMs = Math.max(0, now.getTime() - instant(task.startedAt));
  const base = { ...task, interruptedAt: at, finishedAt: at, durationMs };
  if (task.status === "waiting_credits") {
    return {
      ...base,
      status: "stopped" as TaskStatus,
      stopReason: "credits",
      summary: texts.creditsSummary,
      events: [...(task.events ?? []), { id: newId(), kind: "task_stopped", at, label: texts.creditsEvent }],
    };
  }
  const rest: ChatTask = { ...base };
  delete rest.resourceWait;
  return {
    ...rest,
    status: "failed" as TaskStatus,
    summary: texts.summary,
    logs: [...(task.logs ?? []), { id: newId(), at, kind: "error", title: texts.logTitle }],
    events: [...(task.events ?? []), { id: newId(), kind: "task_failed", at, label: texts.event }],
  };
}

/** A chat read from storage with its fields checked; null when it is no chat. */
export function normaliseChat(value: unknown, now: Date): Chat | null {
  if (typeof value !== "object" || value === null) return null;
  const raw = value as Record<string, unknown>;
  if (typeof raw.id !== "string") return null;
  const createdAt = typeof raw.createdAt === "string" ? raw.createdAt : now.toISOString();
  const messages = Array.isArray(raw.messages)
    ? (raw.messages as unknown[])
        .filter((message): message is ChatMessage => typeof message === "object" && message !== null && typeof (message as ChatMessage).id === "string")
        .map((message) => {
          const content = typeof message.content === "string" ? message.content : "";
          const role = message.role === "user" ? "user" : "assistant";
          const task = message.task && typeof message.task === "object" ? interruptTask(message.task, now) : undefined;
          return { ...message, role, content, ...(task === undefined ? {} : { task }) } as ChatMessage;
        })
    : [];
  const source = raw.titleSource === "model" || raw.titleSource === "user" ? raw.titleSource : "local";
  const chat: Chat = {
    id: raw.id,
    title: typeof raw.title === "string" ? raw.title : "",
    titleSource: source,
    createdAt,
    updatedAt: typeof raw.updatedAt === "string" ? raw.updatedAt : createdAt,
    messages,
  };
  if (typeof raw.workspacePath === "string" && raw.workspacePath !== "") chat.workspacePath = raw.workspacePath;
  if (typeof raw.permissionMode === "string" && MODES.has(raw.permissionMode)) chat.permissionMode = raw.permissionMode as ChatPermissionMode;
  if (typeof raw.model === "string" && raw.model !== "") chat.model = raw.model;
  if (typeof raw.section === "string" && SECTIONS.has(raw.section)) chat.section = raw.section as Section;
  return chat;
}

export interface LoadedChats {
  chats: Chat[];
  /** Whether the disk answered in time: then it is this run's store. */
  diskInUse: boolean;
  /** Whether the local copy can go (nothing in it is newer than the disk). */
  dropLocal: boolean;
  /** The chats known by their heads only (the disk gave them without messages): their bodies come later. */
  pending: string[];
}

function parseList(items: readonly unknown[], now: Date): Chat[] {
  const chats: Chat[] = [];
  for (const item of items) {
    let value: unknown = item;
    if (typeof item === "string") {
      try {
        value = JSON.parse(item);
      } catch {
        continue;
      }
    }
    const chat = normaliseChat(value, now);
    if (chat !== null) chats.push(chat);
  }
  return chats;
}

/**
 * Merges the disk's chats (null: the disk could not be read) with the local copy; newest first.
 * With `heads`, the disk gave each chat without its messages: those the local copy does not replace are pending.
 */
export function mergeLoaded(disk: readonly unknown[] | null, local: unknown, now: Date, heads = false): LoadedChats {
  const fromDisk = disk === null ? [] : parseList(disk, now);
  const fromLocal = Array.isArray(local) ? parseList(local, now) : [];
  const byId = new Map(fromDisk.map((chat) => [chat.id, chat]));
  let localWins = false;
  for (const chat of fromLocal) {
    const stored = byId.get(chat.id);
    if (stored === undefined || instant(chat.updatedAt) > instant(stored.updatedAt)) {
      byId.set(chat.id, chat);
      localWins = true;
    }
  }
  const chats = newestFirst(byId.values());
  const pending = heads ? fromDisk.filter((chat) => byId.get(chat.id) === chat).map((chat) => chat.id) : [];
  return { chats, diskInUse: disk !== null, dropLocal: disk !== null && !localWins, pending };
}

/** Reads the local copy; an unreadable one is removed. */
export function readLocalCopy(): unknown {
  const text = readStored(CHATS_KEY);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    removeStored(CHATS_KEY);
    return null;
  }
}

// ---- Slimming for storage --------------------------------------------------------------------------

const cut = (text: string, limit: number) => (text.length > limit ? `${text.slice(0, limit)}…[при сохранении сокращено, было ${text.length} зн.]` : text);

function cutStrings(value: unknown, limit: number): unknown {
  if (typeof value === "string") return cut(value, limit);
  if (Array.isArray(value)) return value.map((item) => cutStrings(item, limit));
  if (typeof value === "object" && value !== null) {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, cutStrings(item, limit)]));
  }
  return value;
}

/**
 * A task as it is stored: long arguments, errors and log details cut, results without their data (but for what the
 * file changes and the section pages read), the last 500 events.
 */
export function slimTask(task: ChatTask): ChatTask {
  return {
    ...task,
    toolCalls: (task.toolCalls ?? []).map((record) => ({
      call: { ...record.call, args: cutStrings(record.call.args, 2000) as Record<string, unknown> },
      result: {
        ok: record.result.ok,
        ...(record.result.error === undefined ? {} : { error: cut(record.result.error, 1200) }),
        ...(record.result.artifacts === undefined ? {} : { artifacts: record.result.artifacts }),
        // What undoing a section write needs: kept whole, a cut version could not be written back.
        ...(record.result.undo === undefined ? {} : { undo: record.result.undo }),
        // File changes are derived from what the replies said: keep the small fields they read.
        ...(record.result.ok && record.result.data !== undefined ? { data: changeData(record.result.data) } : {}),
      },
      durationMs: record.durationMs,
    })),
    logs: (task.logs ?? []).map((log) => (log.detail === undefined ? log : { ...log, detail: cut(log.detail, 1200) })),
    events: (task.events ?? []).slice(-500),
  };
}

const CHANGE_FIELDS = [
  "path",
  "backup_id",
  "output",
  "saved",
  "paths",
  "deleted",
  "kind",
  "renamed",
  "moved_files",
  "deleted_files",
  "destination",
  "files_written",
  "replaced",
];

const SECTION_ID_LISTS = ["written", "planned", "edited", "deleted"];

/**
 * The ids a section tool's reply says it wrote, which the section pages' result card and history read: the
 * finance lists of ids, and the id and deletion mark of each written note or calendar record.
 */
function sectionWrites(data: Record<string, unknown>): Record<string, unknown> {
  const kept: Record<string, unknown> = {};
  const finance = data.finance;
  if (typeof finance === "object" && finance !== null && !Array.isArray(finance)) {
    const lists = Object.fromEntries(
      Object.entries(finance).filter(
        ([key, value]) =>
          (SECTION_ID_LISTS.includes(key) && Array.isArray(value) && value.every((id) => typeof id === "string")) ||
          (key === "account" && typeof value === "string"),
      ),
    );
    if (Object.keys(lists).length > 0) kept.finance = lists;
  }
  if (
    Array.isArray(data.written) &&
    data.written.every((item) => typeof item === "object" && item !== null && typeof (item as { id?: unknown }).id === "string")
  ) {
    kept.written = data.written.map((item: { id: string; deleted?: unknown }) => (item.deleted === true ? { id: item.id, deleted: true } : { id: item.id }));
  }
  return kept;
}

/** The fields of a reply that the list of file changes and the section pages read. */
function changeData(data: unknown): unknown {
  if (typeof data !== "object" || data === null || Array.isArray(data)) return undefined;
  const kept = {
    ...Object.fromEntries(Object.entries(data).filter(([key]) => CHANGE_FIELDS.includes(key))),
    ...sectionWrites(data as Record<string, unknown>),
  };
  return Object.keys(kept).length === 0 ? undefined : kept;
}

/** A task reduced to tool names, durations and results, logs without details, the last 50 events. */
function stripTask(task: ChatTask): ChatTask {
  return {
    ...task,
    toolCalls: (task.toolCalls ?? []).map((record) => ({ call: { ...record.call, args: {} }, result: record.result, durationMs: record.durationMs })),
    logs: (task.logs ?? []).map((log) => {
      const bare = { ...log };
      delete bare.detail;
      return bare;
    }),
    events: (task.events ?? []).slice(-50),
  };
}

export const slimChat = (chat: Chat): Chat => mapTasks(chat, slimTask);
const mapTasks = (chat: Chat, change: (task: ChatTask) => ChatTask): Chat => ({
  ...chat,
  messages: chat.messages.map((message) => (message.task === undefined ? message : { ...message, task: change(message.task) })),
});

/** The chats for the local copy within a character budget: tasks stripped from the last chat back, then whole chats dropped. */
export function fitLocalCopy(chats: readonly Chat[], budget: number): { json: string; stripped: number; dropped: number } | null {
  let list = chats.map(slimChat);
  let json = JSON.stringify(list);
  let stripped = 0;
  for (let index = list.length - 1; index >= 1 && json.length > budget; index -= 1) {
    list[index] = mapTasks(list[index], stripTask);
    stripped += 1;
    json = JSON.stringify(list);
  }
  let dropped = 0;
  while (json.length > budget && list.length > 1) {
    // Section chats go last, then the oldest visible chats.
    const sectionIndex = list.findIndex((chat, position) => position > 0 && chat.section === undefined) === -1 ? list.length - 1 : lastVisibleIndex(list);
    list = list.filter((_chat, position) => position !== sectionIndex);
    dropped += 1;
    json = JSON.stringify(list);
  }
  if (json.length > budget && list.length === 1) {
    list = [mapTasks(list[0], stripTask)];
    json = JSON.stringify(list);
  }
  return json.length > budget ? null : { json, stripped, dropped };
}

function lastVisibleIndex(list: readonly Chat[]): number {
  for (let index = list.length - 1; index >= 1; index -= 1) if (list[index].section === undefined) return index;
  return list.length - 1;
}

// ---- The store -------------------------------------------------------------------------------------

/** The core's chat store on disk. */
export interface ChatDisk {
  write(chatId: string, content: string): Promise<void>;
  index(ids: string[]): Promise<void>;
}

export interface ChatStoreOptions {
  /** The disk, when it answered at start; without it chats live in the local copy only. */
  disk?: ChatDisk | null;
  /** Reads whole chats from the disk (their JSON texts; a chat without a file is left out). */
  bodies?: ((ids: string[]) => Promise<unknown>) | null;
  /** The ids of the given chats that are heads only, waiting for their bodies. */
  pending?: Iterable<string>;
  now?: () => Date;
  /** Reports a save failure once per page life. */
  report?: (kind: "history_disk_not_saved" | "history_not_saved", message: string) => void;
  saveDelayMs?: number;
}

export interface ChatsSnapshot {
  chats: readonly Chat[];
  activeChatId: string;
}

const LOCAL_BUDGET = 2_000_000;
const LOCAL_FALLBACK_BUDGET = 500_000;

export class ChatStore {
  private chats: Chat[];
  private active: string;
  private snapshot: ChatsSnapshot;
  private readonly listeners = new Set<() => void>();
  private readonly disk: ChatDisk | null;
  private readonly now: () => Date;
  private readonly report: NonNullable<ChatStoreOptions["report"]>;
  private readonly saveDelayMs: number;
  // The chat object last written per id: chats are replaced on every change, never changed in place,
  // so an unchanged object needs no new write (and no serialising to find that out).
  private readonly written = new Map<string, Chat>();
  private writtenIds: readonly string[] | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private saving: Promise<void> | null = null;
  private again = false;
  private reported = new Set<string>();
  private readonly bodies: ((ids: string[]) => Promise<unknown>) | null;
  // Chats known by their heads: they are never written, and what changes them before the body comes
  // is done again on the body when it arrives.
  private readonly pending: Set<string>;
  private readonly queued = new Map<string, ((chat: Chat) => Chat)[]>();
  private readonly reading = new Map<string, Promise<boolean>>();

  constructor(loaded: Chat[], options: ChatStoreOptions = {}) {
    this.disk = options.disk ?? null;
    this.now = options.now ?? (() => new Date());
    this.report = options.report ?? (() => undefined);
    this.saveDelayMs = options.saveDelayMs ?? (this.disk === null ? 400 : 1000);
    this.bodies = options.bodies ?? null;
    this.pending = new Set(this.bodies === null ? [] : options.pending);
    this.chats = loaded;
    // What the disk holds already need not be written again.
    if (this.disk !== null) {
      for (const chat of loaded) this.written.set(chat.id, chat);
      this.writtenIds = loaded.map((chat) => chat.id);
    }
    if (!this.chats.some(isVisible)) this.chats = [this.blankChat(), ...this.chats];
    const stored = readStored(ACTIVE_CHAT_KEY);
    this.active = (this.chats.find((chat) => chat.id === stored && isVisible(chat)) ?? (this.chats.find(isVisible) as Chat)).id;
    this.snapshot = { chats: this.chats, activeChatId: this.active };
  }

  get diskInUse(): boolean {
    return this.disk !== null;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ChatsSnapshot => this.snapshot;

  get activeChatId(): string {
    return this.active;
  }

  get activeChat(): Chat {
    return this.getChat(this.active) ?? this.chats.find(isVisible) ?? this.chats[0];
  }

  getChat(id: string): Chat | undefined {
    return this.chats.find((chat) => chat.id === id);
  }

  visibleChats(): Chat[] {
    return this.chats.filter(isVisible);
  }

  /** Whether this chat is still known by its head alone. */
  isPending(id: string): boolean {
    return this.pending.has(id);
  }

  /** Resolves once the chat's body is here (or could not be read: then it stays as its head showed it). */
  async ensureLoaded(id: string): Promise<void> {
    if (!this.pending.has(id)) return;
    await (this.reading.get(id) ?? this.readBodies([id]));
  }

  /** Reads the bodies of the chats known by their heads: the active chat first, then the others newest first, a batch at a time. */
  async loadBodies(batch = 25): Promise<void> {
    await this.ensureLoaded(this.active);
    for (;;) {
      const ids = this.chats
        .filter((chat) => this.pending.has(chat.id) && !this.reading.has(chat.id))
        .slice(0, batch)
        .map((chat) => chat.id);
      if (ids.length === 0) {
        performance.mark?.("nivora:chats-bodies-loaded");
        return;
      }
      // A failed read leaves the rest to be read when they are opened.
      if (!(await this.readBodies(ids))) return;
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  }

  private readBodies(ids: string[]): Promise<boolean> {
    const read = this.bodies;
    if (read === null) return Promise.resolve(true);
    const run = (async () => {
      try {
        const answer = await read(ids);
        this.receive(ids, Array.isArray(answer) ? answer : []);
        return true;
      } catch (error) {
        console.warn("Chat history could not be read from disk", error);
        return false;
      } finally {
        for (const id of ids) this.reading.delete(id);
      }
    })();
    for (const id of ids) this.reading.set(id, run);
    return run;
  }

  /** Puts the read bodies in place of their heads, with what changed the heads meanwhile done again on them. */
  private receive(ids: readonly string[], items: readonly unknown[]): void {
    const asked = new Set(ids.filter((id) => this.pending.has(id)));
    if (asked.size === 0) return;
    const found = new Map(parseList(items, this.now()).map((chat) => [chat.id, chat]));
    let changed = false;
    this.chats = this.chats.map((chat) => {
      if (!asked.has(chat.id)) return chat;
      this.pending.delete(chat.id);
      const changes = this.queued.get(chat.id) ?? [];
      this.queued.delete(chat.id);
      const body = found.get(chat.id);
      // Without a readable body the head stands for the chat (written only once something changes it).
      if (body === undefined) return chat;
      this.written.set(chat.id, body);
      changed = true;
      return changes.reduce((next, change) => change(next), body);
    });
    if (changed) this.publish(false);
    if (this.chats.some((chat) => asked.has(chat.id) && this.written.get(chat.id) !== chat)) this.scheduleSave();
  }

  setActiveChatId(id: string): void {
    if (id === this.active || this.getChat(id) === undefined) return;
    void this.ensureLoaded(id);
    this.active = id;
    writeStored(ACTIVE_CHAT_KEY, id);
    this.publish(false);
  }

  private blankChat(workspacePath?: string, model?: string, section?: Section, permissionMode?: ChatPermissionMode): Chat {
    const at = this.now().toISOString();
    return {
      id: newId(),
      title: currentDictionary().chat.titles.newTask,
      titleSource: "local",
      createdAt: at,
      updatedAt: at,
      ...(workspacePath ? { workspacePath } : {}),
      ...(permissionMode ? { permissionMode } : {}),
      ...(model ? { model } : {}),
      ...(section ? { section } : {}),
      messages: [],
    };
  }

  newChat(workspacePath?: string, model?: string, activate = true, section?: Section): Chat {
    const chat = this.blankChat(workspacePath, model, section);
    this.chats = [chat, ...this.chats];
    if (activate && section === undefined) {
      this.active = chat.id;
      writeStored(ACTIVE_CHAT_KEY, chat.id);
    }
    this.publish();
    return chat;
  }

  private update(id: string, change: (chat: Chat) => Chat, touch = true): void {
    const at = this.now().toISOString();
    const step = (chat: Chat): Chat => {
      const next = change(chat);
      return touch ? { ...next, updatedAt: at } : next;
    };
    if (this.pending.has(id)) this.queued.set(id, [...(this.queued.get(id) ?? []), step]);
    let changed = false;
    this.chats = this.chats.map((chat) => {
      if (chat.id !== id) return chat;
      changed = true;
      return step(chat);
    });
    if (changed) this.publish();
  }

  patchChat(id: string, fields: Partial<Omit<Chat, "id">>): void {
    this.update(id, (chat) => ({ ...chat, ...fields }));
  }

  renameChat(id: string, title: string): void {
    this.update(id, (chat) => ({ ...chat, title: clipTitle(title), titleSource: "user" }));
  }

  applyModelTitle(id: string, title: string): void {
    const chat = this.getChat(id);
    if (chat === undefined || chat.titleSource !== "local" || collapse(title) === "") return;
    this.update(id, (current) => ({ ...current, title: clipTitle(title), titleSource: "model" }));
  }

  /** Adds the user's request and an empty assistant message; returns the assistant message's id. */
  beginExchange(chatId: string, request: string, greeting?: string): string {
    const at = this.now().toISOString();
    const assistantId = newId();
    const greetingId = newId();
    const userId = newId();
    this.update(chatId, (chat) => {
      const messages: ChatMessage[] = [...chat.messages];
      if (greeting !== undefined) messages.push({ id: greetingId, role: "assistant", content: greeting, createdAt: at });
      messages.push({ id: userId, role: "user", content: request, createdAt: at });
      messages.push({ id: assistantId, role: "assistant", content: "", createdAt: at });
      const titled = chat.messages.length === 0 && chat.titleSource !== "user" ? { title: titleFromRequest(request), titleSource: "local" as const } : {};
      return { ...chat, ...titled, messages };
    });
    // The request is the user's own words: on disk at once, not after the pause that gathers a task's updates.
    void this.save();
    return assistantId;
  }

  setMessageContent(chatId: string, messageId: string, text: string): void {
    this.update(chatId, (chat) => ({
      ...chat,
      messages: chat.messages.map((message) => (message.id === messageId ? { ...message, content: text } : message)),
    }));
  }

  setMessageTask(chatId: string, messageId: string, task: ChatTask): void {
    const before = this.getChat(chatId)?.messages.find((message) => message.id === messageId)?.task;
    // A task's end is saved at once: an app ended (a logout, a shutdown) right after it keeps the result.
    const ended = FINAL.has(task.status) && (before === undefined || !FINAL.has(before.status));
    this.update(chatId, (chat) => ({
      ...chat,
      messages: chat.messages.map((message) => {
        if (message.id !== messageId) return message;
        // What the user decided about the changes lives beside the engine's record and survives its updates.
        const kept = message.task?.fileChangesReview === undefined ? {} : { fileChangesReview: message.task.fileChangesReview };
        const feedback = message.task?.feedback === undefined ? {} : { feedback: message.task.feedback };
        // Result files sent to the phone are recorded once, beside the engine's record.
        const phone = message.task as (ChatTask & { phoneResults?: unknown }) | undefined;
        const sent = phone?.phoneResults === undefined ? {} : { phoneResults: phone.phoneResults, phoneFiles: phone.phoneFiles };
        return { ...message, task: { ...task, ...kept, ...feedback, ...sent } };
      }),
    }));
    if (ended) void this.save();
  }

  /** Changes the task with this id, in whichever chat holds it. */
  patchTask(taskId: string, update: Partial<ChatTask> | ((task: ChatTask) => Partial<ChatTask>)): void {
    const holder = this.chats.find((chat) => chat.messages.some((message) => message.task?.id === taskId));
    if (holder === undefined) return;
    this.update(holder.id, (chat) => ({
      ...chat,
      messages: chat.messages.map((message) => {
        if (message.task?.id !== taskId) return message;
        const fields = typeof update === "function" ? update(message.task) : update;
        return { ...message, task: { ...message.task, ...fields } };
      }),
    }));
  }

  findTask(taskId: string): { chat: Chat; message: ChatMessage; task: ChatTask } | null {
    for (const chat of this.chats) {
      for (const message of chat.messages) if (message.task?.id === taskId) return { chat, message, task: message.task };
    }
    return null;
  }

  /** Deletes a chat; a new empty one takes its place when no visible chat remains. */
  deleteChat(id: string): void {
    const chat = this.getChat(id);
    if (chat === undefined) return;
    this.chats = this.chats.filter((entry) => entry.id !== id);
    this.pending.delete(id);
    this.queued.delete(id);
    if (!this.chats.some(isVisible)) this.chats = [this.blankChat(undefined, chat.model, undefined, chat.permissionMode), ...this.chats];
    if (this.active === id) {
      this.active = this.chats.find(isVisible)?.id ?? this.chats[0].id;
      writeStored(ACTIVE_CHAT_KEY, this.active);
    }
    this.publish();
  }

  private publish(save = true): void {
    this.snapshot = { chats: this.chats, activeChatId: this.active };
    for (const listener of this.listeners) listener();
    if (save) this.scheduleSave();
  }

  private scheduleSave(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.save();
    }, this.saveDelayMs);
  }

  /** Saves now; writes are serialised and a request during a write is carried out once after it. */
  save(): Promise<void> {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.saving !== null) {
      this.again = true;
      return this.saving;
    }
    const run = async (): Promise<void> => {
      do {
        this.again = false;
        await this.saveOnce();
      } while (this.again);
    };
    this.saving = run().finally(() => {
      this.saving = null;
    });
    return this.saving;
  }

  private async saveOnce(): Promise<void> {
    const chats = this.chats;
    if (this.disk !== null) {
      try {
        for (const chat of chats) {
          // A chat known by its head alone is never written: its file holds the messages.
          if (this.pending.has(chat.id) || this.written.get(chat.id) === chat) continue;
          await this.disk.write(chat.id, JSON.stringify(slimChat(chat)));
          this.written.set(chat.id, chat);
        }
        // Every chat stays in the index: none is ever set aside because a list was cut.
        const ids = chats.map((chat) => chat.id);
        const written = this.writtenIds;
        if (written === null || written.length !== ids.length || ids.some((id, index) => id !== written[index])) {
          await this.disk.index(ids);
          this.writtenIds = ids;
          const kept = new Set(chats.map((chat) => chat.id));
          for (const id of [...this.written.keys()]) if (!kept.has(id)) this.written.delete(id);
        }
        removeStored(CHATS_KEY);
        return;
      } catch (error) {
        this.reportOnce("history_disk_not_saved", `${String(error)}; chats=${chats.length}`);
      }
    }
    this.saveLocal(chats.filter((chat) => !this.pending.has(chat.id)));
  }

  private saveLocal(chats: readonly Chat[]): void {
    const fitted = fitLocalCopy(chats, LOCAL_BUDGET) ?? fitLocalCopy(chats, LOCAL_FALLBACK_BUDGET);
    if (fitted === null) {
      console.warn("Chat history could not be persisted");
      this.reportOnce("history_not_saved", `too large; chats=${chats.length}`);
      return;
    }
    writeStored(CHATS_KEY, fitted.json);
  }

  private reportOnce(kind: "history_disk_not_saved" | "history_not_saved", message: string): void {
    if (this.reported.has(kind)) return;
    this.reported.add(kind);
    this.report(kind, message);
  }
}
