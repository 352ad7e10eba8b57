// The advisory stages as the loop's hooks: skills, triage, planning, the checker and the result checks.
//
// What the chat surface reads of these stages lives in the task record: the status lines in
// `task.logs` (service entries), the planner's questions as the ordinary question card
// (`runner.pendingQuestion`, an `ask_user` record in `task.toolCalls`), the checklist in
// `task.checks` (`CheckResult` records: id, title, status pass/fail/unknown, detail, quiet, blocking,
// ask) and, for a task that needs the person, `task.needsHuman` with the summary "Не закончено…".
import { currentDictionary } from "../../lib/i18n/dictionary";
import { executeTool, fileExists } from "../../lib/wrappers";
import { keepSourceHook } from "../changes/keep-source";
import { newId } from "../../lib/ids";
import { previousWork } from "../history/session";
import { groupsForCaptureContext, groupsForRequest, type GroupId } from "../registry/groups";
import { attachedPaths } from "../runtime/runtime";
import type { CheckVerdict, GuardRefusal, PageToolRunner, PlanOutcome, StageContext, StageHooks, TriageDecision, Verification } from "../runtime/hooks";
import { stageLabel } from "../execution/limits";
import { toolGroupOf } from "../registry/groups";
import {
  LoopGuard,
  ProtocolStrikes,
  SCREEN_DENIED,
  conversionGuard,
  missingProgramCheck,
  missingProgramRefusal,
  missingProgramsNote,
  screenCaptureGuard,
} from "./guards";
import { inactiveRoute, nextPageUrl, nextRoute, pageSiteOf, paymentHoldRefusal, paymentRefusal, userBrowserSite, type Route } from "./payment";
import { isStatusQuestion, statusAnswer, statusMessages } from "./status";
import { BudgetStages } from "./budget";
import { COMPOSITE_NAMES, runCompositeTool } from "./composite";
import { groupMethods, probeInstalledApps, sectionCard, sectionNotes, sectionSkillsWithMethod, enabledSectionSkills } from "../skills/skills";
import { checkerReworkMessage, checkerSpec, checkerStatusLine, partialNote } from "./checker";
import { plannedReworkMessage, runPlannedChecks, type CheckResult, type Exec } from "./checks";
import { planBrief as planBriefOf, plannerSpec, type Plan } from "./planner";
import { runRole, type RoleOutcome } from "./roles";
import {
  applyExplicitScreen,
  applyScreenFirst,
  capabilityGapBlock,
  confirmCapabilityGap,
  contextWindowOpen,
  resolveComplexity,
  triageSpec,
  type Triage,
} from "./triage";
import { finalChecks, unfinishedSummary } from "./universal";
import { LOG } from "../texts";

/** What the stages of one task learnt on the way: kept per run. */
interface Advice {
  triaged: string[];
  /** The triage decided that the task needs no screen. */
  noScreen: boolean;
  screenFirst: boolean;
  plan: Plan | null;
  clarifications: string | null;
  loop: LoopGuard;
  strikes: ProtocolStrikes;
  route: Route;
  /** The page the in-app or worker browser showed last. */
  pageUrl: string | null;
  statusReplies: number;
}

const failureText = (outcome: RoleOutcome<unknown>): string => {
  const texts = currentDictionary().run.roleFailure;
  return outcome.status === "timeout" ? texts.timeout : outcome.status === "invalid" ? texts.invalid : texts.error;
};

/** Runs a tool through `execute_tool` for a check, without a workspace guard. */
const checkExec =
  (taskId: string): Exec =>
  async (tool, args) => {
    try {
      const reply = await executeTool({ id: newId(), name: tool, args }, undefined, undefined, taskId);
      return {
        ok: reply.ok === true,
        data: reply.data,
        ...(typeof reply.error === "string" ? { error: reply.error } : {}),
        ...(typeof reply.errorCode === "string" ? { errorCode: reply.errorCode } : {}),
      };
    } catch {
      return { ok: false, error: `${tool}: инструмент не ответил` };
    }
  };

export interface AdvisoryOptions {
  /** The billing calls and the timing of the credits wait (the backend and 15 s / 30 min by default). */
  budget?: ConstructorParameters<typeof BudgetStages>[0];
  /** Runs a check's tool; `execute_tool` by default. */
  exec?: (taskId: string) => Exec;
  /** Whether the user is paying right now: browser and screen tools are refused meanwhile. */
  paymentInProgress?: () => boolean;
  /** Whether this build wakes on its name (a wake-word gap is then no gap). */
  wakeWordBuilt?: boolean;
  /** Whether a path exists (and is a video project), for the keep-the-source decision; `file_info` by default. */
  probeFile?: (path: string, taskId: string) => Promise<{ exists: boolean; videoProject: boolean }>;
}

export function advisoryHooks(settings: AdvisoryOptions = {}): StageHooks {
  const advice = new WeakMap<StageContext, Advice>();
  const adviceOf = (context: StageContext): Advice => {
    let found = advice.get(context);
    if (found === undefined) {
      found = {
        triaged: [],
        noScreen: false,
        screenFirst: false,
        plan: null,
        clarifications: null,
        loop: new LoopGuard(),
        strikes: new ProtocolStrikes(),
        route: inactiveRoute(),
        pageUrl: null,
        statusReplies: 0,
      };
      advice.set(context, found);
    }
    return found;
  };
  /** The triage decided the task needs no screen and no screen tool is active. */
  const screenDenied = (context: StageContext) => adviceOf(context).noScreen && !context.activeGroups.includes("computer");
  const exec = settings.exec ?? checkExec;
  const budget = new BudgetStages(settings.budget);

  return {
    // Before a call changes a user's existing file in place: a copy beside it, unless the person wants the file itself.
    keepSource: keepSourceHook(settings.probeFile ?? fileExists),
    async triage(context): Promise<TriageDecision | null> {
      const { options } = context;
      const texts = currentDictionary().run.triage;
      const conversation = options.conversation ?? [];
      // Groups that need a program are offered only while it is not known to be missing.
      await probeInstalledApps();
      const outcome = await runRole(
        context,
        triageSpec({
          request: context.request,
          conversation,
          chatSkills: context.session?.skills ?? [],
          previousWork: context.session ? previousWork(context.session) : null,
          desktopContext: context.desktopContext,
          workspacePath: options.workspacePath,
          workspaceAutoCreated: options.workspaceAutoCreated === true,
          features: context.features,
        }),
      );
      const text = [...conversation.map((message) => message.content), context.request].join("\n");
      let decision: Triage;
      if (outcome.status !== "applied") {
        context.log(texts.noAnswer, texts.noAnswerDetail(failureText(outcome)));
        decision = { toolGroups: groupsForRequest(text), needsScreen: false, complexity: "complex", reason: "multi_step" };
      } else {
        const { complexity, rulesComplex } = resolveComplexity(outcome.decision, text);
        decision = { ...outcome.decision, complexity };
        const kind =
          complexity === "simple"
            ? texts.simple
            : texts.complex(outcome.decision.complexity === "simple" && rulesComplex ? texts.rulesComplex : texts.reasons[decision.reason]);
        const groups = decision.toolGroups.length > 0 ? texts.groups(decision.toolGroups.join("+")) : texts.baseOnly;
        context.log(texts.decision(kind, groups, decision.needsScreen), `${outcome.durationMs} мс`);
      }
      context.telemetry("task_triaged", {
        outcome: outcome.status,
        duration_ms: outcome.durationMs,
        groups: decision.toolGroups,
        needs_screen: decision.needsScreen,
        complexity: decision.complexity,
        reason: decision.reason,
      });
      const gap = confirmCapabilityGap(decision.cannot, context.request, settings.wakeWordBuilt === true);
      if (gap !== null) {
        return { toolGroups: [], needsScreen: false, complexity: "simple", reason: decision.reason, capabilityGap: gap, openingBlock: capabilityGapBlock(gap) };
      }
      const features = context.features;
      const screenFirst = applyScreenFirst(decision, {
        request: context.request,
        contextWindowOpen: contextWindowOpen(context.desktopContext),
        canSeeScreen: features.computer !== false && features.vision !== false,
      });
      if (screenFirst.reason !== null) context.log(screenFirst.reason);
      const explicit = applyExplicitScreen(screenFirst.decision, context.request);
      if (explicit.reason !== null) context.log(explicit.reason);
      const final = explicit.decision;
      const state = adviceOf(context);
      state.triaged = final.toolGroups;
      state.noScreen = !final.needsScreen && !final.toolGroups.includes("computer");
      state.screenFirst = screenFirst.reason !== null;
      return { toolGroups: final.toolGroups, needsScreen: final.needsScreen, complexity: final.complexity, reason: final.reason };
    },

    async plan(context, decision): Promise<PlanOutcome | null> {
      const texts = currentDictionary().run.planner;
      const state = adviceOf(context);
      const { options } = context;
      context.log(texts.started, texts.startedDetail);
      const groups = new Set<string>([
        ...(decision?.toolGroups ?? []),
        ...groupsForRequest(context.request),
        ...groupsForCaptureContext(context.desktopContext),
      ]);
      const outcome = await runRole(
        context,
        plannerSpec({
          request: context.request,
          conversation: options.conversation ?? [],
          desktopContext: context.desktopContext,
          workspacePath: options.workspacePath,
          workspaceAutoCreated: options.workspaceAutoCreated === true,
          features: context.features,
          toolGroups: [...groups],
          needsScreen: decision?.needsScreen === true,
          now: new Date(),
        }),
      );
      const planned = outcome.status === "applied" ? outcome.decision : null;
      context.telemetry("task_planned", {
        outcome: outcome.status,
        duration_ms: outcome.durationMs,
        asked: (planned?.ask?.length ?? 0) > 0,
        criteria: planned?.acceptance.length ?? 0,
        method: planned?.method.length ?? 0,
        traps: planned?.traps.length ?? 0,
      });
      if (outcome.status !== "applied") {
        context.log(texts.failed, texts.failedDetail(failureText(outcome)));
        return null;
      }
      const plan = outcome.decision;
      state.plan = plan;
      const questions = state.screenFirst ? [] : (plan.ask ?? []);
      const parts = [
        plan.acceptance.length > 0 ? texts.criteria(plan.acceptance.length) : "",
        plan.method.length > 0 ? texts.method(plan.method.length) : "",
        plan.traps.length > 0 ? texts.traps(plan.traps.length) : "",
        plan.checks.length > 0 ? texts.checks(plan.checks.length) : "",
        questions.length > 0 ? texts.ask : "",
      ].filter((part) => part !== "");
      const criteria = plan.acceptance.map((item, index) => `${index + 1}) ${item}`).join("; ");
      context.log(texts.ready(parts.join(", ")), [criteria, `${outcome.durationMs} мс`].filter(Boolean).join(" · "));
      return {
        toolGroups: plan.toolGroups,
        needsScreen: plan.needsScreen === true || state.screenFirst,
        questions,
        briefFor: (answers) => {
          state.clarifications = answers;
          return planBriefOf(plan, answers);
        },
      };
    },

    contextGroups: (desktopContext) => groupsForCaptureContext(desktopContext),

    contextBlocks: async () => {
      const note = missingProgramsNote();
      return note === null ? [] : [note];
    },

    isStatusQuestion,

    async answerStatus(context, question) {
      const state = adviceOf(context);
      state.statusReplies += 1;
      const reply = await context.roleCall({
        model: "auto:flash",
        maxTokens: 400,
        callId: `${context.taskId}-status-${state.statusReplies}`,
        messages: statusMessages(context.task, question, Date.now()),
      });
      return statusAnswer(reply?.content);
    },

    guardCall(context, call): GuardRefusal | null {
      const state = adviceOf(context);
      const held = paymentHoldRefusal(call, toolGroupOf(call.name), settings.paymentInProgress?.() === true);
      if (held !== null) {
        return {
          error: held,
          reason: "disabled_by_operator",
          counted: false,
          log: { title: currentDictionary().run.steps.moneyPolicy, detail: stageLabel(call.name) },
        };
      }
      const payment = paymentRefusal(call, userBrowserSite(call, state.route), pageSiteOf(call, state.pageUrl));
      if (payment !== null) {
        return {
          error: payment,
          reason: "disabled_by_operator",
          counted: false,
          log: { title: currentDictionary().run.steps.moneyPolicy, detail: stageLabel(call.name) },
        };
      }
      const denied = screenDenied(context);
      // `enable_tools` is not refused here: the engine drops "computer" from its groups and keeps the rest.
      if (denied && toolGroupOf(call.name) === "computer") {
        return { error: SCREEN_DENIED, reason: "screen_guard", counted: true, log: { title: LOG.screenOff, detail: LOG.screenOffDetail } };
      }
      const capture = denied ? screenCaptureGuard(call) : null;
      if (capture !== null) return { error: capture, reason: "screen_guard", counted: true };
      const missing = missingProgramRefusal(call);
      if (missing !== null) {
        const repeated = state.loop.failure(call, missing);
        if (repeated?.escalate) context.escalate("repeated_failure");
        return { error: repeated ? `${missing} ${repeated.notice}` : missing, reason: "missing_program", counted: true };
      }
      const conversion = conversionGuard(call);
      if (conversion !== null) return { error: conversion, reason: "conversion_guard", counted: true };
      const block = state.loop.block(call);
      if (block !== null)
        return {
          error: block.reason,
          reason: "loop_guard",
          counted: true,
          ...(block.stuck ? { escalate: "gui_loop" as const } : {}),
          log: { title: block.note },
        };
      return null;
    },

    screenDenial: (context) => (screenDenied(context) ? SCREEN_DENIED : null),

    afterCall(context, call, result) {
      const state = adviceOf(context);
      state.loop.record(call);
      state.route = nextRoute(state.route, call, result);
      state.pageUrl = nextPageUrl(state.pageUrl, call, result);
      const advice = missingProgramCheck(call, result);
      if (result.ok) {
        const notice = [result.notice, state.loop.warning(call), advice].filter((part): part is string => !!part).join(" ");
        return notice === "" ? result : { ...result, notice };
      }
      const repeated = state.loop.failure(call, result.error ?? "");
      if (repeated?.escalate) context.escalate("repeated_failure");
      const error = [result.error ?? "", advice, repeated?.notice].filter((part): part is string => !!part).join(" ");
      return { ...result, error };
    },

    budget: {
      escalate: (reason, creditsUsed, context) => context && budget.budgetOf(context).escalate(reason, creditsUsed),
      afterBatch: (progress, context) => budget.afterBatch(progress, context),
      renew: (creditsUsed, context) => context && budget.budgetOf(context).renew(creditsUsed),
    },

    billingPause: (error, context) => budget.billingPause(error, context),

    pageTools: Object.fromEntries(
      COMPOSITE_NAMES.map((name) => [
        name,
        (call, tools) =>
          runCompositeTool(
            call,
            async (tool, args) =>
              (await tools.executeTool({ id: newId(), name: tool, args })) as { ok: boolean; data?: unknown; error?: string; errorCode?: string },
          ),
      ]),
    ) as Record<string, PageToolRunner>,

    protocolStrikes: {
      accept: (context) => context && adviceOf(context).strikes.accept(),
      reject: (reason, context) => context && adviceOf(context).strikes.reject(reason),
      settle: (context) => (context ? adviceOf(context).strikes.settle() : false),
    },

    skillMethods: (groups) => groupMethods(groups),

    promptParts(context, groups, toolNames) {
      const state = adviceOf(context);
      const sections = enabledSectionSkills(context.features).filter((skill) => groups.includes(skill));
      const kept = new Set(
        sectionSkillsWithMethod(sections, {
          request: context.request,
          ...(context.options.section ? { section: context.options.section } : {}),
          triaged: state.triaged,
          chat: context.session?.skills ?? [],
        }),
      );
      const card = sectionCard(toolNames);
      return {
        ...(card !== null ? { sectionCard: card } : {}),
        ...(context.options.section ? { sectionSkill: context.options.section } : {}),
        sectionNotes: sectionNotes(),
        withoutMethod: sections.filter((skill) => !kept.has(skill)) as GroupId[],
      };
    },

    async check(context, answer, round): Promise<CheckVerdict> {
      const state = adviceOf(context);
      const first = round <= 1;
      context.log("Приёмка результата", first ? "Сильная модель сверяет итог с журналом инструментов" : "Повторная проверка после доработки");
      const task = context.task;
      const outcome = await runRole(
        context,
        checkerSpec({
          request: context.request,
          clarifications: state.clarifications,
          acceptance: state.plan?.acceptance ?? [],
          toolCalls: task.toolCalls,
          artifacts: task.artifacts.filter((artifact) => artifact.kind !== "image").map((artifact) => artifact.path),
          finalText: answer,
          round,
        }),
      );
      if (outcome.status !== "applied") {
        context.log("Приёмка не состоялась", `${failureText(outcome)}. Итог принят как есть.`);
        return { kind: "accept" };
      }
      const verdict = outcome.decision;
      const line = checkerStatusLine(verdict, outcome.durationMs);
      context.log(line.title, line.detail);
      if (verdict.verdict === "accepted") return { kind: "accept" };
      if (verdict.verdict === "rework" && first) return { kind: "rework", message: checkerReworkMessage(verdict) };
      return { kind: "partial", summary: `${answer}\n\nНе подтверждено: ${partialNote(verdict)}` };
    },

    async verify(context, answer): Promise<Verification> {
      const state = adviceOf(context);
      const task = context.task;
      const attached = attachedPaths([context.request]);
      const run = exec(context.taskId);
      const planned: CheckResult[] =
        state.plan !== null && state.plan.checks.length > 0
          ? await runPlannedChecks(state.plan.checks, {
              task,
              finalText: answer,
              workspacePath: context.options.workspacePath,
              attachedPaths: attached,
              exec: run,
            })
          : [];
      let universal: CheckResult[] = [];
      try {
        universal = await finalChecks({ task, request: context.request, finalText: answer, exec: run });
      } catch {
        context.log("Проверка результата не состоялась", "Итог показан без проверки.");
      }
      const checks = [...planned, ...universal];
      const failedPlanned = planned.filter((result) => result.status === "fail");
      const blocking = checks.filter((result) => result.status === "fail" && result.blocking);
      const shown = checks.every((result) => result.quiet) ? [] : checks;
      if (failedPlanned.length > 0) context.log(currentDictionary().run.verify.plannedRework, failedPlanned.map((result) => result.title).join("; "));
      return {
        ...(failedPlanned.length > 0 ? { rework: plannedReworkMessage(failedPlanned) } : {}),
        ...(shown.length > 0 ? { checks: shown } : {}),
        ...(blocking.length > 0 ? { needsHuman: blocking.map((result) => result.ask ?? result.title), summary: unfinishedSummary(answer, blocking) } : {}),
      };
    },
  };
}
