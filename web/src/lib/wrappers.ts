// Typed wrappers of the core's commands and events used by the pages: argument keys, behaviour outside the shell, failure policy.
import { newId } from "./ids";
import { zoomFactor } from "./zoom";
import { openChannel } from "./channel";
import type { CommandName } from "./commands";
import { errorText, invoke, isDesktop, listen } from "./ipc";

/** The handler of a call whose failure the page can do nothing about: the failure goes to the trace. */
export function traceFailure(what: string): (error: unknown) => void {
  return (error) => traceUiNote(`${what} failed: ${errorText(error)}`);
}

/**
 * Runs a call whose failure must never break the screen that asked for it (failure policy
 * "ignored"): the caller gets nothing, the failure is traced.
 */
async function ignoring(call: () => Promise<unknown>, what: CommandName): Promise<void> {
  if (!isDesktop()) return;
  await call().then(() => undefined, traceFailure(what));
}

// ---- Tracing and lifecycle -------------------------------------------------------------------

/** One "ui" note in the native trace; not awaited, so the caller never waits for the log. */
export function traceUiNote(message: string): void {
  if (!isDesktop()) return;
  // The trace is where failures are reported; its own failure can only go to the console.
  invoke("trace_note", { scope: "ui", message }).catch((error: unknown) => console.warn(`trace_note failed: ${errorText(error)}`));
}

export const lifecycleTaskStarted = (taskId: string) => ignoring(() => invoke("lifecycle_task_started", { taskId }), "lifecycle_task_started");
export const lifecycleTaskFinished = (taskId: string, status: string) =>
  ignoring(() => invoke("lifecycle_task_finished", { taskId, status }), "lifecycle_task_finished");
export const lifecycleTaskProgress = (taskId: string, calls: number, stage: string) =>
  ignoring(() => invoke("lifecycle_task_progress", { taskId, calls, stage }), "lifecycle_task_progress");
export const lifecycleExitIntent = (reason: string, detail?: string | null) =>
  ignoring(() => invoke("lifecycle_exit_intent", { reason, detail: detail ?? null }), "lifecycle_exit_intent");
export const lifecycleUiReady = () => ignoring(() => invoke("lifecycle_ui_ready", {}), "lifecycle_ui_ready");

export async function lifecyclePreviousExit(): Promise<unknown> {
  if (!isDesktop()) return null;
  try {
    return (await invoke("lifecycle_previous_exit", {})) ?? null;
  } catch (error) {
    traceFailure("lifecycle_previous_exit")(error);
    return null;
  }
}

export async function lifecycleLiveTasks(): Promise<unknown[]> {
  if (!isDesktop()) return [];
  try {
    const tasks = await invoke("lifecycle_live_tasks", {});
    return Array.isArray(tasks) ? tasks : [];
  } catch (error) {
    traceFailure("lifecycle_live_tasks")(error);
    return [];
  }
}

// ---- Updates ---------------------------------------------------------------------------------

/** One message of an update download, as the core sends it on the preparation's channel. */
export type DownloadEvent =
  { event: "Started"; data: { contentLength: number | null; version: string } } | { event: "Progress"; data: { chunkLength: number } } | { event: "Finished" };

/** A staged update: the version it brings and the version that was running when it was found. */
export interface PreparedUpdate {
  version: string;
  currentVersion: string;
}

/** The outcome of the last install, handed over once after a start. */
export interface UpdateOutcome {
  version: string;
  from: string;
  when: "exit" | "startup" | "manual";
  installed: boolean;
  error: string | null;
  /** The failure's kind beside its text (none in a record an older version wrote). */
  error_code?: string | null;
}

/**
 * Checks for an update and downloads, verifies and stages it, reporting the download on `onEvent`.
 * Resolves null when there is nothing newer; a failure (the core's error record: the updater's text
 * and its kind) reaches the caller.
 */
export async function autoUpdatePrepare(onEvent: (message: DownloadEvent) => void): Promise<PreparedUpdate | null> {
  const channel = openChannel(onEvent);
  try {
    return (await invoke<PreparedUpdate | null>("auto_update_prepare", { onEvent: channel.arg })) ?? null;
  } finally {
    channel.close();
  }
}

/** Installs the staged update now; on success the application restarts and the call never settles. */
export const autoUpdateInstallNow = (reason: "startup" | "manual") => invoke<null>("auto_update_install_now", { reason });

/** Whether a staged update may install when the user quits. */
export const autoUpdateSetExitPolicy = (allowed: boolean) => ignoring(() => invoke("auto_update_set_exit_policy", { allowed }), "auto_update_set_exit_policy");

export async function autoUpdateTakeOutcome(): Promise<UpdateOutcome | null> {
  if (!isDesktop()) return null;
  try {
    return (await invoke<UpdateOutcome | null>("auto_update_take_outcome", {})) ?? null;
  } catch (error) {
    traceFailure("auto_update_take_outcome")(error);
    return null;
  }
}

// ---- Tools and the screen --------------------------------------------------------------------

export interface ToolCall {
  id: string;
  name: string;
  args: Record<string, unknown>;
}

/** The codes a core tool's failure carries (the manifest's `codes`; a test holds the two equal). */
export const CORE_ERROR_CODES = [
  "failed",
  "stopped",
  "locked",
  "not_found",
  "outside_workspace",
  "unknown_tool",
  "needs_program",
  "timeout",
  "access_denied",
  "disk_full",
  "already_exists",
  "read_failed",
  "write_failed",
  "parse_failed",
  "too_large",
  "refused",
  "bad_arguments",
] as const;
export type CoreErrorCode = (typeof CORE_ERROR_CODES)[number];

const isCoreErrorCode = (code: string): code is CoreErrorCode => (CORE_ERROR_CODES as readonly string[]).includes(code);

/**
 * A tool call's outcome as the engine keeps it. A failure carries the machine code the core gave beside
 * its text (the reply's `code`, here `errorCode`: "stopped", "locked", "not_found", "timeout", …); code
 * switches on the code, the text is for the model and the user.
 */
export interface ToolReply {
  ok: boolean;
  data?: unknown;
  error?: string;
  errorCode?: CoreErrorCode;
  artifacts?: unknown[];
}

/** The reply as the core sends it. */
interface CoreToolReply extends Omit<ToolReply, "errorCode"> {
  code?: string;
}

export const STOPPED_BEFORE_START = "Выполнение остановлено пользователем; действие не запускалось";
export const STOPPED_NO_ANSWER = "Выполнение остановлено пользователем; действие не ответило на отмену";

/** The reply the engine gives itself for a call the user stopped. */
export const stoppedReply = (error: string): { ok: false; error: string; errorCode: "stopped" } => ({ ok: false, error, errorCode: "stopped" });

/** The core's reply with its code under the engine's name; a reply of another shape is passed on as it is. */
function fromCore(reply: CoreToolReply): ToolReply {
  if (typeof reply !== "object" || reply === null || !("code" in reply)) return reply;
  const { code, ...rest } = reply;
  // A code this page does not know (a newer core's) is a plain failure.
  return typeof code === "string" ? { ...rest, errorCode: isCoreErrorCode(code) ? code : "failed" } : rest;
}
/** How long a cancelled call may still answer with the core's own stop message. */
export const CANCEL_GRACE_MS = 2000;
const AWAIT_TRACE_MS = 3000;

/**
 * Runs a tool in the core. With a signal the call races it: on abort the core is told to cancel
 * and gets 2 s to answer before the call resolves with the no-answer stop reply.
 * A rejected command (an error string) reaches the caller.
 */
export async function executeTool(
  call: ToolCall,
  workspaceGuard?: unknown,
  signal?: AbortSignal,
  taskId?: string | null,
  browserSessionId?: string | null,
): Promise<ToolReply> {
  if (signal?.aborted) return stoppedReply(STOPPED_BEFORE_START);
  const label = `${call.name} call=${call.id}`;
  const started = Date.now();
  traceUiNote(`${label} invoked`);
  const ticker = setInterval(() => {
    traceUiNote(`${label} still awaiting ${Math.round((Date.now() - started) / 1000)}s`);
  }, AWAIT_TRACE_MS);
  const pending = invoke<CoreToolReply>("execute_tool", {
    request: {
      name: call.name,
      args: call.args,
      workspace_guard: workspaceGuard ?? null,
      call_id: call.id,
      task_id: taskId ?? null,
      browser_session_id: browserSessionId ?? null,
    },
  })
    .then(fromCore)
    .finally(() => {
      clearInterval(ticker);
      traceUiNote(`${label} settled in ${Math.round(Date.now() - started)} ms`);
    });
  if (signal === undefined) return pending;
  return raceWithCancel(pending, signal, call.id);
}

function raceWithCancel(pending: Promise<ToolReply>, signal: AbortSignal, callId: string): Promise<ToolReply> {
  return new Promise<ToolReply>((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let settled = false;
    const finish = (action: () => void) => {
      if (settled) return;
      settled = true;
      signal.removeEventListener("abort", onAbort);
      if (timer !== undefined) clearTimeout(timer);
      action();
    };
    const onAbort = () => {
      void cancelTool(callId);
      timer = setTimeout(() => finish(() => resolve(stoppedReply(STOPPED_NO_ANSWER))), CANCEL_GRACE_MS);
    };
    signal.addEventListener("abort", onAbort, { once: true });
    pending.then(
      (reply) => finish(() => resolve(reply)),
      (error: unknown) => finish(() => reject(error)),
    );
  });
}

export const cancelTool = (callId: string) => ignoring(() => invoke("cancel_tool", { callId }), "cancel_tool");

/** Whether a path exists, through the `file_info` tool; any failure reads as "no". */
export async function fileExists(path: string, taskId?: string | null): Promise<{ exists: boolean; videoProject: boolean }> {
  try {
    const reply = await executeTool({ id: newId(), name: "file_info", args: { path } }, undefined, undefined, taskId);
    const data = (reply.data ?? {}) as { size?: unknown; video_project?: unknown };
    return { exists: typeof data.size === "number", videoProject: data.video_project === true };
  } catch {
    return { exists: false, videoProject: false };
  }
}

/** The user's own browser as the core's bridge sees it. */
export interface UserBrowserStatus {
  /** The connected extension's browser id ("chrome" when it named none), or null when none is connected. */
  browser: string | null;
  /** No extension is connected yet, and one could connect: the bridge serves its socket here. */
  connectable: boolean;
}

export async function userBrowserStatus(): Promise<UserBrowserStatus> {
  const none = { browser: null, connectable: false };
  if (!isDesktop()) return none;
  try {
    const status = await invoke<{ connected?: unknown; extension?: { browser?: unknown } | null; channel?: unknown }>("bridge_status", {});
    if (status?.connected === true) {
      const browser = status.extension?.browser;
      return { browser: typeof browser === "string" && browser !== "" ? browser : "chrome", connectable: false };
    }
    return { browser: null, connectable: typeof status?.channel === "string" && status.channel !== "" };
  } catch {
    return none;
  }
}

export async function finishUserBrowser(chatId: string | null | undefined, taskId?: string | null): Promise<void> {
  if (!chatId) return;
  await ignoring(() => invoke("user_browser_finish", { chatId, taskId: taskId ?? null }), "user_browser_finish");
}

export const setControlOverlay = (active: boolean) => ignoring(() => invoke("set_control_overlay", { active }), "set_control_overlay");
export const moveAgentCursor = (x: number, y: number, kind?: string | null) =>
  ignoring(() => invoke("move_agent_cursor", { x, y, kind: kind ?? null }), "move_agent_cursor");

export async function previewFileChange(path: string, backupId?: string | null): Promise<unknown> {
  if (!isDesktop()) throw new Error("Просмотр изменений доступен в desktop-приложении");
  return invoke("file_change_preview", { path, backupId: backupId ?? null });
}

// ---- Model and conversations -----------------------------------------------------------------

export async function saveTaskLog(task: unknown): Promise<unknown> {
  if (!isDesktop()) return null;
  return invoke("save_task_log", { task });
}

export async function sessionLoad(chatId: string): Promise<string | null> {
  if (!isDesktop()) return null;
  return (await invoke<string | null>("session_load", { chatId })) ?? null;
}

export async function sessionAppend(chatId: string, lines: string): Promise<void> {
  if (!isDesktop()) return;
  await invoke("session_append", { chatId, lines });
}

export async function sessionWrite(chatId: string, content: string): Promise<void> {
  if (!isDesktop()) return;
  await invoke("session_write", { chatId, content });
}

export const sessionDelete = (chatId: string) => ignoring(() => invoke("session_delete", { chatId }), "session_delete");
export const sessionPrune = (keep: string[]) => ignoring(() => invoke("session_prune", { keep }), "session_prune");

// The chat store is always asked, even outside the shell: its caller decides what a failure means.
export async function chatStoreLoad(): Promise<unknown> {
  return (await invoke("chat_store_load", {})) ?? null;
}

/** The stored chats without their messages, in the index's order: what the sidebar shows at once. */
export async function chatStoreHeads(): Promise<unknown> {
  return (await invoke("chat_store_heads", {})) ?? null;
}

/** The whole stored chats of these ids as JSON texts; a chat without a readable file is left out. */
export async function chatStoreRead(ids: string[]): Promise<unknown> {
  return (await invoke("chat_store_read", { ids })) ?? null;
}

export async function chatStoreWrite(chatId: string, content: string): Promise<void> {
  await invoke("chat_store_write", { chatId, content });
}

export async function chatStoreIndex(ids: string[]): Promise<void> {
  await invoke("chat_store_index", { ids });
}

// ---- Files, folders and dialogs --------------------------------------------------------------

async function raised(call: () => Promise<unknown>): Promise<void> {
  if (!isDesktop()) return;
  await call();
}

export const openPath = (path: string) => raised(() => invoke("open_path", { path }));
export const openPathWith = (path: string) => raised(() => invoke("open_path_with", { path }));
export const showPathInFolder = (path: string) => raised(() => invoke("show_path_in_folder", { path }));

/** Whether open_application would start an installed application for the text; null outside the shell. */
export async function applicationInstalled(application: string): Promise<boolean | null> {
  if (!isDesktop()) return null;
  const reply = await invoke<{ installed?: unknown } | null>("application_installed", { application });
  return reply?.installed === true;
}

/** Which office applications the core can run here (the bridge's Writer, Calc and Impress, LibreOffice). */
export interface OfficeApps {
  word: boolean;
  excel: boolean;
  powerpoint: boolean;
  libreoffice: boolean;
}

/** The office applications of this machine; null outside the shell or when the core cannot tell. */
export async function officeAppsStatus(): Promise<OfficeApps | null> {
  if (!isDesktop()) return null;
  const reply = await invoke<Partial<Record<keyof OfficeApps, unknown>> | null>("office_apps_status", {});
  if (reply === null || typeof reply !== "object") return null;
  return { word: reply.word === true, excel: reply.excel === true, powerpoint: reply.powerpoint === true, libreoffice: reply.libreoffice === true };
}

export async function selectSaveFile(defaultName: string, extension?: string | null): Promise<string | null> {
  if (!isDesktop()) return null;
  return (await invoke<string | null>("select_save_file", { defaultName, extension: extension ?? null })) ?? null;
}

export async function selectDirectory(): Promise<string | null> {
  if (!isDesktop()) return null;
  return (await invoke<string | null>("select_directory", { defaultPath: null })) ?? null;
}

export interface StarterWorkspace {
  path?: string;
  [key: string]: unknown;
}

export async function setupStarterWorkspace(): Promise<StarterWorkspace | null> {
  if (!isDesktop()) return null;
  try {
    return (await invoke<StarterWorkspace | null>("setup_starter_workspace", {})) ?? null;
  } catch (error) {
    console.warn("Starter workspace setup failed", error);
    return null;
  }
}

// ---- The in-app browser panel of a chat ------------------------------------------------------

export interface BrowserPanelStatus {
  chatId: string;
  exists: boolean;
  open: boolean;
  url: string | null;
}

export async function browserPanelStatus(chatId: string): Promise<BrowserPanelStatus> {
  if (!isDesktop()) return { chatId, exists: false, open: false, url: null };
  return invoke<BrowserPanelStatus>("browser_panel_status", { chatId });
}

export const onBrowserPanelState = (handler: (payload: unknown) => void) => listen("browser-panel-state", handler);

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The shell positions the panel in device-independent pixels, so page pixels are scaled by the interface zoom. */
export function setBrowserPanelBounds(rect: Rect, chatId: string): Promise<void> {
  const factor = zoomFactor();
  const bounds = { x: rect.x * factor, y: rect.y * factor, width: rect.width * factor, height: rect.height * factor };
  return raised(() => invoke("browser_panel_set_bounds", { chatId, bounds }));
}

export const createBrowserPanel = (chatId: string) => raised(() => invoke("browser_panel_create", { chatId }));
export const showBrowserPanel = (chatId: string) => raised(() => invoke("browser_panel_show", { chatId }));
export const openInBrowserPanel = (chatId: string, url: string) => raised(() => invoke("browser_panel_open", { chatId, url }));
export const hideBrowserPanel = (chatId: string) => raised(() => invoke("browser_panel_hide", { chatId }));
export const closeBrowserPanel = (chatId: string) => raised(() => invoke("browser_panel_close", { chatId }));
export const destroyBrowserPanel = (chatId: string) => raised(() => invoke("browser_panel_destroy", { chatId }));
export const navigateBrowserPanel = (chatId: string, action: string) => raised(() => invoke("browser_panel_navigate", { chatId, action }));

// ---- The browser settings and the user's browser ---------------------------------------------

export type BrowserMode = "builtin" | "isolated" | "persistent";

export interface BrowserSettings {
  mode: BrowserMode;
  cdp_url: string | null;
}

export interface BrowserStatus {
  mode: BrowserMode;
  cdp_url: string | null;
  profile_dir: string | null;
  running: boolean;
}

/** Which browser the agent's browser tools use, and whether the worker browser runs. */
export async function browserStatus(): Promise<BrowserStatus> {
  if (!isDesktop()) return { mode: "builtin", cdp_url: null, profile_dir: null, running: false };
  return invoke<BrowserStatus>("browser_status", {});
}

export const setBrowserSettings = (settings: BrowserSettings) => raised(() => invoke("browser_set_settings", { settings }));

/** The bridge to the user's own browser: whether our extension is connected and what it said; null outside the shell. */
export async function bridgeStatus(): Promise<Record<string, unknown> | null> {
  if (!isDesktop()) return null;
  return invoke<Record<string, unknown>>("bridge_status", {});
}

/** Registers (or repairs) the native messaging host of our extension: the manifests and the status after; null outside the shell. */
export async function bridgeInstall(): Promise<Record<string, unknown> | null> {
  if (!isDesktop()) return null;
  return invoke<Record<string, unknown>>("bridge_install", {});
}

// ---- Voice and wake word ---------------------------------------------------------------------

// Their own module, so that the floating panel's dictation reaches its few commands without this file.
export {
  onVoiceMessage,
  onWakeWordDetected,
  onWakeWordTelemetry,
  openMicrophoneSettings,
  saveWakeWordSettings,
  voiceAudio,
  voiceCancel,
  voiceStart,
  voiceStop,
  wakeWordMicrophones,
  wakeWordSettings,
  wakeWordStatus,
  type WakeWordSettings,
  type WakeWordStatus,
} from "./voice/commands";

// The two the settings side alone uses, which the floating panel is not granted.
export async function wakeWordMetadata(): Promise<unknown> {
  if (!isDesktop()) return null;
  return invoke("wake_word_get_metadata", {});
}

export const setWakeWordDiagnostics = (enabled: boolean) => raised(() => invoke("wake_word_set_diagnostics", { enabled }));

// ---- The foreground context ------------------------------------------------------------------

export async function currentContext(): Promise<unknown> {
  if (!isDesktop()) return null;
  return (await invoke("context_current", {})) ?? null;
}

export const onForegroundContext = (handler: (payload: unknown) => void) => listen("context://foreground", (payload) => handler(payload ?? null));

/** The capture context for a new task; when the user left it out, the foreground window is dropped. */
export async function captureContext(trigger: string, omittedByUser: boolean): Promise<Record<string, unknown> | undefined> {
  if (!isDesktop()) return undefined;
  try {
    const snapshot = await invoke<Record<string, unknown>>("context_snapshot", { trigger });
    return omittedByUser ? { ...snapshot, foreground: null, omittedByUser: true } : snapshot;
  } catch (error) {
    traceFailure("context_snapshot")(error);
    return undefined;
  }
}

// ---- The phone link -----------------------------------------------------------------------------

/** Uploads a file for the user's phone: `{fileId, name, size}`; fails outside the desktop application. */
export async function remoteUploadFile(path: string): Promise<{ fileId: string; name: string; size: number }> {
  if (!isDesktop()) throw new Error("Отправить файл на телефон может только приложение на компьютере");
  const reply = await invoke<{ fileId?: unknown; name?: unknown; size?: unknown }>("remote_upload_file", { path });
  if (typeof reply?.fileId !== "string" || reply.fileId === "") throw new Error("хранилище не вернуло файл");
  return { fileId: reply.fileId, name: typeof reply.name === "string" ? reply.name : "", size: typeof reply.size === "number" ? reply.size : 0 };
}

/** Starts the phone link's signal socket; nothing outside the desktop application. */
export async function remoteSocketStart(): Promise<void> {
  if (isDesktop()) await invoke("remote_socket_start", {});
}

/** Stops the phone link's signal socket; nothing outside the desktop application. */
export async function remoteSocketStop(): Promise<void> {
  if (isDesktop()) await invoke("remote_socket_stop", {});
}

/** Turns the start at login on or off (null only reads it); false outside the desktop application. */
export async function remoteAutostart(enabled: boolean | null): Promise<boolean> {
  if (!isDesktop()) return false;
  return (await invoke<boolean>("remote_autostart", { enabled })) === true;
}

export interface KeepAwakeStatus {
  wanted: boolean;
  holding: boolean;
  /** "battery", "unknown", anything else is mains power. */
  power: string;
}

/** Sets the keep-awake wish (null only reads it) and answers the status; null outside the desktop application. */
export async function remoteKeepAwake(wanted: boolean | null): Promise<KeepAwakeStatus | null> {
  if (!isDesktop()) return null;
  const reply = await invoke<Partial<KeepAwakeStatus> | null>("remote_keep_awake", { wanted });
  if (reply === null || typeof reply !== "object") return null;
  return { wanted: reply.wanted === true, holding: reply.holding === true, power: typeof reply.power === "string" ? reply.power : "unknown" };
}

/** The connection link as an SVG QR code; null outside the desktop application. */
export async function remoteQrSvg(text: string): Promise<string | null> {
  if (!isDesktop()) return null;
  const svg = await invoke<unknown>("remote_qr_svg", { text });
  return typeof svg === "string" ? svg : null;
}

/** Opens a messenger's connection link in the system; nothing outside the desktop application. */
export async function remoteOpenLink(url: string): Promise<void> {
  if (isDesktop()) await invoke("remote_open_link", { url });
}

/** The computer's name as the phone link shows it; "" outside the desktop application. */
export async function remoteDeviceName(): Promise<string> {
  if (!isDesktop()) return "";
  const name = await invoke<unknown>("remote_device_name", {});
  return typeof name === "string" ? name : "";
}

/** Downloads a file the user sent from the phone into the attachments folder; answers its path. */
export async function remoteDownloadFile(url: string, name: string): Promise<string> {
  if (!isDesktop()) throw new Error("Файлы с телефона принимает только приложение на компьютере");
  const reply = await invoke<{ path?: unknown }>("remote_download_file", { url, name });
  if (typeof reply?.path !== "string" || reply.path === "") throw new Error("файл не сохранился");
  return reply.path;
}
