// The main window's one router for intents from the floating panel: each kind to its action, with
// a result per intent id that repeats of the same id get again.
import type { Receipt } from "../../../lib/panel-protocol";

export type IntentResult = Omit<Receipt, "id">;

/** A start or steer that the chat surface refused, with its message for the user. */
export type Refusal = { rejected: string };

export interface RouteActions {
  /** Whether the chat exists in this window and can take a task. */
  chatExists(chatId: string): boolean;
  /** The chat's current task id, or null. */
  taskOf(chatId: string): string | null;
  /** The main window's focused chat, or null. */
  focusedChat(): string | null;
  submit(text: string, chatId: string | null, context: unknown, source: string): Promise<{ chatId: string; taskId?: string } | Refusal>;
  steer(chatId: string, taskId: string, text: string, context: unknown): "accepted" | "stale" | "inactive";
  /** The call id of the chat's open question, or null. */
  openQuestion(chatId: string): string | null;
  /** Hands the answer to the chat's question; false when the question took none. */
  answer(chatId: string, answers: Record<string, string>): boolean;
  /** The call id of the chat's open permission, or null. */
  openPermission(chatId: string): string | null;
  /** `untilTaskEnd`: the phone asked to remember the answer for the rest of the task. */
  decide(chatId: string, allowed: boolean, untilTaskEnd: boolean): void;
  stop(chatId: string): void;
  undo(chatId: string): Promise<void>;
  /** Brings the main window forward on a chat, and with `settings` opens the settings window at that section. */
  openMain(chatId?: string, settings?: string): void;
  hidden(): void;
  installUpdate(): void;
  track(name: string, props?: Record<string, unknown>): void;
}

export interface RouteTexts {
  writeCommand: string;
  taskUnavailable: string;
  writeAmendment: string;
  taskChanged: string;
  questionClosed: string;
  questionAnswered: string;
  acceptFailed: string;
}

const REMEMBERED = 500;
const ACCEPTED: IntentResult = { status: "accepted" };

export class IntentRouter {
  private readonly results = new Map<string, Promise<IntentResult>>();

  constructor(
    private readonly actions: RouteActions,
    private readonly texts: () => RouteTexts,
  ) {}

  /** Routes one intent; an intent with an id seen before answers the first result again. */
  route(intent: Record<string, unknown>): Promise<IntentResult> {
    const id = typeof intent.id === "string" ? intent.id : null;
    if (id !== null) {
      const known = this.results.get(id);
      if (known !== undefined) return known;
    }
    const result = this.dispatch(intent).catch((): IntentResult => ({ status: "rejected", message: this.texts().acceptFailed }));
    if (id !== null) {
      this.results.set(id, result);
      if (this.results.size > REMEMBERED) this.results.delete(this.results.keys().next().value as string);
    }
    return result;
  }

  private async dispatch(intent: Record<string, unknown>): Promise<IntentResult> {
    const texts = this.texts();
    const actions = this.actions;
    const text = typeof intent.text === "string" ? intent.text.trim() : "";
    const chatId = typeof intent.chatId === "string" ? intent.chatId : null;
    switch (intent.kind) {
      case "submit": {
        if (text === "") return { status: "rejected", message: texts.writeCommand };
        if (chatId !== null && !actions.chatExists(chatId)) return { status: "rejected", message: texts.taskUnavailable };
        actions.track("panel_task_submitted", { source: intent.source ?? "text", target: chatId === null ? "new" : "continue" });
        const started = await actions.submit(text, chatId, intent.context ?? null, String(intent.source ?? "text"));
        if ("rejected" in started) return { status: "rejected", message: started.rejected };
        return { status: "accepted", chatId: started.chatId, ...(started.taskId ? { taskId: started.taskId } : {}) };
      }
      case "steer": {
        if (text === "") return { status: "rejected", message: texts.writeAmendment };
        const taskId = typeof intent.taskId === "string" ? intent.taskId : null;
        if (chatId === null || taskId === null || actions.taskOf(chatId) !== taskId) return { status: "rejected", message: texts.taskChanged };
        if (actions.steer(chatId, taskId, text, intent.context ?? null) !== "accepted") return { status: "rejected", message: texts.taskChanged };
        return { status: "accepted", chatId, taskId };
      }
      case "answer": {
        const target = chatId ?? actions.focusedChat();
        const open = target === null ? null : actions.openQuestion(target);
        const questionId = typeof intent.questionId === "string" ? intent.questionId : null;
        if (target === null || open === null || (questionId !== null && questionId !== open)) return { status: "rejected", message: texts.questionClosed };
        const answers = intent.answers !== null && typeof intent.answers === "object" ? (intent.answers as Record<string, string>) : {};
        if (!actions.answer(target, answers)) return { status: "rejected", message: texts.questionAnswered };
        actions.track("panel_question_answered");
        return { status: "accepted", chatId: target };
      }
      case "decision": {
        const open = chatId === null ? null : actions.openPermission(chatId);
        const permissionId = typeof intent.permissionId === "string" ? intent.permissionId : null;
        if (chatId === null || open === null || (permissionId !== null && permissionId !== open)) return ACCEPTED;
        actions.track("panel_decision", { allowed: intent.allowed === true });
        actions.decide(chatId, intent.allowed === true, intent.untilTaskEnd === true);
        return ACCEPTED;
      }
      case "stop":
      case "cancel-queue":
        if (chatId !== null && actions.chatExists(chatId)) {
          actions.track(intent.kind === "stop" ? "panel_stop" : "panel_queue_cancelled");
          actions.stop(chatId);
        }
        return ACCEPTED;
      case "undo":
        if (chatId !== null && actions.chatExists(chatId)) {
          actions.track("panel_undo");
          await actions.undo(chatId);
        }
        return ACCEPTED;
      case "open-main":
        actions.track("panel_opened_main");
        actions.openMain(chatId ?? undefined, typeof intent.settings === "string" ? intent.settings : undefined);
        return ACCEPTED;
      case "hidden":
        actions.track("panel_hidden");
        actions.hidden();
        return ACCEPTED;
      case "install-update":
        actions.track("panel_update_install");
        actions.installUpdate();
        return ACCEPTED;
      default:
        return { status: "rejected", message: texts.acceptFailed };
    }
  }
}
