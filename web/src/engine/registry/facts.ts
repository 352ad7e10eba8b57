// The engine's facts of every tool, keyed by its name: what the model's schema (definitions.ts) does not say
// and the core's manifest (served.ts: path arguments, results) does not know. The engine's tables read
// them from here — the skill groups' members, the permission gate's classes, the change list's readings,
// the source copies, the checks' produced files, the time limits, the stage labels, where a tool runs and
// the paths of the engine's own tools — so a tool added to the core's registry needs its schema and one
// entry here; facts.test.ts fails for a manifest tool without one.
import type { SourceCopyRule } from "../changes/source-copy";
import type { StageKey } from "../execution/stage-labels";
import type { GroupId } from "./groups";
import type { PathArgument } from "./served";

/**
 * How the permission gate treats the tool beside its risk:
 * - "file": works on the files of its path arguments; a remembered answer covers the folders its card
 *   showed, the consequence rule allows it when every path has a guard root, and its card says whether
 *   the paths lie in the work folder;
 * - "opening": opens or saves a file at a path; as "file", without the card's work-folder note;
 * - "allowed": the consequence rule allows it (reading, the live Office tools, mail reading and drafting);
 * - "input": drives the mouse or keyboard, so it is asked unless the user's computer-use consent stands;
 * - "consequential": asked in every mode but "full" and never remembered.
 */
export type GateClass = "file" | "opening" | "allowed" | "input" | "consequential";

/**
 * How a successful call shows in the task's list of changes (changes/file-changes.ts reads each one);
 * "none" for a tool that writes paths the list deliberately leaves out.
 */
export type ChangeReading =
  | "written"
  | "output"
  | "edited"
  | "downloaded"
  | "saved"
  | "savedOrPath"
  | "converted"
  | "convertedFiles"
  | "pages"
  | "moved"
  | "renamed"
  | "renamedInBatch"
  | "planMoves"
  | "deleted"
  | "duplicatesRemoved"
  | "folder"
  | "restored"
  | "unpacked"
  | "none";

/** What a produced file is to the planned checks: the tool's `path` argument names it too. */
export type ProducedKind = "created" | "moved" | "unpacked" | "changed";

export interface ToolFacts {
  /** The skill group the tool belongs to; none for the core tools every task has. */
  group?: GroupId;
  /** The feature flag that governs it when not its group's. */
  feature?: string;
  /** The line of the task log, the chat's steps and the panel while a call runs. */
  stage: StageKey;
  gate?: GateClass;
  /** How long a call may run before it is cancelled; 300 s when not given (run_command's follows its arguments). */
  timeoutMs?: number;
  change?: ChangeReading;
  /** A file it writes is not the task's own creation when a later call would write over it. */
  notOwnForCopies?: true;
  /** The rule under which a call writing into the user's existing file writes a copy instead. */
  sourceCopy?: SourceCopyRule;
  produces?: ProducedKind;
  /** The page runs it itself, or over several core calls; the core otherwise (or the engine, for an internal tool). */
  runs?: "page" | "composite";
  /** The path arguments of a tool the engine runs itself; the core's tools have theirs in the manifest. */
  paths?: readonly PathArgument[];
}

export const TOOL_FACTS: Readonly<Record<string, ToolFacts>> = {
  set_task_title: { stage: "title" },
  set_plan: { stage: "plan" },
  enable_tools: { stage: "enableTools" },
  ask_user: { stage: "ask" },
  memory: { stage: "memory", feature: "memory" },
  send_to_phone: { stage: "sendToPhone", timeoutMs: 900_000, runs: "page", paths: [{ key: "paths[]", use: "read" }] },
  web_search: { stage: "webSearch", feature: "webSearch" },
  nivora_help: { stage: "nivoraHelp", runs: "page" },
  list_directory: { stage: "listDirectory", gate: "file", feature: "filesystem" },
  search_files: { stage: "searchFiles", gate: "file", feature: "filesystem" },
  file_info: { group: "files", stage: "fileInfo", gate: "file" },
  find_duplicates: { group: "files", stage: "searchFiles", gate: "file" },
  remove_duplicates: {
    group: "files",
    stage: "removeDuplicates",
    gate: "file",
    change: "duplicatesRemoved",
    runs: "composite",
    paths: [{ key: "path", use: "write" }],
  },
  duplicates_report: {
    group: "files",
    stage: "duplicatesReport",
    gate: "file",
    change: "output",
    sourceCopy: { pathArg: "output", copyArg: "output", kind: "overwrite" },
    runs: "composite",
    paths: [
      { key: "path", use: "read" },
      { key: "output", use: "write" },
    ],
  },
  batch_rename: { group: "files", stage: "batchRename", gate: "file", change: "renamedInBatch" },
  apply_file_plan: {
    group: "files",
    stage: "applyPlan",
    gate: "file",
    change: "planMoves",
    produces: "changed",
    runs: "composite",
    paths: [
      { key: "moves[].from", use: "write" },
      { key: "moves[].to", use: "write" },
    ],
  },
  read_file: { stage: "readFile", gate: "file", feature: "filesystem" },
  write_file: {
    group: "files",
    stage: "writeFile",
    gate: "file",
    change: "written",
    sourceCopy: { pathArg: "path", copyArg: "path", kind: "overwrite" },
    produces: "created",
  },
  edit_file: {
    group: "files",
    stage: "editFile",
    gate: "file",
    change: "edited",
    notOwnForCopies: true,
    sourceCopy: { pathArg: "path", copyArg: "output", kind: "edit" },
    produces: "changed",
  },
  copy_file: { group: "files", stage: "copyFile", gate: "file", change: "written", produces: "created" },
  move_file: { group: "files", stage: "moveFile", gate: "file", change: "moved", produces: "moved" },
  rename_file: { group: "files", stage: "renameFile", gate: "file", change: "renamed", produces: "moved" },
  create_directory: { group: "files", stage: "createDirectory", gate: "file", change: "folder", produces: "created" },
  delete_file: { group: "files", stage: "deleteFile", gate: "file", change: "deleted" },
  list_file_backups: { group: "files", stage: "backups" },
  restore_file_backup: { group: "files", stage: "restore", gate: "file", change: "restored" },
  extract_archive: { group: "files", stage: "extractArchive", gate: "file", change: "unpacked", produces: "unpacked" },
  create_archive: { group: "files", stage: "createArchive", gate: "file", change: "written", produces: "created" },
  read_pdf: { group: "pdf", stage: "readPdf", gate: "file" },
  pdf_pages: { group: "pdf", stage: "pdfPages", gate: "file", change: "pages", sourceCopy: { pathArg: "path", copyArg: "destination", kind: "edit" } },
  xlsx_inspect: { group: "xlsx", stage: "inspectTable", gate: "file" },
  read_xlsx: { group: "xlsx", stage: "readTable", gate: "file" },
  table_query: { group: "xlsx", stage: "queryTable", gate: "file" },
  xlsx_edit: {
    group: "xlsx",
    stage: "editTable",
    gate: "file",
    change: "written",
    sourceCopy: { pathArg: "path", copyArg: "output", kind: "edit" },
    produces: "changed",
  },
  csv_read: { group: "xlsx", stage: "readTable", gate: "file" },
  csv_write: {
    group: "xlsx",
    stage: "writeTable",
    gate: "file",
    change: "written",
    sourceCopy: { pathArg: "path", copyArg: "path", kind: "overwrite" },
    produces: "created",
  },
  read_docx: { group: "docx", stage: "readDocument", gate: "file" },
  docx_edit: {
    group: "docx",
    stage: "editDocument",
    gate: "file",
    change: "written",
    sourceCopy: { pathArg: "path", copyArg: "output", kind: "edit" },
    produces: "changed",
  },
  docx_compare: { group: "docx", stage: "compareDocuments", gate: "file" },
  create_xlsx: {
    group: "xlsx",
    stage: "createTable",
    gate: "file",
    change: "written",
    sourceCopy: { pathArg: "path", copyArg: "path", kind: "overwrite" },
    produces: "created",
  },
  table_query_to_xlsx: {
    group: "xlsx",
    stage: "queryTable",
    gate: "file",
    change: "output",
    sourceCopy: { pathArg: "output", copyArg: "output", kind: "overwrite" },
    produces: "created",
    runs: "composite",
    paths: [
      { key: "path", use: "read" },
      { key: "output", use: "write" },
    ],
  },
  csv_to_xlsx: {
    group: "xlsx",
    stage: "csvToXlsx",
    gate: "file",
    change: "output",
    sourceCopy: { pathArg: "output", copyArg: "output", kind: "overwrite" },
    produces: "created",
    runs: "composite",
    paths: [
      { key: "path", use: "read" },
      { key: "output", use: "write" },
    ],
  },
  create_docx: {
    group: "docx",
    stage: "createDocument",
    gate: "file",
    change: "written",
    sourceCopy: { pathArg: "path", copyArg: "path", kind: "overwrite" },
    produces: "created",
  },
  browser_open: { group: "browser", stage: "openSite", timeoutMs: 120_000 },
  browser_show: { group: "browser", stage: "browserShow", timeoutMs: 120_000 },
  open_url: { group: "browser", stage: "openSite" },
  browser_get_page: { group: "browser", stage: "browserRead", timeoutMs: 120_000 },
  browser_click: { group: "browser", stage: "browserClick", timeoutMs: 120_000 },
  browser_type: { group: "browser", stage: "browserType", timeoutMs: 120_000 },
  browser_press_key: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_hover: { group: "browser", stage: "browserClick", timeoutMs: 120_000 },
  browser_select: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_scroll: { group: "browser", stage: "browserScroll", timeoutMs: 120_000 },
  browser_drag: { group: "browser", stage: "browserClick", timeoutMs: 120_000 },
  browser_wait: { group: "browser", stage: "browserWait", timeoutMs: 120_000 },
  browser_back: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_forward: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_reload: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_new_tab: { group: "browser", stage: "openSite", timeoutMs: 120_000 },
  browser_list_tabs: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_switch_tab: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_close_tab: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_screenshot: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_extract: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_get_network_summary: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_get_cookies_metadata: { group: "browser", stage: "browser", timeoutMs: 120_000 },
  browser_download: { group: "browser", stage: "browser", gate: "opening", timeoutMs: 120_000, change: "downloaded", notOwnForCopies: true },
  browser_upload: { group: "browser", stage: "browser", gate: "consequential", timeoutMs: 120_000 },
  connect_browser: { group: "browser", stage: "connectBrowser" },
  get_screen_size: { group: "computer", stage: "lookAround" },
  list_windows: { group: "computer", stage: "lookAround" },
  get_active_window: { group: "computer", stage: "lookAround" },
  take_screenshot: { group: "computer", stage: "lookAtScreen", timeoutMs: 45_000 },
  look_at_screen: { group: "computer", stage: "lookAtScreen", feature: "vision" },
  look_at_image: { group: "files", stage: "lookAtImage", feature: "vision" },
  excel_open_books: { group: "excel_app", stage: "excelBooks", gate: "allowed" },
  excel_read: { group: "excel_app", stage: "excelRead", gate: "allowed" },
  excel_apply: { group: "excel_app", stage: "excelEdit", gate: "allowed", produces: "changed" },
  excel_pivot: { group: "excel_app", stage: "excelPivot", gate: "allowed" },
  excel_chart: { group: "excel_app", stage: "excelChart", gate: "allowed" },
  excel_save: { group: "excel_app", stage: "excelSave", change: "saved", sourceCopy: { pathArg: "book", copyArg: "as_copy", kind: "live" } },
  excel_print: { group: "excel_app", stage: "print" },
  excel_close: { group: "excel_app", stage: "excelClose" },
  word_open_docs: { group: "word_app", stage: "wordDocs", gate: "allowed" },
  word_read: { group: "word_app", stage: "wordRead", gate: "allowed" },
  word_edit: { group: "word_app", stage: "wordEdit", gate: "allowed", produces: "changed" },
  word_compare: { group: "word_app", stage: "compareDocuments", change: "savedOrPath" },
  word_save: { group: "word_app", stage: "wordSave", change: "savedOrPath", sourceCopy: { pathArg: "doc", copyArg: "as_copy", kind: "live" } },
  word_print: { group: "word_app", stage: "print" },
  ui_tree: { group: "computer", stage: "inspectWindow", feature: "uiAutomation" },
  ui_find: { group: "computer", stage: "inspectWindow", feature: "uiAutomation" },
  ui_click: { group: "computer", stage: "clickInWindow", gate: "input", feature: "uiAutomation" },
  ui_set_value: { group: "computer", stage: "fillField", gate: "input", feature: "uiAutomation" },
  ui_read_text: { group: "computer", stage: "readWindow", feature: "uiAutomation" },
  focus_window: { group: "computer", stage: "focusWindow", gate: "input", timeoutMs: 45_000 },
  mouse_move: { group: "computer", stage: "mouse", timeoutMs: 45_000 },
  mouse_click: { group: "computer", stage: "mouse", gate: "input", timeoutMs: 45_000 },
  mouse_double_click: { group: "computer", stage: "mouse", gate: "input", timeoutMs: 45_000 },
  mouse_drag: { group: "computer", stage: "mouse", gate: "input", timeoutMs: 45_000 },
  mouse_scroll: { group: "computer", stage: "mouse", timeoutMs: 45_000 },
  keyboard_type: { group: "computer", stage: "keyboard", gate: "input", timeoutMs: 45_000 },
  keyboard_press: { group: "computer", stage: "keyboard", gate: "input", timeoutMs: 45_000 },
  keyboard_hotkey: { group: "computer", stage: "keyboard", gate: "input", timeoutMs: 45_000 },
  open_application: { group: "desktop", stage: "openApp", gate: "allowed" },
  open_file: { group: "desktop", stage: "openFile", gate: "opening" },
  open_folder: { group: "desktop", stage: "openFolder", gate: "opening" },
  get_running_apps: { group: "desktop", stage: "lookAround" },
  get_system_info: { stage: "lookAround" },
  clipboard_read: { group: "desktop", stage: "clipboardRead" },
  clipboard_write: { group: "desktop", stage: "clipboardWrite" },
  convert_file: { group: "convert", stage: "convert", gate: "file", timeoutMs: 3_660_000, change: "convertedFiles", feature: "convertFile" },
  install_program: { group: "convert", stage: "installProgram", gate: "consequential", timeoutMs: 1_260_000, feature: "convertFile" },
  installed_apps: { group: "desktop", stage: "lookAround" },
  default_app_for: { group: "desktop", stage: "lookAround" },
  print_file: { group: "desktop", stage: "print" },
  convert_document: { group: "convert", stage: "convertDocument", gate: "file", change: "converted", feature: "convertDocuments" },
  email_accounts: { group: "email", stage: "mailbox", gate: "allowed" },
  email_connect: { group: "email", stage: "mailConnect" },
  email_folders: { group: "email", stage: "mailbox", gate: "allowed" },
  email_search: { group: "email", stage: "mailSearch", gate: "allowed" },
  email_read: { group: "email", stage: "mailRead", gate: "allowed" },
  email_get_attachment: { group: "email", stage: "mailAttachment", gate: "opening", change: "downloaded" },
  email_draft: { group: "email", stage: "mailDraft", gate: "allowed" },
  email_send: { group: "email", stage: "mailSend", gate: "consequential" },
  email_move: { group: "email", stage: "mailMove" },
  email_flag: { group: "email", stage: "mailFlag", gate: "allowed" },
  validate_ids: { group: "ru_office", stage: "calc" },
  calc: { stage: "calc" },
  amount_in_words: { group: "ru_office", stage: "calc" },
  finance_query: { group: "finance", stage: "financeQuery", runs: "page" },
  finance_add: { group: "finance", stage: "financeAdd", runs: "page" },
  finance_edit: { group: "finance", stage: "financeEdit", produces: "changed", runs: "page" },
  finance_account: { group: "finance", stage: "financeAccount", runs: "page" },
  notes_query: { group: "notes", stage: "notesQuery", runs: "page" },
  notes_add: { group: "notes", stage: "notesWrite", runs: "page" },
  notes_edit: { group: "notes", stage: "notesWrite", produces: "changed", runs: "page" },
  calendar_query: { group: "calendar", stage: "calendarQuery", runs: "page" },
  calendar_add: { group: "calendar", stage: "calendarWrite", runs: "page" },
  calendar_edit: { group: "calendar", stage: "calendarWrite", produces: "changed", runs: "page" },
  vat_calc: { group: "ru_office", stage: "calc" },
  business_days: { group: "ru_office", stage: "calc" },
  vacation_period: { group: "ru_office", stage: "vacation" },
  format_ru: { group: "ru_office", stage: "calc" },
  video_status: { group: "video", stage: "videoStatus" },
  video_setup: { group: "video", stage: "videoSetup", gate: "consequential" },
  // The video project and its preview are the video tools' own files, not changes of the user's to undo.
  video_project: { group: "video", stage: "videoProject", gate: "file", change: "none" },
  video_preview: { group: "video", stage: "videoPreview", gate: "file", change: "none" },
  video_render: { group: "video", stage: "videoRender", gate: "file", change: "output", notOwnForCopies: true },
  run_command: { group: "shell", stage: "command" },
};

const BY_NAME = new Map<string, ToolFacts>(Object.entries(TOOL_FACTS));

/** The facts of a tool, or undefined for a name the engine does not declare. */
export const toolFacts = (name: string): ToolFacts | undefined => BY_NAME.get(name);
