// The phone's tasks seen from the main window: after every change the view of each chat whose current
// task came from the phone is built and handed to the publisher; a finished task of the phone
// application first sends its result files, once, and is published after the upload.
import { normalised, sendResultsToPhone, shouldSendResults, type SentFile } from "../../../engine/contract";
import type { Engine } from "../../../engine/contract";
import { panelView } from "../../common/stages";
import { instant, latestTask, shownTitle, type Chat, type ChatStore, type ChatTask } from "../chat/chats";
import { phoneTaskView, ViewPublisher, type PhoneTask, type PhoneTaskView, type PublisherDeps } from "./views";

export interface PhoneTasksDeps extends PublisherDeps {
  engine: Engine;
  store: ChatStore;
  upload: (path: string) => Promise<{ fileId: string; size: number }>;
  trace: (line: string) => void;
}

const FINISHED = new Set(["completed", "failed", "stopped"]);
const COALESCE_MS = 50;

export class PhoneTasks {
  private readonly publisher: ViewPublisher;
  private readonly sending = new Set<string>();
  private queued: unknown = null;
  private disposed = false;

  constructor(private readonly deps: PhoneTasksDeps) {
    this.publisher = new ViewPublisher(deps);
  }

  /** Asks for a pass soon; changes that come together make one pass. */
  changed(): void {
    if (this.queued !== null || this.disposed) return;
    this.queued = this.deps.setTimer(() => {
      this.queued = null;
      this.pass();
    }, COALESCE_MS);
  }

  dispose(): void {
    this.disposed = true;
    this.deps.clearTimer(this.queued);
    this.publisher.dispose();
  }

  /** The chats whose current task came from the phone, with that task. */
  private phoneChats(): { chat: Chat; task: PhoneTask }[] {
    const found: { chat: Chat; task: PhoneTask }[] = [];
    for (const chat of this.deps.store.getSnapshot().chats) {
      const task = latestTask(chat);
      if (task?.remote !== undefined) found.push({ chat, task });
    }
    return found;
  }

  private viewOf(chat: Chat, task: PhoneTask): Omit<PhoneTaskView, "seq"> {
    const runner = this.deps.engine.runner;
    const running = this.deps.engine.chatBusy(chat.id);
    const question = runner.pendingQuestion(chat.id)?.request ?? null;
    const permission = runner.pendingPermission(chat.id)?.request ?? null;
    return phoneTaskView({
      chatId: chat.id,
      task,
      title: task.title || shownTitle(chat) || task.request,
      ...(chat.section === undefined ? {} : { section: chat.section }),
      running,
      question,
      permission,
      waitingDesktop: runner.pendingConnect(chat.id) !== null,
      panel: panelView({ task, running, question, permission, now: this.deps.now() }),
    });
  }

  /** One pass: result files to send, views to publish. */
  pass(): void {
    if (this.disposed) return;
    const views: { view: Omit<PhoneTaskView, "seq">; finishedAt?: number }[] = [];
    for (const { chat, task } of this.phoneChats()) {
      if (shouldSendResults(task)) {
        this.sendResults(task);
        continue;
      }
      if (this.sending.has(task.id)) continue;
      views.push({ view: this.viewOf(chat, task), ...(FINISHED.has(task.status) && task.finishedAt ? { finishedAt: instant(task.finishedAt) } : {}) });
    }
    this.publisher.update(views);
  }

  /** The active phone tasks, as the phone's status command lists them. */
  activeTasks(): { taskId: string; chatId: string; title: string; status: string; stage: string }[] {
    return this.phoneChats()
      .filter(({ task }) => !FINISHED.has(task.status))
      .map(({ chat, task }) => {
        const view = this.viewOf(chat, task);
        return { taskId: task.id, chatId: chat.id, title: view.title, status: view.status, stage: view.stage };
      });
  }

  private sendResults(task: PhoneTask): void {
    if (this.sending.has(task.id)) return;
    this.sending.add(task.id);
    const log = (line: string) => this.deps.trace(`remote: ${line}`);
    void sendResultsToPhone(task, this.deps.upload, log)
      .then(
        ({ files, results }) => ({ files, results }),
        (error: unknown) => {
          log(`файлы результата не ушли на телефон: ${error instanceof Error ? error.message : String(error)}`);
          return { files: [] as SentFile[], results: { skipped: 0, folder: null } };
        },
      )
      .then(({ files, results }) => {
        this.deps.store.patchTask(task.id, (current) => {
          const earlier = (current.phoneFiles ?? []) as SentFile[];
          const known = new Set(earlier.map((file) => normalised(file.path)));
          const fresh = files.filter((file) => !known.has(normalised(file.path)));
          return { phoneFiles: [...earlier, ...fresh], phoneResults: results } as Partial<ChatTask>;
        });
      })
      .finally(() => {
        this.sending.delete(task.id);
        this.changed();
      });
  }
}
