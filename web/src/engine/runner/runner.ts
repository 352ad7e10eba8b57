// The task runner: two tasks at once, one per chat, a first-in first-out queue, the chat's cards, amendments and stops.
import { newId } from "../../lib/ids";
import { readStored, writeStored } from "../../lib/storage";
import { sessionAppend, sessionLoad, sessionWrite } from "../../lib/wrappers";
import { AgentRuntime, type RuntimeDependencies } from "../runtime/runtime";
import { chatMemo } from "../history/session";
import { ResourceLocks } from "./locks";
import { errorDiagnostic } from "../../lib/backend/errors";
import type {
  AgentTask,
  Amendment,
  ChatMemo,
  LegacyHistory,
  MailboxRefusalCode,
  PermissionAnswer,
  PermissionMode,
  PermissionRequest,
  QuestionRequest,
  RunOptions,
  RuntimeCallbacks,
  SessionStore,
  TierEscalation,
} from "../types";

import { COMPUTER_CONSENT_KEY, COMPUTER_DECISION_KEY, PERMISSION_MODE_KEY } from "./storage-keys";

export { COMPUTER_CONSENT_KEY, COMPUTER_DECISION_KEY, PERMISSION_MODE_KEY };

/** The permission mode the user chose; anything unreadable is the default. */
export function storedPermissionMode(): PermissionMode {
  return readStored(PERMISSION_MODE_KEY) === "full" ? "full" : "consequence";
}

export const computerUseGranted = () => readStored(COMPUTER_CONSENT_KEY) === "granted";

export function grantComputerUse(): void {
  writeStored(COMPUTER_CONSENT_KEY, "granted");
  writeStored(COMPUTER_DECISION_KEY, "granted");
}

/** What starting a task takes: the run options plus the chat and the page's callbacks. */
export interface TaskStartOptions extends RunOptions {
  chatId: string;
  /** The id of the chat message that shows the task. */
  assistantMessageId: string;
  title?: string;
  legacyHistory?: LegacyHistory;
  chatCreatedFiles?: string[];
  onUpdate?(task: AgentTask): void;
  onTaskStarted?(taskId: string): void;
  onTitleChanged?(title: string): void;
  onGatewayUsage?(accounting: Record<string, unknown>): void;
  onTaskFinished?(task: AgentTask): void;
  onTierEscalated?(escalation: TierEscalation): void;
  onBrowserPanelActivity?(active: boolean): void;
}

/** A card waiting for the user in a chat. */
export interface PendingPermission {
  request: PermissionRequest;
}
export interface PendingQuestion {
  request: QuestionRequest;
}
export interface PendingConnect {
  request: Parameters<NonNullable<RuntimeCallbacks["onConnect"]>>[0];
}

export type ConnectAnswer = { connected: boolean; account?: string; reason?: string; code?: MailboxRefusalCode };

interface RunningTask {
  runtime: AgentRuntime;
  taskId: string;
  messageId: string;
  amendmentIds: Set<string>;
  permission?: { card: PendingPermission; resolve(answer: PermissionAnswer & { byUser: boolean }): void };
  question?: { card: PendingQuestion; resolve(answers: Record<string, string>): void };
  connect?: { card: PendingConnect; resolve(answer: ConnectAnswer): void };
}

interface Queued {
  options: TaskStartOptions;
  resolve(task: AgentTask): void;
}

export interface TaskRunnerDependencies extends RuntimeDependencies {
  /** Product telemetry; nothing by default. */
  telemetry?(event: string, props: Record<string, unknown>): void;
  /** The chats' session log store; the core's `session_*` commands by default. */
  sessionStore?: SessionStore;
  /** Whether the page is visible and focused (questions never time out while it is). */
  userPresent?(): boolean;
  slots?: number;
}

const SCREEN_CONTROL = (request: PermissionRequest) => request.computerUse === true;

const coreSessionStore: SessionStore = {
  load: (chatId) => sessionLoad(chatId),
  append: (chatId, lines) => sessionAppend(chatId, lines),
  write: (chatId, content) => sessionWrite(chatId, content),
};

/** A record for a task that never ran or whose run broke. */
export function placeholderTask(options: TaskStartOptions, status: "queued" | "stopped" | "failed", text?: string, diagnostic?: string): AgentTask {
  const createdAt = options.createdAt ?? new Date().toISOString();
  const now = new Date().toISOString();
  const base: AgentTask = {
    id: options.taskId ?? newId(),
    title: options.title ?? options.initialTitle ?? "",
    request: options.request,
    amendments: options.amendments ?? [],
    plan: [],
    logs: [],
    events: [],
    toolCalls: [],
    provider: "nivora",
    model: options.mode.model || "auto",
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: createdAt,
    status,
    artifacts: [],
    ...(options.source === undefined ? {} : { source: options.source }),
    ...(options.operationScope === undefined ? {} : { operationScope: options.operationScope }),
    ...(options.remote === undefined ? {} : { remote: options.remote }),
    ...(options.desktopContext === undefined ? {} : { desktopContext: options.desktopContext }),
  };
  const durationMs = Math.max(0, Date.parse(now) - Date.parse(createdAt));
  if (status === "queued") {
    return {
      ...base,
      logs: [{ id: newId(), at: createdAt, kind: "system", title: "Задача ждёт свободное место" }],
      events: [{ id: newId(), kind: "task_created", at: createdAt, label: "Задача поставлена в очередь" }],
    };
  }
  if (status === "stopped") {
    const summary = text ?? "Задача остановлена до запуска";
    return {
      ...base,
      logs: [{ id: newId(), at: now, kind: "system", title: summary }],
      events: [{ id: newId(), kind: "task_stopped", at: now, label: summary }],
      stopReason: "before_start",
      finishedAt: now,
      durationMs,
      summary,
    };
  }
  return {
    ...base,
    logs: [{ id: newId(), at: now, kind: "error", title: text ?? "" }],
    events: [{ id: newId(), kind: "task_failed", at: now, label: text ?? "" }],
    finishedAt: now,
    durationMs,
    summary: text ?? "",
    ...(diagnostic === undefined ? {} : { diagnostic }),
  };
}

export class TaskRunner {
  readonly locks = new ResourceLocks();
  private readonly running = new Map<string, RunningTask>();
  private queue: Queued[] = [];
  private readonly lastRecords = new Map<string, AgentTask>();
  private readonly memos = new Map<string, ChatMemo>();
  private readonly listeners = new Set<() => void>();
  private readonly slots: number;

  constructor(private readonly dependencies: TaskRunnerDependencies = {}) {
    this.slots = dependencies.slots ?? 2;
  }

  // ---- What the chat window reads ---------------------------------------------------------------------

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private publish(): void {
    for (const listener of [...this.listeners]) listener();
  }

  hasRuntime(chatId: string): boolean {
    return this.running.has(chatId);
  }

  hasTask(chatId: string): boolean {
    return this.running.has(chatId) || this.queue.some((item) => item.options.chatId === chatId);
  }

  /** The chats that have a task, running or queued: a few, where asking `hasTask` of every chat goes through them all. */
  chatsWithTasks(): string[] {
    const chats = new Set(this.running.keys());
    for (const item of this.queue) chats.add(item.options.chatId);
    return [...chats];
  }

  getTaskSnapshot(chatId: string): AgentTask | null {
    return this.lastRecords.get(chatId) ?? null;
  }

  /** The chat message showing the chat's running task, or null. */
  runningMessage(chatId: string): string | null {
    return this.running.get(chatId)?.messageId ?? null;
  }

  /** The chat message showing the chat's queued task, or null. */
  queuedMessage(chatId: string): string | null {
    return this.queue.find((item) => item.options.chatId === chatId)?.options.assistantMessageId ?? null;
  }

  pendingPermission(chatId: string): PendingPermission | null {
    return this.running.get(chatId)?.permission?.card ?? null;
  }

  pendingQuestion(chatId: string): PendingQuestion | null {
    return this.running.get(chatId)?.question?.card ?? null;
  }

  pendingConnect(chatId: string): PendingConnect | null {
    return this.running.get(chatId)?.connect?.card ?? null;
  }

  // ---- What the chat window answers -----------------------------------------------------------------------

  /** The user's answer to the permission card; `remote` marks a decision made on the phone. */
  answerPermission(chatId: string, allowed: boolean, remember: boolean, remote = false): void {
    const entry = this.running.get(chatId)?.permission;
    if (entry === undefined) return;
    const telemetry = this.dependencies.telemetry;
    const request = entry.card.request;
    if (!allowed) telemetry?.("permission_denied", { tool: request.call.name });
    if (allowed && remember && !remote && SCREEN_CONTROL(request)) {
      grantComputerUse();
      telemetry?.("computer_use_granted", { tool: request.call.name });
    }
    entry.resolve({ allowed, remember, byUser: true });
  }

  answerQuestion(chatId: string, answers: Record<string, string>): void {
    this.running.get(chatId)?.question?.resolve(answers);
  }

  answerConnect(chatId: string, answer: ConnectAnswer): void {
    this.running.get(chatId)?.connect?.resolve(answer);
  }

  // ---- Starting, stopping, amending --------------------------------------------------------------------------

  /** Resolves with the final record when the task ends (at once with a placeholder when it cannot start). */
  start(options: TaskStartOptions): Promise<AgentTask> {
    if (this.hasTask(options.chatId)) return Promise.resolve(placeholderTask(options, "failed", "В этой задаче уже идёт выполнение"));
    const withId: TaskStartOptions = { ...options, taskId: options.taskId ?? newId(), createdAt: options.createdAt ?? new Date().toISOString() };
    if (this.running.size >= this.slots) {
      return new Promise((resolve) => {
        this.queue.push({ options: withId, resolve });
        const placeholder = placeholderTask(withId, "queued");
        this.lastRecords.set(withId.chatId, placeholder);
        withId.onUpdate?.(placeholder);
        this.dependencies.telemetry?.("task_queued", { position: this.queue.length });
        this.publish();
      });
    }
    return new Promise((resolve) => void this.runTask(withId, resolve));
  }

  stop(chatId: string): void {
    const queued = this.queue.find((item) => item.options.chatId === chatId);
    if (queued !== undefined) {
      this.queue = this.queue.filter((item) => item !== queued);
      const placeholder = placeholderTask(queued.options, "stopped");
      this.lastRecords.set(chatId, placeholder);
      queued.options.onUpdate?.(placeholder);
      queued.options.onTaskFinished?.(placeholder);
      queued.resolve(placeholder);
      this.publish();
      return;
    }
    const running = this.running.get(chatId);
    if (running === undefined) return;
    running.permission?.resolve({ allowed: false, remember: false, byUser: false });
    running.question?.resolve({});
    running.runtime.stop();
  }

  amend(chatId: string, amendment: Amendment, taskId?: string): "accepted" | "stale" | "inactive" {
    const running = this.running.get(chatId);
    if (running !== undefined) {
      if (taskId !== undefined && taskId !== running.taskId) return "stale";
      if (running.amendmentIds.has(amendment.id)) return "accepted";
      const outcome = running.runtime.amend(amendment, taskId);
      if (outcome !== "accepted") return outcome;
      running.amendmentIds.add(amendment.id);
      const status = running.runtime.task?.amendments.find((item) => item.id === amendment.id)?.kind === "status";
      this.dependencies.telemetry?.("task_amended", { source: amendment.source, kind: status ? "status" : "amendment" });
      if (!status) {
        running.permission?.resolve({ allowed: false, remember: false, byUser: false });
        running.question?.resolve({});
      }
      this.publish();
      return "accepted";
    }
    const queued = this.queue.find((item) => item.options.chatId === chatId);
    if (queued === undefined) return "inactive";
    if (taskId !== undefined && taskId !== queued.options.taskId) return "stale";
    const text = amendment.text.trim();
    if (text === "") return "inactive";
    const amendments = queued.options.amendments ?? [];
    if (amendments.some((item) => item.id === amendment.id)) return "accepted";
    const now = new Date().toISOString();
    const status = amendment.kind === "status";
    const stored: Amendment = status
      ? { ...amendment, text, kind: "status", reply: "Задача ещё в очереди: начну, как только закончится предыдущая.", repliedAt: now, appliedAt: now }
      : { id: amendment.id, text, source: amendment.source, ...(amendment.desktopContext ? { desktopContext: amendment.desktopContext } : {}) };
    queued.options = { ...queued.options, amendments: [...amendments, stored] };
    this.dependencies.telemetry?.("task_amended", { source: amendment.source, kind: status ? "status" : "amendment", queued: true });
    const placeholder = placeholderTask(queued.options, "queued");
    this.lastRecords.set(chatId, placeholder);
    queued.options.onUpdate?.(placeholder);
    this.publish();
    return "accepted";
  }

  /** Ends the credits wait of every running task (the user's balance grew). */
  resumeCredits(): void {
    for (const running of this.running.values()) running.runtime.resumeCredits();
  }

  // ---- Running -----------------------------------------------------------------------------------------------

  private async runTask(options: TaskStartOptions, resolve: (task: AgentTask) => void): Promise<void> {
    const chatId = options.chatId;
    const telemetry = this.dependencies.telemetry;
    const entry = {} as RunningTask;
    const current = () => this.running.get(chatId) === entry;
    const callbacks: RuntimeCallbacks = {
      onTelemetry: (event, props) => telemetry?.(event, props),
      onUpdate: (task) => {
        if (!current()) return;
        this.lastRecords.set(chatId, task);
        options.onUpdate?.(task);
        this.publish();
      },
      onPermission: (request) => {
        if (!current()) return Promise.resolve({ allowed: false, remember: false });
        telemetry?.("permission_requested", { tool: request.call.name, risk: request.risk });
        return new Promise((done) => {
          let answered = false;
          entry.permission = {
            card: { request },
            resolve: (answer) => {
              if (answered) return;
              answered = true;
              if (entry.permission?.card.request === request) entry.permission = undefined;
              this.publish();
              done({ allowed: answer.allowed, remember: answer.remember });
            },
          };
          this.publish();
        });
      },
      onQuestion: (request, signal) => {
        if (!current() || signal.aborted) return Promise.resolve({});
        telemetry?.("question_asked", { questions: request.questions.length });
        return new Promise((done) => {
          let answered = false;
          const card = { request };
          const finish = (answers: Record<string, string>) => {
            if (answered) return;
            answered = true;
            signal.removeEventListener("abort", onAbort);
            if (entry.question?.card === card) entry.question = undefined;
            this.publish();
            done(answers);
          };
          const onAbort = () => finish({});
          signal.addEventListener("abort", onAbort, { once: true });
          entry.question = { card, resolve: (answers) => entry.question?.card === card && finish(answers) };
          this.publish();
        });
      },
      onConnect: (request, signal) => {
        if (!current()) return Promise.resolve({ connected: false, reason: "Задача уже не выполняется", code: "task_ended" });
        const provider = request.provider ?? "unknown";
        telemetry?.("connection_started", { provider });
        return new Promise((done) => {
          let answered = false;
          entry.connect = {
            card: { request },
            resolve: (answer) => {
              if (answered) return;
              answered = true;
              entry.connect = undefined;
              if (answer.connected) telemetry?.("connection_connected", { provider });
              else telemetry?.("connection_failed", { provider, stage: "card", error_type: answer.code ?? "unknown" });
              this.publish();
              done(answer);
            },
          };
          // The task moved on: the card goes away unanswered.
          const card = entry.connect;
          signal?.addEventListener("abort", () => card.resolve({ connected: false, reason: "Пользователь поставил другую задачу", code: "other_task" }), {
            once: true,
          });
          this.publish();
        });
      },
      userPresent: () =>
        this.dependencies.userPresent?.() ?? (typeof document !== "undefined" && document.visibilityState === "visible" && document.hasFocus()),
      isComputerUseGranted: computerUseGranted,
      currentPermissionMode: storedPermissionMode,
      acquireToolResources: (request) => this.locks.acquire(request),
      onTaskStarted: options.onTaskStarted,
      onTitleChanged: options.onTitleChanged,
      onGatewayUsage: options.onGatewayUsage,
      onTaskFinished: options.onTaskFinished,
      onTierEscalated: options.onTierEscalated,
      onBrowserPanelActivity: options.onBrowserPanelActivity,
    };
    entry.runtime = new AgentRuntime(callbacks, this.dependencies);
    entry.taskId = options.taskId!;
    entry.messageId = options.assistantMessageId;
    entry.amendmentIds = new Set((options.amendments ?? []).map((item) => item.id));
    this.running.set(chatId, entry);
    this.publish();

    const session =
      options.legacyHistory !== undefined && options.features?.chatSession !== false
        ? {
            chatId,
            store: this.dependencies.sessionStore ?? coreSessionStore,
            memo: chatMemo(this.memos, chatId, Date.now()),
            legacyHistory: options.legacyHistory,
            createdFiles: options.chatCreatedFiles ?? [],
          }
        : undefined;
    let result: AgentTask | null = null;
    let diagnostic: string | null = null;
    try {
      result = await entry.runtime.run({ ...options, browserSessionId: chatId, session });
    } catch (error) {
      diagnostic = `AgentRuntime.run бросил исключение: ${errorDiagnostic(error)}`;
    }
    if (result === null && diagnostic === null) diagnostic = "AgentRuntime.run завершился без результата";
    if (result !== null) this.lastRecords.set(chatId, result);
    if (current()) {
      this.running.delete(chatId);
      this.locks.releaseTask(entry.taskId);
    }
    const final = result ?? placeholderTask(options, "failed", "Задача прервалась, не дойдя до результата.", diagnostic ?? undefined);
    if (result === null) this.lastRecords.set(chatId, final);
    this.publish();
    this.startNext();
    resolve(final);
  }

  private startNext(): void {
    while (this.running.size < this.slots && this.queue.length > 0) {
      const next = this.queue.shift()!;
      void this.runTask(next.options, next.resolve);
    }
  }
}
