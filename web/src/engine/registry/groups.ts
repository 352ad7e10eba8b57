// The skill groups as the registry and the task's tool set need them: members (from the tools' declarations), feature, companions, catalogue line and request hints.
import { TOOL_DECLARATIONS, toolFacts } from "./definitions";
import { hasHandlerHere } from "./served";
//
// The working texts of the groups (methods, section notes, the section card) are the skill pack's
// and reach the executor prompt through the stage hooks; this table holds only what decides which
// tools a task has.

export type GroupId =
  | "files"
  | "xlsx"
  | "excel_app"
  | "docx"
  | "word_app"
  | "pdf"
  | "email"
  | "browser"
  | "desktop"
  | "convert"
  | "computer"
  | "video"
  | "shell"
  | "ru_office"
  | "finance"
  | "notes"
  | "calendar";

export interface SkillGroup {
  id: GroupId;
  title: string;
  feature?: string;
  tools: readonly string[];
  requestHint: RegExp;
  extensions?: readonly string[];
  /** Tested against "<appName> <windowTitle>" of the window in front. */
  contextHint?: RegExp;
  requires?: "excel" | "word";
  with?: readonly GroupId[];
  summary: string;
}

// The fragment shared by the spreadsheet, document and PDF hints.
const D = String.raw`документ|сч[её]т|отч[её]т|\b(?:documents?|invoices?|reports?)\b(?!\.\w)`;
const wordStart = (alternatives: string) => String.raw`(?:^|[^а-яёa-z])(?:${alternatives})(?:$|[^а-яё])`;
const hint = (source: string) => new RegExp(source, "i");

/** A group as declared here: everything but its members, which are the tools whose facts name the group. */
type GroupDeclaration = Omit<SkillGroup, "tools">;

const DECLARED_GROUPS: readonly GroupDeclaration[] = [
  {
    id: "files",
    title: "Файлы и папки",
    feature: "filesystem",
    requestHint: hint(
      String.raw`(?:созда|запиш|сохрани|скопир|перемест|переимен|распак|архив|разлож|организ|удали|восстанов|верни|резервн|бэкап|бекап|потерял|пропал|дубл|порядок|разбер|упоряд|скрин|картинк|фото|изображен|\b(?:creat|sav(?:e|ed|ing)\b|cop(?:y|ie)|mov(?:e|ed|ing)\b|renam|unzip|unpack|extract|archiv|organi[sz]|tidy|clean(?:ing)? up|declutter|delet|remov|restor|recover|undo|back ?up|lost\b|missing|duplicat|screenshot|pictur|photo|imag))`,
    ),
    extensions: ["zip", "rar", "7z", "png", "jpg", "jpeg", "webp", "bmp", "gif"],
    contextHint: hint(String.raw`(?:explorer|проводник|finder)`),
    summary:
      "создать, записать, скопировать, переместить, переименовать (пачкой), удалить файл или папку, сведения, дубли, архивы ZIP/7z/RAR, откат к прежней версии",
  },
  {
    id: "xlsx",
    title: "Таблицы Excel и CSV",
    feature: "documents",
    requestHint: hint(String.raw`(?:xlsx?\b|\bcsv\b|excel|эксел|таблиц|таблич|\b(?:spreadsheets?|tables?|sheets?|workbooks?)\b|${D})`),
    extensions: ["xlsx", "xls", "xlsm", "csv"],
    contextHint: hint(String.raw`(?:excel|\bcalc\b|numbers|\.xlsx?\b|\.csv\b)`),
    summary: "таблицы Excel и CSV: структура, типизированное чтение, итоги и группировки (движок table_query), правка и создание книги, CSV в русской локали",
  },
  {
    id: "excel_app",
    title: "Живой Excel",
    feature: "liveAppsExcel",
    requestHint: hint(
      String.raw`(?:в экселе|в открыт[а-яё]+ (?:книг|таблиц|файл|excel)|открыт[а-яё]* в excel|прямо в excel|excel_|\bin excel\b|\bin the open (?:workbook|spreadsheet|table|file|excel)|\bopen(?:ed)? in excel\b|\b(?:right|directly) in excel\b)`,
    ),
    contextHint: hint("excel"),
    requires: "excel",
    summary: "книга, открытая в Excel: чтение, правка на месте (значения, формулы, форматы, строки, колонки), сводная, диаграмма, сохранение, PDF, печать",
  },
  {
    id: "docx",
    title: "Документы Word",
    feature: "documents",
    requestHint: hint(String.raw`(?:docx?\b|\bword\b|ворд|договор|письм|приказ|служебн|\b(?:contracts?|agreements?|letters?|memos?)\b|${D})`),
    extensions: ["docx", "doc", "rtf", "odt"],
    contextHint: hint(String.raw`(?:\bword\b|winword|writer|\bpages\b|\.docx?\b|\.rtf\b)`),
    summary: "документы Word: структура и текст, заполнение шаблона и правка со стилями, сравнение редакций, создание с заголовками, списками и таблицами",
  },
  {
    id: "word_app",
    title: "Живой Word",
    feature: "liveAppsWord",
    requestHint: hint(
      String.raw`(?:в ворде|в открыт[а-яё]+ (?:документ|word|ворд)|открыт[а-яё]* в word|прямо в word|word_|режим[а-яё]* исправлен|исправлениями|рецензирован|сравни[а-яё]* (?:в|средствами) word|\bin word\b|\bin the open (?:document|word)|\bopen(?:ed)? in word\b|\b(?:right|directly) in word\b|\btrack(?:ed)? changes|\breview(?:ing)? mode|\bcompare (?:\S+\s+){0,3}in word\b)`,
    ),
    contextHint: hint(String.raw`(?:winword|\bword\b)`),
    requires: "word",
    summary: "документ, открытый в Word: чтение абзацами, правки исправлениями, сравнение редакций, сохранение, PDF, печать",
  },
  {
    id: "pdf",
    title: "PDF",
    feature: "documents",
    requestHint: hint(String.raw`(?:pdf\b|скан|\bscan|${D})`),
    extensions: ["pdf"],
    contextHint: hint(String.raw`(?:acrobat|\breader\b|foxit|sumatra|\.pdf\b)`),
    summary: "PDF: текст по страницам с признаком скана, объединить, разделить, вырезать и повернуть страницы",
  },
  {
    id: "email",
    title: "Почта",
    feature: "email",
    requestHint: hint(
      String.raw`(?:почт(?!и)|письм|ящик|входящ|отправ[а-яё]* письм|ответь на письм|вложени[а-яё]* из письм|разбер[а-яё]* почт|imap\b|\be-?mail|\bmailbox|\binbox)`,
    ),
    contextHint: hint(String.raw`(?:mail\.yandex\.|yandex\.[a-z]+\/mail|e\.mail\.ru|\bmail\.ru\b|яндекс[ .]почта|почта mail|thunderbird|the ?bat)`),
    summary: "почта по IMAP/SMTP: подключить ящик, поиск и чтение писем, вложения в файлы, черновик ответа, отправка после карточки",
  },
  {
    id: "browser",
    title: "Встроенный браузер",
    feature: "browser",
    requestHint: hint(
      String.raw`(?:https?:\/\/|браузер|browser_|chrome\b|вкладк|скриншот|сайт|веб|web\b|url\b|скача|загрузи.*сайт|интернет|\b(?:browser|tabs?\b|websites?|web ?pages?|site\b|download|internet|online\b))`,
    ),
    summary: "встроенный браузер: открыть сайт, прочитать страницу, кликать, заполнять формы, скачивать; ссылку — в браузере пользователя",
  },
  {
    id: "desktop",
    title: "Рабочий стол",
    feature: "shell",
    requestHint: hint(
      String.raw`(?:приложени|проводник|открой файл|открой папк|запущенн.*программ|application|буфер|скопировал|скопирован|вставь|распечат|на печать|установлен[а-яё]*\s+программ|какие программы|чем откры|\b(?:apps?\b|open (?:the |this |my |a )?(?:file|folder)|clipboard|paste\b|print|installed (?:apps|programs|software)|which (?:apps|programs)|what (?:app|program) (?:opens|can open|to open)|file explorer|explorer\b|finder\b))`,
    ),
    summary: "открыть файл, папку, приложение; запущенные и установленные программы; чем открыть расширение; буфер обмена; печать",
  },
  {
    id: "convert",
    title: "Конвертация файлов",
    feature: "shell",
    requestHint: hint(
      String.raw`(?:конвертер|конверти|конвертац|преобразу|преобразова|переве\S*\s+(?:(?:из\s+)?\S+\s+)?в\s+(?:pdf|пдф|word|ворд|docx?|jpe?g|джпег|png|mp3|mp4|webp|формат)|(?:сохрани|экспорт)\S*\s+(?:\S+\s+)?(?:как|в)\s+(?:pdf|пдф|jpe?g|png|mp3|mp4|docx?)|сдела\S*\s+(?:из\s+\S+\s+)?(?:pdf|пдф)|в формат|сжа\S*\s+видео|сожми\s+видео|heic|(?:пдф|pdf|jpe?g|png)\s+в\s+(?:ворд|word|docx?|jpe?g|png|pdf|пдф)|гифк|вырежи\s+(?:из|кусок)|вытащи\s+звук|(?:чем|как)\s+(?:можно\s+)?откр\S*\s+(?:файл\S*\s+)?\.?(?:djvu|djv|fb2|epub|mobi|heic|heif|avif|mkv)|\.(?:djvu|fb2|epub|mobi|heic|heif|avif|mkv|webm|opus|amr)\b|(?:упакуй|запакуй|заархивируй)\S*\s+(?:\S+\s+){0,4}в\s+7z|\bconver(?:t|sion|ter)|\bturn (?:\S+\s+){0,3}into (?:an? )?(?:pdf|word|docx?|jpe?g|png|mp3|mp4|webp|gif)\b|\b(?:save|export)\S* (?:\S+\s+){0,3}(?:as|to) (?:an? )?(?:pdf|jpe?g|png|mp3|mp4|docx?)\b|\b(?:pdf|jpe?g|png|docx?|word) (?:to|into) (?:word|docx?|jpe?g|png|pdf)\b|\b(?:compress|shrink) (?:\S+\s+){0,2}video|\bextract (?:the )?(?:audio|sound)|\b(?:make|create) (?:an? )?gif\b|\bopen (?:an? |the |this )?(?:file )?\.?(?:djvu|djv|fb2|epub|mobi|heic|heif|avif|mkv)\b|\b(?:pack|zip|archive) (?:\S+\s+){0,4}(?:in|into|as) 7z)`,
    ),
    extensions: ["heic", "heif", "avif", "djvu", "fb2", "epub", "mobi", "mkv", "avi", "mov", "webm", "wmv", "3gp", "ogg", "opus", "amr", "flac", "wma"],
    with: ["shell", "desktop", "pdf", "docx", "files"],
    summary: "файл в другой формат: документы, PDF, фото, аудио, видео, книги",
  },
  {
    id: "computer",
    title: "Экран, мышь и клавиатура",
    feature: "computer",
    requestHint: hint(
      String.raw`(?:скриншот экрана|снимок экрана|мышь|мышк|курсор|клавиатур|горячи.*клавиш|рабочий стол|1с|1c\b|gui\b|через интерфейс|окно приложени|что на экране|посмотри на экран|найди на экране|прочитай с экрана|\b(?:screenshot of (?:the |my )?screen|mouse|cursor|keyboard|hot ?keys?|shortcut|desktop\b|through the (?:ui|interface)|app window|on (?:the |my )?screen|look at (?:the |my )?screen|read (?:\S+\s+){0,3}(?:from|off) (?:the |my )?screen))`,
    ),
    summary:
      "экран, мышь, клавиатура: дерево элементов окна (ui_tree, ui_click), текст окна без снимка (ui_read_text), взгляд на экран (look_at_screen), клик, ввод текста",
  },
  {
    id: "video",
    title: "Видео и моушн",
    feature: "video",
    requestHint: hint(
      String.raw`(?:ролик|видео|моушн|motion|анимаци|анимир|клип|reels|рилс|shorts|шортс|tiktok|тикток|сторис|stories|заставк|интро(?![а-яё])|remotion|\.mp4\b|\b(?:videos?\b|animat|clips?\b|intros?\b|splash screen))`,
    ),
    with: ["files"],
    summary: "ролики, реклама и моушн кодом на Remotion",
  },
  {
    id: "shell",
    title: "Терминал",
    feature: "shell",
    requestHint: hint(
      String.raw`(?:shell|powershell|командн.*строк|терминал|npm\b|cargo\b|git\b|скрипт|исходн.*код|codebase|\b(?:terminal|command[- ]line|command prompt|scripts?\b|source code|python\b|bash\b|zsh\b|(?:run|execute|launch) \S+\.(?:py|sh|ps1|js|ts|mjs|bat|cmd)\b))`,
    ),
    summary: "выполнить команду в терминале",
  },
  {
    id: "ru_office",
    title: "Офисные знания РФ",
    requestHint: hint(
      [
        wordStart(String.raw`инн|кпп|огрн|огрнип|снилс|бик|ндс|расч[её]тн[а-яё]* сч[её]т|корр[а-яё]* сч[её]т`),
        String.raw`реквизит|прописью|рабочи[хе]\s+дн|производственн[а-яё]*\s+календар|праздничн|выходн[а-яё]*\s+дн|дедлайн|крайний срок|через\s+\d+\s+(?:рабочих\s+)?дн`,
        String.raw`приказ|заявлени|отпуск|отгул|командировк|больничн|увольнен|табел|оклад|отпускн`,
        String.raw`сч[её]т|акт(?![а-яё])|накладн|договор|доверенност|платёж|платеж`,
        String.raw`\b(?:vat|working days|business days|production calendar|public holidays?|holidays\b|deadline|due date|in words|vacation|annual leave|sick leave|time off|business trip|dismissal|timesheet|payroll|salary|invoices?|contracts?|power of attorney|bank details|tax id)\b`,
      ].join("|"),
    ),
    summary: "реквизиты (ИНН, КПП, ОГРН, СНИЛС, БИК, счёт) с контрольными суммами, сумма прописью, НДС, производственный календарь, русские форматы",
  },
  {
    id: "finance",
    title: "Мои финансы",
    feature: "finance",
    requestHint: hint(
      [
        wordStart(
          String.raw`потрат[а-яё]*|трат[аиуы][а-яё]*|расход[а-яё]*|доход[а-яё]*|заработ[а-яё]*|зарплат[а-яё]*|аванс|кэшбэк|кешбэк|бюджет[а-яё]*|финанс[а-яё]*|остат(?:ок|ка) на (?:карт|сч[её]т)`,
        ),
        String.raw`сколько (?:я )?(?:ушло|потратил|заработал|получил)|запиши,? что|запиши трат|на что уход`,
        String.raw`(?:завед[её]?и|заведу|добав[ьи]|открой|созда[йть]+) (?:мне )?(?:нов[а-яё]+ |ещ[её] )?(?:сч[её]т|кошел[её]к)[а-яё]*`,
        String.raw`(?:сч[её]т|карт[уаы]) в (?:белорусск|казахстанск|узбекск|киргизск|армянск|грузинск|азербайджанск|турецк|доллар|евро|юан|тенге|лари|драм|сум|сом|манат|лир|дирхам|фунт|бат|byn|kzt|usd|eur|cny)`,
        String.raw`\b(?:spent|spending|expenses?|income|budget|my finances)\b`,
      ].join("|"),
    ),
    summary:
      "учёт расходов и доходов человека в НИВОРЕ — записать операцию, итоги за период, счета в разных валютах и их остатки, правка и удаление записей и планов",
  },
  {
    id: "notes",
    title: "Заметки",
    requestHint: hint(
      [
        wordStart(String.raw`запиши|допиши|заметк[а-яё]*|в заметк[а-яё]*|чек-?лист[а-яё]*`),
        String.raw`в список|в покупки|сохрани (?:это|себе)|где я (?:писал|писала|записывал|записывала)`,
        String.raw`\bnotes?\b`,
      ].join("|"),
    ),
    summary: "заметки человека в НИВОРЕ — записать, дописать в список, отметить купленное, найти, что он писал, убрать в корзину и вернуть",
  },
  {
    id: "calendar",
    title: "Календарь",
    requestHint: hint(
      [
        wordStart(String.raw`напомн[а-яё]*|напомина[а-яё]*|встреч[а-яё]*|запланир[а-яё]*|(?<!производственн[а-яё]{0,4}\s)календар[а-яё]*`),
        String.raw`перенес(?:и|ти)\s+(?:[а-яё]+\s+){0,2}на\s+(?:завтра|послезавтра|сегодня|понедельник|вторник|среду|четверг|пятницу|субботу|воскресенье|час|\d)`,
        String.raw`что у меня (?:на )?(?:сегодня|завтра|послезавтра|на (?:этой |следующей )?неделе|в (?:понедельник|вторник|среду|четверг|пятницу|субботу|воскресенье))`,
        String.raw`(?:сегодня|завтра|послезавтра|в (?:понедельник|вторник|среду|четверг|пятницу|субботу|воскресенье))\s+(?:в|к)\s+\d{1,2}(?:[:.]\d{2})?(?!\d)`,
        String.raw`через (?:час|полчаса|полтора часа|\d+\s*(?:мин|час))`,
        String.raw`\b(?:remind(?:er)?s?|meetings?|schedule|calendar|appointments?)\b`,
      ].join("|"),
    ),
    summary: "календарь и дела человека в НИВОРЕ — записать встречу или дело, «напомни в 18…», перенести, отметить сделанным, что у него в какой день",
  },
];

/** The groups with their members, in declaration order; a tool's group is a fact of its declaration (definitions.ts). */
export const SKILL_GROUPS: readonly SkillGroup[] = DECLARED_GROUPS.map((group) => ({
  ...group,
  tools: TOOL_DECLARATIONS.filter((declaration) => declaration.group === group.id).map((declaration) => declaration.name),
}));

export const GROUP_IDS: readonly GroupId[] = SKILL_GROUPS.map((group) => group.id);

const BY_ID = new Map<string, SkillGroup>(SKILL_GROUPS.map((group) => [group.id, group]));

export const isGroupId = (id: unknown): id is GroupId => typeof id === "string" && BY_ID.has(id);
export const groupById = (id: string): SkillGroup | undefined => BY_ID.get(id);

/** The group the tool's facts name, or "core". */
export function toolGroupOf(name: string): GroupId | "core" {
  return toolFacts(name)?.group ?? "core";
}

/** A personal section of the application: its skill group, tool prefix and governing feature. */
export interface PersonalSection {
  id: "finance" | "notes" | "calendar";
  scope: "finance" | "notes" | "calendar";
  skill: GroupId;
  toolPrefix: string;
  feature: string | undefined;
}

/** The personal sections: their skill, tool prefix and governing feature. */
export const PERSONAL_SECTIONS: readonly PersonalSection[] = [
  { id: "finance", scope: "finance", skill: "finance", toolPrefix: "finance_", feature: "finance" },
  { id: "notes", scope: "notes", skill: "notes", toolPrefix: "notes_", feature: undefined },
  { id: "calendar", scope: "calendar", skill: "calendar", toolPrefix: "calendar_", feature: undefined },
];

export const isSectionId = (id: unknown): id is PersonalSection["id"] => PERSONAL_SECTIONS.some((section) => section.id === id);

/** The section of an id; an unknown id is a caller's mistake and raises. */
export function sectionById(id: string): PersonalSection {
  const section = PERSONAL_SECTIONS.find((candidate) => candidate.id === id);
  if (section === undefined) throw new Error(`Неизвестный раздел: ${id}`);
  return section;
}

/** The section whose tool prefix the tool name begins with, or undefined. */
export const sectionOfTool = (name: string): PersonalSection | undefined => PERSONAL_SECTIONS.find((section) => name.startsWith(section.toolPrefix));

/** Whether a personal section is enabled by the task's features. */
export function sectionEnabled(section: PersonalSection, features: Record<string, unknown>): boolean {
  if (section.feature !== undefined) return features[section.feature] === true;
  const sections = features.sections as Record<string, unknown> | undefined;
  return sections?.[section.id] === true;
}

/** The skills of the enabled personal sections, in section order. */
export function enabledSectionSkills(features: Record<string, unknown>): GroupId[] {
  return PERSONAL_SECTIONS.filter((section) => sectionEnabled(section, features)).map((section) => section.skill);
}

function extensionCalled(text: string, extension: string): boolean {
  return new RegExp(String.raw`(?:\.|\b)${extension}\b`, "i").test(text);
}

// ---- Installed programs ------------------------------------------------------------------------------

/** The programs of the installed-apps probe. */
export interface InstalledApps {
  excel: boolean;
  word: boolean;
  outlook: boolean;
  onec: boolean;
  telegram: boolean;
  libreoffice: boolean;
}

let lastInstalled: { apps: InstalledApps; at: number } | null = null;

/** The last probe's result and its time, or null before any. */
export const installedAppsCache = () => lastInstalled;

/** Keeps a probe's result (null forgets it: every group with a program is allowed again). */
export function rememberInstalledApps(apps: InstalledApps | null, at = Date.now()): void {
  lastInstalled = apps === null ? null : { apps, at };
}

/** Programs known present or absent; a group is skipped only when its program is known to be missing. */
export type KnownApps = Partial<Pick<InstalledApps, "excel" | "word">>;

/** Word and Excel as the core's office bridge serves them (LibreOffice's Writer and Calc outside Windows). */
let bridgeApps: KnownApps = {};
export function rememberBridgeApps(apps: { word: boolean; excel: boolean }): void {
  bridgeApps = { word: apps.word, excel: apps.excel };
}

// A program the probe did not find still serves its group when the bridge runs it.
const knownApps = (): KnownApps => {
  const probed: KnownApps = lastInstalled?.apps ?? {};
  return {
    ...probed,
    ...(bridgeApps.word === true ? { word: true } : {}),
    ...(bridgeApps.excel === true ? { excel: true } : {}),
  };
};
const programMissing = (group: SkillGroup, installed: KnownApps) => group.requires !== undefined && installed[group.requires] === false;

// ---- Groups by request, window and context --------------------------------------------------------------

/** The groups whose request hint or one of whose extensions the text calls for, in group order. */
export function groupsForRequest(text: string, installed: KnownApps = knownApps()): GroupId[] {
  return SKILL_GROUPS.filter((group) => {
    if (programMissing(group, installed)) return false;
    return group.requestHint.test(text) || (group.extensions ?? []).some((extension) => extensionCalled(text, extension));
  }).map((group) => group.id);
}

const DEICTIC = new RegExp(
  String.raw`(?:^|[^а-яёa-z])(?:эт(?:о|а|у|и|от|ой|ом|их|им|ими)|тут|здесь)(?:$|[^а-яё])|(?:ответь|отвечай|ответить|напиши|перешли)\s+(?:ему|ей|им)(?:$|[^а-яё])|\b(?:this|these|here)\b(?!\s+(?:week|month|year|morning|afternoon|evening|time|quarter|weekend)\b)|\b(?:reply|answer|respond|write|forward)\s+(?:to\s+)?(?:him|her|them)\b`,
  "i",
);
const EXPLICIT_OBJECT = new RegExp(
  String.raw`(?:https?:\/\/|www\.|[a-z]:[\\/]|~[\\/]|\/[\w.-]+\/|[\w-]+\.(?:pdf|xlsx?|docx?|csv|txt|md|json|pptx?|zip|png|jpe?g))`,
  "i",
);
const SENT_ITEM = new RegExp(
  String.raw`(?:присла|прислал|скинул|скинь|отправил|переслал|пришл[аио]|написал|писал|в (?:этом )?чате|в переписке|в письме|в сообщени|в диалоге|в канале|в треде|ссылк|\b(?:sent (?:me|us)|sent by|forwarded|wrote (?:to )?me|in (?:this |the )?chat|in the conversation|in (?:the|this) (?:email|message|channel|thread)|links?\b))`,
  "i",
);

/** The text points at something without naming it ("открой это"): the object is on the screen. */
export const refersToScreen = (text: string) => DEICTIC.test(text) && !EXPLICIT_OBJECT.test(text);

/** The text points at something or speaks of an item someone sent, without naming it. */
export const refersToSharedItem = (text: string) => (DEICTIC.test(text) || SENT_ITEM.test(text)) && !EXPLICIT_OBJECT.test(text);

/** `groupsForRequest` plus the screen group when the text points without naming. */
export function groupsForRequestWithScreen(text: string, installed: KnownApps = knownApps()): GroupId[] {
  const groups = groupsForRequest(text, installed);
  if (refersToScreen(text) && !groups.includes("computer")) groups.push("computer");
  return SKILL_GROUPS.map((group) => group.id).filter((id) => groups.includes(id));
}

/** The groups whose window hint matches "<appName> <windowTitle>" of the window. */
export function groupsForWindow(window: { appName?: string; windowTitle?: string } | null | undefined, installed: KnownApps = knownApps()): GroupId[] {
  if (!window) return [];
  const label = `${window.appName ?? ""} ${window.windowTitle ?? ""}`.trim();
  if (label === "") return [];
  return SKILL_GROUPS.filter((group) => group.contextHint !== undefined && !programMissing(group, installed) && group.contextHint.test(label)).map(
    (group) => group.id,
  );
}

/** The window groups of a capture context; none when the user left it out or its window is gone. */
export function groupsForCaptureContext(
  context: { foreground?: { appName?: string; windowTitle?: string; stillOpen?: boolean } | null; omittedByUser?: boolean } | null | undefined,
  installed: KnownApps = knownApps(),
): GroupId[] {
  if (!context || context.omittedByUser || !context.foreground || context.foreground.stillOpen === false) return [];
  return groupsForWindow(context.foreground, installed);
}

/** Which of the office-knowledge and conversion groups the request calls for (such a task counts as complex). */
export const complexityGroups = (text: string): GroupId[] => groupsForRequest(text).filter((id) => id === "ru_office" || id === "convert");

/** The groups with a tool that runs on this platform: the only ones the model can ask for. */
export const OFFERED_GROUP_IDS: readonly GroupId[] = SKILL_GROUPS.filter((group) => group.tools.some(hasHandlerHere)).map((group) => group.id);

/** Whether the catalogue offers the group to this account. */
function available(group: SkillGroup, features: Record<string, unknown>, installed: KnownApps): boolean {
  if (!OFFERED_GROUP_IDS.includes(group.id) || programMissing(group, installed)) return false;
  const section = PERSONAL_SECTIONS.find((candidate) => candidate.skill === group.id);
  return section === undefined || sectionEnabled(section, features);
}

/** The catalogue lines "<id> — <summary>" of the groups available to the account. */
export function catalogueLines(features: Record<string, unknown> = {}, installed: KnownApps = knownApps()): string[] {
  return SKILL_GROUPS.filter((group) => available(group, features, installed)).map((group) => `${group.id} — ${group.summary}`);
}

/** The catalogue inside the description of `enable_tools`: groups available without any feature or section switched on. */
export function groupCatalogue(features: Record<string, unknown> = {}): string {
  return catalogueLines(features, {}).join("; ");
}
