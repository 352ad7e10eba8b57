// What the phone sees of its tasks: the task view posted to the backend, and the publisher that posts
// a view only when it changed, at once for what needs the user or ends the task, else after a pause.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { skippedFilesNote, type SentFile } from "../../../engine/contract";
import type { PermissionRequest, QuestionRequest } from "../../../engine/contract";
import type { PanelView } from "../../../lib/panel-protocol";
import type { ChatTask } from "../chat/chats";

export type PhoneStatus =
  "waiting_desktop" | "waiting_answer" | "waiting_permission" | "queued" | "waiting_credits" | "done" | "failed" | "stopped" | "working";

export interface PhoneTaskView {
  taskId: string;
  chatId: string;
  seq: number;
  title: string;
  origin: { kind: "remote"; linkId: string | null };
  status: PhoneStatus;
  stage: string;
  startedAt: string;
  question: { id: string; text: string; options: string[]; multiSelect: boolean; step: { index: number; total: number } } | null;
  permission: { id: string; title: string; details: string | null; risk: string; desktopOnly: false; canAllowUntilTaskEnd: boolean } | null;
  desktopWait: string | null;
  result: { summary: string; canUndo: boolean; memory?: unknown[]; files?: { fileId: string; name: string; size: number }[] } | null;
  error: string | null;
  section?: string;
}

/** A task as the phone link reads it: the chat's task with what the page added for the phone. */
export type PhoneTask = ChatTask & { phoneResults?: { skipped: number; folder: string | null } };

export interface ViewInput {
  chatId: string;
  task: PhoneTask;
  title: string;
  section?: string;
  /** Whether the task's runtime runs now. */
  running: boolean;
  question: QuestionRequest | null;
  permission: PermissionRequest | null;
  /** The task waits for a mailbox to be connected on the computer. */
  waitingDesktop: boolean;
  /** The panel's view of the same task (its stage, result and error). */
  panel: PanelView;
}

const FINISHED: readonly PhoneStatus[] = ["done", "failed", "stopped"];
/** Statuses the phone hears of at once; other changes wait for the pause. */
const AT_ONCE: readonly PhoneStatus[] = ["waiting_answer", "waiting_permission", "waiting_desktop", "waiting_credits", ...FINISHED];

export const PHONE_FILES_IN_REPLY = 20;
export const PHONE_MEMORY_IN_REPLY = 10;

function phoneStatus(input: ViewInput): PhoneStatus {
  if (input.running && input.waitingDesktop) return "waiting_desktop";
  if (input.running && input.question !== null) return "waiting_answer";
  if (input.running && input.permission !== null) return "waiting_permission";
  switch (input.task.status) {
    case "queued":
    case "waiting_credits":
    case "failed":
    case "stopped":
      return input.task.status;
    case "completed":
      return "done";
    default:
      return "working";
  }
}

/** The files a phone task sent, as its reply carries them. */
export function phoneReplyFiles(task: PhoneTask): { fileId: string; name: string; size: number }[] {
  return ((task.phoneFiles ?? []) as SentFile[]).slice(0, PHONE_FILES_IN_REPLY).map((file) => ({ fileId: file.fileId, name: file.name, size: file.size }));
}

/** The view of one phone task without its `seq`. */
export function phoneTaskView(input: ViewInput): Omit<PhoneTaskView, "seq"> {
  const { task } = input;
  const status = phoneStatus(input);
  const texts = currentDictionary().chat.remote;
  const first = input.question?.questions[0];
  const permission = input.permission;
  const summary = (task.summary ?? "").trim();
  let result: PhoneTaskView["result"] = null;
  if (status === "done" || (status === "stopped" && summary !== "")) {
    const app = task.remote?.channel === "app";
    const files = app ? phoneReplyFiles(task) : [];
    const base = input.panel.result?.summary ?? (summary || texts.view.done);
    result = {
      summary: app && task.phoneResults !== undefined ? skippedFilesNote(base, task.phoneResults, files.length > 0) : base,
      canUndo: input.panel.result?.canUndo ?? false,
      ...(task.memoryChanges !== undefined && task.memoryChanges.length > 0 ? { memory: task.memoryChanges.slice(0, PHONE_MEMORY_IN_REPLY) } : {}),
      ...(app ? { files } : {}),
    };
  }
  return {
    taskId: task.id,
    chatId: input.chatId,
    title: input.title,
    origin: { kind: "remote", linkId: typeof task.remote?.linkId === "string" ? task.remote.linkId : null },
    status,
    // A finished task has no stage; the runtime may still be closing it with the last one set.
    stage: FINISHED.includes(status) ? "" : (input.panel.currentStage ?? ""),
    startedAt: task.startedAt,
    question:
      input.running && first !== undefined && input.question !== null
        ? {
            id: input.question.call.id,
            text: first.question,
            options: first.options.map((option) => option.label),
            multiSelect: first.multiSelect,
            step: input.question.step,
          }
        : null,
    permission:
      input.running && permission !== null
        ? {
            id: permission.call.id,
            title: permission.title,
            details: [permission.note, permission.command].filter((part): part is string => typeof part === "string" && part !== "").join("\n") || null,
            risk: permission.risk,
            desktopOnly: false,
            canAllowUntilTaskEnd: permission.canRemember !== false,
          }
        : null,
    desktopWait: status === "waiting_desktop" ? texts.view.desktopWaitMail : null,
    result,
    error: status === "failed" ? (input.panel.error ?? (summary || texts.view.failed)) : null,
    ...(input.section === undefined ? {} : { section: input.section }),
  };
}

export const PUBLISH_PAUSE_MS = 2000;
export const OLD_FINISHED_MS = 5 * 60_000;

export interface PublisherDeps {
  /** Posts one view; a rejection means the backend did not take it. */
  post: (view: PhoneTaskView) => Promise<void>;
  now: () => number;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

interface Posted {
  key: string;
  seq: number;
}

/**
 * Posts each task's view when it differs from the last one posted; what needs the user or ends the
 * task goes at once, any other change 2000 ms after the first unsent one (later changes in those
 * 2000 ms ride along). On the first pass, finished views of tasks that ended over 5 minutes ago are
 * taken as already posted.
 */
export class ViewPublisher {
  private readonly posted = new Map<string, Posted>();
  private readonly waiting = new Map<string, { timer: unknown; view: Omit<PhoneTaskView, "seq"> }>();
  private firstPass = true;

  constructor(private readonly deps: PublisherDeps) {}

  /** One pass over the current views; `finishedAt` gives the end of a finished task (ms), when known. */
  update(views: readonly { view: Omit<PhoneTaskView, "seq">; finishedAt?: number }[]): void {
    const first = this.firstPass;
    this.firstPass = false;
    for (const { view, finishedAt } of views) {
      const key = JSON.stringify(view);
      const posted = this.posted.get(view.taskId);
      const pending = this.waiting.get(view.taskId);
      if (posted?.key === key) {
        if (pending !== undefined) {
          this.deps.clearTimer(pending.timer);
          this.waiting.delete(view.taskId);
        }
        continue;
      }
      if (first && FINISHED.includes(view.status) && finishedAt !== undefined && this.deps.now() - finishedAt > OLD_FINISHED_MS) {
        this.posted.set(view.taskId, { key, seq: 0 });
        continue;
      }
      if (AT_ONCE.includes(view.status)) {
        if (pending !== undefined) this.deps.clearTimer(pending.timer);
        this.waiting.delete(view.taskId);
        this.send(view, key);
      } else if (pending !== undefined) {
        pending.view = view;
      } else {
        const timer = this.deps.setTimer(() => {
          const due = this.waiting.get(view.taskId);
          this.waiting.delete(view.taskId);
          if (due !== undefined) this.send(due.view, JSON.stringify(due.view));
        }, PUBLISH_PAUSE_MS);
        this.waiting.set(view.taskId, { timer, view });
      }
    }
  }

  dispose(): void {
    for (const { timer } of this.waiting.values()) this.deps.clearTimer(timer);
    this.waiting.clear();
  }

  private send(view: Omit<PhoneTaskView, "seq">, key: string): void {
    const previous = this.posted.get(view.taskId);
    if (previous?.key === key) return;
    const seq = Math.max((previous?.seq ?? 0) + 1, this.deps.now());
    this.posted.set(view.taskId, { key, seq });
    // A view the backend did not take goes again at the next pass; its seq stays used.
    this.deps.post({ ...view, seq }).catch(() => {
      if (this.posted.get(view.taskId)?.key === key) this.posted.set(view.taskId, { key: "", seq });
    });
  }
}
