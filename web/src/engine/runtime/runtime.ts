// AgentRuntime: carries one task from the request through model steps and tool calls to completed, failed or stopped.
import { gatewayChatCompletion } from "../../lib/backend/client";
import {
  isContentRejectedError,
  isGenerationTimeoutError,
  isOfflineError,
  isProviderUnavailableError,
  isTerminalBackendError,
  userError,
} from "../../lib/backend/errors";
import { currentDictionary } from "../../lib/i18n/dictionary";
import { currentLanguage } from "../../lib/i18n/language";
import { formatDuration } from "../../lib/i18n/format";
import { newId } from "../../lib/ids";
import {
  applicationInstalled,
  cancelTool,
  executeTool,
  lifecycleTaskFinished,
  lifecycleTaskStarted,
  remoteUploadFile,
  saveTaskLog,
  setControlOverlay,
} from "../../lib/wrappers";
import { PermissionGate } from "../gate/gate";
import { probeDraft } from "./drafts";
import { ModelRouter, assistantMessage, normaliseCallIds, readTextDecision, tierForText, type GatewaySend, type ModelReply, type RetryReport, type TextDecision } from "../model/router";
import { buildExecutorPrompt, channelBlock, russianNow, screenObjectBlock, workingContextBlock, workspaceBlock } from "../prompt/executor";
import type { ToolDefinition } from "../registry/definitions";
import { enabledSectionSkills, groupsForRequest, isGroupId, toolGroupOf, type GroupId } from "../registry/groups";
import { SkillLedger, type SkillSource } from "../skills/skills";
import { addToolGroups, withCompanionGroups, browserToolVariants, effectiveFeatures, filterToolsByFeatures, groupsOfTools, toFunctionSchemas, toolsForGroups, toolByName } from "../registry/registry";
import { parseToolArguments } from "../registry/arguments";
import { BUILD_PLATFORM } from "../registry/served";
import { compactTaskMessages, redactRejectedResults } from "../history/compaction";
import {
  TurnLog,
  compactSession,
  compactionLogTitle,
  loadSessionState,
  sessionHasHistory,
  sessionLoadedLog,
  sessionReplay,
  type CompactionResult,
  type SessionState,
} from "../history/session";
import { TaskFailure, ToolBatch, type ModelCall, type Outcome } from "../execution/batch";
import { legacyToolResultMessage, resultLimitFor, shrinkToolResult } from "../execution/shrink";
import { LOG, MODEL } from "../texts";
import { StopError, isStopError, linkedController, raceAbort } from "../signals";
import { artifactKind, baseName } from "../paths";
import { attachedPathsOf, type SentFile } from "../advisory/attachments";
import { isDesktop } from "../../lib/ipc";
import { sendToPhone } from "./phone";
import { askUser, cleanTitle, planSteps, requestedGroups, titleResult } from "./internal-tools";
import { connectMailbox } from "./mailbox";
import { ownFiles } from "./own-files";
import { TaskRecord, progressNote } from "./record";
import type { StageContext, StageHooks, TriageDecision } from "./hooks";
import type {
  AgentTask,
  Amendment,
  Artifact,
  ChatMessage,
  FeatureFlags,
  KnownWindow,
  PermissionRequest,
  PlanStep,
  Question,
  RunOptions,
  RuntimeCallbacks,
  ToolCall,
  ToolResult,
} from "../types";

export interface RuntimeDependencies {
  hooks?: StageHooks;
  /** The core's operating system (`backend_info.os`); decides which screen and Office features exist. */
  os?: string;
  /** The transport of executor steps and role calls; the core's `gateway_chat_completion` by default. */
  send?: GatewaySend;
  now?: () => number;
}

const HEARTBEAT_MS = 10_000;
const NARRATION_NUDGE_AFTER = 6;
const ESCALATION_TEXTS: Record<string, string> = {
  empty_response: "Модель вернула пустой ответ",
  unparseable_response: "Ответы модели не удаётся разобрать",
  repeated_failure: "Модель повторяет неуспешный вызов",
  gui_loop: "Модель зациклилась при работе с интерфейсом",
  tool_protocol: "Модель несколько раз неправильно вызывала инструменты",
  verification_failed: "Проверка результата нашла недочёты",
};
const FAILURES = {
  truncated: "Остановила задачу: ответы модели раз за разом обрывались по пределу длины, и действия из них не выполнены.",
  empty: "Остановила задачу: модель несколько раз подряд вернула пустой ответ.",
  unparseable: "Остановила задачу: несколько раз подряд не получилось разобрать ответ модели.",
};
const STATUS_DECISION: TriageDecision = { toolGroups: [], needsScreen: false, complexity: "simple", reason: "single_action" };
const SCREEN_OR_BROWSER = (name: string) => name.startsWith("browser_") || toolGroupOf(name) === "computer";
const PROGRESS_EXCLUDED = new Set(["set_plan", "set_task_title", "enable_tools"]);

/** Per-run state; a new one for every `run`. */
interface RunState {
  options: RunOptions;
  taskId: string;
  record: TaskRecord;
  router: ModelRouter;
  gate: PermissionGate;
  features: FeatureFlags;
  runController: AbortController;
  inputController: AbortController;
  revision: number;
  messages: ChatMessage[];
  /** The opening part of the list (system message, replayed history, opening message): the base of every rebuild. */
  opening: number;
  /** The leading messages compaction never touches: the opening part, and after a rebuild its journal too. */
  anchor: number;
  amendmentMessages: Set<ChatMessage>;
  activeTools: ToolDefinition[];
  systemPrompt: string;
  failureCounts: Map<string, number>;
  turnLog: TurnLog | null;
  session: SessionState | null;
  chatHasHistory: boolean;
  complex: boolean;
  noTools: boolean;
  lastBrowserUrl: string | null;
  knownWindows: KnownWindow[];
  overlayRaised: boolean;
  browserPhase: boolean;
  knownFiles: Set<string>;
  copyRedirects: string[];
  context: StageContext;
  extraContext: string;
  /** Why each skill group of the task became active. */
  ledger: SkillLedger;
  /** The groups the model asked for through `enable_tools`. */
  askedGroups: Set<string>;
  heartbeat?: ReturnType<typeof setInterval>;
  }

export class AgentRuntime {
  private state: RunState | null = null;
  private readonly hooks: StageHooks;
  private readonly os: string;
  private readonly now: () => number;
  private readonly send: GatewaySend;

  constructor(
    private readonly callbacks: RuntimeCallbacks,
    dependencies: RuntimeDependencies = {},
  ) {
    this.hooks = dependencies.hooks ?? {};
    this.os = dependencies.os ?? BUILD_PLATFORM;
    this.now = dependencies.now ?? Date.now;
    this.send = dependencies.send ?? ((request) => gatewayChatCompletion<ModelReply>(request));
  }

  /** The id of the task this object runs, or null. */
  get taskId(): string | null {
    return this.state?.taskId ?? null;
  }

  /** The current record of the running task, or null. */
  get task(): AgentTask | null {
    return this.state?.record.task ?? null;
  }

  // ---- Public operations ---------------------------------------------------------------------------

  /** Runs the task and resolves with its final record. */
  async run(options: RunOptions): Promise<AgentTask> {
    if (this.state !== null) throw new Error("Задача уже выполняется");
    const state = this.begin(options);
    this.state = state;
    try {
      try {
        await this.prepare(state);
        await this.loop(state);
      } catch (error) {
        if (!isStopError(error) || !state.record.final) this.settleFailure(state, error);
      }
      return await this.end(state);
    } finally {
      this.state = null;
    }
  }

  /** A later message of the user: "stale" (another task), "inactive" (nothing to amend), or "accepted". */
  amend(amendment: Amendment, taskId?: string): "stale" | "inactive" | "accepted" {
    const state = this.state;
    if (taskId !== undefined && state !== null && taskId !== state.taskId) return "stale";
    if (state === null || state.record.final || amendment.text.trim() === "") return "inactive";
    const record = state.record;
    if (record.task.amendments.some((item) => item.id === amendment.id)) return "accepted";
    const text = amendment.text.trim();
    if (this.hooks.isStatusQuestion?.(text) === true) {
      record.patch({ amendments: [...record.task.amendments, { ...amendment, text, kind: "status" }] });
      record.log("system", currentDictionary().run.statusReply.log, text);
      record.emit();
      void this.answerStatus(state, amendment.id, text);
      return "accepted";
    }
    record.patch({ amendments: [...record.task.amendments, { ...withoutApplied(amendment), text }] });
    state.revision += 1;
    state.inputController.abort();
    state.inputController = new AbortController();
    record.log("system", LOG.amendmentAccepted, text);
    record.emit();
    return "accepted";
  }

  /** Stops the running task as the user's decision. */
  stop(): void {
    if (this.state !== null) this.halt(this.state);
  }

  private readonly creditListeners = new Set<() => void>();

  /** Ends a credits wait at once (the balance grew). */
  resumeCredits(): void {
    for (const listener of [...this.creditListeners]) listener();
  }

  /** Lets a credits wait hear `resumeCredits`; the returned function stops listening. */
  onCreditsResumed(listener: () => void): () => void {
    this.creditListeners.add(listener);
    return () => this.creditListeners.delete(listener);
  }

  // ---- Start of a run --------------------------------------------------------------------------------

  private begin(options: RunOptions): RunState {
    const taskId = options.taskId ?? newId();
    const features = effectiveFeatures(options.features, this.os);
    const startedAt = options.createdAt ?? new Date(this.now()).toISOString();
    const router = new ModelRouter({
      mode: options.mode,
      taskId,
      initialTier: "plus",
      send: this.send,
      onRetry: (report) => this.logRetry(report),
      onTelemetry: (event, props) => this.callbacks.onTelemetry?.(event, props),
      onBillingPause:
        this.hooks.billingPause === undefined ? undefined : (error) => this.hooks.billingPause!(error, this.state!.context),
    });
    const amendments = (options.amendments ?? []).map((amendment) => (amendment.kind === "status" ? amendment : withoutApplied(amendment)));
    const task: AgentTask = {
      id: taskId,
      title: options.initialTitle ?? "",
      request: options.request,
      amendments,
      plan: [],
      logs: [],
      events: [],
      toolCalls: [],
      provider: router.identity.provider,
      model: router.identity.model,
      usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
      startedAt,
      status: "planning",
      artifacts: [],
      ...(options.source === undefined ? {} : { source: options.source }),
      ...(options.remote === undefined ? {} : { remote: options.remote }),
      ...(options.desktopContext === undefined ? {} : { desktopContext: options.desktopContext }),
    };
    const record = new TaskRecord(task, (value) => this.callbacks.onUpdate(value), this.now);
    record.startWaitingSince(Date.parse(startedAt));
    const memo = options.session?.memo;
    const state: RunState = {
      options,
      taskId,
      record,
      router,
      features,
      gate: undefined as unknown as PermissionGate,
      runController: new AbortController(),
      inputController: new AbortController(),
      revision: 0,
      messages: [],
      opening: 0,
      anchor: 0,
      amendmentMessages: new Set(),
      activeTools: [],
      systemPrompt: "",
      failureCounts: new Map(),
      turnLog: null,
      session: null,
      chatHasHistory: false,
      complex: false,
      noTools: false,
      lastBrowserUrl: memo?.lastBrowserUrl ?? null,
      knownWindows: [...(memo?.knownWindows ?? [])],
      overlayRaised: false,
      browserPhase: false,
      knownFiles: new Set(options.session?.createdFiles ?? []),
      copyRedirects: [],
      context: undefined as unknown as StageContext,
      extraContext: "",
      ledger: new SkillLedger((activation) => this.callbacks.onTelemetry?.("skill_activated", { ...activation })),
      askedGroups: new Set(),
    };
    state.context = this.stageContext(state);
    state.gate = new PermissionGate(
      (request) => this.askPermission(state, request),
      {
        currentMode: () => this.callbacks.currentPermissionMode?.() ?? "consequence",
        workspacePath: options.workspacePath,
        homePath: options.homePath,
        currentBrowserUrl: () => state.lastBrowserUrl,
        userBrowserSite: (call) => this.hooks.userBrowserSite?.(call) ?? null,
        knownWindows: () => state.knownWindows,
        computerUseGranted: () => this.callbacks.isComputerUseGranted?.() === true,
        attachedPaths: () => attachedPaths([options.request, ...record.task.amendments.filter((item) => item.kind !== "status").map((item) => item.text)]),
        probeFile: (path) => probeFile(path, taskId),
        probeDraft: (call) => probeDraft(call, taskId),
        installedApplication: (application) => applicationInstalled(application),
        ownFile: (path) => this.ownFile(state)(path),
      },
      memo?.remembered,
    );
    return state;
  }

  private stageContext(state: RunState): StageContext {
    const runtime = this;
    return {
      get task() {
        return state.record.task;
      },
      get taskId() {
        return state.taskId;
      },
      get request() {
        return currentRequest(state.options.request, state.record.task.amendments);
      },
      get signal() {
        return state.runController.signal;
      },
      get desktopContext() {
        return state.options.desktopContext;
      },
      get session() {
        return state.session;
      },
      get activeGroups() {
        return groupsOfTools(state.activeTools);
      },
      get options() {
        return state.options;
      },
      get features() {
        return state.features;
      },
      get record() {
        return state.record;
      },
      ask: (request) => runtime.askCard(state, request),
      halt: (reason) => {
        runtime.halt(state, reason);
        throw new StopError();
      },
      onCreditsResumed: (listener) => runtime.onCreditsResumed(listener),
      telemetry: (event, props) => runtime.callbacks.onTelemetry?.(event, props),
      escalate: (reason) => runtime.escalateModelTier(state, reason),
      roleCall: (request) => runtime.roleCall(state, request),
      log: (title, detail) => {
        state.record.logService(title, detail);
        state.record.emit();
      },
      get askUser() {
        if (runtime.callbacks.onQuestion === undefined) return undefined;
        return async (call: ToolCall) => {
          const result = await askUser(runtime.askHost(state), call);
          return ((result.data as { answers?: Record<string, string> } | undefined)?.answers ?? {}) as Record<string, string>;
        };
      },
    };
  }

  private askHost(state: RunState) {
    return {
      record: state.record,
      remote: state.options.remote !== undefined,
      inputSignal: () => state.inputController.signal,
      userPresent: () => this.callbacks.userPresent?.() === true,
      onQuestion: this.callbacks.onQuestion?.bind(this.callbacks),
    };
  }

  private async prepare(state: RunState): Promise<void> {
    const { options, record } = state;
    const run = currentDictionary().run;
    record.event("task_created", record.task.title || options.request.slice(0, 60));
    record.event("understanding_started", LOG.understanding);
    record.logService(LOG.accepted, options.mode.model ? run.start.model(options.mode.model) : run.start.modelAuto);
    record.emit();
    this.callbacks.onTaskStarted?.(state.taskId);
    void lifecycleTaskStarted(state.taskId);
    state.heartbeat = setInterval(() => {
      if (record.final) return;
      record.patch({ heartbeatAt: new Date(this.now()).toISOString() });
      record.emit();
    }, HEARTBEAT_MS);

    // The chat's history, compacted beside the triage.
    let compaction: Promise<CompactionResult | null> = Promise.resolve(null);
    if (options.session !== undefined) {
      state.session = await loadSessionState(options.session);
      state.turnLog = new TurnLog(options.session.store, options.session.chatId, state.taskId);
      if (sessionHasHistory(state.session)) {
        record.logService(sessionLoadedLog(state.session));
        const session = options.session;
        const loaded = state.session;
        compaction = compactSession(session, loaded, {
          useModel: true,
          signal: state.runController.signal,
          summarise: async (messages, signal) => {
            const reply = await this.roleCall(state, { model: "auto:flash", maxTokens: 4000, callId: `${state.taskId}-session-summary`, messages, signal });
            return reply === null ? null : { content: reply.content, cutByLimit: reply.finishReason === "length" };
          },
        }).catch(() => null);
      }
    }
    state.chatHasHistory = (state.session !== null && sessionHasHistory(state.session)) || (options.conversation?.length ?? 0) > 0;

    // The decision before the work.
    let decision: TriageDecision | null = null;
    const revision = state.revision;
    const statusQuestion = state.chatHasHistory && this.hooks.isStatusQuestion?.(options.request) === true;
    if (statusQuestion) {
      decision = STATUS_DECISION;
      state.noTools = true;
      record.logService("Вопрос о ходе работы — отвечаю по журналу");
    } else if (options.triageEnabled && this.hooks.triage !== undefined) {
      decision = await this.hooks.triage(state.context).catch(() => null);
      if (state.revision !== revision) decision = null;
    }
    const routingText = [...(options.conversation ?? []).map((message) => message.content), state.context.request].join("\n");
    // With a triage that did not answer, the task counts as complex; with none at all, the text's words decide.
    const triageFailed = decision === null && !statusQuestion && options.triageEnabled === true && this.hooks.triage !== undefined;
    state.complex = decision !== null ? decision.complexity === "complex" : triageFailed || tierForText(routingText) === "plus";

    const compacted = await compaction;
    if (compacted !== null) {
      state.session = compacted.state;
      this.addRoleUsage(state, compacted.response);
      record.logService(compactionLogTitle(compacted.summary), `${compacted.before} → ${compacted.after} знаков`);
    }
    if (decision?.capabilityGap !== undefined) {
      state.noTools = true;
      state.complex = false;
      record.logService(currentDictionary().run.start.capabilityGap, decision.capabilityGap);
    }

    const openingBlocks: string[] = statusQuestion ? [MODEL.statusQuestionBlock] : decision?.openingBlock ? [decision.openingBlock] : [];
    let planGroups: string[] = [];
    let planScreen = false;
    if (state.complex && options.plannerEnabled && this.hooks.plan !== undefined && !state.noTools) {
      const plan = await this.hooks.plan(state.context, decision).catch(() => null);
      if (plan !== null && state.revision === revision) {
        planGroups = plan.toolGroups ?? [];
        planScreen = plan.needsScreen === true;
        const asked = (plan.questions?.length ?? 0) > 0 ? await this.askBeforeWork(state, plan.questions!) : null;
        if (asked !== null) openingBlocks.push(asked.block);
        const brief = plan.briefFor?.(asked?.lines ?? null) ?? plan.brief;
        if (brief) openingBlocks.push(brief);
      }
    }
    if (state.complex && options.complexTier === "max" && state.router.adoptInitialTier("max")) {
      record.logService(LOG.complexMax);
    }

    // The tool set.
    const groups = new Set<string>(decision !== null ? [...decision.toolGroups, ...planGroups] : groupsForRequest(routingText));
    if (decision?.needsScreen || planScreen) groups.add("computer");
    for (const group of this.hooks.contextGroups?.(options.desktopContext) ?? []) groups.add(group);
    for (const group of state.session?.skills ?? []) groups.add(group);
    for (const group of enabledSectionSkills(state.features)) groups.add(group);
    state.activeTools = state.noTools ? this.allowedTools(state, toolsForGroups([])) : this.allowedTools(state, toolsForGroups(groups));
    const active = groupsOfTools(state.activeTools);
    const noteActive = (found: Iterable<string>, source: SkillSource) => state.ledger.note([...found].filter((group) => active.includes(group as GroupId)), source);
    if (decision !== null) noteActive([...decision.toolGroups, ...planGroups, ...(decision.needsScreen || planScreen ? ["computer"] : [])], "triage");
    else noteActive(groupsForRequest(routingText), "rules");
    noteActive(this.hooks.contextGroups?.(options.desktopContext) ?? [], "context");
    noteActive(state.session?.skills ?? [], "session");
    noteActive(enabledSectionSkills(state.features), "rules");
    noteActive(active, "companion");
    record.logService(LOG.skills, active.length > 0 ? active.join(", ") : LOG.baseOnly);

    // The system message and the opening message.
    const blocks = (await this.hooks.contextBlocks?.(state.context).catch(() => [])) ?? [];
    state.extraContext = [options.userContext, ...blocks].filter((part): part is string => !!part).join("\n\n");
    state.systemPrompt = this.systemPrompt(state, state.extraContext);
    const replayed: ChatMessage[] =
      state.session !== null && sessionHasHistory(state.session)
        ? sessionReplay(state.session)
        : (options.conversation ?? []).slice(-12).map((message) => ({
            role: message.role === "assistant" ? "assistant" : "user",
            content: message.content.length > 12_000 ? `${message.content.slice(0, 12_000)}…[truncated]` : message.content,
          }));
    const history = options.continuationNote ? [...replayed, { role: "user" as const, content: options.continuationNote }] : replayed;
    const contextBlock = workingContextBlock(options.desktopContext);
    const parts = [
      ...openingBlocks,
      channelBlock(options.remote, state.chatHasHistory, this.phoneDeliveryAvailable(state)),
      contextBlock,
      decision?.needsScreen || planScreen ? screenObjectBlock(options.desktopContext, state.chatHasHistory) : null,
      workspaceBlock(options.workspacePath, options.workspaceAutoCreated === true),
    ].filter((part): part is string => typeof part === "string" && part !== "");
    const opening: ChatMessage = {
      role: "user",
      content: `${MODEL.taskOfUser}\n${options.request}\n\n${parts.join("\n")}\n${MODEL.currentDate}${russianNow(new Date(this.now()))}`,
    };
    state.messages = [{ role: "system", content: state.systemPrompt }, ...history, opening];
    state.opening = state.messages.length;
    state.anchor = state.messages.length;
    state.turnLog?.add(opening);
    record.emit();
  }

  /**
   * The planner's questions, asked before the work as one `ask_user`: the block for the opening message
   * and the "question → answer" lines for the brief; null when nothing was answered or asked in vain.
   */
  private async askBeforeWork(state: RunState, questions: readonly Question[]): Promise<{ block: string; lines: string | null } | null> {
    const call: ToolCall = {
      id: `${state.taskId}-plan-ask`,
      name: "ask_user",
      args: {
        questions: questions.map((question) => ({
          question: question.question,
          ...(question.header ? { header: question.header } : {}),
          options: question.options,
          multi_select: question.multiSelect,
        })),
      },
    };
    const result = await this.executeInternal(state, call);
    if (state.record.status === "running") state.record.patch({ status: "planning" });
    if (!result.ok) return null;
    const data = (result.data ?? {}) as { answers?: Record<string, string>; pending?: boolean; unanswered?: string[]; note?: string };
    const answers = data.answers ?? {};
    const answered = questions.filter((question) => answers[question.question]?.trim());
    const lines = answered.length > 0 ? answered.map((question) => `${question.question} → ${answers[question.question]}`).join("\n") : null;
    const parts = [
      lines === null ? null : `Ответы пользователя на вопросы до начала работы:\n${lines}`,
      data.pending ? `Вопросы до начала работы без ответа: ${(data.unanswered ?? []).map((text) => `«${text}»`).join("; ")}. ${data.note ?? ""}`.trim() : null,
    ].filter((part): part is string => part !== null);
    return parts.length === 0 ? null : { block: parts.join("\n"), lines };
  }

  private systemPrompt(state: RunState, extraContext: string): string {
    const groups = groupsOfTools(state.activeTools);
    const names = new Set(state.activeTools.map((tool) => tool.name));
    const parts = this.hooks.promptParts?.(state.context, groups, names) ?? {};
    return buildExecutorPrompt(groups, extraContext, {
      ...parts,
      ...(parts.withoutMethod ? { withoutMethod: parts.withoutMethod.filter((group) => !state.askedGroups.has(group)) } : {}),
      now: new Date(this.now()),
      webSearch: names.has("web_search"),
      nivoraHelp: names.has("nivora_help"),
      os: this.os,
      appVersion: state.options.appVersion ?? null,
      locale: currentLanguage(),
      methods: this.hooks.skillMethods?.(groups) ?? [],
    });
  }

  /**
   * Rebuilds the system message after the tool set changed; replaced in place when its text differs.
   * The groups that came since the last rebuild go to the skill ledger: from an amendment, or as asked
   * by the model, pulled in as a companion of an asked group, or added by the engine.
   */
  private rebuildSystem(state: RunState, cause: "amendment" | "engine" = "engine"): void {
    const active = groupsOfTools(state.activeTools);
    if (cause === "amendment") state.ledger.note(active, "amendment");
    state.ledger.note(active.filter((group) => state.askedGroups.has(group)), "model");
    state.ledger.note(active.filter((group) => withCompanionGroups(state.askedGroups).has(group)), "companion");
    state.ledger.note(active, "runtime");
    const text = this.systemPrompt(state, state.extraContext);
    if (text !== state.messages[0]?.content) {
      state.systemPrompt = text;
      state.messages[0] = { role: "system", content: text };
    }
  }

  /** The tool list a task may use: the feature gate, the browser variants, `send_to_phone` only from the phone app. */
  private allowedTools(state: RunState, tools: readonly ToolDefinition[]): ToolDefinition[] {
    const filtered = browserToolVariants(filterToolsByFeatures(tools, state.features), false, false, true);
    return filtered.filter((tool) => tool.name !== "send_to_phone" || state.options.remote?.channel === "app");
  }

  // ---- The loop ------------------------------------------------------------------------------------------

  private throwIfStopped(state: RunState): void {
    if (state.runController.signal.aborted || state.record.status === "stopped") throw new StopError();
  }

  private async loop(state: RunState): Promise<void> {
    const { record } = state;
    let timeouts = 0;
    let contentRetries = 0;
    let lengthCuts = 0;
    let empties = 0;
    let unparseable = 0;
    let sinceNarration = 0;
    let checkerReworks = 0;
    let checkRounds = 0;
    let verificationReworks = 0;
    for (;;) {
      this.throwIfStopped(state);
      this.applyAmendments(state);
      // A rebuild starts from the opening part, so its journal replaces the one of an earlier rebuild.
      const compacted = compactTaskMessages(state.messages, state.messages.slice(0, state.opening), state.anchor, record.task.toolCalls, state.amendmentMessages);
      if (compacted !== null) {
        state.messages = compacted.messages;
        state.anchor = compacted.anchorLength;
        record.logService(LOG.contextCompacted);
      }
      const seen = state.revision;
      let reply: ModelReply;
      try {
        reply = await state.router.complete(state.messages, state.noTools ? [] : toFunctionSchemas(state.activeTools), state.runController.signal);
      } catch (error) {
        if (isStopError(error) || state.runController.signal.aborted) throw new StopError();
        if (isContentRejectedError(error) && contentRetries < 3 && redactRejectedResults(state.messages) > 0) {
          state.turnLog?.redactUnseen(redactRejectedResults);
          contentRetries += 1;
          record.log("system", LOG.contentRejected);
          record.emit();
          continue;
        }
        if (isGenerationTimeoutError(error) && timeouts < 2) {
          timeouts += 1;
          this.addMessage(state, { role: "user", content: MODEL.generationTimeout + MODEL.stepSplitting });
          record.log("system", LOG.generationTimeout);
          record.emit();
          continue;
        }
        throw error;
      }
      timeouts = 0;
      state.ledger.modelAnswered();
      state.turnLog?.flush();
      this.throwIfStopped(state);
      this.addUsage(state, reply);
      if (state.revision !== seen) continue;

      const content = reply.content ?? "";
      const rawCalls = normaliseCallIds(reply.tool_calls ?? []);
      if (content.trim() !== "" || rawCalls.length > 0) {
        state.noTools = false;
        empties = 0;
      }
      if (reply.finish_reason !== "length") lengthCuts = 0;

      if (reply.finish_reason === "length" && rawCalls.length > 0) {
        lengthCuts += 1;
        if (lengthCuts > 2) throw new TaskFailure(FAILURES.truncated, `Ответы модели с tool calls обрываются по лимиту длины (finish_reason=length) ${lengthCuts} раза подряд`);
        if (content.trim() !== "") this.addMessage(state, { role: "assistant", content });
        this.addMessage(state, { role: "user", content: MODEL.lengthCutTools + MODEL.stepSplitting });
        record.log("system", LOG.lengthCutTools);
        record.emit();
        continue;
      }

      if (rawCalls.length > 0) {
        unparseable = 0;
        const calls: ModelCall[] = rawCalls.map((call) => ({ id: call.id, name: call.name, parsed: parseToolArguments(call.arguments) }));
        const narration = narrationOf(content);
        if (narration !== null) {
          record.patch({ narration: { text: narration, at: new Date(this.now()).toISOString() } });
          record.log("system", narration);
          sinceNarration = 0;
        }
        this.addMessage(
          state,
          assistantMessage(narration !== null ? "" : content, reply.reasoning_content, calls.map((call) => ({ id: call.id, name: call.name, args: "args" in call.parsed ? call.parsed.args : {} }))),
        );
        const revision = state.revision;
        const outcomes = await this.runBatch(state, calls);
        sinceNarration += outcomes.filter((outcome) => SCREEN_OR_BROWSER(outcome.call.name)).length;
        if (sinceNarration >= NARRATION_NUDGE_AFTER && outcomes.length > 0) {
          const last = outcomes[outcomes.length - 1];
          last.result = { ...last.result, notice: [last.result.notice, MODEL.narrationNudge].filter(Boolean).join(" ") };
          sinceNarration = 0;
        }
        for (const outcome of outcomes) {
          this.addMessage(state, {
            role: "tool",
            tool_call_id: outcome.modelCall.id,
            name: outcome.call.name,
            content: shrinkToolResult(outcome.result, resultLimitFor(outcome.call.name)),
          });
        }
        record.emit();
        if (state.revision === revision && this.hooks.budget !== undefined) {
          const progress = outcomes.some((outcome) => outcome.result.ok && !PROGRESS_EXCLUDED.has(outcome.call.name));
          await this.hooks.budget.afterBatch(progress, state.context);
        }
        continue;
      }

      if (content.trim() === "") {
        empties += 1;
        if (empties === 1) {
          record.log("system", LOG.emptyRetry);
          record.emit();
          continue;
        }
        if (!this.escalateModelTier(state, "empty_response")) throw new TaskFailure(FAILURES.empty, "Модель вернула пустой ответ без tool calls");
        empties = 0;
        continue;
      }

      if (reply.finish_reason === "length") {
        this.addMessage(state, { role: "assistant", content });
        this.addMessage(state, { role: "user", content: MODEL.lengthCutText });
        record.log("system", LOG.truncated);
        record.emit();
        continue;
      }

      const read = readTextDecision(content);
      if (read !== null && "error" in read) {
        unparseable += 1;
        record.log("system", LOG.unparseable, read.error);
        if (unparseable >= 2) {
          if (!this.escalateModelTier(state, "unparseable_response")) throw new TaskFailure(FAILURES.unparseable, read.error);
          unparseable = 0;
        }
        this.addMessage(state, { role: "assistant", content });
        this.addMessage(state, { role: "user", content: MODEL.unparseable(read.error) });
        record.emit();
        continue;
      }
      unparseable = 0;
      let summary = content;
      const decision: TextDecision | null = read?.decision ?? null;
      if (decision !== null) {
        this.applyDecision(state, decision.plan, decision.step);
        if (decision.action !== undefined) {
          this.addMessage(state, { role: "assistant", content });
          await this.runLegacyAction(state, decision.action);
          continue;
        }
        summary = decision.final?.summary ?? content;
      }

      // A final answer: the checker, the verification, then completion.
      const plain = decision === null;
      // Work the checker found partly done, or the checks still fail after their rework, leaves the plan as it stands.
      let unsettled = false;
      if (state.options.checkerEnabled && this.hooks.check !== undefined && (state.options.checkerScope === "all" || state.complex)) {
        checkRounds += 1;
        const verdict = await this.hooks.check(state.context, summary, checkRounds).catch(() => ({ kind: "accept" as const }));
        if (verdict.kind === "rework" && checkerReworks === 0) {
          checkerReworks += 1;
          if (plain) this.addMessage(state, { role: "assistant", content });
          this.addMessage(state, { role: "user", content: verdict.message });
          continue;
        }
        // A second "rework" counts as "partial".
        if (verdict.kind !== "accept") unsettled = true;
        if (verdict.kind === "partial") summary = verdict.summary;
      }
      const verification = this.hooks.verify === undefined ? {} : await this.hooks.verify(state.context, summary).catch(() => ({}));
      if ("rework" in verification && verification.rework) {
        if (verificationReworks === 0) {
          verificationReworks += 1;
          record.log("system", "Проверки постановки не пройдены — круг доработки");
          this.escalateModelTier(state, "verification_failed");
          if (plain) this.addMessage(state, { role: "assistant", content });
          this.addMessage(state, { role: "user", content: verification.rework });
          continue;
        }
        unsettled = true;
      }
      await this.adoptNamedFiles(state, summary);
      const needsHuman = "needsHuman" in verification ? (verification.needsHuman ?? []) : [];
      if ("checks" in verification && verification.checks !== undefined && verification.checks.length > 0) record.patch({ checks: verification.checks });
      if ("summary" in verification && verification.summary) summary = verification.summary;
      this.complete(state, summary, needsHuman, unsettled ? "keep" : "settle");
      return;
    }
  }

  private addMessage(state: RunState, message: ChatMessage, amendment = false): void {
    state.messages.push(message);
    if (amendment) state.amendmentMessages.add(message);
    state.turnLog?.add(message);
  }

  /** Turns the amendments not applied yet into user messages; the tool set grows by the groups their words call for. */
  private applyAmendments(state: RunState): void {
    const record = state.record;
    const pending = record.task.amendments.filter((item) => item.kind !== "status" && item.appliedAt === undefined);
    if (pending.length === 0) return;
    const at = new Date(this.now()).toISOString();
    for (const amendment of pending) {
      const context = workingContextBlock(amendment.desktopContext);
      this.addMessage(state, { role: "user", content: MODEL.amendment(context === null ? amendment.text : `${amendment.text}\n\n${context}`) }, true);
    }
    const ids = new Set(pending.map((item) => item.id));
    record.patch({
      amendments: record.task.amendments.map((item) => (ids.has(item.id) ? { ...item, appliedAt: at } : item)),
      ...(record.status === "waiting_resource" ? { status: "running", resourceWait: undefined } : {}),
    });
    const groups = groupsForRequest(pending.map((item) => item.text).join("\n"));
    if (groups.length > 0 && !state.noTools) {
      state.activeTools = this.allowedTools(state, addToolGroups(state.activeTools, groups));
      this.rebuildSystem(state, "amendment");
    }
    this.hooks.budget?.renew(numberOrNull(record.task.creditsUsed), state.context);
    record.log("system", LOG.amendmentApplied);
    record.emit();
  }

  private async runBatch(state: RunState, calls: ModelCall[]): Promise<Outcome[]> {
    const runtime = this;
    const host = {
      record: state.record,
      taskId: state.taskId,
      gate: state.gate,
      hooks: this.hooks,
      context: state.context,
      features: state.features,
      failureCounts: state.failureCounts,
      workspacePath: state.options.workspacePath,
      workspaceAutoCreated: state.options.workspaceAutoCreated === true,
      remote: state.options.remote,
      integrations: state.options.integrations,
      browserSessionId: state.options.browserSessionId ?? null,
      runSignal: state.runController.signal,
      userBrowserBound: false,
      get activeTools() {
        return state.activeTools;
      },
      set activeTools(tools: ToolDefinition[]) {
        state.activeTools = tools;
      },
      get overlayRaised() {
        return state.overlayRaised;
      },
      inputRevision: () => state.revision,
      inputSignal: () => state.inputController.signal,
      stopped: () => state.runController.signal.aborted || state.record.status === "stopped",
      escalate: (reason: string) => runtime.escalateModelTier(state, reason),
      executeInternal: (call: ToolCall) => runtime.executeInternal(state, call),
      acquire: this.callbacks.acquireToolResources?.bind(this.callbacks),
      setBrowserPhase: (active: boolean) => runtime.setBrowserPhase(state, active),
      trackBrowserPage: (call: ToolCall, result: ToolResult) => runtime.trackBrowserPage(state, call, result),
      trackWindows: (result: ToolResult) => runtime.trackWindows(state, result),
      raiseControlOverlay: () => runtime.raiseOverlay(state),
      collectArtifacts: (artifacts: readonly Artifact[] | undefined) => runtime.collectArtifacts(state, artifacts),
      sendToPhone: (call: ToolCall) => runtime.sendToPhone(state, call),
    };
    const before = groupsOfTools(state.activeTools).join(",");
    const outcomes = await new ToolBatch(host, state.revision).run(calls);
    if (groupsOfTools(state.activeTools).join(",") !== before) this.rebuildSystem(state);
    return outcomes;
  }

  /** A tool asked for in the old JSON form: enable its group if needed, run it, answer with the result as a user message. */
  private async runLegacyAction(state: RunState, action: { tool: string; args: Record<string, unknown> }): Promise<void> {
    const definition = toolByName(action.tool);
    if (definition !== undefined && !state.activeTools.some((tool) => tool.name === action.tool)) {
      const group = toolGroupOf(action.tool);
      if (group !== "core") state.activeTools = this.allowedTools(state, addToolGroups(state.activeTools, [group]));
    }
    const [outcome] = await this.runBatch(state, [{ id: newId(), name: action.tool, parsed: { args: action.args } }]);
    this.addMessage(state, { role: "user", content: legacyToolResultMessage(action.tool, outcome?.result ?? { ok: false, error: MODEL.notRun }) });
    state.record.emit();
  }

  // ---- The engine's own tools --------------------------------------------------------------------------

  /** Whether files can go to the phone: the task came from the phone application and the link can upload. */
  private phoneDeliveryAvailable(state: RunState): boolean {
    return state.options.remote?.channel === "app" && (this.callbacks.uploadToPhone !== undefined || isDesktop());
  }

  private sendToPhone(state: RunState, call: ToolCall): Promise<ToolResult> {
    const record = state.record;
    return sendToPhone(call, {
      remote: state.options.remote,
      sentFiles: () => (record.task.phoneFiles ?? []) as SentFile[],
      addSentFiles: (files) => {
        record.patch({ phoneFiles: [...(record.task.phoneFiles ?? []), ...files] });
        record.emit();
      },
      stopped: () => state.runController.signal.aborted || record.status === "stopped",
      upload: (path) => (this.callbacks.uploadToPhone ?? remoteUploadFile)(path),
    });
  }

  /** The files a task may hand on without asking (see `ownFiles`); any other path goes through the permission gate first. */
  private ownFile(state: RunState): (path: string) => boolean {
    const task = state.record.task;
    return ownFiles({
      toolCalls: task.toolCalls,
      attached: attachedPaths([state.options.request, ...task.amendments.filter((item) => item.kind !== "status").map((item) => item.text)]),
      workspacePath: state.options.workspacePath,
    });
  }

  private async executeInternal(state: RunState, call: ToolCall): Promise<ToolResult> {
    const record = state.record;
    switch (call.name) {
      case "set_task_title": {
        const title = cleanTitle(call.args.title);
        if (title !== null) {
          record.patch({ title });
          record.event("task_title_updated", title);
          record.emit();
          this.callbacks.onTitleChanged?.(title);
        }
        return titleResult(title);
      }
      case "set_plan": {
        const steps = planSteps(call.args.steps);
        const active = typeof call.args.active_step === "string" ? call.args.active_step : steps[0];
        this.applyDecision(state, steps, active);
        return { ok: true, data: { plan_updated: true, steps: steps.length } };
      }
      case "enable_tools": {
        let groups = requestedGroups(call.args.categories);
        // While the screen is denied to the task, "computer" is dropped and the other groups still come.
        const denial = groups.includes("computer") ? (this.hooks.screenDenial?.(state.context) ?? null) : null;
        if (denial !== null) {
          groups = groups.filter((group) => group !== "computer");
          record.logService(LOG.screenOff, LOG.screenOffDetail);
          if (groups.length === 0) {
            record.emit();
            return { ok: false, error: denial };
          }
        }
        for (const group of groups) state.askedGroups.add(group);
        const before = new Set(state.activeTools.map((tool) => tool.name));
        state.activeTools = this.allowedTools(state, addToolGroups(state.activeTools, groups));
        const added = state.activeTools.map((tool) => tool.name).filter((name) => !before.has(name));
        record.logService(added.length > 0 ? LOG.toolsExpanded : LOG.toolsNotNeeded, added.length > 0 ? added.join(", ") : undefined);
        record.emit();
        return { ok: true, data: { enabled: added, ...(denial !== null ? { refused: ["computer"], note: denial } : {}) } };
      }
      case "ask_user":
        return askUser(this.askHost(state), call);
      default: {
        const handler = this.hooks.internalTools?.[call.name];
        if (handler !== undefined) return handler(call, state.context);
        if (call.name === "memory") return { ok: false, error: MODEL.memoryOff };
        if (call.name === "email_connect") {
          return connectMailbox(
            {
              record: state.record,
              integrations: state.options.integrations,
              inputSignal: () => state.inputController.signal,
              runSignal: () => state.runController.signal,
              onConnect: this.callbacks.onConnect?.bind(this.callbacks),
            },
            call,
          );
        }
        return { ok: false, error: MODEL.unknownInternal(call.name) };
      }
    }
  }

  /** A plan or step from `set_plan` or a text decision. */
  private applyDecision(state: RunState, plan?: string[], step?: string): void {
    const record = state.record;
    let steps = record.task.plan;
    if (plan !== undefined && plan.length > 0) {
      steps = plan.map((title, index): PlanStep => {
        const earlier = record.task.plan.find((item) => item.title === title);
        return earlier ?? { id: `${index}-${title}`, title, status: index === 0 ? "active" : "pending" };
      });
      record.patch({ plan: steps });
      record.log("plan", LOG.planReady, plan.join(" → "));
      record.event("stage_started", step ?? plan[0]);
    }
    if (step !== undefined && steps.length > 0) {
      const lower = step.toLowerCase();
      const target = steps.findIndex((item) => lower.includes(item.title.toLowerCase()));
      if (target >= 0 && steps[target].status !== "active") {
        record.patch({
          plan: steps.map((item, index) => (index === target ? { ...item, status: "active" } : item.status === "active" ? { ...item, status: "completed" } : item)),
        });
        record.event("stage_started", step);
      }
    }
    if (record.status === "planning") record.patch({ status: "running" });
    record.emit();
  }

  // ---- Permission, usage, tiers ------------------------------------------------------------------------

  private async askPermission(state: RunState, request: PermissionRequest): Promise<{ allowed: boolean; remember: boolean }> {
    const record = state.record;
    record.event("permission_required", request.title);
    record.log("permission", LOG.permissionRequired, request.details);
    const { answer, replaced } = await this.waitOnCard(state, request);
    record.log("permission", replaced ? LOG.permissionReplaced : answer.allowed ? LOG.permissionAllowed : LOG.permissionDenied);
    record.emit();
    return answer;
  }

  /** A checkpoint question on the permission card; an amendment ends the wait. */
  private async askCard(state: RunState, request: PermissionRequest): Promise<"allowed" | "denied" | "amended"> {
    const { answer, replaced } = await this.waitOnCard(state, request);
    state.record.emit();
    return replaced ? "amended" : answer.allowed ? "allowed" : "denied";
  }

  /** Shows a permission card and waits for the answer; an amendment ends the wait as a refusal that was replaced. */
  private async waitOnCard(state: RunState, request: PermissionRequest): Promise<{ answer: { allowed: boolean; remember: boolean }; replaced: boolean }> {
    const record = state.record;
    const previous = record.status;
    record.patch({ status: "waiting_permission" });
    record.emit();
    let replaced = false;
    const ask = this.callbacks.onPermission;
    const answer =
      ask === undefined
        ? { allowed: false, remember: false }
        : await raceAbort(
            ask(request).catch(() => ({ allowed: false, remember: false })),
            state.inputController.signal,
            () => {
              replaced = true;
              return { allowed: false, remember: false };
            },
          );
    if (!state.runController.signal.aborted && !record.final) record.patch({ status: previous === "planning" || previous === "waiting_permission" ? "running" : previous });
    return { answer, replaced };
  }

  private addUsage(state: RunState, reply: ModelReply): void {
    const record = state.record;
    const usage = { ...record.task.usage };
    const input = numberOr0(reply.input_tokens);
    const output = numberOr0(reply.output_tokens);
    usage.inputTokens += input;
    usage.cachedInputTokens += Math.min(input, numberOr0(reply.cached_input_tokens));
    usage.outputTokens += output;
    if (typeof reply.reasoning_tokens === "number") usage.reasoningTokens = (usage.reasoningTokens ?? 0) + Math.min(output, reply.reasoning_tokens);
    record.patch({ usage });
    const accounting = reply.nivora;
    if (accounting === undefined || accounting === null || typeof accounting !== "object") return;
    if (typeof accounting.task_credits_used === "number") record.patch({ creditsUsed: accounting.task_credits_used });
    if (typeof accounting.credits_written_off === "number" && accounting.credits_written_off > 0) {
      record.patch({ creditsWrittenOff: (record.task.creditsWrittenOff ?? 0) + accounting.credits_written_off });
    }
    if (accounting.finished_on_us === true && !record.task.events.some((event) => event.kind === "credits_finished_on_us")) {
      const credits = currentDictionary().run.credits;
      record.event("credits_finished_on_us");
      record.log("system", credits.finishOnUs, credits.finishOnUsDetail);
    }
    this.callbacks.onGatewayUsage?.(accounting);
    if (accounting.soft_limit_exceeded === true) {
      const credits = currentDictionary().run.credits;
      record.log("system", credits.softLimit, credits.softLimitDetail);
    }
  }

  private addRoleUsage(state: RunState, reply: unknown): void {
    if (typeof reply === "object" && reply !== null) this.addUsage(state, reply as ModelReply);
  }

  private escalateModelTier(state: RunState, reason: string): boolean {
    const step = state.router.escalateTier();
    if (step === null) return false;
    this.hooks.budget?.escalate(reason, numberOrNull(state.record.task.creditsUsed), state.context);
    state.record.log("system", LOG.escalated, `${ESCALATION_TEXTS[reason] ?? reason}. Уровень: ${step.from} → ${step.to}.`);
    state.record.emit();
    this.callbacks.onTierEscalated?.({ ...step, reason });
    return true;
  }

  private logRetry(report: RetryReport): void {
    const state = this.state;
    if (state === null) return;
    const retry = currentDictionary().run.retry;
    const seconds = Math.max(1, Math.round(report.waitMs / 1000));
    if (report.reason === "provider_unavailable") state.record.log("system", retry.providerTitle(report.attempt, report.total), retry.providerDetail(seconds));
    else if (report.reason === "call_in_flight") state.record.log("system", retry.connectionTitle, retry.connectionDetail(seconds));
    else if (report.reason === "rate_limited") state.record.log("system", retry.rateLimitTitle, retry.rateLimitDetail(seconds));
    else state.record.log("system", retry.refundTitle, retry.refundDetail(seconds));
    state.record.emit();
  }

  /** A call of an advisory role: no tools, no retries, a time limit after which the core is told to cancel. */
  private async roleCall(
    state: RunState,
    request: { model: string; maxTokens: number; callId: string; messages: ChatMessage[]; timeoutMs?: number; signal?: AbortSignal },
  ): Promise<{ content: string; finishReason?: string } | null> {
    const { controller, dispose } = linkedController(state.runController.signal, ...(request.signal ? [request.signal] : []));
    const timer = request.timeoutMs === undefined ? undefined : setTimeout(() => controller.abort(), request.timeoutMs);
    const onAbort = () => void cancelTool(request.callId);
    controller.signal.addEventListener("abort", onAbort, { once: true });
    try {
      const reply = await raceAbort(
        this.send({ task_id: state.taskId, call_id: request.callId, messages: request.messages, max_tokens: request.maxTokens, model: request.model }),
        controller.signal,
        () => null,
      );
      if (reply === null) return null;
      this.addUsage(state, reply);
      return { content: reply.content ?? "", finishReason: reply.finish_reason };
    } catch {
      return null;
    } finally {
      if (timer !== undefined) clearTimeout(timer);
      controller.signal.removeEventListener("abort", onAbort);
      dispose();
    }
  }

  private async answerStatus(state: RunState, amendmentId: string, text: string): Promise<void> {
    const started = this.now();
    const answer = (await this.hooks.answerStatus?.(state.context, text).catch(() => null)) ?? null;
    if (this.state !== state || state.record.final) return;
    const record = state.record;
    const reply = answer ?? this.statusFallback(state, started);
    const at = new Date(this.now()).toISOString();
    record.patch({ amendments: record.task.amendments.map((item) => (item.id === amendmentId ? { ...item, reply, repliedAt: at, appliedAt: at } : item)) });
    record.log("system", currentDictionary().run.statusReply.answered, reply);
    record.emit();
  }

  private statusFallback(state: RunState, now: number): string {
    const task = state.record.task;
    const minutes = Math.max(0, now - Date.parse(task.startedAt));
    const active = task.plan.find((step) => step.status === "active") ?? task.plan.find((step) => step.status === "pending");
    const duration = formatDuration(minutes, currentLanguage());
    return currentDictionary().run.statusReply.fallback(duration, task.toolCalls.length, active?.title);
  }

  // ---- Following the screen and the browser -------------------------------------------------------------

  private setBrowserPhase(state: RunState, active: boolean): void {
    if (state.browserPhase === active) return;
    state.browserPhase = active;
    this.callbacks.onBrowserPanelActivity?.(active);
  }

  private trackBrowserPage(state: RunState, call: ToolCall, result: ToolResult): void {
    if (!call.name.startsWith("browser_") || !result.ok) return;
    const url = (result.data as { url?: unknown } | undefined)?.url;
    if (typeof url === "string") state.lastBrowserUrl = url;
    else if ((call.name === "browser_open" || call.name === "browser_new_tab") && typeof call.args.url === "string") state.lastBrowserUrl = call.args.url;
  }

  private trackWindows(state: RunState, result: ToolResult): void {
    const data = result.data as Record<string, unknown> | undefined;
    if (data === undefined || data === null || typeof data !== "object") return;
    if (Array.isArray(data.windows)) {
      state.knownWindows = data.windows
        .filter((item): item is Record<string, unknown> => typeof item === "object" && item !== null)
        .map((item) => ({
          id: item.window_id as number | string,
          app: typeof item.app === "string" ? item.app : "",
          ...(typeof item.title === "string" ? { title: item.title } : {}),
          ...(typeof item.bounds === "object" && item.bounds !== null ? { bounds: item.bounds as KnownWindow["bounds"] } : {}),
        }));
      return;
    }
    const observation = data.observation as Record<string, unknown> | undefined;
    const active = (data.active_window ?? data.focused ?? observation?.active_window) as Record<string, unknown> | undefined;
    if (active === undefined || active === null || typeof active !== "object") return;
    const id = active.window_id as number | string | undefined;
    if (id === undefined) return;
    const existing = state.knownWindows.find((window) => String(window.id) === String(id));
    const window: KnownWindow = existing ?? { id, app: typeof active.app === "string" ? active.app : "" };
    state.knownWindows = [window, ...state.knownWindows.filter((item) => item !== existing)];
  }

  private async raiseOverlay(state: RunState): Promise<void> {
    if (state.overlayRaised) return;
    state.overlayRaised = true;
    await Promise.race([setControlOverlay(true), new Promise((resolve) => setTimeout(resolve, 1500))]);
  }

  private collectArtifacts(state: RunState, artifacts: readonly Artifact[] | undefined): void {
    if (!artifacts || artifacts.length === 0) return;
    const known = new Set(state.record.task.artifacts.map((artifact) => artifact.path));
    const added = artifacts.filter((artifact) => !known.has(artifact.path));
    if (added.length > 0) state.record.patch({ artifacts: [...state.record.task.artifacts, ...added] });
  }

  /**
   * Files named in the final summary that the task made (modified no earlier than 2 s before it started) become artifacts.
   * Only files the task wrote, attached files and files inside the work folder are looked at: a path the
   * model merely names elsewhere is not taken for a result (results may go on to the phone).
   */
  private async adoptNamedFiles(state: RunState, summary: string): Promise<void> {
    const known = new Set(state.record.task.artifacts.map((artifact) => artifact.path));
    const allowed = this.ownFile(state);
    const paths = pathsInText(summary).filter((path) => !known.has(path) && allowed(path)).slice(0, 8);
    const started = Date.parse(state.record.task.startedAt);
    for (const path of paths) {
      try {
        const reply = await executeTool({ id: newId(), name: "file_info", args: { path } }, undefined, undefined, state.taskId);
        const data = reply.data as { type?: unknown; modified?: unknown } | undefined;
        const modified = typeof data?.modified === "string" ? Date.parse(data.modified) : NaN;
        if (!reply.ok || data?.type !== "file" || !(modified >= started - 2000)) continue;
        this.collectArtifacts(state, [{ path, name: baseName(path), kind: artifactKind(path) }]);
      } catch {
        // A file that cannot be looked at is simply not adopted.
      }
    }
  }

  // ---- Endings ------------------------------------------------------------------------------------------

  /** Completes the task; its plan steps all become completed unless `plan` says "keep" or checks need the person. */
  private complete(state: RunState, summary: string, needsHuman: string[], plan: "settle" | "keep"): void {
    const record = state.record;
    if (record.final) return;
    const settle = needsHuman.length === 0 && plan === "settle";
    record.patch({
      summary,
      status: "completed",
      ...(settle ? { plan: record.task.plan.map((step) => ({ ...step, status: "completed" as const })) } : {}),
      ...(needsHuman.length > 0 ? { needsHuman } : {}),
    });
    record.finishTiming();
    record.log("result", needsHuman.length > 0 ? "Задача не закончена — нужен человек" : LOG.completed, summary);
    record.event("result_ready", needsHuman.length > 0 ? "Результат готов: не закончено" : LOG.resultReady);
    record.emit();
  }

  private note(state: RunState): string {
    return progressNote(state.record.task, this.hooks.fileChanges?.(state.record.task) ?? [], state.chatHasHistory);
  }

  private halt(state: RunState, reason?: string): void {
    state.runController.abort();
    state.inputController.abort();
    const record = state.record;
    if (record.final) return;
    const credits = record.status === "waiting_credits";
    const note = this.note(state);
    record.patch({
      plan: record.task.plan.map((step) => (step.status === "active" ? { ...step, status: "stopped" as const } : step)),
      status: "stopped",
      stopReason: credits ? "credits" : "user",
    });
    record.finishTiming();
    const summary = reason ? `${reason} ${note}` : credits ? `${LOG.stoppedCredits} ${note}` : record.task.summary ?? `${LOG.stoppedByUserSummary} ${note}`;
    record.patch({ summary });
    record.log("system", credits ? LOG.stoppedCredits : LOG.stoppedByUser, note);
    record.event("task_stopped", credits ? LOG.stoppedCreditsEvent : LOG.stoppedEvent);
    record.emit();
  }

  private settleFailure(state: RunState, error: unknown): void {
    const record = state.record;
    if (record.final) return;
    const failure = error instanceof TaskFailure ? error : null;
    const note = this.note(state);
    const finishedOnUs = record.task.events.some((event) => event.kind === "credits_finished_on_us");
    if (finishedOnUs && failure === null && isProviderUnavailableError(error)) {
      record.patch({
        status: "stopped",
        stopReason: "credits",
        creditsWait: { code: "insufficient_credits", message: "", available: 0, since: new Date(this.now()).toISOString() },
        summary: `${currentDictionary().run.credits.finishOnUsBroken} ${note}`,
      });
      record.finishTiming();
      record.log("system", LOG.stoppedCredits);
      record.event("task_stopped", LOG.stoppedCreditsEvent);
      record.emit();
      return;
    }
    const explained = failure === null ? userError(error) : null;
    const userText = failure?.userText ?? explained!.text;
    const diagnostic = failure?.diagnostic ?? explained!.diagnostic;
    const summary = `${userText} ${note}`;
    if (failure === null && isOfflineError(error)) {
      record.patch({
        status: "stopped",
        stopReason: "offline",
        plan: record.task.plan.map((step) => (step.status === "active" ? { ...step, status: "stopped" as const } : step)),
        summary,
        diagnostic,
      });
      record.finishTiming();
      record.log("error", LOG.stopped, `${summary} ${LOG.stoppedAfterStep}`);
      record.event("task_stopped", summary);
      record.emit();
      return;
    }
    const refund =
      failure === null &&
      isProviderUnavailableError(error) &&
      (this.hooks.fileChanges?.(record.task) ?? []).length === 0 &&
      !record.task.toolCalls.some((item) => item.call.name === "run_command" && item.result.ok) &&
      record.task.artifacts.every((artifact) => artifact.kind === "image");
    record.patch({
      status: "failed",
      plan: record.task.plan.map((step) => (step.status === "active" ? { ...step, status: "failed" as const } : step)),
      summary,
      diagnostic,
      ...(refund ? { creditsRefund: { reason: "provider_error" as const, state: "pending" as const } } : {}),
    });
    record.finishTiming();
    record.log("error", failure === null && isTerminalBackendError(error) ? LOG.failedService : LOG.notCompleted, summary);
    record.event("task_failed", summary);
    record.emit();
  }

  /** The end of every run: timers, overlay, the chat memo, the session turn, the task log and the lifecycle. */
  private async end(state: RunState): Promise<AgentTask> {
    const record = state.record;
    if (state.heartbeat !== undefined) clearInterval(state.heartbeat);
    if (state.overlayRaised) void setControlOverlay(false);
    this.setBrowserPhase(state, false);
    const memo = state.options.session?.memo;
    if (memo !== undefined) {
      memo.lastBrowserUrl = state.lastBrowserUrl;
      memo.knownWindows = state.knownWindows;
      memo.touchedAt = this.now();
    }
    if (state.turnLog?.hasMessages) {
      const skills = [...new Set([...(state.session?.skills ?? []), ...groupsOfTools(state.activeTools)])].filter((id) => id !== "core" && isGroupId(id)).sort();
      await state.turnLog.finish(record.status, record.task.summary, skills);
    }
    record.emit();
    try {
      const path = await saveTaskLog(record.task);
      if (typeof path === "string" && path !== "") {
        record.log("system", LOG.taskLogSaved, path);
        record.emit();
      }
    } catch {
      // A task log that cannot be saved does not change the task.
    }
    void lifecycleTaskFinished(state.taskId, record.status);
    const skills = state.ledger.summary(record.task.toolCalls.map((item) => toolGroupOf(item.call.name)));
    if (skills !== null) this.callbacks.onTelemetry?.("task_skills", { ...skills });
    this.callbacks.onTaskFinished?.(record.task);
    return record.task;
  }
}

// ---- Helpers ---------------------------------------------------------------------------------------------

/** The amendment without its applied mark: it reaches the model again when the task starts. */
function withoutApplied(amendment: Amendment): Amendment {
  const copy = { ...amendment };
  delete copy.appliedAt;
  return copy;
}

const numberOr0 = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const numberOrNull = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);

/** The request followed by the texts of its non-status amendments, joined by blank lines. */
export function currentRequest(request: string, amendments: readonly Amendment[]): string {
  return [request, ...amendments.filter((item) => item.kind !== "status").map((item) => item.text)].join("\n\n");
}

/** A short remark beside tool calls: at most 240 characters once markup is gone, not a JSON text. */
export function narrationOf(content: string): string | null {
  const text = content
    .replace(/^#+\s*/gm, "")
    .replace(/\*\*|__|\*|_|`/g, "")
    .replace(/\s+/g, " ")
    .trim();
  if (text === "" || text.length > 240 || text.startsWith("{") || text.startsWith("[")) return null;
  return text;
}

/** Absolute paths named in a text: POSIX paths and drive paths, trailing punctuation dropped. */
export function pathsInText(text: string): string[] {
  const found = text.match(/(?:[A-Za-z]:\\|\/)[^\s"'«»<>|*?]+/g) ?? [];
  return [...new Set(found.map((path) => path.replace(/[.,;:!)\]]+$/, "")).filter((path) => path.length > 1 && /[\\/][^\\/]+\.[A-Za-z0-9]{1,6}$/.test(path)))];
}


/** The attached paths of the texts' blocks «Прикреплено:». */
export function attachedPaths(texts: readonly string[]): string[] {
  return texts.flatMap(attachedPathsOf);
}

/** What the core says of a file: the gate's view of whether opening it runs a program. */
async function probeFile(path: string, taskId: string): Promise<{ executable: boolean; type: string } | null> {
  try {
    const reply = await executeTool({ id: newId(), name: "file_info", args: { path } }, undefined, undefined, taskId);
    if (!reply.ok) return null;
    const data = reply.data as { executable?: unknown; type?: unknown } | undefined;
    return { executable: data?.executable === true, type: typeof data?.type === "string" ? data.type : "file" };
  } catch {
    return null;
  }
}
