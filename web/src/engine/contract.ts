// What the main window needs of the agent engine: the engine implements this, the app root only talks to it.
//
// The engine's fuller interface, for the chat surface, is `Engine` (engine.ts):
// - `startTask({chatId, request, workspacePath?, desktopContext?, conversation?, legacyHistory?,
//   onUpdate?, onTaskFinished?, …})` starts a task in a chat and resolves with its final `AgentTask`
//   (types.ts); every change of the record reaches `onUpdate` at once and `runner.getTaskSnapshot`.
//   A chat has at most one task; two run at once and the rest wait in a first-in first-out queue
//   (a queued task's record has the status "queued").
// - `stop(chatId)` stops the chat's running or queued task; `amend(chatId, text)` hands a later
//   message of the user to it ("accepted", "stale" or "inactive").
// - Cards: `runner.pendingPermission(chatId)` (a `PermissionRequest`: title, note, command, details,
//   whether it may be remembered, whether it is a computer-use call, the folders a remembered answer
//   covers), answered by `runner.answerPermission(chatId, allowed, remember, remote?)`; "remember" is
//   passed only when the user chose it. `runner.pendingQuestion(chatId)` (one `ask_user` question at
//   a time) is answered by `runner.answerQuestion(chatId, {question: answer})`; the mailbox card by
//   `runner.answerConnect`. `subscribe` hears every change of records, queue and cards.
// - Later stages (triage, planning, checking, guards, page tools, budgets, skills) plug into the
//   loop through `StageHooks` (runtime/hooks.ts), given to the engine's dependencies.
import type { RemoteConfig } from "../lib/backend/remote-config";

/** The task runtimes of the main window as the app root sees them. */
export interface TaskEngine {
  /** Whether the chat has a running or queued task (such a chat cannot be deleted). */
  chatBusy(chatId: string): boolean;
  /** Calls `listener` whenever a task changes; returns the function that ends the subscription. */
  subscribe(listener: () => void): () => void;
  /** The user's home folder, handed to every task. */
  setHomePath(path: string): void;
  /** The default work folder of new chats (the starter workspace). */
  setDefaultWorkFolder(path: string): void;
  /** The signed-in account's remote configuration: model mode, switches and features of new tasks. */
  setConfig(config: RemoteConfig): void;
  /** The core's operating system, from `backend_info`. */
  setOs(os: string): void;
}
