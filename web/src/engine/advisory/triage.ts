// The triage role: simple or complex, which skill groups, whether the object is on the screen, and what the assistant cannot do; the local rules that correct it.
import { tierForText } from "../model/router";
import { catalogueLines, groupsForRequest, isGroupId, refersToScreen, type GroupId } from "../registry/groups";
import type { DesktopContext } from "../types";
import { clip, contextLine, dialogueTail, extractJsonObject, workspaceLine, type RoleSpec } from "./roles";

export const REASONS = ["single_action", "document_or_table", "multi_step", "cross_app", "analysis", "unclear"] as const;
export type Reason = (typeof REASONS)[number];
export const GAP_KINDS = ["voice_reply", "other_device", "wake_word"] as const;
export type GapKind = (typeof GAP_KINDS)[number];

export interface Triage {
  toolGroups: GroupId[];
  needsScreen: boolean;
  complexity: "simple" | "complex";
  reason: Reason;
  cannot?: GapKind;
}

export interface TriageInput {
  request: string;
  conversation: readonly { role: string; content: string }[];
  chatSkills: readonly string[];
  previousWork: string | null;
  desktopContext?: DesktopContext;
  workspacePath?: string;
  workspaceAutoCreated: boolean;
  features: Record<string, unknown>;
}

export const TRIAGE_ROLE = { suffix: "-triage", model: "auto:flash", maxTokens: 200, timeoutMs: 8000 } as const;

export const TRIAGE_SYSTEM = [
  "Ты — маршрутизатор задач НИВОРЫ, локальной ИИ-помощницы на компьютере пользователя. Ты не выполняешь задачу и не планируешь её: ты решаешь, чем и по какому пути её выполнять.",
  "Ответь одним JSON-объектом, без markdown и без пояснений:",
  '{"complexity":"simple"|"complex","reason":"single_action"|"document_or_table"|"multi_step"|"cross_app"|"analysis"|"unclear","tool_groups":["…"],"needs_screen":true|false,"cannot":null|"voice_reply"|"other_device"|"wake_word"}',
  "complexity: simple — только одно короткое действие над объектом, названным в тексте или видным на экране (открыть, ответить, сохранить, переименовать, найти, показать, перевести абзац). Всё, где есть документы, таблицы, расчёты, несколько файлов, несколько программ, сбор данных, анализ или сравнение, — complex: такие задачи до работы получают постановку от сильной модели. Неясная задача — complex с reason=unclear: вопросы задаст постановка, а не ты.",
  "reason: single_action — одно действие; document_or_table — документы, таблицы, расчёты; multi_step — несколько шагов или файлов; cross_app — несколько программ или окон; analysis — анализ, сравнение, выводы; unclear — неясно, что делать.",
  "tool_groups: только нужные группы из каталога — каждая лишняя группа стоит контекста основной модели. Пустой список допустим, когда хватает базовых инструментов (план, поиск файлов, чтение файла, web_search, вопрос пользователю). Группа browser не нужна, чтобы найти что-то в интернете: она для чтения сайтов и действий на них.",
  "needs_screen: true, когда объект задачи — в переписке или окне перед пользователем (прислали, скинули, написали; ссылка или сообщение: «открой табличку, которую прислал Олег», «ответь на последнее письмо») или не назван, а указан словами «эту», «это», «тут», «ему», «здесь», когда окно рабочего контекста известно и открыто. Файл из переписки не ищут на диске и путь к нему не спрашивают: исполнитель начнёт с look_at_screen этого окна. needs_screen=true всегда включает группу computer. Исключение: уже прикреплённый файл (его путь есть в тексте) экрана не требует, а картинку (png, jpg, webp) читает группа files через look_at_image, без computer.",
  "Названный файл («переведи договор», «прикреплённый файл», «таблица продаж»), который не прикреплён и место которого не сказано, скорее всего забыли приложить: needs_screen=false, исполнитель сам его попросит.",
  "Прямая просьба открыть программу или окно, показать что-то в нём или управлять им («открой Safari», «зайди в Яндекс Браузер», «сделай в Фигме», «открой параметры звука», «возьми управление») включает группу computer; needs_screen=true — только когда пользователь указывает на то, что уже открыто («посмотри, что у меня на экране», «что в этом окне», «возьми управление»); открыть программу заново — группа computer с needs_screen=false. Задача, которую делают файлами, командами, SSH или встроенным браузером («поправь конфиг на сервере», «найди цены на сайте»), computer не требует.",
  "Продолжение чата («тоже», «ещё», «а теперь», «оттуда же») продолжает прошлый ход, объект которого — в истории чата, которую видит исполнитель: needs_screen=false, если задача не говорит об экране или окне; группы чата уже включены, их не повторяй.",
  "cannot: почти всегда null. Не null только когда суть просьбы — то, чего помощница не умеет: voice_reply — самой отвечать вслух, голосом (ставить задачи голосом можно, это не cannot); other_device — сделать что-то на другом устройстве: телефоне, телевизоре, планшете, чужом или втором компьютере (отправить файл на телефон через мессенджер или почту можно, это не cannot); wake_word — просыпаться по имени или голосовой команде.",
  "Примеры:",
  '- «Открой табличку, которую прислал Олег», окно Slack → {"complexity":"simple","reason":"single_action","tool_groups":["computer"],"needs_screen":true}',
  '- «ответь ему что ок», окно Telegram → {"complexity":"simple","reason":"single_action","tool_groups":["computer"],"needs_screen":true}',
  '- «Переведи прикреплённый договор на английский», пути к файлу в тексте нет → {"complexity":"complex","reason":"document_or_table","tool_groups":["docx"],"needs_screen":false}',
  '- «Собери счета из папки Документы в таблицу» → {"complexity":"complex","reason":"document_or_table","tool_groups":["pdf","xlsx","files"],"needs_screen":false}',
  '- «На скрине табличка с ценами, перебей в эксель», к сообщению прикреплён C:\\…\\attachments\\image-….png → {"complexity":"complex","reason":"document_or_table","tool_groups":["files","xlsx"],"needs_screen":false}',
  '- «Открой Safari и посмотри погоду в Москве» → {"complexity":"simple","reason":"single_action","tool_groups":["computer"],"needs_screen":false}',
  '- «ты не можешь взять управление?», окно браузера → {"complexity":"simple","reason":"single_action","tool_groups":["computer"],"needs_screen":true}',
  '- «Зайди по SSH на сервер и поправь nginx.conf» → {"complexity":"complex","reason":"multi_step","tool_groups":["shell","files"],"needs_screen":false}',
  '- «Сделай красиво», окно неизвестно → {"complexity":"complex","reason":"unclear","tool_groups":[],"needs_screen":false}',
  '- «Включи Ютуб на моём телефоне» → {"complexity":"simple","reason":"single_action","tool_groups":[],"needs_screen":false,"cannot":"other_device"}',
].join("\n");

/** The triage's user message. */
export function triageMessage(input: TriageInput): string {
  const parts = [
    `Задача пользователя:\n${input.request.trim()}`,
    dialogueTail(input.conversation),
    input.chatSkills.length > 0 ? `Навыки этого чата — уже включены и останутся: ${input.chatSkills.join(", ")}.` : null,
    input.previousWork ? `Прошлый ход этого чата сделал:\n${clip(input.previousWork, 1200)}` : null,
    contextLine(input.desktopContext),
    workspaceLine(input.workspacePath, input.workspaceAutoCreated),
    `Каталог навыков (групп инструментов):\n${catalogueLines(input.features)
      .map((line) => `- ${line}`)
      .join("\n")}`,
  ];
  return parts.filter((part): part is string => part !== null).join("\n\n");
}

/** Known group ids of a list, duplicates dropped (the first stays). */
export const knownGroups = (value: readonly unknown[]): GroupId[] => [...new Set(value.filter(isGroupId))];

/** Reads the triage's reply; null when it is not a decision. */
export function parseTriage(text: string): Triage | null {
  const json = extractJsonObject(text);
  if (json === null || !Array.isArray(json.tool_groups)) return null;
  const toolGroups = knownGroups(json.tool_groups);
  if (typeof json.needs_screen !== "boolean") return null;
  if (json.complexity !== "simple" && json.complexity !== "complex") return null;
  const complexity = json.complexity;
  const reason = (REASONS as readonly unknown[]).includes(json.reason) ? (json.reason as Reason) : complexity === "simple" ? "single_action" : "multi_step";
  if (json.needs_screen && !toolGroups.includes("computer")) toolGroups.push("computer");
  const cannot = (GAP_KINDS as readonly unknown[]).includes(json.cannot) ? (json.cannot as GapKind) : undefined;
  return { toolGroups, needsScreen: json.needs_screen, complexity, reason, ...(cannot ? { cannot } : {}) };
}

export const triageSpec = (input: TriageInput): RoleSpec<Triage> => ({ ...TRIAGE_ROLE, system: TRIAGE_SYSTEM, user: triageMessage(input), parse: parseTriage });

/** The final complexity: simple only when the triage said so and no local rule calls the text complex. */
export function resolveComplexity(decision: Triage | null, text: string): { complexity: "simple" | "complex"; rulesComplex: boolean } {
  const rulesComplex = tierForText(text) === "plus" || groupsForRequest(text).length > 0;
  return { complexity: decision?.complexity === "simple" && !rulesComplex ? "simple" : "complex", rulesComplex };
}

// ---- The screen rules ----------------------------------------------------------------------------------

export const SCREEN_FIRST_REASON = "Объект задачи — в открытом окне контекста: смотрю на экран, а не ищу в папках.";
export const EXPLICIT_SCREEN_REASON = "Вы прямо попросили открыть программу или посмотреть на экран: подключаю экран, мышь и клавиатуру.";

const withComputer = (groups: readonly GroupId[]): GroupId[] => (groups.includes("computer") ? [...groups] : [...groups, "computer"]);

/** The object is in the open context window and the text points at it without naming it: look at the screen first. */
export function applyScreenFirst(
  decision: Triage,
  situation: { request: string; contextWindowOpen: boolean; canSeeScreen: boolean },
): { decision: Triage; reason: string | null } {
  if (!situation.contextWindowOpen || !situation.canSeeScreen || !refersToScreen(situation.request) || decision.needsScreen) return { decision, reason: null };
  return { decision: { ...decision, needsScreen: true, toolGroups: withComputer(decision.toolGroups) }, reason: SCREEN_FIRST_REASON };
}

/** Whether the context window exists, was not left out and is not known to be closed. */
export const contextWindowOpen = (context: DesktopContext | undefined): boolean =>
  !!context && !context.omittedByUser && !!context.foreground && context.foreground.stillOpen !== false;

const W = "[а-яёa-z0-9]";
const B = `(?<!${W})`;
const E = `(?!${W})`;
const NEGATION = new RegExp(`${B}не\\s+(?:смотри|открывай|запускай|трогай|заходи|бери|лезь|управляй)${E}|\\bdon'?t\\s+(?:look|open|touch|take)\\b`, "i");
const LOOK = new RegExp(
  [
    `${B}(?:возьми(?:те)?|бери|берите|взять|забери|перехвати)\\s+(?:на\\s+себя\\s+)?уп?равлени`,
    `${B}управля(?:й|йте|ть)\\s+(?:(?:моим|моей)\\s+)?(?:компьютер|пк|ноутбук|мыш|экран|окн)`,
    `${B}у меня на (?:экране|мониторе)`,
    `${B}на (?:моём|моем|этом) (?:экране|мониторе)`,
    `${B}(?:посмотри|глянь|взгляни|смотри)\\s+(?:на\\s+)?(?:мой\\s+)?(?:экран|монитор)`,
    `${B}что\\s+(?:у меня\\s+)?на экране`,
    `${B}(?:в|на)\\s+(?:моём|моем|этом|открытом)\\s+окне`,
    `\\btake (?:over )?control\\b`,
    `\\bon my screen\\b`,
    `\\blook at my screen\\b`,
    `\\bwhat'?s on (?:my|the) screen\\b`,
    `\\bin (?:this|my|the open) window\\b`,
  ].join("|"),
  "i",
);
const APP_RU = [
  "safari",
  "сафари",
  "chrome",
  "хром(?:е|а|у|ом)?",
  "яндекс[ .-]?браузер\\S*",
  "браузер\\S*\\s+яндекс\\S*",
  "yandex browser",
  "edge",
  "эдж",
  "firefox",
  "файрфокс\\S*",
  "фаерфокс\\S*",
  "opera",
  "опер(?:а|е|у|ой|ы)",
  "telegram(?!\\s*(?:бот|bot))",
  "телеграм(?:е|а|у|ом)?(?!\\s*(?:бот|bot))",
  "discord(?!\\s*(?:бот|bot))",
  "дискорд(?:е|а|у|ом)?(?!\\s*(?:бот|bot))",
  "whatsapp",
  "ватсап\\S*",
  "васап\\S*",
  "вотсап\\S*",
  "viber(?!\\s*бот)",
  "вайбер(?:е|а|у|ом)?(?!\\s*бот)",
  "figma",
  "фигм\\S*",
  "photoshop",
  "фотошоп\\S*",
  "vs code",
  "вс код\\S*",
  "visual studio",
  "вижуал студи\\S*",
  "paint",
  "пэйнт\\S*",
  "пейнт\\S*",
  "notepad",
  "блокнот\\S*",
  "проводник\\S*",
  "explorer",
  "finder",
  "файндер\\S*",
  "параметры (?:windows|звука|экрана|системы)",
  "настройки (?:windows|звука|экрана|системы|мака|macos)",
  "системные настройки",
  "панель управления",
  "диспетчер задач",
  "steam",
  "стим\\S*",
  "zoom",
  "зум\\S*",
  "skype",
  "скайп\\S*",
  "teams",
  "outlook",
  "аутлук\\S*",
  "телемост\\S*",
  "blender",
  "блендер\\S*",
  "1с",
  "1c",
  "(?:мой|свой)\\s+браузер",
].join("|");
const APP_EN =
  "safari|chrome|firefox|edge|opera|telegram|discord|whatsapp|viber|figma|photoshop|vs code|visual studio|paint|notepad|explorer|finder|steam|zoom|skype|teams|outlook|blender|yandex browser|my browser";
const CONTROL = new RegExp(
  [
    `${B}(?:откр\\S*|запуст\\S*|зайди\\S*|войди\\S*|перейди\\S*|переключ\\S*|разверни\\S*|включи\\S*|покажи\\S*|зайти|войти)(?:\\s+\\S+){0,2}?\\s+(?:в\\s+|во\\s+)?(?:${APP_RU})${E}`,
    `${B}(?:в|во)\\s+(?:${APP_RU})${E}`,
    `\\b(?:open|launch|start|switch to|go to)(?:\\s+\\S+){0,2}?\\s+(?:${APP_EN})\\b`,
    `\\bin (?:safari|chrome|firefox|figma|photoshop|vs code|telegram|my browser)\\b`,
  ].join("|"),
  "i",
);

/** The explicit screen intent of a request: "look" (at what is open), "control" (open or switch programs), or null. */
export function screenIntent(request: string): "look" | "control" | null {
  if (NEGATION.test(request)) return null;
  if (LOOK.test(request)) return "look";
  if (CONTROL.test(request)) return "control";
  return null;
}

/** The request asks to open a program or look at the screen: the screen group joins. */
export function applyExplicitScreen(decision: Triage, request: string): { decision: Triage; reason: string | null } {
  const intent = screenIntent(request);
  if (intent === null) return { decision, reason: null };
  const next: Triage = { ...decision, toolGroups: withComputer(decision.toolGroups), needsScreen: decision.needsScreen || intent === "look" };
  const changed = next.needsScreen !== decision.needsScreen || next.toolGroups.length !== decision.toolGroups.length;
  return { decision: changed ? next : decision, reason: changed ? EXPLICIT_SCREEN_REASON : null };
}

// ---- Capability gaps -----------------------------------------------------------------------------------

const VOICE_REPLY = new RegExp(
  [
    `${B}(?:ответь|отвечай|ответьте|отвечайте|говори|скажи|расскажи|поговори|разговаривай|общайся)(?:те)?(?:\\s+(?:мне|со мной|это|всё|все|пожалуйста))*\\s+(?:голосом|вслух)${E}`,
    `${B}(?:слышать|услышать|послушать)\\s+(?:(?:твой|твоё|твое)\\s+)?голос`,
    `${B}(?:можешь|умеешь|сможешь)\\s+(?:ли\\s+)?(?:говорить|разговаривать|отвечать)\\s+(?:со мной\\s+)?(?:голосом|вслух)`,
    `\\b(?:answer|reply|talk|speak)\\s+(?:(?:to\\s+)?me\\s+)?(?:with|by|in)\\s+(?:(?:a|your)\\s+)?voice\\b`,
    `\\bhear your voice\\b`,
  ].join("|"),
  "i",
);
const WAKE_WORD = new RegExp(
  [
    `${B}(?:просыпа|отзыва|отклика|включа|реагир|активир)[а-яё]*\\s+(?:сама\\s+)?(?:на|по)\\s+(?:(?:своё|твоё|свое|твое)\\s+)?(?:имя|имени|голос(?:у|ом)?${E}|голосов\\S*\\s+команд|команд|слов|фраз|обращени)`,
    `${B}(?:как|типа|будто)\\s+(?:у\\s+)?(?:алиса|алисы|сири|siri|alexa|алекса|алексы)\\s*(?:$|[.,!?;])`,
    `${B}(?:слушай|слушать)\\s+(?:меня\\s+)?(?:постоянно|всегда|всё время|все время|в фоне)`,
    `\\bwake[ -]?(?:up )?word\\b`,
    `\\bwake on (?:your )?name\\b`,
    `\\b(?:like|as) (?:siri|alexa)\\s*(?:$|[.,!?;])`,
  ].join("|"),
  "i",
);
const DEVICE_WORD = "(?:телефон|смартфон|айфон|андроид|телевизор|телик|телек|планшет|айпад|приставк|колонк)[а-яё]*";
const COMPUTER_WORD = "(?:компьютер|ноутбук|ноут|пк|макбук|комп)[а-яё]*";
const OWNER = "(?:жены|мужа|сына|дочери|мамы|папы|брата|сестры|коллеги)";
const SEND_TO_PHONE = new RegExp(
  `${B}(?:отправ|пришли|скинь|перешли|скачай|сохрани)[а-яё]*(?:\\s+\\S+){0,4}?\\s+(?:на|в)\\s+(?:\\S+\\s+)?(?:телефон|смартфон|айфон|планшет)[а-яё]*|\\bsend\\b(?:\\s+\\S+){0,4}?\\s+to my phone\\b`,
  "i",
);
const QUESTION = new RegExp(
  `^(?:(?:а|и|ну|скажи|подскажи|расскажи|объясни|напиши|не знаешь)[,\\s]+)*(?:как|сколько|где|куда|почему|зачем|когда|какой|какая|какое|какие|каким|какую|чем|что такое|что делать|что значит|что лучше|что выбрать|можно ли|стоит ли|нужно ли|есть ли)${E}|^(?:how|what|why|where|which|when)\\b`,
  "i",
);
const OTHER_DEVICE = new RegExp(
  [
    `${B}(?:на|в)\\s+(?:(?:моём|моем|своём|своем|этом|том|другом|втором)\\s+)?(?:телефоне|смартфоне|айфоне|андроиде|телевизоре|телике|телеке|планшете|айпаде|приставке|колонке)${E}`,
    `${B}(?:на|в)\\s+(?:(?:другом|другой|соседнем|втором)\\s+${COMPUTER_WORD}|${COMPUTER_WORD}\\s+${OWNER}|${OWNER}\\s+${COMPUTER_WORD})`,
    `${B}(?:управля[а-яё]*|подключись|подключитесь|подключиться|зайди|зайти)\\s+(?:(?:к|на)\\s+)?(?:(?:мой|свой|моим|своим|моему|своему)\\s+)?(?:${DEVICE_WORD}|(?:другом|другой|другим|втором|второй|рабочем|рабочий|рабочего|рабочему)\\s+${COMPUTER_WORD})`,
    `\\bon (?:my|the|another|other) (?:phone|iphone|android|tv|television|tablet|ipad|laptop|computer|pc)\\b`,
    `\\bcontrol (?:my|the) (?:phone|iphone|tv|tablet)\\b`,
  ].join("|"),
  "i",
);

/** The local classifier of requests the assistant cannot serve. */
export function classifyGap(request: string): GapKind | null {
  const text = request.trim();
  if (text === "" || text.length > 400) return null;
  if (VOICE_REPLY.test(text)) return "voice_reply";
  if (WAKE_WORD.test(text)) return "wake_word";
  if (!SEND_TO_PHONE.test(text) && !QUESTION.test(text) && OTHER_DEVICE.test(text)) return "other_device";
  return null;
}

/** A gap the triage reported counts only when the local classifier agrees; a wake-word gap not when the build wakes on its name. */
export function confirmCapabilityGap(cannot: GapKind | undefined, request: string, wakeWordBuilt = false): GapKind | null {
  if (cannot === undefined || (cannot === "wake_word" && wakeWordBuilt)) return null;
  return classifyGap(request) === cannot ? cannot : null;
}

const GAP_TEXTS: Record<GapKind, string> = {
  voice_reply: "Отвечать голосом НИВОРА не умеет: она отвечает текстом. Голосом можно ставить ей задачи — кнопка микрофона в поле ввода.",
  other_device:
    "НИВОРА работает только на этом компьютере: управлять телефоном, телевизором, планшетом или другим компьютером она не может. Можно вместо: сделать это здесь, отправить файл или ссылку на телефон через мессенджер или почту, а с телефона — ставить задачи этому компьютеру из приложения НИВОРА или через её бота в Telegram, MAX или ВКонтакте (Настройки → С телефона).",
  wake_word:
    "Просыпаться по имени или по голосовой команде НИВОРА не умеет: она не слушает микрофон в фоне. Открыть её — значком в трее (на Mac — в строке меню), а задачу сказать голосом через кнопку микрофона.",
};

/** The block of the opening message for a confirmed gap. */
export function capabilityGapBlock(kind: GapKind): string {
  return (
    `Похоже, человек просит то, чего ты не умеешь. ${GAP_TEXTS[kind]} ` +
    "Ответь сразу, без инструментов, одной-двумя фразами: честно скажи, чего не умеешь, и предложи, что можно сделать вместо. Не извиняйся долго и не пересказывай задачу. Если в просьбе есть часть, которую можно сделать на этом компьютере, — скажи, что сделаешь её, и спроси, начинать ли."
  );
}
