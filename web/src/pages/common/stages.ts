// What the agent is doing, in words: a tool call as a short stage (label and target), and a task reduced to the floating panel's view.
import { currentDictionary } from "../../lib/i18n/dictionary";
import { programById } from "../../lib/programs";
import { redactSecrets } from "../../lib/redact";
import { IDLE_VIEW, type PanelStatus, type PanelView } from "../../lib/panel-protocol";
import type { AgentTask, PermissionRequest, QuestionRequest } from "../../engine/contract";
import { stageLabel } from "../../engine/contract";
import { canRevert, fileChangesOf, type TaskWithChanges } from "../../engine/contract";

export { stageLabel };

export interface ToolStage {
  label: string;
  target: string | null;
}

const textArg = (args: Record<string, unknown>, key: string): string | null => {
  const value = args[key];
  return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
};
const fileName = (path: string) =>
  path
    .replace(/[\\/]+$/, "")
    .split(/[\\/]/)
    .pop() ?? path;

const TARGET_LIMIT = 42;

/** A target with its white space made single and cut to 42 characters ("…" after the first 41). */
export function clipTarget(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length > TARGET_LIMIT ? `${flat.slice(0, TARGET_LIMIT - 1).trimEnd()}…` : flat;
}

function urlTarget(url: string): string {
  try {
    const parsed = new URL(url);
    if (parsed.protocol === "file:") return decodeURIComponent(parsed.pathname.split("/").filter(Boolean).pop() ?? url);
    return parsed.hostname.replace(/^www\./, "") || url;
  } catch {
    return url;
  }
}

function rawTarget(name: string, args: Record<string, unknown>): string | null {
  const dictionary = currentDictionary();
  const arg = (key: string) => textArg(args, key);
  const url = arg("url");
  if (url !== null) return urlTarget(url);
  if (name === "run_command") {
    const command = arg("command");
    return command === null ? null : redactSecrets(command.split(/\r?\n/)[0]);
  }
  const direct: Record<string, string[]> = {
    open_application: ["application"],
    focus_window: ["app"],
    default_app_for: ["extension"],
    set_task_title: ["title"],
    search_files: ["name_contains", "pattern", "contains"],
    web_search: ["query"],
    ui_click: ["label"],
    ui_set_value: ["label"],
    calc: ["expression"],
    vacation_period: ["from"],
  };
  if (direct[name] !== undefined) {
    for (const key of direct[name]) if (arg(key) !== null) return arg(key);
    return null;
  }
  if (name.startsWith("email_")) {
    if (name === "email_search") return arg("subject") ?? arg("from") ?? arg("text");
    if (name === "email_draft" || name === "email_send") {
      const to = Array.isArray(args.to)
        ? args.to.filter((item): item is string => typeof item === "string" && item.trim() !== "")
        : arg("to") !== null
          ? [arg("to") as string]
          : [];
      if (to.length > 0) return to.length === 1 ? to[0] : dictionary.agent.andMore(to[0], to.length - 1);
      return arg("subject");
    }
    if (name === "email_move" || name === "email_flag") return arg("folder");
    return arg("account");
  }
  if (name.startsWith("browser_")) {
    const keys = name === "browser_type" ? ["label", "name", "placeholder", "selector"] : ["text", "label", "name", "placeholder", "selector"];
    for (const key of keys) if (arg(key) !== null) return arg(key);
    return null;
  }
  if (name === "convert_document" || name === "convert_file") {
    const first = arg("path") ?? (Array.isArray(args.paths) && typeof args.paths[0] === "string" ? args.paths[0] : null);
    const parts = [first === null ? null : fileName(first), arg("format")].filter((part): part is string => part !== null);
    return parts.length === 0 ? null : parts.join(" → ");
  }
  if (name === "install_program") {
    const id = arg("id") ?? arg("program");
    const entry = id === null ? undefined : programById(id);
    if (entry === undefined) return null;
    return entry.admin ? dictionary.agent.stages.installAdmin(entry.title) : entry.title;
  }
  if (Array.isArray(args.paths)) {
    const paths = args.paths.filter((item): item is string => typeof item === "string" && item.trim() !== "");
    if (paths.length > 0) return paths.length === 1 ? fileName(paths[0]) : dictionary.agent.andMore(fileName(paths[0]), paths.length - 1);
  }
  for (const key of ["path", "from", "book", "doc", "output", "destination", "to"]) {
    const value = arg(key);
    if (value !== null) return fileName(value);
  }
  return null;
}

/** The stage of a call: its label and what it is about. */
export function toolStage(name: string, args: Record<string, unknown> = {}): ToolStage {
  const target = rawTarget(name, args);
  return { label: stageLabel(name, args), target: target === null || target.trim() === "" ? null : clipTarget(target) };
}

export const stageLine = (stage: ToolStage) => (stage.target === null ? stage.label : `${stage.label} — ${stage.target}`);

// ---- The panel's view of a task ---------------------------------------------------------------------

// The view's shape is part of the panel protocol.
export type { PanelStatus, PanelView };

export interface PanelInput {
  task: (AgentTask & TaskWithChanges) | null;
  running: boolean;
  listening?: boolean;
  offline?: boolean;
  permission?: PermissionRequest | null;
  question?: QuestionRequest | null;
  queuedText?: string | null;
  /** Injected for tests; the narration counts for 90 s. */
  now?: number;
}

const CAPSULE = 18;
const capsule = (text: string) => (text.length > CAPSULE ? `${text.slice(0, CAPSULE - 1).trimEnd()}…` : text);

export function panelView(input: PanelInput): PanelView {
  const panel = currentDictionary().panel;
  const task = input.task;
  const last = task?.amendments?.[task.amendments.length - 1];
  const amendmentStatus =
    last === undefined ? null : last.kind === "status" ? (last.reply ? "answered" : "answering") : last.appliedAt ? "applied" : "accepted";
  const view: PanelView = {
    ...IDLE_VIEW,
    capsuleLabel: panel.name,
    taskText: task?.request ?? null,
    amendmentStatus,
    statusReply: last?.kind === "status" ? (last.reply ?? null) : null,
    queuedText: input.running ? (input.queuedText ?? null) : null,
  };
  if (input.listening) return { ...view, status: "listening", capsuleLabel: panel.status.listening };
  if (input.offline) return { ...view, status: "offline", capsuleLabel: panel.status.offline };
  if (task === null) return view;
  if (task.status === "queued") return { ...view, status: "queued", capsuleLabel: panel.status.queued, currentStage: panel.stage.waitingSlot };
  if (task.status === "waiting_credits")
    return { ...view, status: "queued", capsuleLabel: panel.status.needsCredits, currentStage: panel.stage.creditsPausedLong };
  if (task.status === "waiting_resource" && task.resourceWait) {
    return {
      ...view,
      status: "queued",
      capsuleLabel: panel.status.waitingResource,
      currentStage: `${panel.stage.waitingResource}: ${task.resourceWait.label}`,
    };
  }
  const completedSteps = (task.plan ?? []).filter((step) => step.status === "completed");
  const planDone = completedSteps.length > 0 ? completedSteps[completedSteps.length - 1].title : null;
  const planCurrent = (task.plan ?? []).find((step) => step.status === "active")?.title ?? null;
  if (input.running) {
    if (input.permission) {
      const request = input.permission;
      const scope = request.canRemember === false ? "once" : request.computerUse ? "always" : "task";
      return {
        ...view,
        status: "waiting_consequence",
        capsuleLabel: panel.status.waitingConsequence,
        confirm: { id: request.call.id, title: request.title, note: request.note, command: request.command, dangerous: request.risk === "dangerous", scope },
      };
    }
    if (input.question) {
      const request = input.question;
      const first = request.questions[0];
      const single = request.questions.length === 1 && first !== undefined && !first.multiSelect;
      return {
        ...view,
        status: "waiting_answer",
        capsuleLabel: panel.status.waitingAnswer,
        question: {
          id: request.call.id,
          prompt: first?.question ?? panel.view.questionFallback,
          options: single ? first.options.slice(0, 3).map((option) => option.label) : [],
          tooComplex: !single,
          step: request.step.total > 1 ? request.step : null,
        },
      };
    }
    const now = input.now ?? Date.now();
    let text: string | null = null;
    if (task.narration && now - Date.parse(task.narration.at) < 90_000) text = task.narration.text;
    if (text === null) text = currentToolLabel(task);
    if (text !== null) return { ...view, status: "acting", capsuleLabel: capsule(text), doneStage: planDone, currentStage: text };
    if ((task.plan ?? []).length > 0 && task.status !== "planning") {
      return {
        ...view,
        status: "acting",
        capsuleLabel: planCurrent === null ? panel.status.acting : capsule(planCurrent),
        doneStage: planDone,
        currentStage: planCurrent,
      };
    }
    return { ...view, status: "understanding", capsuleLabel: panel.status.understanding, currentStage: panel.stage.planning };
  }
  if (task.status === "completed") {
    const canUndo = fileChangesOf(task).some((change) => canRevert(change, task.fileChangesReview));
    return { ...view, status: "done", capsuleLabel: panel.status.done, result: { summary: task.summary || panel.view.doneSummary, canUndo } };
  }
  if (task.status === "failed") {
    const errorLog = [...(task.logs ?? [])].reverse().find((log) => log.kind === "error" && log.title.trim() !== "");
    return { ...view, status: "error", capsuleLabel: panel.status.error, error: task.summary || errorLog?.title || panel.view.failed };
  }
  return view;
}

/** The label of the newest tool call without an answer in the log, else of the newest tool call. */
function currentToolLabel(task: AgentTask): string | null {
  const logs = task.logs ?? [];
  const answered = new Set(logs.filter((log) => (log.kind === "observation" || log.kind === "error") && log.toolCall).map((log) => log.toolCall?.callId));
  let newest: string | null = null;
  for (let index = logs.length - 1; index >= 0; index -= 1) {
    const log = logs[index];
    if (log.kind !== "tool" || log.toolCall === undefined) continue;
    newest ??= log.toolCall.name;
    if (!answered.has(log.toolCall.callId)) return stageLabel(log.toolCall.name);
  }
  return newest === null ? null : stageLabel(newest);
}

/** The capsule text for the panel's overview of several tasks, or none. */
export function capsuleOverride(view: PanelView, overview: { label?: string; attention?: number; active?: number } | null): string | null {
  if (overview === null) return null;
  if (overview.label) return overview.label;
  if (["listening", "understanding", "acting", "queued", "waiting_answer", "waiting_consequence"].includes(view.status)) return null;
  const panel = currentDictionary().panel.overview;
  if ((overview.attention ?? 0) > 0) return panel.capsuleAttention(overview.attention ?? 0);
  if ((overview.active ?? 0) > 0) return panel.capsuleActive(overview.active ?? 0);
  return null;
}
