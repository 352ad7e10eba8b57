// The start of a run: its state, the chat's history, the triage and the plan, the tool set and the opening messages.
import { currentDictionary } from "../../lib/i18n/dictionary";
import { newId } from "../../lib/ids";
import { applicationInstalled, executeTool, lifecycleTaskStarted, userBrowserStatus } from "../../lib/wrappers";
import { PermissionGate } from "../gate/gate";
import { probeDraft } from "./drafts";
import { ModelRouter, tierForText } from "../model/router";
import { channelBlock, russianNow, screenObjectBlock, workingContextBlock, workspaceBlock } from "../prompt/executor";
import { enabledSectionSkills, groupsForRequest, type GroupId } from "../registry/groups";
import { SkillLedger, type SkillSource } from "../skills/skills";
import { effectiveFeatures, groupsOfTools, toolsForGroups } from "../registry/registry";
import {
  TurnLog,
  compactSession,
  compactionLogTitle,
  loadSessionState,
  sessionHasHistory,
  sessionLoadedLog,
  sessionReplay,
  type CompactionResult,
} from "../history/session";
import { LOG, MODEL } from "../texts";
import { StopError } from "../signals";
import { askUser } from "./internal-tools";
import { TaskRecord } from "./record";
import type { StageContext, TriageDecision } from "./hooks";
import type { AgentTask, ChatMessage, Question, RunOptions, ToolCall } from "../types";
import { withoutApplied, currentRequest, attachedPaths, type RunState, type RuntimeServices } from "./run-state";
import { askPermission, askCard, addRoleUsage, escalateModelTier, logRetry, roleCall } from "./accounting";
import { ownFile } from "./tracking";
import { systemPrompt, allowedTools } from "./tool-set";
import { askHost, phoneDeliveryAvailable, executeInternal } from "./internal-calls";
import { halt } from "./endings";

const HEARTBEAT_MS = 10_000;

const STATUS_DECISION: TriageDecision = { toolGroups: [], needsScreen: false, complexity: "simple", reason: "single_action" };

export function begin(rt: RuntimeServices, options: RunOptions): RunState {
  const taskId = options.taskId ?? newId();
  const features = effectiveFeatures(options.features, rt.os, rt.office);
  // The memory tool and its prompt exist only with a memory store that is switched on.
  if (options.memory === undefined || !options.memory.store.enabled) features.memory = false;
  const startedAt = options.createdAt ?? new Date(rt.now()).toISOString();
  const router = new ModelRouter({
    mode: options.mode,
    taskId,
    initialTier: "plus",
    send: rt.send,
    onRetry: (report) => logRetry(rt, report),
    onTelemetry: (event, props) => rt.callbacks.onTelemetry?.(event, props),
    onBillingPause: rt.hooks.billingPause === undefined ? undefined : (error) => rt.hooks.billingPause!(error, rt.current()!.context),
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
    ...(options.operationScope === undefined ? {} : { operationScope: options.operationScope }),
    ...(options.remote === undefined ? {} : { remote: options.remote }),
    ...(options.desktopContext === undefined ? {} : { desktopContext: options.desktopContext }),
  };
  const record = new TaskRecord(task, (value) => rt.callbacks.onUpdate(value), rt.now);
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
    userBrowser: null,
    userBrowserConnectable: false,
    knownWindows: [...(memo?.knownWindows ?? [])],
    overlayRaised: false,
    browserPhase: false,
    knownFiles: new Set(options.session?.createdFiles ?? []),
    copyRedirects: [],
    context: undefined as unknown as StageContext,
    extraContext: "",
    ledger: new SkillLedger((activation) => rt.callbacks.onTelemetry?.("skill_activated", { ...activation })),
    askedGroups: new Set(),
  };
  state.context = stageContext(rt, state);
  state.gate = new PermissionGate(
    (request) => askPermission(rt, state, request),
    {
      currentMode: () => rt.callbacks.currentPermissionMode?.() ?? "consequence",
      workspacePath: options.workspacePath,
      homePath: options.homePath,
      currentBrowserUrl: () => state.lastBrowserUrl,
      userBrowserSite: (call) => rt.hooks.userBrowserSite?.(call) ?? null,
      knownWindows: () => state.knownWindows,
      computerUseGranted: () => rt.callbacks.isComputerUseGranted?.() === true,
      attachedPaths: () => attachedPaths([options.request, ...record.task.amendments.filter((item) => item.kind !== "status").map((item) => item.text)]),
      probeFile: (path) => probeFile(path, taskId),
      probeDraft: (call) => probeDraft(call, taskId),
      installedApplication: (application) => applicationInstalled(application),
      ownFile: (path) => ownFile(state)(path),
    },
    memo?.remembered,
  );
  return state;
}

function stageContext(rt: RuntimeServices, state: RunState): StageContext {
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
    ask: (request) => askCard(rt, state, request),
    halt: (reason) => {
      halt(rt, state, reason);
      throw new StopError();
    },
    onCreditsResumed: (listener) => rt.onCreditsResumed(listener),
    telemetry: (event, props) => rt.callbacks.onTelemetry?.(event, props),
    escalate: (reason) => escalateModelTier(rt, state, reason),
    roleCall: (request) => roleCall(rt, state, request),
    log: (title, detail) => {
      state.record.logService(title, detail);
      state.record.emit();
    },
    get askUser() {
      if (rt.callbacks.onQuestion === undefined) return undefined;
      return async (call: ToolCall) => {
        const result = await askUser(askHost(rt, state), call);
        return ((result.data as { answers?: Record<string, string> } | undefined)?.answers ?? {}) as Record<string, string>;
      };
    },
  };
}

export async function prepare(rt: RuntimeServices, state: RunState): Promise<void> {
  const { options, record } = state;
  const run = currentDictionary().run;
  record.event("task_created", record.task.title || options.request.slice(0, 60));
  record.event("understanding_started", LOG.understanding);
  record.logService(LOG.accepted, options.mode.model ? run.start.model(options.mode.model) : run.start.modelAuto);
  record.emit();
  rt.callbacks.onTaskStarted?.(state.taskId);
  void lifecycleTaskStarted(state.taskId);
  // The user's own browser joins the task when our extension is connected; while none is, the task may
  // connect it (connect_browser) where the bridge serves.
  if (state.features.userBrowser === true) {
    const bridge = await userBrowserStatus();
    state.userBrowser = bridge.browser;
    state.userBrowserConnectable = bridge.connectable;
  }
  state.heartbeat = setInterval(() => {
    if (record.final) return;
    record.patch({ heartbeatAt: new Date(rt.now()).toISOString() });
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
          const reply = await roleCall(rt, state, { model: "auto:flash", maxTokens: 4000, callId: `${state.taskId}-session-summary`, messages, signal });
          return reply === null ? null : { content: reply.content, cutByLimit: reply.finishReason === "length" };
        },
      }).catch(() => null);
    }
  }
  state.chatHasHistory = (state.session !== null && sessionHasHistory(state.session)) || (options.conversation?.length ?? 0) > 0;

  // The decision before the work.
  let decision: TriageDecision | null = null;
  const revision = state.revision;
  const statusQuestion = state.chatHasHistory && rt.hooks.isStatusQuestion?.(options.request) === true;
  if (statusQuestion) {
    decision = STATUS_DECISION;
    state.noTools = true;
    record.logService("Вопрос о ходе работы — отвечаю по журналу");
  } else if (options.triageEnabled && rt.hooks.triage !== undefined) {
    decision = await rt.hooks.triage(state.context).catch(() => null);
    if (state.revision !== revision) decision = null;
  }
  const routingText = [...(options.conversation ?? []).map((message) => message.content), state.context.request].join("\n");
  // With a triage that did not answer, the task counts as complex; with none at all, the text's words decide.
  const triageFailed = decision === null && !statusQuestion && options.triageEnabled === true && rt.hooks.triage !== undefined;
  state.complex = decision !== null ? decision.complexity === "complex" : triageFailed || tierForText(routingText) === "plus";

  const compacted = await compaction;
  if (compacted !== null) {
    state.session = compacted.state;
    addRoleUsage(rt, state, compacted.response);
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
  if (state.complex && options.plannerEnabled && rt.hooks.plan !== undefined && !state.noTools) {
    const plan = await rt.hooks.plan(state.context, decision).catch(() => null);
    if (plan !== null && state.revision === revision) {
      planGroups = plan.toolGroups ?? [];
      planScreen = plan.needsScreen === true;
      const asked = (plan.questions?.length ?? 0) > 0 ? await askBeforeWork(rt, state, plan.questions!) : null;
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
  for (const group of rt.hooks.contextGroups?.(options.desktopContext) ?? []) groups.add(group);
  for (const group of state.session?.skills ?? []) groups.add(group);
  for (const group of enabledSectionSkills(state.features)) groups.add(group);
  state.activeTools = state.noTools ? allowedTools(state, toolsForGroups([])) : allowedTools(state, toolsForGroups(groups));
  const active = groupsOfTools(state.activeTools);
  const noteActive = (found: Iterable<string>, source: SkillSource) =>
    state.ledger.note(
      [...found].filter((group) => active.includes(group as GroupId)),
      source,
    );
  if (decision !== null) noteActive([...decision.toolGroups, ...planGroups, ...(decision.needsScreen || planScreen ? ["computer"] : [])], "triage");
  else noteActive(groupsForRequest(routingText), "rules");
  noteActive(rt.hooks.contextGroups?.(options.desktopContext) ?? [], "context");
  noteActive(state.session?.skills ?? [], "session");
  noteActive(enabledSectionSkills(state.features), "rules");
  noteActive(active, "companion");
  record.logService(LOG.skills, active.length > 0 ? active.join(", ") : LOG.baseOnly);

  // The system message and the opening message.
  const blocks = (await rt.hooks.contextBlocks?.(state.context).catch(() => [])) ?? [];
  state.extraContext = [options.userContext, ...blocks].filter((part): part is string => !!part).join("\n\n");
  state.systemPrompt = systemPrompt(rt, state, state.extraContext);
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
    channelBlock(options.remote, state.chatHasHistory, phoneDeliveryAvailable(rt, state)),
    contextBlock,
    decision?.needsScreen || planScreen ? screenObjectBlock(options.desktopContext, state.chatHasHistory) : null,
    workspaceBlock(options.workspacePath, options.workspaceAutoCreated === true),
  ].filter((part): part is string => typeof part === "string" && part !== "");
  const opening: ChatMessage = {
    role: "user",
    content: `${MODEL.taskOfUser}\n${options.request}\n\n${parts.join("\n")}\n${MODEL.currentDate}${russianNow(new Date(rt.now()))}`,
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
async function askBeforeWork(rt: RuntimeServices, state: RunState, questions: readonly Question[]): Promise<{ block: string; lines: string | null } | null> {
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
  const result = await executeInternal(rt, state, call);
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
