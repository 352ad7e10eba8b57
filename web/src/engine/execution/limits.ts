// Per-tool time limits, stage labels and the summaries of calls and results written into the task log.
import { currentDictionary } from "../../lib/i18n/dictionary";
import { baseName } from "../paths";
import type { ToolCall, ToolResult } from "../types";

/** How long a call may run before it is cancelled. */
export function toolTimeoutMs(call: ToolCall): number {
  const name = call.name;
  if (name === "run_command") {
    const seconds = typeof call.args.timeout_seconds === "number" && Number.isFinite(call.args.timeout_seconds) ? call.args.timeout_seconds : 180;
    return Math.min(1_860_000, Math.max(30_000, seconds * 1000 + 15_000));
  }
  if (name === "install_program") return 1_260_000;
  if (name === "convert_file") return 3_660_000;
  if (name === "send_to_phone") return 900_000;
  if (name.startsWith("browser_")) return 120_000;
  if (/^(?:screen_|computer_|mouse_|keyboard_|focus_)/.test(name) || name === "take_screenshot") return 45_000;
  return 300_000;
}

type Stages = ReturnType<typeof currentDictionary>["agent"]["stages"];
const STAGE_OF: Record<string, keyof Stages> = {
  look_at_screen: "lookAtScreen", look_at_image: "lookAtImage", take_screenshot: "lookAround", list_windows: "lookAround",
  get_active_window: "lookAround", get_screen_size: "lookAround", ui_tree: "inspectWindow", ui_find: "inspectWindow",
  ui_read_text: "readWindow", ui_click: "clickInWindow", ui_set_value: "fillField", web_search: "webSearch",
  nivora_help: "nivoraHelp", browser_open: "openSite", connect_browser: "connectBrowser", open_url: "openSite",
  mouse_move: "mouse", mouse_click: "mouse", mouse_double_click: "mouse", mouse_drag: "mouse", mouse_scroll: "mouse",
  keyboard_type: "keyboard", keyboard_press: "keyboard", keyboard_hotkey: "keyboard", run_command: "command",
  clipboard_read: "clipboardRead", clipboard_write: "clipboardWrite", print_file: "print", search_files: "searchFiles",
  list_directory: "listDirectory", file_info: "fileInfo", list_file_backups: "backups", restore_file_backup: "restore",
  read_file: "readFile", read_pdf: "readPdf", pdf_pages: "pdfPages", read_docx: "readDocument", docx_edit: "editDocument",
  create_docx: "createDocument", docx_compare: "compareDocuments", convert_document: "convertDocument", convert_file: "convert",
  install_program: "installProgram", xlsx_inspect: "inspectTable", read_xlsx: "readTable", csv_read: "readTable",
  xlsx_edit: "editTable", csv_write: "writeTable", create_xlsx: "createTable", table_query: "queryTable",
  table_query_to_xlsx: "queryTable", csv_to_xlsx: "csvToXlsx", duplicates_report: "duplicatesReport",
  find_duplicates: "duplicatesReport", remove_duplicates: "removeDuplicates", batch_rename: "batchRename",
  apply_file_plan: "applyPlan", rename_file: "renameFile", copy_file: "copyFile", move_file: "moveFile",
  delete_file: "deleteFile", write_file: "writeFile", edit_file: "editFile", video_status: "videoStatus",
  video_setup: "videoSetup", video_project: "videoProject", video_preview: "videoPreview", video_render: "videoRender",
  create_directory: "createDirectory", extract_archive: "extractArchive", create_archive: "createArchive",
  open_file: "openFile", open_folder: "openFolder", open_application: "openApp", focus_window: "focusWindow",
  vacation_period: "vacation", calc: "calc", set_plan: "plan", set_task_title: "title", enable_tools: "enableTools",
  ask_user: "ask", send_to_phone: "sendToPhone", memory: "memory", email_accounts: "mailbox", email_folders: "mailbox",
  email_search: "mailSearch", email_read: "mailRead", email_get_attachment: "mailAttachment", email_draft: "mailDraft",
  email_send: "mailSend", email_move: "mailMove", email_flag: "mailFlag", email_connect: "mailConnect",
  excel_open_books: "excelBooks", excel_read: "excelRead", excel_apply: "excelEdit", excel_pivot: "excelPivot",
  excel_chart: "excelChart", excel_save: "excelSave", excel_close: "excelClose", word_open_docs: "wordDocs",
  word_read: "wordRead", word_edit: "wordEdit", word_save: "wordSave", browser_show: "browserShow",
  browser_get_page: "browserRead", browser_extract: "browserRead", browser_click: "browserClick", browser_type: "browserType",
  browser_scroll: "browserScroll", browser_wait: "browserWait",
};

/** The short line of what a call does, in the interface language. */
export function stageLabel(name: string): string {
  const stages = currentDictionary().agent.stages;
  const key = STAGE_OF[name];
  const label = key === undefined ? undefined : stages[key];
  if (typeof label === "string") return label;
  if (name.startsWith("browser_")) return stages.browser;
  if (name.startsWith("excel_")) return stages.excel;
  if (name.startsWith("word_")) return stages.word;
  if (name.startsWith("email_")) return stages.mail;
  return stages.generic;
}

/** What a call acts on, for the log: a file name, an address or a command. */
export function callTarget(call: ToolCall): string {
  const a = call.args;
  for (const key of ["path", "destination", "to", "from", "output"]) {
    if (typeof a[key] === "string" && a[key] !== "") return baseName(a[key] as string);
  }
  if (typeof a.url === "string") return a.url;
  if (typeof a.command === "string") return a.command.slice(0, 120);
  if (typeof a.application === "string") return a.application;
  return "";
}

/** The arguments' JSON, at most 700 characters. */
export function argumentSummary(call: ToolCall): string {
  const text = JSON.stringify(call.args);
  return text.length > 700 ? `${text.slice(0, 700)}…[truncated]` : text;
}

/** The error, or the data's JSON cut to 500 characters. */
export function resultSummary(result: ToolResult): string {
  if (!result.ok) return result.error ?? "";
  const text = JSON.stringify(result.data ?? null) ?? "";
  return text.length > 500 ? `${text.slice(0, 500)}…` : text;
}
