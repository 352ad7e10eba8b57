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
//   loop through `StageHooks` (runtime/hooks.ts); `Engine` installs the advisory ones
//   (advisory/hooks.ts) unless its dependencies bring their own. What they give the chat surface:
//   - Status lines of the stages are service entries of `task.logs` ("Триаж: …", "Постановка готова: …",
//     "Приёмка: …", "Проверка нашла недочёты — дорабатываю").
//   - The planner's questions before the work come as an ordinary question card
//     (`runner.pendingQuestion`, answered by `runner.answerQuestion`), the task in "waiting_input".
//   - The result checklist is `task.checks`: `CheckResult` records (advisory/checks.ts) with `id`,
//     `title`, `status` "pass" | "fail" | "unknown" | "pending", optional `detail`, `quiet` (need not
//     be shown), `blocking` and `ask`. A task that needs the person ends "completed" with
//     `task.needsHuman` (what to ask) and the summary "Не закончено. Нужно от вас: …".
//   - Loop and cost checkpoints are permission cards whose `call.name` is "task_cost_checkpoint"
//     (`risk` "confirm", `canRemember` false; title and note ready to show; "allowed" continues,
//     a refusal stops the task, a new message of the user continues a loop checkpoint but asks a
//     cost checkpoint again).
//   - A credits wait is the status "waiting_credits" with `task.creditsWait` {code, message,
//     available, since}; the page calls `runner.resumeCredits()` when the balance grows (the wait also
//     polls `/usage` itself and gives up after 30 minutes).
//   - A status question sent to a running task is an amendment of `kind` "status"; its answer arrives
//     in the same amendment's `reply` and `repliedAt`.

// Everything else a page uses of the engine, and only from here (ESLint keeps pages off the engine's
// internals). Values come only from small modules the pages load anyway; the engine itself is a type
// here and its code a chunk of its own (`loadEngineModule`).
export type { Engine } from "./engine";
export type {
  AgentTask,
  DesktopContext,
  ForegroundWindow,
  LegacyHistory,
  PermissionRequest,
  QuestionRequest,
  RemoteChannel,
  TaskLogEntry,
  TaskStatus,
  ToolCallRecord,
  ToolErrorCode,
  ToolResult,
} from "./types";
export type { PendingConnect } from "./runner/runner";
export { PERMISSION_MODE_KEY } from "./runner/storage-keys";
export {
  canPreview,
  canRevert,
  changeFolder,
  changeName,
  chatCreatedFiles,
  fileChangesOf,
  isLockedFailure,
  isRename,
  movedFromLabel,
  openablePath,
  resultFilesAfterUndo,
  revertOperations,
  type FileChange,
  type FileChangesReview,
  type TaskWithChanges,
} from "./changes/file-changes";
export { changingCommandCount, isReadOnlyCommand } from "./changes/commands";
export { stageLabel } from "./execution/stage-labels";
export {
  downloadPhoneFiles,
  normalised,
  phoneRequestText,
  sendResultsToPhone,
  shouldSendResults,
  skippedFilesNote,
  type SentFile,
} from "./advisory/attachments";

/** The engine's code, loaded when the window first asks for it (a chunk of its own beside the first screen). */
export const loadEngineModule = () => import("./engine");
/** The end-to-end test hook of the engine (used in the test mode only). */
export const loadEngineTestHook = () => import("./e2e-hook");

export type { TaskEngine } from "./task-engine";
