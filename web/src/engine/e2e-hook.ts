// The engine's test hook, present only in the app's end-to-end test mode: drives tasks from a test without the chat surface.
//
// A test that loads the main page in test mode sets `window.__NIVORA_E2E__` before the page's
// scripts run (the core's test-mode init script does so in the real window). The hook then offers
// `window.__NIVORA_ENGINE__` to scripts evaluated in the page, and the same operations over events
// for the real window: `e2e://engine-start` {chatId, request, workspacePath?, permission?} starts a
// task and `e2e://engine-task` {chatId, task, page} reports its end (with the page's style sheets and
// font, so a test sees that the real window's styles applied); `e2e://engine-stop` {chatId} stops it.
// The permission policy answers the gate's cards: "allow", "deny", or "wait" (the test answers).
import { emit, listen } from "../lib/ipc";
import type { Engine } from "./engine";
import type { AgentTask, RunOptions } from "./types";

declare global {
  interface Window {
    __NIVORA_E2E__?: boolean;
    __NIVORA_ENGINE__?: EngineTestHook;
  }
}

export type PermissionPolicy = "allow" | "deny" | "wait";

export interface StartRequest {
  chatId: string;
  request: string;
  workspacePath?: string;
  homePath?: string;
  permission?: PermissionPolicy;
  /** The remote configuration's stage switches for this task (triage, planner, checker). */
  switches?: Partial<Pick<RunOptions, "triageEnabled" | "plannerEnabled" | "checkerEnabled" | "checkerScope" | "complexTier">>;
  desktopContext?: RunOptions["desktopContext"];
  /** Lets the engine choose and raise the model tier itself (the configuration's router switch). */
  autoRouting?: boolean;
}

export interface EngineTestHook {
  start(request: StartRequest): Promise<AgentTask>;
  stop(chatId: string): void;
  amend(chatId: string, text: string): string;
  /** The permission card waiting in the chat, or null. */
  pendingPermission(chatId: string): { tool: string; title: string } | null;
  answerPermission(chatId: string, allowed: boolean, remember?: boolean): void;
  /** The question card waiting in the chat (its first question), or null. */
  pendingQuestion(chatId: string): { question: string; options: string[] } | null;
  answerQuestion(chatId: string, answers: Record<string, string>): void;
  /** Tells running tasks that credits came back. */
  resumeCredits(): void;
  /** The chat's latest task record. */
  snapshot(chatId: string): AgentTask | null;
  /** Every record the chat's task went through, in order. */
  updates(chatId: string): AgentTask[];
}

/** Installs the hook when the page runs in the end-to-end test mode; returns whether it did. */
export function installEngineTestHook(engine: Engine): boolean {
  if (window.__NIVORA_E2E__ !== true) return false;
  const policies = new Map<string, PermissionPolicy>();
  const history = new Map<string, AgentTask[]>();
  // The page hands the engine the account's configuration (its features and stage switches) only after
  // the engine has loaded, and a test's task may be asked for in between: one started then would run
  // on the defaults, without what the account switched on. Tasks wait for the page's first hand-over.
  let configured!: () => void;
  const configuration = new Promise<void>((resolve) => (configured = resolve));
  const setConfig = engine.setConfig.bind(engine);
  engine.setConfig = (config) => {
    setConfig(config);
    configured();
  };
  engine.subscribe(() => {
    for (const [chatId, policy] of policies) {
      const card = engine.runner.pendingPermission(chatId);
      if (card === null || policy === "wait") continue;
      engine.runner.answerPermission(chatId, policy === "allow", false);
    }
  });
  const hook: EngineTestHook = {
    async start(request) {
      policies.set(request.chatId, request.permission ?? "allow");
      history.set(request.chatId, []);
      await configuration;
      return engine.startTask({
        chatId: request.chatId,
        request: request.request,
        ...(request.workspacePath ? { workspacePath: request.workspacePath } : {}),
        ...(request.homePath ? { homePath: request.homePath } : {}),
        ...(request.switches ?? {}),
        ...(request.desktopContext ? { desktopContext: request.desktopContext } : {}),
        ...(request.autoRouting ? { mode: { kind: "saas" as const, autoRouting: true } } : {}),
        legacyHistory: { unlogged: () => ({ messages: [], anyKnown: false, lastTaskId: null }) },
        onUpdate: (task) => history.get(request.chatId)?.push(task),
      });
    },
    stop: (chatId) => engine.stop(chatId),
    amend: (chatId, text) => engine.amend(chatId, text),
    pendingPermission(chatId) {
      const card = engine.runner.pendingPermission(chatId);
      return card === null ? null : { tool: card.request.call.name, title: card.request.title };
    },
    answerPermission: (chatId, allowed, remember = false) => engine.runner.answerPermission(chatId, allowed, remember),
    pendingQuestion(chatId) {
      const card = engine.runner.pendingQuestion(chatId);
      const question = card?.request.questions[0];
      return question === undefined ? null : { question: question.question, options: question.options.map((option) => option.label) };
    },
    answerQuestion: (chatId, answers) => engine.runner.answerQuestion(chatId, answers),
    resumeCredits: () => engine.runner.resumeCredits(),
    snapshot: (chatId) => engine.runner.getTaskSnapshot(chatId),
    updates: (chatId) => history.get(chatId) ?? [],
  };
  window.__NIVORA_ENGINE__ = hook;
  return true;
}

/**
 * The hook's events for the real window, listened to from the page's start in the test mode: a test's
 * first request may come before the engine has loaded, so it waits for `loaded` (which installs the hook).
 */
export function listenForTestTasks(loaded: () => Promise<unknown>): boolean {
  if (window.__NIVORA_E2E__ !== true) return false;
  const hook = async (): Promise<EngineTestHook> => {
    await loaded();
    const installed = window.__NIVORA_ENGINE__;
    if (installed === undefined) throw new Error("the engine's test hook is not installed");
    return installed;
  };
  listen<StartRequest>("e2e://engine-start", (request) => {
    void hook()
      .then((installed) => installed.start(request))
      .then((task) =>
        // The page's own look goes along, so a test of the real window sees that its styles applied.
        emit("e2e://engine-task", {
          chatId: request.chatId,
          task,
          page: {
            styleSheets: [...document.styleSheets].map((sheet) => ({ href: sheet.href, rules: sheet.cssRules.length })),
            font: getComputedStyle(document.body).fontFamily,
            background: getComputedStyle(document.body).backgroundColor,
          },
        }),
      );
  });
  listen<{ chatId: string }>("e2e://engine-stop", ({ chatId }) => void hook().then((installed) => installed.stop(chatId)));
  return true;
}
