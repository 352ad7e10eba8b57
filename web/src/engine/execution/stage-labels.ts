// The short line of what a tool call does (its stage), one table for the task log, the chat's steps and the panel.
import { currentDictionary } from "../../lib/i18n/dictionary";

type StageKey = Exclude<keyof ReturnType<typeof currentDictionary>["agent"]["stages"], "installAdmin">;

const EXACT: Record<string, StageKey> = {
  take_screenshot: "lookAtScreen", look_at_screen: "lookAtScreen", look_at_image: "lookAtImage",
  get_screen_size: "lookAround", get_active_window: "lookAround", get_running_apps: "lookAround", get_system_info: "lookAround",
  list_windows: "lookAround", installed_apps: "lookAround", default_app_for: "lookAround",
  email_accounts: "mailbox", email_folders: "mailbox", email_search: "mailSearch", email_read: "mailRead",
  email_get_attachment: "mailAttachment", email_draft: "mailDraft", email_send: "mailSend", email_move: "mailMove",
  email_flag: "mailFlag", email_connect: "mailConnect",
  excel_open_books: "excelBooks", excel_read: "excelRead", excel_apply: "excelEdit", excel_pivot: "excelPivot",
  excel_chart: "excelChart", excel_save: "excelSave", excel_print: "print", excel_close: "excelClose",
  word_open_docs: "wordDocs", word_read: "wordRead", word_edit: "wordEdit", word_compare: "compareDocuments",
  word_save: "wordSave", word_print: "print",
  ui_read_text: "readWindow", ui_click: "clickInWindow", ui_set_value: "fillField",
  browser_open: "openSite", browser_new_tab: "openSite", browser_show: "browserShow", browser_get_page: "browserRead",
  browser_click: "browserClick", browser_hover: "browserClick", browser_drag: "browserClick", browser_type: "browserType",
  browser_scroll: "browserScroll", browser_wait: "browserWait",
  web_search: "webSearch", nivora_help: "nivoraHelp", open_url: "openSite", connect_browser: "connectBrowser",
  run_command: "command", clipboard_read: "clipboardRead", clipboard_write: "clipboardWrite", print_file: "print",
  search_files: "searchFiles", find_duplicates: "searchFiles", list_directory: "listDirectory", file_info: "fileInfo",
  list_file_backups: "backups", restore_file_backup: "restore", read_file: "readFile", read_pdf: "readPdf",
  pdf_pages: "pdfPages", read_docx: "readDocument", docx_edit: "editDocument", create_docx: "createDocument",
  docx_compare: "compareDocuments", convert_document: "convertDocument", convert_file: "convert",
  install_program: "installProgram", xlsx_inspect: "inspectTable", read_xlsx: "readTable", csv_read: "readTable",
  xlsx_edit: "editTable", csv_write: "writeTable", create_xlsx: "createTable", table_query: "queryTable",
  table_query_to_xlsx: "queryTable", csv_to_xlsx: "csvToXlsx", duplicates_report: "duplicatesReport",
  remove_duplicates: "removeDuplicates", batch_rename: "batchRename", apply_file_plan: "applyPlan",
  rename_file: "renameFile", copy_file: "copyFile", move_file: "moveFile", delete_file: "deleteFile",
  write_file: "writeFile", edit_file: "editFile",
  video_status: "videoStatus", video_setup: "videoSetup", video_project: "videoProject", video_preview: "videoPreview",
  video_render: "videoRender",
  create_directory: "createDirectory", extract_archive: "extractArchive", create_archive: "createArchive",
  open_file: "openFile", open_folder: "openFolder", open_application: "openApp", focus_window: "focusWindow",
  vacation_period: "vacation", calc: "calc", validate_ids: "calc", amount_in_words: "calc", vat_calc: "calc",
  business_days: "calc", format_ru: "calc",
  set_plan: "plan", set_task_title: "title", enable_tools: "enableTools", ask_user: "ask", send_to_phone: "sendToPhone",
  finance_query: "financeQuery", finance_add: "financeAdd", finance_edit: "financeEdit", finance_account: "financeAccount",
  notes_query: "notesQuery", notes_add: "notesWrite", notes_edit: "notesWrite", calendar_query: "calendarQuery",
  calendar_add: "calendarWrite", calendar_edit: "calendarWrite", memory: "memory",
};

const PREFIXES: [string, StageKey][] = [
  ["email_", "mail"], ["excel_", "excel"], ["word_", "word"], ["ui_", "inspectWindow"], ["browser_", "browser"],
  ["mouse_", "mouse"], ["keyboard_", "keyboard"], ["read_", "readFile"], ["list_", "lookAround"], ["get_", "lookAround"],
];
const FILE_PREFIXES = ["write_", "create_", "copy_", "move_", "rename_", "delete_", "extract_", "restore_", "batch_"];

function stageKey(name: string, args: Record<string, unknown> = {}): StageKey {
  if (name === "browser_open" && args.where === "user") return "openSiteInUserBrowser";
  const exact = EXACT[name];
  if (exact !== undefined) return exact;
  for (const [prefix, key] of PREFIXES) if (name.startsWith(prefix)) return key;
  if (FILE_PREFIXES.some((prefix) => name.startsWith(prefix))) return "files";
  return "generic";
}

/** The label of a tool alone. */
export const stageLabel = (name: string, args?: Record<string, unknown>): string => currentDictionary().agent.stages[stageKey(name, args)];
