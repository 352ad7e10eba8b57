// Step guards: repeated clicks and screen reads, repeated calls and errors, malformed calls, missing programs, converters installed by command, screen capture by script.
import { ruPlural } from "../../lib/i18n/plural";
import { PROGRAM_CATALOG } from "../../lib/programs";
import { canonicalJson } from "../history/compaction";
import { toolFacts } from "../registry/definitions";
import type { ToolCall, ToolResult } from "../types";

// How each tool's calls are watched is a fact of its declaration (`loop`); a name the engine does not declare is counted.
const watch = (call: ToolCall) => toolFacts(call.name)?.loop;
const atPoint = (call: ToolCall) => watch(call) === "point";
const readsScreen = (call: ToolCall) => watch(call) === "screenRead";
const observes = (call: ToolCall) => watch(call) === "screenRead" || watch(call) === "observation";
const repeatExempt = (call: ToolCall) => watch(call) !== undefined;
const CLICKS_AT_POINT = 2;
const READS_IN_A_ROW = 5;
const READS_WARNING_ABOVE = 3;
const REPEAT_WARNINGS = new Set([3, 5, 8]);
const SAME_ERROR = 3;
const SAME_ERROR_ESCALATE = 5;

export const callKey = (call: ToolCall) => `${call.name}:${canonicalJson(call.args)}`;

/** An error text reduced to its kind: addresses, quotes, paths and numbers replaced, 80 characters. */
export function normaliseError(error: string): string {
  return error
    .toLowerCase()
    .replace(/[a-z][a-z0-9+.-]*:\/\/\S*/g, "<url>")
    .replace(/"[^"\n]*"|'[^'\n]*'|«[^»\n]*»|`[^`\n]*`/g, "<q>")
    .replace(/[a-z]:\\\S*/g, "<path>")
    .replace(/(?<![\p{L}\p{N}_<>])(?:~\/|\.\.?\/|\/)\S*/gu, "<path>")
    .replace(/\d+(?:[.,]\d+)*/g, "<n>")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, 80);
}

export interface LoopBlock {
  reason: string;
  note: string;
  stuck: boolean;
}

/** Watches one task's calls for loops on the screen and repeats. */
export class LoopGuard {
  private readonly points = new Map<string, number>();
  private reads = 0;
  private scrolled = false;
  private readonly repeats = new Map<string, number>();
  private readonly errors = new Map<string, number>();
  private readonly failed = new Set<string>();

  private pointOf(call: ToolCall): { key: string; x: unknown; y: unknown } | null {
    if (!atPoint(call)) return null;
    const { x, y } = call.args;
    if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return null;
    return { key: `${call.name}:${Math.round(x)},${Math.round(y)}`, x, y };
  }

  block(call: ToolCall): LoopBlock | null {
    const point = this.pointOf(call);
    if (point !== null && this.scrolled) {
      return {
        reason:
          "После прокрутки экран сдвинулся, и координаты прошлого чтения указывают уже в другое место. Сначала look_at_screen, потом клик по координатам из его targets.",
        note: "После прокрутки экран сдвинулся — прежде чем нажимать, смотрю на него заново.",
        stuck: false,
      };
    }
    if (point !== null && (this.points.get(point.key) ?? 0) >= CLICKS_AT_POINT) {
      return {
        reason: `Ты уже 2 раза нажимала ровно в точку (${String(point.x)}, ${String(point.y)}), и это ничего не дало. Значит неверна координата, а не действие: повтор её не исправит. Уточни цель — look_at_screen с region 400×300 вокруг этой точки — и кликай по новым координатам. Если цель не находится и там, открой объект иначе: правый клик по ссылке и «Копировать ссылку», клавиатура, меню приложения. Если и это не выходит — предложи человеку перехватить управление (ask_user): он сделает этот шаг сам и ответит «готово», а ты продолжишь с того, что увидишь на экране.`,
        note: "Нажимала в эту точку уже 2 раза без результата — ищу цель иначе.",
        stuck: true,
      };
    }
    if (readsScreen(call) && this.reads >= READS_IN_A_ROW) {
      const n = this.reads;
      return {
        reason: `Это ${n + 1}-е чтение экрана подряд без единого действия. Вопросами ты нужного не находишь — значит его нет там, где ты смотришь, или названо оно иначе. Сделай одно из трёх: действуй по тому, что уже видно; посмотри другое окно (list_windows → focus_window); или спроси пользователя (ask_user), где искать, — или предложи ему перехватить управление и сделать этот шаг самому. Смотреть на экран снова можно будет после любого из них.`,
        note: `Смотрела на экран ${n} ${ruPlural(n, "раз", "раза", "раз")} подряд без действий — меняю подход.`,
        stuck: true,
      };
    }
    return null;
  }

  record(call: ToolCall): void {
    const point = this.pointOf(call);
    if (point !== null) this.points.set(point.key, (this.points.get(point.key) ?? 0) + 1);
    if (!repeatExempt(call)) this.repeats.set(callKey(call), (this.repeats.get(callKey(call)) ?? 0) + 1);
    if (readsScreen(call)) {
      this.reads += 1;
      this.scrolled = false;
    } else {
      if (call.name === "mouse_scroll") this.scrolled = true;
      if (!observes(call)) this.reads = 0;
    }
  }

  warning(call: ToolCall): string | null {
    const point = this.pointOf(call);
    if (point !== null && (this.points.get(point.key) ?? 0) >= CLICKS_AT_POINT) {
      return "Это уже второй клик в ту же точку. Если экран не изменился — координата неверна: уточни её через look_at_screen с region 400×300 вокруг цели. Третий такой же клик будет отклонён.";
    }
    if (readsScreen(call) && this.reads > READS_WARNING_ABOVE) {
      return `Это ${this.reads}-е чтение экрана подряд без единого действия. Не переспрашивай теми же словами: либо действуй по увиденному, либо ищи объект в другом окне, либо спроси пользователя. После 5-го подряд чтение экрана будет отклонено.`;
    }
    const repeats = repeatExempt(call) ? 0 : (this.repeats.get(callKey(call)) ?? 0);
    if (REPEAT_WARNINGS.has(repeats)) {
      return `Вызов ${call.name} с этими же аргументами — уже ${repeats}-й за задачу, его результат есть выше. Если с тех пор ничего не менялось, повтор вернёт то же самое: используй полученное или смени подход. Если состояние менялось (файл переписан, данные обновились), перечитать — нормально.`;
    }
    return null;
  }

  failure(call: ToolCall, error: string): { notice: string; escalate: boolean } | null {
    const key = callKey(call);
    if (this.failed.has(key)) return null;
    this.failed.add(key);
    const kind = `${call.name}:${normaliseError(error)}`;
    const n = (this.errors.get(kind) ?? 0) + 1;
    this.errors.set(kind, n);
    if (n < SAME_ERROR) return null;
    return {
      notice: `Та же ошибка у ${call.name} уже ${n}-й раз — с разными аргументами. Значит, дело не в аргументах, а в подходе или окружении (файл занят другой программой, нет доступа, нет нужной программы): не повторяй приём, выбери другой путь или скажи человеку, что мешает.`,
      escalate: n === SAME_ERROR_ESCALATE,
    };
  }
}

const SOFT_REASONS = new Set(["disabled_by_operator", "missing_program", "conversion_guard", "screen_guard", "loop_guard", "not_enabled"]);

/** Counts batches with malformed calls; two strikes raise the tier. */
export class ProtocolStrikes {
  private strikes = 0;
  private hinted = false;
  private hard = false;
  private notEnabled = false;
  private accepted = false;

  reject(reason: string): void {
    if (reason === "not_enabled") this.notEnabled = true;
    else if (!SOFT_REASONS.has(reason)) this.hard = true;
  }

  accept(): void {
    this.accepted = true;
  }

  settle(): boolean {
    const strike = this.hard || (this.notEnabled && this.hinted);
    const clean = this.accepted && !this.hard && !this.notEnabled;
    this.hinted = this.hard || this.notEnabled;
    this.hard = this.notEnabled = this.accepted = false;
    if (strike) {
      this.strikes += 1;
      if (this.strikes >= 2) {
        this.strikes = 0;
        this.hinted = false;
        return true;
      }
    } else if (clean) this.strikes = 0;
    return false;
  }
}

// ---- Commands and missing programs ------------------------------------------------------------------------

const FAMILIES: Record<string, string> = {
  python: "Python",
  python3: "Python",
  py: "Python",
  pip: "Python",
  pip3: "Python",
  node: "Node.js",
  npm: "Node.js",
  npx: "Node.js",
};

/** The segments of a command line: split at &&, ||, ;, |, line breaks and a lone & (not the & of 2>&1 or <&0). */
export function commandSegments(command: string, withPipes = true): string[] {
  const splitter = withPipes ? /&&|\|\||;|\||\r?\n|(?<![<>])&(?![>&])/ : /&&|\|\||;|\r?\n|(?<![<>|])&(?![>&])/;
  return command
    .split(splitter)
    .map((segment) => segment.trim())
    .filter((segment) => segment !== "");
}

const stripWord = (word: string) => word.replace(/^[("'@]+/, "").replace(/[)"']+$/, "");
const bare = (word: string) => word.toLowerCase().replace(/\.exe$/, "");

/** A segment's words after wrappers (sudo, env, cmd /c, powershell -Command, bash -c …) are dropped. */
export function segmentWords(segment: string): string[] {
  let words = segment.split(/\s+/).map(stripWord);
  for (let changed = true; changed && words.length > 0;) {
    changed = false;
    while (words.length > 0 && /^[A-Za-z_][A-Za-z0-9_]*=/.test(words[0])) {
      words = words.slice(1);
      changed = true;
    }
    if (words.length === 0) break;
    const head = bare(words[0]);
    if (["sudo", "env", "nohup", "time", "exec", "call", "command"].includes(head)) {
      words = words.slice(1);
      changed = true;
    } else if (head === "start" || head === "cmd") {
      let index = 1;
      while (index < words.length && (words[index] === "" || words[index].startsWith("/"))) index += 1;
      words = words.slice(index);
      changed = true;
    } else if (head === "powershell" || head === "pwsh") {
      let index = 1;
      while (index < words.length && words[index].startsWith("-")) {
        index += ["-executionpolicy", "-ep", "-windowstyle", "-w"].includes(words[index].toLowerCase()) ? 2 : 1;
      }
      words = words.slice(index);
      changed = true;
    } else if (["sh", "bash", "zsh", "dash"].includes(head)) {
      let index = 1;
      while (index < words.length && words[index].startsWith("-")) index += 1;
      words = words.slice(index);
      changed = true;
    }
  }
  return words.filter((word) => word !== "");
}

/** The watched programs a command runs, each with whether the segment only probes its version. */
export function commandPrograms(command: string): { program: string; probe: boolean }[] {
  const found: { program: string; probe: boolean }[] = [];
  for (const segment of commandSegments(command)) {
    const words = segmentWords(segment);
    if (words.length === 0 || /[\\/]/.test(words[0])) continue;
    const head = words[0].toLowerCase().replace(/\.(?:exe|cmd|bat)$/, "");
    if (!(head in FAMILIES)) continue;
    found.push({ program: head, probe: words.length === 2 && ["--version", "-v", "-V"].includes(words[1]) });
  }
  return found;
}

/** Programs found missing in this page session, shared by every task. */
const missing = new Set<string>();

export const forgetMissingPrograms = () => missing.clear();

function advice(program: string): string {
  const family = FAMILIES[program];
  return `На этом компьютере нет ${family}: команда «${program}» не найдена. ` + adviceTail(family);
}

function adviceTail(family: string): string {
  return (
    "Если задачу можно сделать встроенными инструментами — делай ими и человека этим не беспокой: таблицы — xlsx_inspect, read_xlsx, table_query, xlsx_edit, create_xlsx, csv_read, csv_write; документы — read_docx, docx_edit, create_docx, convert_document; PDF — read_pdf, pdf_pages; счёт — calc; файлы — search_files, batch_rename, apply_file_plan. Недостающий навык подключает enable_tools" +
    (family === "Node.js" ? "; ролики — video_status и video_setup, у них свой Node.js" : "") +
    `. Если без ${family} не обойтись (запустить собственный скрипт человека, нужна программа, которой нет среди инструментов), не обходи и не устанавливай сама: спроси человека через ask_user — одной фразой зачем нужен ${family}, варианты «Установить ${family}» и «Сделать без него, как получится». Устанавливай только после его ответа (через run_command — человек увидит карточку разрешения), а без ответа сделай, что получится без ${family}, и скажи об этом в итоге.`
  );
}

/** A command that uses a program known missing (other than a version probe) is refused. */
export function missingProgramRefusal(call: ToolCall): string | null {
  if (call.name !== "run_command" || typeof call.args.command !== "string") return null;
  const hit = commandPrograms(call.args.command).find((item) => !item.probe && missing.has(item.program));
  if (hit === undefined) return null;
  return `Команда не запускалась. ${advice(hit.program)} Если человек говорит, что уже поставил ${FAMILIES[hit.program]}, проверь «${hit.program} --version» — такая проверка не отклоняется.`;
}

/**
 * The exit statuses with which a shell says that it found no such command: 127 of the POSIX shells, 9009
 * of cmd.exe. The status is the last command's, so it names a program only when nothing else ran
 * that could have ended with it.
 */
const NOT_FOUND_STATUSES = new Set([127, 9009]);
// Shell built-ins that go before a program without ever being "not found".
const BUILT_INS = new Set(["cd", "chdir", "pushd", "set", "chcp", "export"]);

/**
 * After a command: the program the shell's exit status says is missing (joining the set) and the
 * advice, or null. That is the command's one program, when its every segment is that program or a
 * built-in; the words of the command's output are not read.
 */
export function missingProgramCheck(call: ToolCall, result: ToolResult): string | null {
  if (call.name !== "run_command" || typeof call.args.command !== "string") return null;
  const programs = commandPrograms(call.args.command).map((item) => item.program);
  if (programs.length === 0) return null;
  const data = (result.data ?? {}) as { success?: unknown; exit_code?: unknown };
  if (result.ok && data.success === true) {
    for (const program of programs) missing.delete(program);
    return null;
  }
  if (typeof data.exit_code !== "number" || !NOT_FOUND_STATUSES.has(data.exit_code) || new Set(programs).size !== 1) return null;
  const only = programs[0];
  const plain = commandSegments(call.args.command).every((segment) => {
    const head = segmentWords(segment)[0]
      ?.toLowerCase()
      .replace(/\.(?:exe|cmd|bat)$/, "");
    return head === only || BUILT_INS.has(head ?? "");
  });
  if (!plain) return null;
  missing.add(only);
  return advice(only);
}

/** The opening message's note of the programs found missing in this session, or null. */
export function missingProgramsNote(): string | null {
  if (missing.size === 0) return null;
  const families = [...new Set([...missing].map((program) => FAMILIES[program]))];
  return `На этом компьютере не установлены: ${families.join(", ")} (команды ${[...missing].sort().join(", ")} не найдены в этом сеансе). ${families.map(adviceTail).join(" ")}`;
}

// ---- Converters and screen capture -------------------------------------------------------------------------

const INSTALL_NAMES: [RegExp, string][] = [
  [/ffmpeg/i, "ffmpeg"],
  [/poppler/i, "poppler"],
  [/pandoc/i, "pandoc"],
  [/imagemagick/i, "imagemagick"],
  [/7-?zip/i, "7zip"],
  [/libreoffice/i, "libreoffice"],
  [/calibre/i, "calibre"],
  [/djvu/i, "djvulibre"],
];

/** Converters go through `install_program`; FFmpeg never overwrites with -y. */
export function conversionGuard(call: ToolCall): string | null {
  if (call.name !== "run_command" || typeof call.args.command !== "string") return null;
  for (const segment of commandSegments(call.args.command, false)) {
    if (/(?:^|[\s"'\\/])(?:winget|choco|scoop|brew)(?:\.exe)?["']?\s+install\b/i.test(segment)) {
      const lower = segment.toLowerCase();
      const id =
        PROGRAM_CATALOG.find((entry) => lower.includes(entry.winget.toLowerCase()))?.id ?? INSTALL_NAMES.find(([pattern]) => pattern.test(segment))?.[1];
      if (id !== undefined) {
        return `Программы для конвертации ставит install_program, а не команда: вызови install_program с id "${id}" и reason одной фразой. Он сначала проверит, не стоит ли программа уже, и покажет человеку карточку с фактами; ask_user перед этим не нужен.`;
      }
    }
    if (/(?:^|[\s"'\\/])ffmpeg(?:\.exe)?["']?(?:\s|$)/i.test(segment) && /(?:^|\s)-y(?:\s|$)/.test(segment)) {
      return "FFmpeg с -y перезаписал бы существующий файл без вопроса — так нельзя: файл с этим именем может быть чужим. Конвертируй через convert_file (он сам даст свободное имя рядом с исходником) или запусти FFmpeg с -n и новым именем.";
    }
  }
  return null;
}

const CAPTURE = new RegExp(
  [
    "CopyFromScreen",
    "(?:^|[\\s;&|(\"'])screencapture\\b",
    "ImageGrab",
    "pyautogui\\.screenshot",
    "\\bimport\\s+mss\\b|\\bfrom\\s+mss\\b|\\bmss\\.mss\\(",
    "savescreenshot",
    "(?<![\\w-])(?:Get|Take|New)-Screenshot\\b",
    "snippingtool|ms-screenclip:|ScreenSketch",
    "(?:^|[\\s;&|(\"'])(?:scrot|gnome-screenshot|spectacle)\\b",
    "\\bxwd\\s+-root\\b",
    "\\bimport\\s+-window\\s+root\\b",
    "\\b(?:gdigrab|x11grab|avfoundation)\\b",
    "screenshot-desktop",
  ].join("|"),
  "i",
);
const SCREEN_OBJECT = /Windows\.Forms\.Screen|SystemInformation\]?::VirtualScreen|SystemInformation\.VirtualScreen|PrimaryScreen/i;
const WINDOW_COPY = /\b(?:BitBlt|PrintWindow)\b/;
const DEVICE_CONTEXT = /\b(?:GetDC|GetWindowDC|CreateCompatibleBitmap|GetDesktopWindow)\b/;

/** Whether a text captures the screen. */
export function capturesScreen(text: string): boolean {
  return CAPTURE.test(text) || (SCREEN_OBJECT.test(text) && /Bitmap/i.test(text)) || (WINDOW_COPY.test(text) && DEVICE_CONTEXT.test(text));
}

const SCRIPT = /\.(?:py|pyw|ps1|psm1|bat|cmd|sh|zsh|js|mjs|cjs|ts|vbs|ahk|applescript|scpt)$/i;

export const SCREEN_DENIED =
  "Группа computer недоступна: эта задача не про экран, и смотреть на чужие окна нельзя. Если не хватает данных, спроси их у пользователя через ask_user.";
const CAPTURE_DENIED =
  "Снимок экрана командой или скриптом — тот же взгляд на экран, а эта задача не про экран: смотреть на чужие окна нельзя ни инструментами, ни командами. Если не хватает данных, спроси их у пользователя через ask_user.";

/** A command or script that would capture the screen in a task that may not see it. */
export function screenCaptureGuard(call: ToolCall): string | null {
  const args = call.args;
  if (call.name === "run_command" && typeof args.command === "string") return capturesScreen(args.command) ? CAPTURE_DENIED : null;
  const path = typeof args.path === "string" ? args.path : "";
  if (!SCRIPT.test(path)) return null;
  if (call.name === "write_file" && typeof args.content === "string") return capturesScreen(args.content) ? CAPTURE_DENIED : null;
  if (call.name === "edit_file") {
    const texts = [
      args.new_text,
      args.new_string,
      args.replacement,
      ...(Array.isArray(args.edits) ? args.edits.map((edit) => (edit as Record<string, unknown>)?.new_text) : []),
    ];
    return texts.some((text) => typeof text === "string" && capturesScreen(text)) ? CAPTURE_DENIED : null;
  }
  return null;
}
