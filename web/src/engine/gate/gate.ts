// The permission gate: whether a call runs at once or asks the user first, what a remembered answer covers, and the workspace guard.
//
// The rules, in the order `authorize` applies them:
//   1. An unknown tool never runs.
//   2. Mode "full" asks nothing, except `email_send`, whose card the user sees in every mode.
//   3. A site of the user's own browser is asked once per site.
//   4. A safe tool runs unless the call is consequential.
//   5. A call that is not consequential runs without a card when: it looks at an image the user
//      attached; its permission key was remembered; it is a computer-use call and the user's standing
//      consent is recorded; or the consequence rule allows it (below).
//   6. Everything else shows a card; an allowed answer with "remember" adds the call's permission key.
// Consequential calls are asked in every mode but "full" and are never remembered.
// The consequence rule allows reading and the screen, the live Office tools, mail reading and
// drafting, and file work whose every path has a guard root (the work folder, the home folder
// without its dot and app-data folders, a drive or mounted volume outside system folders). Tools
// that drive the mouse and keyboard run without a card only under the user's computer-use consent.
// Remembered answers are narrow: a dangerous tool is remembered for its exact command, keys or file;
// a file tool only inside the folders its card showed.
import { currentDictionary } from "../../lib/i18n/dictionary";
import { currentLanguage } from "../../lib/i18n/language";
import { programById, programCardNote } from "../../lib/programs";
import { PAGE_TOOLS, toolFacts, type GateClass } from "../registry/definitions";
import { toolGroupOf } from "../registry/groups";
import { toolByName } from "../registry/registry";
import { filePathArguments as callPaths, pathArguments } from "../registry/paths";
import { baseName, comparablePath, isInside, normalizePath, pathRoot, segmentsBelow } from "../paths";
import type { KnownWindow, PermissionAnswer, PermissionMode, PermissionRequest, Risk, ToolCall } from "../types";
import {
  DANGEROUS_HOTKEYS,
  applicationIsPath,
  isBroadPath,
  isDestructiveCommand,
  isFormSubmission,
  keyCombination,
  killsProgramsByName,
  looksExecutable,
  writesRegistry,
} from "./consequences";

export interface PermissionPolicy {
  currentMode(): PermissionMode;
  workspacePath?: string;
  homePath?: string;
  currentBrowserUrl?(): string | null;
  userBrowserSite?(call: ToolCall): string | null;
  knownWindows?(): KnownWindow[];
  computerUseGranted?(): boolean;
  attachedPaths?(): string[];
  /**
   * What the core knows of a file the call would open: whether it runs as a program, whether it is a
   * link. Null when it cannot be told (the gate then treats the file as a program).
   */
  probeFile?(path: string): Promise<{ executable: boolean; type: string } | null>;
  /** Whether a path is the task's own to hand on: a file it made, an attached path, inside the work folder. */
  ownFile?(path: string): boolean;
  /**
   * Whether `open_application` would start an installed application for the text (an entry of the
   * applications menu, or a trusted launcher of the desktop folder); null when the core cannot tell.
   */
  installedApplication?(application: string): Promise<boolean | null>;
  /** Who a stored draft goes to and what it carries, read from the mailbox; null when it cannot be read. */
  probeDraft?(call: ToolCall): Promise<DraftFacts | null>;
}

/** A stored draft as its send card shows it: every recipient (To, Cc and Bcc) and the attachments' names. */
export interface DraftFacts {
  recipients: string[];
  attachments: string[];
}

export type AskPermission = (request: PermissionRequest) => Promise<PermissionAnswer>;

/** The gate's class of a tool, a fact of its declaration (registry/definitions.ts). */
const gateClass = (name: string): GateClass | undefined => toolFacts(name)?.gate;
/** Works on the files of its paths, or opens or saves one: remembered per folder, allowed where every path has a guard root. */
const onFiles = (name: string): boolean => gateClass(name) === "file" || gateClass(name) === "opening";
/**
 * Whether the core checks a call's paths against its guard roots: every tool with path arguments (the
 * core's manifest for its tools, so a tool added there is covered), except the tools the page runs itself.
 */
export const carriesWorkspaceGuard = (name: string): boolean => pathArguments(name).length > 0 && !PAGE_TOOLS.has(name);
/** The budget card's call: no tool, but asked as a consequential one. */
const COST_CHECKPOINT = "task_cost_checkpoint";

const DRIVE_SYSTEM = new Set([
  "windows",
  "windows.old",
  "program files",
  "program files (x86)",
  "programdata",
  "system volume information",
  "recovery",
  "perflogs",
  "documents and settings",
  "boot",
  "config.msi",
  "msocache",
  "users",
]);
const UNIX_TOP = new Set([
  "system",
  "library",
  "private",
  "users",
  "applications",
  "usr",
  "bin",
  "sbin",
  "etc",
  "var",
  "opt",
  "cores",
  "tmp",
  "dev",
  "volumes",
  "home",
  "network",
  "proc",
  "sys",
  "run",
  "root",
  "boot",
  "snap",
  "lost+found",
  ...DRIVE_SYSTEM,
]);

const str = (value: unknown): string => (typeof value === "string" ? value : "");
const nonEmptyStrings = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string" && item !== "") : [];
/** An address argument as the core reads it: one string, or a list of strings. */
const addressTexts = (value: unknown): string[] =>
  (typeof value === "string" ? [value] : nonEmptyStrings(value)).map((text) => text.trim()).filter((text) => text !== "");
/** A send that names a stored draft (the core sends the draft whenever draft_id is a number). */
const sendsDraft = (call: ToolCall) => call.name === "email_send" && typeof call.args.draft_id === "number";

const hiddenOrAppData = (segment: string) => {
  const lower = segment.toLowerCase();
  return lower.startsWith(".") || lower.startsWith("$") || lower === "appdata" || lower === "application data";
};
const homeAppData = (segment: string) => {
  const lower = segment.toLowerCase();
  return lower.startsWith(".") || lower === "appdata" || lower === "library" || lower === "application data";
};

/** The user whose removable volumes count as mounted volumes: the last segment of the home folder. */
/** Where a command runs and whose home it sees, for reading its paths. */
function commandContext(call: ToolCall, policy: PermissionPolicy): { home?: string; cwd?: string } {
  const cwd = str(call.args.cwd);
  return { home: policy.homePath, cwd: cwd === "" ? undefined : cwd };
}

function userOfHome(home: string | undefined): string | null {
  if (!home) return null;
  const name = baseName(home);
  return name === "" ? null : name;
}

export class PermissionGate {
  readonly remembered: Set<string>;

  constructor(
    private readonly ask: AskPermission,
    private readonly policy: PermissionPolicy,
    remembered?: Set<string>,
  ) {
    this.remembered = remembered ?? new Set();
  }

  mode(): PermissionMode {
    return this.policy.currentMode() === "full" ? "full" : "consequence";
  }

  asksNothing(): boolean {
    return this.mode() === "full";
  }

  // ---- Roots -----------------------------------------------------------------------------------

  /** The guard root of one path, or null when it has none. */
  rootOf(path: string): string | null {
    const normalized = normalizePath(path.trim());
    if (normalized === null) return null;
    const { workspacePath, homePath } = this.policy;
    if (workspacePath && isInside(normalized, workspacePath)) return workspacePath;
    if (!homePath) return null;
    if (isInside(normalized, homePath)) {
      return segmentsBelow(normalized, homePath).some(homeAppData) ? null : homePath;
    }
    const root = pathRoot(normalized)!;
    const segments = normalized
      .slice(root.root.length)
      .split(/[\\/]+/)
      .filter((segment) => segment !== "");
    if (root.root === "\\\\") return null;
    if (root.root !== "/") {
      // A drive path: the drive root unless a system folder or a hidden or app-data segment.
      if (segments.length > 0 && DRIVE_SYSTEM.has(segments[0].toLowerCase())) return null;
      if (segments.some(hiddenOrAppData)) return null;
      return root.root;
    }
    return this.volumeRoot(segments);
  }

  /** "/Volumes/<name>", "/media/<user>/<name>", "/run/media/<user>/<name>", "/mnt/<name>": the volume itself. */
  private volumeRoot(segments: string[]): string | null {
    const user = userOfHome(this.policy.homePath);
    let depth = 0;
    if (segments[0] === "Volumes" && segments.length >= 2) depth = 2;
    else if (segments[0] === "mnt" && segments.length >= 2) depth = 2;
    else if (segments[0] === "media" && user !== null && segments[1] === user && segments.length >= 3) depth = 3;
    else if (segments[0] === "run" && segments[1] === "media" && user !== null && segments[2] === user && segments.length >= 4) depth = 4;
    if (depth === 0) return null;
    const inside = segments.slice(depth);
    if (inside.length > 0 && UNIX_TOP.has(inside[0].toLowerCase())) return null;
    if (segments.slice(depth - 1).some(hiddenOrAppData)) return null;
    return `/${segments.slice(0, depth).join("/")}`;
  }

  /** The guard roots of a call, each once, in first-seen order; null when any path has none or there are no paths. */
  guardRoots(call: ToolCall): string[] | null {
    const paths = callPaths(call);
    if (paths.length === 0) return null;
    const roots: string[] = [];
    const seen = new Set<string>();
    for (const path of paths) {
      const root = this.rootOf(path);
      if (root === null) return null;
      const key = comparablePath(root) ?? root;
      if (!seen.has(key)) {
        seen.add(key);
        roots.push(root);
      }
    }
    return roots;
  }

  workspaceGuardFor(call: ToolCall): string | null {
    if (this.mode() === "full") return null;
    if (!carriesWorkspaceGuard(call.name)) return null;
    const roots = this.guardRoots(call);
    return roots === null || roots.length === 0 ? null : roots.join("\n");
  }

  isAttachedByPerson(call: ToolCall): boolean {
    const path = str(call.args.path);
    if (path === "") return false;
    return (this.policy.attachedPaths?.() ?? []).some((attached) => isInside(path, attached));
  }

  // ---- Consequences --------------------------------------------------------------------------------

  /** Whether the call is asked in every mode but "full" and never remembered; opening a file asks the core what it is. */
  async isConsequential(call: ToolCall): Promise<boolean> {
    if (this.consequentialByText(call)) return true;
    // A file for the phone that the task neither made nor was given is the user's to send.
    if (call.name === "send_to_phone") return nonEmptyStrings(call.args.paths).some((path) => this.policy.ownFile?.(path.trim()) !== true);
    // A program started by a bare name that is no installed application (poweroff, a launcher saved on
    // the desktop) is the user's to start.
    if (call.name === "open_application") {
      const installed = await (this.policy.installedApplication?.(str(call.args.application).trim()) ?? Promise.resolve(null)).catch(() => null);
      return installed !== true;
    }
    if (call.name === "open_file" || call.name === "open_folder") {
      const path = str(call.args.path);
      if (looksExecutable(path)) return true;
      if (this.policy.probeFile === undefined) return false;
      const info = await this.policy.probeFile(path).catch(() => null);
      return info === null || info.executable || info.type === "symlink";
    }
    return false;
  }

  /** The part of the consequence test that the call's text alone decides. */
  consequentialByText(call: ToolCall): boolean {
    if (gateClass(call.name) === "consequential" || call.name === COST_CHECKPOINT) return true;
    if (call.name === "run_command") {
      const command = str(call.args.command);
      return isDestructiveCommand(command, commandContext(call, this.policy)) || killsProgramsByName(command) || writesRegistry(command);
    }
    if (call.name === "delete_file") return isBroadPath(str(call.args.path));
    if (call.name === "keyboard_hotkey" || call.name === "keyboard_press") {
      const combination = keyCombination(call);
      return combination !== null && combination in DANGEROUS_HOTKEYS;
    }
    if (call.name === "open_application") return applicationIsPath(str(call.args.application));
    return isFormSubmission(call);
  }

  isComputerUseCall(call: ToolCall, consequential = this.consequentialByText(call)): boolean {
    return !consequential && (toolGroupOf(call.name) === "computer" || call.name === "open_url");
  }

  canAllowUntilTaskEnd(call: ToolCall, consequential = this.consequentialByText(call)): boolean {
    return call.name !== "send_to_model" && !consequential;
  }

  // ---- Permission keys -------------------------------------------------------------------------------

  /** The folders a remembered file-tool answer covers: the parents of the call's paths (a folder argument itself for folder tools). */
  private grantFolders(call: ToolCall): string[] | null {
    const folders: string[] = [];
    for (const path of callPaths(call)) {
      const comparable = comparablePath(path);
      if (comparable === null) return null;
      const index = comparable.lastIndexOf("/");
      folders.push(index <= 0 ? "/" : comparable.slice(0, index));
    }
    return folders.length === 0 ? null : folders;
  }

  /** The keys a remembered answer to this call stores; empty when nothing may be remembered. */
  permissionKeys(call: ToolCall): string[] {
    if (call.name === "look_at_screen" || call.name === "look_at_image") return [call.name];
    if (call.name === "run_command") return [`run_command:${str(call.args.command).trim().replace(/\s+/g, " ")}`];
    if (call.name === "keyboard_hotkey") return [`keyboard_hotkey:${keyCombination(call) ?? ""}`];
    if (call.name === "browser_upload") return [`browser_upload:${comparablePath(str(call.args.path)) ?? str(call.args.path)}`];
    if (call.name === "keyboard_type" && call.args.press_enter === true) return ["computer:type-and-enter"];
    if (toolGroupOf(call.name) === "computer") return ["computer"];
    if (onFiles(call.name)) {
      const folders = this.grantFolders(call);
      return folders === null ? [] : [...new Set(folders.map((folder) => `${call.name}@${folder}`))];
    }
    return [call.name];
  }

  /** Whether a remembered answer covers the call. */
  private rememberedFor(call: ToolCall): boolean {
    if (onFiles(call.name)) {
      const paths = callPaths(call);
      if (paths.length === 0) return false;
      const prefix = `${call.name}@`;
      const folders = [...this.remembered].filter((key) => key.startsWith(prefix)).map((key) => key.slice(prefix.length));
      return paths.every((path) => {
        const comparable = comparablePath(path);
        return comparable !== null && folders.some((folder) => comparable === folder || comparable.startsWith(folder.endsWith("/") ? folder : `${folder}/`));
      });
    }
    const keys = this.permissionKeys(call);
    return keys.length > 0 && keys.every((key) => this.remembered.has(key));
  }

  /** What the consequence rule allows without a card. */
  private allowedByRule(call: ToolCall): boolean {
    if (gateClass(call.name) === "input") return false;
    if (toolGroupOf(call.name) === "computer") return true;
    // A draft carries its attachments to the mailbox, where anyone who sees the draft gets them.
    if (call.name === "email_draft") return nonEmptyStrings(call.args.attachments).every((path) => this.ownAttachment(path));
    if (gateClass(call.name) === "allowed") return true;
    if (call.name === "email_move") return !/(^|[^а-яё])(корзин|trash|deleted|удал)/.test(str(call.args.folder).toLowerCase());
    if (onFiles(call.name)) return this.guardRoots(call) !== null;
    return false;
  }

  /** A file the task may attach without asking: its own (made, given, in the work folder). */
  private ownAttachment(path: string): boolean {
    const own = this.policy.ownFile?.(path.trim());
    if (own !== undefined) return own;
    return this.policy.workspacePath !== undefined && isInside(path.trim(), this.policy.workspacePath);
  }

  // ---- Deciding ---------------------------------------------------------------------------------------

  async authorize(call: ToolCall): Promise<boolean> {
    const definition = toolByName(call.name);
    if (definition === undefined) return false;
    if (this.mode() === "full") {
      if (call.name !== "email_send") return true;
      return this.askFor(call, definition.risk, true);
    }
    const site = this.policy.userBrowserSite?.(call) ?? null;
    if (site !== null && !this.remembered.has(`user-browser:${site}`)) {
      const texts = currentDictionary().agent.permissions;
      const answer = await this.safeAsk({
        call,
        risk: "confirm",
        title: texts.title.userBrowserSite(site),
        note: texts.note.userBrowserSite,
        command: null,
        details: callDetails(call),
        canRemember: false,
      });
      if (!answer.allowed) return false;
      this.remembered.add(`user-browser:${site}`);
    }
    const consequential = await this.isConsequential(call);
    if (definition.risk === "safe" && !consequential) return true;
    if (!consequential) {
      if (call.name === "look_at_image" && this.isAttachedByPerson(call)) return true;
      if (this.rememberedFor(call)) return true;
      if (this.isComputerUseCall(call, false) && this.policy.computerUseGranted?.() === true) return true;
      if (call.name !== "look_at_screen" && call.name !== "look_at_image" && this.allowedByRule(call)) return true;
    }
    return this.askFor(call, definition.risk === "safe" ? "dangerous" : definition.risk, consequential);
  }

  private async askFor(call: ToolCall, risk: Risk, consequential: boolean): Promise<boolean> {
    // A stored draft's card names what the mailbox holds, not what the call says.
    const draft = sendsDraft(call) ? await (this.policy.probeDraft?.(call) ?? Promise.resolve(null)).catch(() => null) : undefined;
    const card = this.permissionCard(call, draft);
    const scope = onFiles(call.name) ? this.grantFolders(call) : null;
    const answer = await this.safeAsk({
      call,
      risk,
      ...card,
      computerUse: this.isComputerUseCall(call, consequential),
      canRemember: this.canAllowUntilTaskEnd(call, consequential),
      ...(scope === null ? {} : { scope }),
    });
    if (answer.allowed && answer.remember && !consequential) {
      for (const key of this.permissionKeys(call)) this.remembered.add(key);
    }
    return answer.allowed;
  }

  /** A card closed without a decision, or any failure of the question, counts as refused. */
  private async safeAsk(request: PermissionRequest): Promise<PermissionAnswer> {
    try {
      const answer = await this.ask(request);
      return { allowed: answer?.allowed === true, remember: answer?.remember === true };
    } catch {
      return { allowed: false, remember: false };
    }
  }

  // ---- The card --------------------------------------------------------------------------------------

  permissionCard(call: ToolCall, draft?: DraftFacts | null): { title: string; note: string | null; command: string | null; details: string } {
    return {
      title: cardTitle(call, this.policy, draft),
      note: cardNote(call, this.policy, draft, (path) => this.ownAttachment(path)),
      command: call.name === "run_command" ? str(call.args.command).trim() || null : null,
      details: callDetails(call),
    };
  }
}

// ---- Card texts --------------------------------------------------------------------------------------------

/** The tool name, then "<key>: <value>" per argument, each cut to 400 characters. */
export function callDetails(call: ToolCall): string {
  const lines = [call.name];
  for (const [key, value] of Object.entries(call.args)) {
    const text = typeof value === "string" ? value : JSON.stringify(value);
    const line = `${key}: ${text}`;
    lines.push(line.length > 400 ? `${line.slice(0, 400)}…` : line);
  }
  return lines.join("\n");
}

function quotedName(value: unknown): string {
  return currentDictionary().agent.quote(baseName(str(value)));
}

function windowName(window: KnownWindow | undefined, fallback: string): string {
  const texts = currentDictionary().agent;
  if (window === undefined) return fallback;
  const app = window.app ? window.app.charAt(0).toUpperCase() + window.app.slice(1) : texts.permissions.someApp;
  const title = window.title?.trim() ?? "";
  if (title === "" || title.toLowerCase() === window.app.toLowerCase()) return app;
  return `${app} ${texts.quote(title.length > 72 ? `${title.slice(0, 72)}…` : title)}`;
}

function windowOf(call: ToolCall, policy: PermissionPolicy): KnownWindow | undefined {
  const windows = policy.knownWindows?.() ?? [];
  const id = call.args.window_id;
  if (id !== undefined) return windows.find((window) => String(window.id) === String(id));
  return undefined;
}

function windowAt(x: unknown, y: unknown, policy: PermissionPolicy): KnownWindow | undefined {
  if (typeof x !== "number" || typeof y !== "number") return undefined;
  return (policy.knownWindows?.() ?? []).find(
    (window) =>
      window.bounds !== undefined &&
      x >= window.bounds.x &&
      y >= window.bounds.y &&
      x < window.bounds.x + window.bounds.width &&
      y < window.bounds.y + window.bounds.height,
  );
}

function cardTitle(call: ToolCall, policy: PermissionPolicy, draft?: DraftFacts | null): string {
  const texts = currentDictionary().agent.permissions;
  const t = texts.title;
  const a = call.args;
  const name = (key = "path") => quotedName(a[key]);
  if (isFormSubmission(call)) return t.submitForm;
  const someWindow = texts.someApp;
  switch (call.name) {
    case "list_directory":
      return t.listDirectory(name());
    case "search_files":
      return t.searchFiles(name());
    case "read_file":
      return t.readFile(name());
    case "read_pdf":
    case "read_xlsx":
    case "read_docx":
    case "xlsx_inspect":
    case "csv_read":
      return t.readDocument(name());
    case "table_query":
      return t.tableQuery(name());
    case "table_query_to_xlsx":
      return t.tableQueryToXlsx(name("output"));
    case "csv_to_xlsx":
      return t.csvToXlsx(name());
    case "duplicates_report":
      return t.duplicatesReport(name());
    case "remove_duplicates":
      return t.removeDuplicates(name());
    case "write_file":
      return t.writeFile(name());
    case "edit_file":
      return a.output ? t.editFileCopy(name("output")) : t.editFile(name());
    case "xlsx_edit":
      return a.output ? t.xlsxEditCopy(name("output")) : t.xlsxEdit(name());
    case "docx_edit":
      return a.output ? t.docxEditCopy(name("output")) : t.docxEdit(name());
    case "video_setup":
      return t.videoSetup;
    case "video_project":
      return t.videoProject(name());
    case "video_preview":
      return t.videoPreview;
    case "video_render":
      return t.videoRender(name());
    case "create_xlsx":
      return t.createXlsx(name());
    case "csv_write":
      return t.csvWrite(name());
    case "create_docx":
      return t.createDocx(name());
    case "create_directory":
      return t.createDirectory(name());
    case "extract_archive":
      return t.extractArchive(name());
    case "file_info":
      return t.fileInfo(name());
    case "find_duplicates":
      return t.findDuplicates(name());
    case "print_file":
      return t.printFile(name());
    case "delete_file":
      return t.deleteFile(name());
    case "restore_file_backup":
      return t.restoreFileBackup(name());
    case "open_file":
      return t.openFile(name());
    case "open_folder":
      return t.openFolder(name());
    case "browser_upload":
      return t.browserUpload;
    case "docx_compare":
      return t.docxCompare;
    case "word_compare":
      return t.wordCompare;
    case "pdf_pages": {
      const operation = str(a.operation);
      if (operation === "merge") return t.pdfMerge(name("destination"));
      if (operation === "extract") return t.pdfExtract(name("destination"));
      if (operation === "delete") return t.pdfDelete(name());
      if (operation === "split") return t.pdfSplit(name());
      if (operation === "rotate") return t.pdfRotate(name());
      return t.pdfView(name());
    }
    case "copy_file":
      return t.copyFile(name("from"));
    case "move_file":
      return t.moveFile(name("from"));
    case "rename_file":
      return t.renameFile(name());
    case "create_archive":
      return t.createArchive(name("destination"));
    case "batch_rename":
      return a.apply === true ? t.batchRename(0) : t.batchRenamePlan;
    case "apply_file_plan":
      return a.apply === true ? t.applyFilePlan(Array.isArray(a.moves) ? a.moves.length : 0) : t.applyFilePlanDraft;
    case "email_get_attachment":
      return t.emailAttachment;
    case "email_draft":
      return t.emailDraft;
    case "email_send": {
      if (sendsDraft(call)) return draft ? t.emailSend(draft.recipients.join(", ")) : t.emailSendDraft;
      return t.emailSend([...addressTexts(a.recipients), ...addressTexts(a.cc), ...addressTexts(a.bcc)].join(", "));
    }
    case "email_move":
      return t.emailMove;
    case "open_application":
      return t.openApplication(baseName(str(a.application)));
    case "mouse_click":
    case "mouse_double_click":
      return t.click(windowName(windowAt(a.x, a.y, policy), someWindow));
    case "look_at_screen":
      if (a.window_id !== undefined) return t.screenWindow(windowName(windowOf(call, policy), someWindow));
      return a.region !== undefined ? t.screenRegion : t.screenFull;
    case "look_at_image":
      return a.path ? t.imageFromFile(name()) : t.image;
    case "excel_read":
      return t.excelRead(str(a.book));
    case "excel_apply":
      return t.excelApply(str(a.book));
    case "excel_save": {
      const format = str(a.format);
      if (format === "pdf") return t.excelSavePdf(name("output"));
      if (format === "csv") return t.excelSaveCsv(name("output"));
      return a.output ? t.excelSaveAs(name("output")) : t.excelSave(str(a.book));
    }
    case "excel_print":
      return t.excelPrint(str(a.book));
    case "excel_pivot":
      return t.excelPivot(str(a.book));
    case "excel_chart":
      return t.excelChart(str(a.book));
    case "word_read":
      return t.wordRead(str(a.doc));
    case "word_edit":
      return t.wordEdit(str(a.doc));
    case "word_save": {
      if (str(a.format) === "pdf") return t.wordSavePdf(name("output"));
      return a.output ? t.wordSaveAs(name("output")) : t.wordSave(str(a.doc));
    }
    case "word_print":
      return t.wordPrint(str(a.doc));
    case "convert_document":
      return t.convertDocument(name());
    case "convert_file":
      return convertTitle(call);
    case "install_program":
      return t.installProgram(programById(str(a.id))?.title ?? str(a.id));
    case "ui_tree":
    case "ui_find":
      return t.uiRead(windowName(windowOf(call, policy), someWindow));
    case "ui_click":
      return t.uiClick(windowName(windowOf(call, policy), someWindow));
    case "ui_set_value":
      return t.uiSetValue(windowName(windowOf(call, policy), someWindow));
    case "ui_read_text":
      return t.uiReadText(windowName(windowOf(call, policy), someWindow));
    case "keyboard_type":
      return t.keyboardType;
    case "keyboard_press":
    case "keyboard_hotkey":
      return t.keyboardPress((keyCombination(call) ?? "").toUpperCase());
    case "focus_window": {
      const window = windowOf(call, policy);
      if (window !== undefined) return t.focusWindow(windowName(window, someWindow));
      if (a.app) return t.focusWindow(str(a.app));
      return t.focusWindow(t.windowNumber(Number(a.window_id) || 0));
    }
    case "clipboard_read":
      return t.clipboardRead;
    case "clipboard_write":
      return t.clipboardWrite;
    case "browser_download":
      return t.browserDownload;
    case "open_url":
      return t.openUrl;
    case "connect_browser":
      return t.connectBrowser;
    case "run_command":
      return t.runCommand;
    case "excel_open_books":
      return t.excelOpenBooks;
    case "word_open_docs":
      return t.wordOpenDocs;
    case "email_accounts":
      return t.emailAccounts;
    case "email_folders":
      return t.emailFolders;
    case "email_search":
      return t.emailSearch;
    case "email_read":
      return t.emailRead;
    case "email_flag":
      return t.emailFlag;
    case "mouse_drag":
      return t.mouseDrag;
    default:
      return t.fallback;
  }
}

function convertTitle(call: ToolCall): string {
  const t = currentDictionary().agent.permissions.title.convert;
  const a = call.args;
  const paths = nonEmptyStrings(a.paths);
  const path = str(a.path);
  const subject = paths.length > 1 ? null : quotedName(path || paths[0]);
  switch (str(a.action)) {
    case "compress":
      return subject === null ? t.files(paths.length) : t.compress(subject);
    case "cut":
      return t.cut(subject ?? "");
    case "extract_audio":
      return t.extractAudio(subject ?? "");
    case "frames":
      return t.frames(subject ?? "");
    case "merge":
      return t.merge;
    case "resize":
      return t.resize(subject ?? "");
    default: {
      if (paths.length > 1) return t.files(paths.length);
      if (path !== "" && !/\.[A-Za-z0-9]{1,5}$/.test(path)) {
        const format = str(a.format).toUpperCase();
        return format === "7Z" || format === "ZIP" ? t.pack : t.filesFrom(quotedName(path));
      }
      return t.convert(subject ?? "");
    }
  }
}

function cardNote(call: ToolCall, policy: PermissionPolicy, draft: DraftFacts | null | undefined, ownAttachment: (path: string) => boolean): string | null {
  const n = currentDictionary().agent.permissions.note;
  const a = call.args;
  if (isFormSubmission(call)) return n.submitForm(destination(policy));
  switch (call.name) {
    case "delete_file":
      return isBroadPath(str(a.path)) ? n.deleteBroad : n.keepsPrevious;
    case "edit_file":
      return n.keepsPrevious;
    case "restore_file_backup":
      return n.restore;
    case "video_setup":
      return n.videoSetup;
    case "browser_upload":
      return n.upload(destination(policy));
    case "send_to_phone":
      return n.upload(n.destinationSite(currentLanguage() === "en" ? "the phone" : "телефон"));
    case "look_at_screen":
      return a.window_id !== undefined || a.region !== undefined ? n.screenPart : n.screenFull;
    case "look_at_image":
      return n.image;
    case "excel_apply":
      return n.excelApply;
    case "excel_save":
      return a.output ? n.excelSaveAs : n.excelSave;
    case "excel_print":
      return n.excelPrint;
    case "excel_pivot":
      return n.excelPivot;
    case "excel_chart":
      return n.excelChart;
    case "word_edit":
      return n.wordEdit;
    case "word_save":
      return str(a.format) === "pdf" ? n.wordSavePdf : a.output ? n.wordSaveAs : n.wordSave;
    case "word_compare":
      return n.wordCompare;
    case "word_print":
      return n.wordPrint;
    case "convert_document":
      return n.convertDocument;
    case "convert_file":
      return n.convertFile;
    case "open_application":
      return n.applicationNotInstalled;
    case "install_program": {
      const entry = programById(str(a.id));
      return entry === undefined ? n.notInCatalog : programCardNote(entry, str(a.reason).trim());
    }
    case "email_send": {
      if (!sendsDraft(call)) return withAttachments(n.emailSend, nonEmptyStrings(a.attachments).map(baseName));
      return draft ? withAttachments(n.emailSendDraft, draft.attachments) : n.emailDraftUnread;
    }
    case "email_draft": {
      const outside = nonEmptyStrings(a.attachments).filter((path) => !ownAttachment(path));
      return outside.length === 0 ? n.emailDraft : `${n.emailDraft} ${n.emailAttachmentsOutside(outside.join(", "))}`;
    }
    case "email_move":
      return /(^|[^а-яё])(корзин|trash|deleted|удал)/.test(str(a.folder).toLowerCase()) ? n.emailTrash : n.emailMove;
    case "email_get_attachment":
      return n.emailAttachment;
    case "open_url":
      return n.openUrl;
    case "connect_browser":
      return n.connectBrowser;
    case "browser_download":
      return n.download;
    case "open_file":
      return n.openFile;
    case "run_command": {
      const command = str(a.command);
      if (isDestructiveCommand(command, commandContext(call, policy))) return n.commandBroad;
      if (killsProgramsByName(command)) return n.commandClosesProgram;
      if (writesRegistry(command)) return n.commandRegistry;
      return n.command;
    }
    case "mouse_click":
    case "mouse_double_click":
      return windowAt(a.x, a.y, policy) === undefined ? n.clickUnknownWindow : null;
    default:
      break;
  }
  const combination = keyCombination(call);
  if (combination !== null) {
    const hotkey = DANGEROUS_HOTKEYS[combination] as keyof ReturnType<typeof currentDictionary>["agent"]["permissions"]["hotkeys"] | undefined;
    return hotkey === undefined ? null : currentDictionary().agent.permissions.hotkeys[hotkey];
  }
  if (gateClass(call.name) === "file") {
    const paths = callPaths(call);
    if (paths.length === 0) return null;
    if (!policy.workspacePath) return n.noWorkspace;
    return paths.every((path) => isInside(path, policy.workspacePath!)) ? n.insideWorkspace : n.outsideWorkspace;
  }
  return null;
}

function withAttachments(note: string, names: string[]): string {
  return names.length === 0 ? note : `${note} ${currentDictionary().agent.permissions.note.emailAttachments(names.join(", "))}`;
}

function destination(policy: PermissionPolicy): string {
  const n = currentDictionary().agent.permissions.note;
  const url = policy.currentBrowserUrl?.() ?? null;
  if (!url) return n.destinationUnknown;
  try {
    return n.destinationSite(new URL(url).host);
  } catch {
    return n.destinationPage(url.slice(0, 80));
  }
}
