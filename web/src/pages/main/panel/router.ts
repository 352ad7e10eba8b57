// The main window's one router for intents from the floating panel: each kind to its action, with
// a result per intent id that repeats of the same id get again.
import type { Receipt } from "../../../lib/panel-protocol";

export type IntentResult = Omit<Receipt, "id">;

export interface RouteActions {
  /** Whether the chat exists in this window and can take a task. */
  chatExists(chatId: string): boolean;
  /** The chat's current task id, or null. */
  taskOf(chatId: string): string | null;
  submit(text: string, chatId: string | null, context: unknown, source: string): { chatId: string; taskId?: string };
  steer(chatId: string, taskId: string, text: string, context: unknown): "accepted" | "stale" | "inactive";
  stop(chatId: string): void;
  openMain(chatId?: string): void;
  hidden(): void;
  track(name: string, props?: Record<string, unknown>): void;
}

export interface RouteTexts {
  writeCommand: string;
  taskUnavailable: string;
  writeAmendment: string;
  taskChanged: string;
  acceptFailed: string;
}

const REMEMBERED = 500;

export class IntentRouter {
  private readonly results = new Map<string, IntentResult>();

  constructor(
    private readonly actions: RouteActions,
    private readonly texts: () => RouteTexts,
  ) {}

  /** Routes one intent; an intent with an id seen before answers the first result again. */
  route(intent: Record<string, unknown>): IntentResult {
    const id = typeof intent.id === "string" ? intent.id : null;
    if (id !== null) {
      const known = this.results.get(id);
      if (known !== undefined) return known;
    }
    let result: IntentResult;
    try {
      result = this.dispatch(intent);
    } catch {
      result = { status: "rejected", message: this.texts().acceptFailed };
    }
    if (id !== null) {
      this.results.set(id, result);
      if (this.results.size > REMEMBERED) this.results.delete(this.results.keys().next().value as string);
    }
    return result;
  }

  private dispatch(intent: Record<string, unknown>): IntentResult {
    const texts = this.texts();
    const text = typeof intent.text === "string" ? intent.text.trim() : "";
    const chatId = typeof intent.chatId === "string" ? intent.chatId : null;
    switch (intent.kind) {
      case "submit": {
        if (text === "") return { status: "rejected", message: texts.writeCommand };
        if (chatId !== null && !this.actions.chatExists(chatId)) return { status: "rejected", message: texts.taskUnavailable };
        this.actions.track("panel_task_submitted", { source: intent.source ?? "text", target: chatId === null ? "new" : "continue" });
        const started = this.actions.submit(text, chatId, intent.context ?? null, String(intent.source ?? "text"));
        return { status: "accepted", chatId: started.chatId, ...(started.taskId ? { taskId: started.taskId } : {}) };
      }
      case "steer": {
        if (text === "") return { status: "rejected", message: texts.writeAmendment };
        const taskId = typeof intent.taskId === "string" ? intent.taskId : null;
        if (chatId === null || taskId === null || this.actions.taskOf(chatId) !== taskId) return { status: "rejected", message: texts.taskChanged };
        const answer = this.actions.steer(chatId, taskId, text, intent.context ?? null);
        if (answer !== "accepted") return { status: "rejected", message: texts.taskChanged };
        return { status: "accepted", chatId, taskId };
      }
      case "stop":
      case "cancel-queue":
        if (chatId !== null && this.actions.chatExists(chatId)) {
          this.actions.track(intent.kind === "stop" ? "panel_stop" : "panel_queue_cancelled");
          this.actions.stop(chatId);
        }
        return { status: "accepted" };
      case "open-main":
        this.actions.track("panel_opened_main");
        this.actions.openMain(chatId ?? undefined);
        return { status: "accepted" };
      case "hidden":
        this.actions.track("panel_hidden");
        this.actions.hidden();
        return { status: "accepted" };
      default:
        return { status: "rejected", message: texts.acceptFailed };
    }
  }
}
