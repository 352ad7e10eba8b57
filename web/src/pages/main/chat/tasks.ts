// Starting and steering the tasks of the chats: the one start routine for the composer, the panel and the phone, stop, amendments, and undoing file changes.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { newId } from "../../../lib/ids";
import { readStored, STORAGE_KEYS, writeStored } from "../../../lib/storage";
import { captureContext, executeTool } from "../../../lib/wrappers";
import type { Engine } from "../../../engine/contract";
import type { AgentTask, DesktopContext, LegacyHistory, RemoteChannel } from "../../../engine/contract";
import { chatCreatedFiles, canRevert, fileChangesOf, revertOperations, isLockedFailure, type FileChange } from "../../../engine/contract";
import { ACTIVE_STATUSES, latestTask, titleFromRequest, type Chat, type ChatStore, type ChatTask } from "./chats";
import { withAttachmentBlock, type Attachment } from "./attachments";
import { noteAppVersion } from "../telemetry/app-version";
import {
  labelledRatingTasks,
  productBackend,
  sendProblemReport,
  sendRating,
  type Rating,
  type RatingReason,
  type ReportBackend,
  type ReportDeps,
} from "./reports";

export type StartSource = "main" | "panel_text" | "panel_voice" | "remote" | "retry";
export type StartAnswer = { status: "accepted"; chatId: string; taskId: string } | { status: "rejected"; message: string };

export interface StartRequest {
  text?: string;
  attachments?: readonly Attachment[];
  context?: DesktopContext;
  chatId?: string;
  source?: StartSource;
  /** The user left the window in front out of this request. */
  contextOmitted?: boolean;
  /** The phone channel of a task sent from the phone. */
  remote?: RemoteChannel;
}

export interface ChatTasksOptions {
  /** A blocked reason while signed in: no task starts. */
  blockedReason?: () => string | null;
  track?: (event: string, props?: Record<string, unknown>) => void;
  onFinished?: (chatId: string, task: AgentTask) => void;
  /** A task was accepted and starts (its running report goes out). */
  onStarted?: (taskId: string) => void;
  /** The running application's version, for the version record every task carries. */
  appVersion?: () => string | null;
  /** The gateway's accounting of each model reply (the balance it reports). */
  onGatewayUsage?: (accounting: Record<string, unknown>) => void;
  /** Where ratings and problem reports go; the product backend by default. */
  reports?: ReportBackend;
  now?: () => Date;
  /** Whether the first-run greeting is shown now (every chat empty, onboarding not recorded). */
  firstRun?: () => boolean;
  /** The greeting was answered: onboarding is done. */
  onOnboardingDone?: () => void;
  /** Runs before a task starts (the memory store's sync, waited for a moment at most). */
  beforeStart?: () => Promise<void>;
  /** Whether the first-run profile is left out of the model's context (memory holds it, or memory is off). */
  leaveOutProfile?: () => boolean;
}

export const USER_PROFILE_KEY = "nivora-user-profile";

/** What the model is told when the request answers the first-run greeting. */
export const FIRST_RUN_INSTRUCTION = [
  "Сейчас знакомство при первом запуске: ты представилась и спросила пользователя, чем он занимается. Его сообщение — ответ на этот вопрос или сразу первая задача.",
  "- Если это рассказ о себе: не вызывай tools и set_plan, ответь обычным текстом. Одна короткая реплика по делу, затем 2–3 задачи под его занятие, которые ты готова взять на себя прямо сейчас, — каждая отдельной строкой и конкретной формулировкой. Закончи одной строкой: пусть выберет задачу или пришлёт свою.",
  "- Пиши коротко: весь ответ — не длиннее 6 коротких строк, без списков возможностей и лекций. Не больше одного встречного вопроса, и только если без него нечего предложить.",
  "- Если это уже задача: выполняй её как обычно и не спрашивай про занятие.",
].join("\n");

/** The user's own words from the first run, as background for later tasks; null when none were kept. */
export function profileContext(): string | null {
  const stored = readStored(USER_PROFILE_KEY);
  if (stored === null) return null;
  try {
    const about = (JSON.parse(stored) as { about?: unknown }).about;
    if (typeof about !== "string" || about.trim() === "") return null;
    return [
      "О пользователе — его слова при первом знакомстве (это фон, а не часть задачи):",
      `«${about}»`,
      "Учитывай этот контекст в предложениях и формулировках, но не выдумывай фактов о пользователе сверх сказанного.",
    ].join("\n");
  } catch {
    return null;
  }
}

const SERVICE_TOOLS = new Set(["set_task_title", "set_plan", "enable_tools"]);

/** The note that tells the model what an unfinished earlier task of the chat already did; null when there is nothing to say. */
export function continuationNote(task: ChatTask | undefined): string | null {
  if (task === undefined || task.status === "completed" || !["failed", "stopped"].includes(task.status)) return null;
  const calls = (task.toolCalls ?? []).filter((record) => !SERVICE_TOOLS.has(record.call.name));
  if (calls.length === 0) return null;
  const request = task.request.replace(/\s+/g, " ").trim().slice(0, 160);
  const reason =
    task.stopReason === "credits"
      ? "закончились кредиты"
      : task.interruptedAt !== undefined
        ? "НИВОРУ закрыли посреди работы"
        : task.status === "stopped"
          ? "её остановили на середине"
          : "работа оборвалась на ошибке";
  const line = (record: (typeof calls)[number]) => {
    const args = JSON.stringify(record.call.args, (_key, value: unknown) =>
      typeof value === "string" && value.length > 120 ? `${value.slice(0, 120)}…` : value,
    );
    const argsText = args.length > 400 ? `${args.slice(0, 400)}…` : args;
    const outcome = record.result.ok ? "ok" : `error=${(record.result.error ?? "").slice(0, 200)}`;
    return `- ${record.call.name}(${argsText}): ${outcome}`;
  };
  const recent = calls.slice(-30);
  const lines: string[] = [];
  let budget = 8000 - 120;
  for (let index = recent.length - 1; index >= 0; index -= 1) {
    const text = line(recent[index]);
    if (text.length + 1 > budget) break;
    budget -= text.length + 1;
    lines.unshift(text);
  }
  const omitted = calls.length - lines.length;
  const head = omitted > 0 ? `До остановки выполнено (показаны последние ${lines.length}, ранних опущено: ${omitted}):` : "До остановки выполнено:";
  const files = (task.artifacts ?? []).map((artifact) => artifact.path.slice(0, 160));
  const fileLine =
    files.length === 0
      ? []
      : [`Файлы, которые задача успела сделать: ${files.slice(0, 10).join(", ")}${files.length > 10 ? ` и ещё ${files.length - 10}` : ""}`];
  return [
    `Справка, а не новая просьба: задача «${request}» не завершена — ${reason}.`,
    head,
    ...lines,
    ...fileLine,
    "Уже сделанное не повторяй. С тех пор состояние файлов и программ могло измениться, а исход последних действий неизвестен: действие, оборванное на середине, могло не попасть в журнал. Читать и проверять можно снова, а прежде чем повторить действие с последствиями (запись, перенос, удаление, отправку, установку), проверь, не выполнено ли оно уже.",
  ].join("\n");
}

/** The chat's earlier turns as the model reads them: requests and answers. */
export function conversationOf(chat: Chat): { role: "user" | "assistant"; content: string }[] {
  const turns: { role: "user" | "assistant"; content: string }[] = [];
  for (const message of chat.messages) {
    const content = message.role === "assistant" && message.task !== undefined ? (message.task.summary ?? message.content) : message.content;
    if (content.trim() !== "") turns.push({ role: message.role, content });
  }
  return turns;
}

function legacyHistoryOf(chat: Chat): LegacyHistory {
  return {
    unlogged(knownIds) {
      let lastKnown = -1;
      let lastTaskId: string | null = null;
      chat.messages.forEach((message, index) => {
        if (message.task !== undefined && knownIds.has(message.task.id)) {
          lastKnown = index;
          lastTaskId = message.task.id;
        }
      });
      const messages = chat.messages
        .slice(lastKnown + 1)
        .map((message) => ({ role: message.role, content: message.task?.summary ?? message.content }))
        .filter((message) => message.content.trim() !== "");
      return { messages, anyKnown: lastKnown >= 0, lastTaskId };
    },
  };
}

const appVersionOf = (running: string | null) => (running === null || running === "" ? {} : { appVersion: noteAppVersion(running, new Date()) });

/** What the task's start knew of the window in front, as its telemetry names it. */
export function contextKind(context: DesktopContext | undefined): "captured" | "closed" | "omitted" | "none" | "unavailable" {
  if (context === undefined) return "unavailable";
  if (context.omittedByUser === true) return "omitted";
  if (context.foreground === null || context.foreground === undefined) return "none";
  return context.foreground.stillOpen === false ? "closed" : "captured";
}

export const isActiveStatus = (status: string | undefined) => status !== undefined && ACTIVE_STATUSES.includes(status);

export class ChatTasks {
  /** Only one revert runs at a time. */
  private reverting = false;

  constructor(
    readonly store: ChatStore,
    readonly engine: Engine,
    private readonly options: ChatTasksOptions = {},
  ) {}

  busy(chatId: string): boolean {
    return this.engine.chatBusy(chatId);
  }

  /** The start routine: refusals come back as a message, and the draft is the caller's to keep. */
  async startTask(request: StartRequest): Promise<StartAnswer> {
    const routing = currentDictionary().chat.app.routing;
    const chat = request.chatId === undefined ? this.store.activeChat : this.store.getChat(request.chatId);
    const attachments = request.attachments ?? [];
    const text = withAttachmentBlock(request.text ?? "", attachments);
    if (text === "" || chat === undefined) return { status: "rejected", message: routing.writeAndChoose };
    if (this.busy(chat.id)) return { status: "rejected", message: routing.alreadyRunning };
    const blocked = this.options.blockedReason?.() ?? null;
    if (blocked !== null) return { status: "rejected", message: blocked };
    const folder = [...attachments].reverse().find((item) => item.kind === "directory")?.path;

    const context = request.context ?? ((await captureContext("submit", request.contextOmitted === true)) as DesktopContext | undefined);
    // The history of a chat known by its head alone is read first.
    await this.store.ensureLoaded(chat.id);
    const current = this.store.getChat(chat.id);
    if (current === undefined) return { status: "rejected", message: routing.deleted };
    if (this.busy(chat.id)) return { status: "rejected", message: routing.startedTextSaved };

    await this.options.beforeStart?.().catch(() => undefined);
    // The first request after the greeting answers it: it becomes the user's profile and the greeting
    // the chat's first message; the model hears that this is the first-run introduction.
    const firstRun = request.remote === undefined && request.source !== "remote" && current.section === undefined && this.options.firstRun?.() === true;
    let userContext = this.options.leaveOutProfile?.() === true ? null : profileContext();
    if (firstRun) {
      const about = text.replace(/\s+/g, " ").trim();
      writeStored(USER_PROFILE_KEY, JSON.stringify({ about: about.length > 300 ? `${about.slice(0, 300)}…` : about, createdAt: new Date().toISOString() }));
      writeStored(STORAGE_KEYS.onboarding, "done");
      this.options.track?.("onboarding_completed", { answer_length: about.length });
      this.options.onOnboardingDone?.();
      userContext = FIRST_RUN_INSTRUCTION;
    }

    const previous = latestTask(current);
    const note = continuationNote(previous);
    const conversation = conversationOf(current);
    const messageId = this.store.beginExchange(current.id, text, firstRun ? currentDictionary().chat.onboarding.greeting : undefined);
    if (folder !== undefined && folder !== current.workspacePath) this.store.patchChat(current.id, { workspacePath: folder });
    const starter = readStored(STORAGE_KEYS.starterWorkspace);
    const workspacePath = folder ?? current.workspacePath ?? this.engine.defaultWorkspace ?? starter ?? undefined;
    const taskId = newId();
    const source = request.source ?? "main";
    // A retry of the failed task it repeats carries that task's operation scope, so the section tools refuse to
    // write again what the failed attempt already wrote.
    const operationScope =
      source === "retry" && previous?.status === "failed" && previous.request === text ? (previous.operationScope ?? previous.id) : undefined;
    this.options.track?.("task_started", { context: contextKind(context), access: readStored("nivora-permission-mode") ?? "consequence" });
    this.options.onStarted?.(taskId);

    void this.engine
      .startTask({
        chatId: current.id,
        request: text,
        taskId,
        assistantMessageId: messageId,
        title: current.messages.length === 0 ? titleFromRequest(text) : undefined,
        initialTitle: current.messages.length === 0 ? titleFromRequest(text) : undefined,
        createdAt: new Date().toISOString(),
        source,
        ...(operationScope === undefined ? {} : { operationScope }),
        ...(request.remote === undefined ? {} : { remote: request.remote }),
        ...(workspacePath === undefined ? {} : { workspacePath, workspaceAutoCreated: workspacePath === starter }),
        conversation,
        ...(note === null ? {} : { continuationNote: note }),
        legacyHistory: legacyHistoryOf(current),
        chatCreatedFiles: chatCreatedFiles(current.messages),
        ...(context === undefined ? {} : { desktopContext: context }),
        ...(current.section !== undefined ? { section: current.section } : {}),
        ...(userContext === null ? {} : { userContext }),
        onUpdate: (task) => this.store.setMessageTask(current.id, messageId, task),
        onTitleChanged: (title) => this.store.applyModelTitle(current.id, title),
        onTaskFinished: (task) => this.options.onFinished?.(current.id, task),
        onGatewayUsage: (accounting) => this.options.onGatewayUsage?.(accounting),
        ...appVersionOf(this.options.appVersion?.() ?? null),
      })
      .then((task) => {
        this.store.setMessageTask(current.id, messageId, task);
        if (task.summary) this.store.setMessageContent(current.id, messageId, task.summary);
        const changes = (task.memoryChanges ?? []) as { action?: string }[];
        if (changes.length > 0) {
          const count = (action: string) => changes.filter((change) => change.action === action).length;
          this.options.track?.("memory_changed", {
            added: count("add"),
            replaced: count("replace"),
            removed: count("remove"),
            rejected: task.toolCalls.filter((record) => record.call.name === "memory" && !record.result.ok).length,
          });
        }
      });
    return { status: "accepted", chatId: current.id, taskId };
  }

  stop(chatId: string): void {
    this.engine.stop(chatId);
  }

  /**
   * Steering: the draft goes to the chat's running task as an amendment. Answers "accepted", a
   * rejection message when the engine says the task is no longer the one addressed, or "start" when
   * the text should start a new task.
   */
  amend(chatId: string, text: string, attachments: readonly Attachment[] = [], desktopContext?: DesktopContext): "accepted" | "start" | { rejected: string } {
    const body = withAttachmentBlock(text, attachments);
    if (body === "") return "accepted";
    const outcome = this.engine.amend(chatId, body, { source: "chat", ...(desktopContext ? { desktopContext } : {}) });
    if (outcome === "accepted") return "accepted";
    if (outcome === "stale") return { rejected: currentDictionary().chat.app.routing.anotherRunCheck };
    return "start";
  }

  /** Undoes one change: its calls in order through the core; the first failure stops and comes back as the message to show. */
  async revert(taskId: string, change: FileChange): Promise<string | null> {
    if (this.reverting) return null;
    const found = this.store.findTask(taskId);
    if (found === null || !canRevert(change, found.task.fileChangesReview)) return null;
    this.reverting = true;
    try {
      for (const operation of revertOperations(change)) {
        let reply: { ok: boolean; error?: string };
        try {
          reply = await executeTool({ id: `undo-${newId()}`, name: operation.name, args: operation.args });
        } catch (error) {
          reply = { ok: false, error: String(error) };
        }
        if (!reply.ok) return revertErrorText(reply);
      }
      this.store.patchTask(taskId, (task) => ({
        fileChangesReview: { ...task.fileChangesReview, reverted: [...(task.fileChangesReview?.reverted ?? []), change.key] },
      }));
      return null;
    } finally {
      this.reverting = false;
    }
  }

  /** Undoes every pending change in turn; stops at the first failure. */
  async revertAll(taskId: string): Promise<string | null> {
    const found = this.store.findTask(taskId);
    if (found === null) return null;
    for (const change of fileChangesOf(found.task)) {
      const task = this.store.findTask(taskId)?.task;
      if (task === undefined || !canRevert(change, task.fileChangesReview)) continue;
      const error = await this.revert(taskId, change);
      if (error !== null) return error;
    }
    return null;
  }

  /** Records a product telemetry event of the chat surface. */
  track(event: string, props?: Record<string, unknown>): void {
    this.options.track?.(event, props);
  }

  private get reportDeps(): ReportDeps {
    return {
      backend: this.options.reports ?? productBackend,
      track: (event, props) => this.options.track?.(event, props),
      now: this.options.now ?? (() => new Date()),
    };
  }

  /** Whether the task is one of the earliest finished ones, which ask for a rating in words. */
  asksRatingInWords(taskId: string): boolean {
    return labelledRatingTasks(this.store.getSnapshot().chats).has(taskId);
  }

  /** Sends the user's rating of a task; null when sent (the task keeps it), else the error. */
  async rate(taskId: string, rating: Rating, reason?: RatingReason, comment?: string): Promise<string | null> {
    const outcome = await sendRating(this.reportDeps, taskId, rating, reason, comment);
    if ("error" in outcome) return outcome.error;
    this.store.patchTask(taskId, { feedback: outcome.feedback });
    return null;
  }

  /** Sends a problem report with the task's trace; null when sent, else the error to show. */
  async reportProblem(taskId: string, message: string): Promise<string | null> {
    const task = this.store.findTask(taskId)?.task;
    if (task === undefined) return null;
    try {
      const sent: Partial<ChatTask> = await sendProblemReport(this.reportDeps, task, message);
      this.store.patchTask(taskId, sent);
      return null;
    } catch (error) {
      return error instanceof Error ? error.message : String(error);
    }
  }

  /** Continue from here, for a task stopped when the credits ran out: the continuation request in the same chat. */
  continueAfterCredits(chatId: string): Promise<StartAnswer> {
    this.options.track?.("credits_pause_continue", {});
    return this.startTask({ chatId, text: currentDictionary().agent.continuation.request });
  }

  keepChanges(taskId: string): void {
    this.store.patchTask(taskId, (task) => ({ fileChangesReview: { ...task.fileChangesReview, confirmedAt: new Date().toISOString() } }));
  }
}

/** The message shown when undoing fails: the locked-file text, or the failure with its explanation. */
export function revertErrorText(reply: { error?: string; errorCode?: string }): string {
  const files = currentDictionary().agent.files;
  if (isLockedFailure(reply)) return files.revertLocked;
  const error = reply.error ?? "";
  return error.trim() === "" ? "Не удалось вернуть файл" : `${files.revertFailed} ${error}`;
}
