import { describe, expect, it } from "vitest";
import { clip, extractJsonObject } from "./roles";
import {
  EXPLICIT_SCREEN_REASON,
  SCREEN_FIRST_REASON,
  TRIAGE_SYSTEM,
  applyExplicitScreen,
  applyScreenFirst,
  capabilityGapBlock,
  classifyGap,
  confirmCapabilityGap,
  parseTriage,
  resolveComplexity,
  screenIntent,
  triageMessage,
  type Triage,
} from "./triage";

describe("reading role replies", () => {
  it.each([
    ['```json\n{"a":1}\n```', { a: 1 }],
    ['Вот ответ: {"a":{"b":2}} — готово', { a: { b: 2 } }],
    ["[1,2]", null],
    ["{oops}", null],
    ["нет ответа", null],
  ])("%s", (text, expected) => {
    expect(extractJsonObject(text)).toEqual(expected);
  });

  it("clips with an ellipsis inside the limit", () => {
    expect(clip("  абвгд  ", 4)).toBe("абв…");
    expect(clip("абв", 3)).toBe("абв");
  });
});

describe("triage replies", () => {
  it.each<[string, Triage | null]>([
    [
      '```json\n{"tool_groups":["computer","computer","nope"],"complexity":"simple","needs_screen":true}\n```',
      { toolGroups: ["computer"], needsScreen: true, complexity: "simple", reason: "single_action" },
    ],
    [
      '{"tool_groups":["pdf"],"complexity":"complex","needs_screen":true,"reason":"odd"}',
      { toolGroups: ["pdf", "computer"], needsScreen: true, complexity: "complex", reason: "multi_step" },
    ],
    [
      '{"tool_groups":[],"complexity":"simple","needs_screen":false,"reason":"single_action","cannot":"other_device"}',
      { toolGroups: [], needsScreen: false, complexity: "simple", reason: "single_action", cannot: "other_device" },
    ],
    [
      '{"tool_groups":[],"complexity":"simple","needs_screen":false,"cannot":"fly"}',
      { toolGroups: [], needsScreen: false, complexity: "simple", reason: "single_action" },
    ],
    ['{"tool_groups":[],"complexity":"simple","needs_screen":"true"}', null],
    ['{"tool_groups":"pdf","complexity":"simple","needs_screen":false}', null],
    ['{"tool_groups":[],"complexity":"easy","needs_screen":false}', null],
  ])("%s", (text, expected) => {
    expect(parseTriage(text)).toEqual(expected);
  });

  it("builds the user message from its parts", () => {
    const message = triageMessage({
      request: "  Сделай сводку  ",
      conversation: [{ role: "assistant", content: "x".repeat(700) }],
      chatSkills: ["xlsx"],
      previousWork: "Свела таблицу",
      desktopContext: { foreground: { appName: "Excel", windowTitle: "Продажи.xlsx", stillOpen: false } },
      workspacePath: "/home/u/nivora",
      workspaceAutoCreated: true,
      features: {},
    });
    const parts = message.split("\n\n");
    expect(parts[0]).toBe("Задача пользователя:\nСделай сводку");
    expect(parts[1]).toBe(`Хвост диалога:\nНИВОРА: ${"x".repeat(599)}…`);
    expect(parts[2]).toBe("Навыки этого чата — уже включены и останутся: xlsx.");
    expect(parts[4]).toBe("Рабочий контекст: пользователь работал в окне Excel — «Продажи.xlsx» — окно уже закрыто, смотреть в него нельзя.");
    expect(parts[5]).toMatch(/создана приложением автоматически/);
    expect(parts[6]).toMatch(/^Каталог навыков \(групп инструментов\):\n- files — /);
    expect(TRIAGE_SYSTEM.startsWith("Ты — маршрутизатор задач НИВОРЫ")).toBe(true);
  });
});

describe("local rules", () => {
  const simple: Triage = { toolGroups: [], needsScreen: false, complexity: "simple", reason: "single_action" };

  it("makes a document request complex whatever the triage said, and complex without a triage", () => {
    expect(resolveComplexity(simple, "Сделай сводную таблицу из отчёта")).toEqual({ complexity: "complex", rulesComplex: true });
    expect(resolveComplexity(simple, "привет")).toEqual({ complexity: "simple", rulesComplex: false });
    expect(resolveComplexity(null, "привет").complexity).toBe("complex");
  });

  it("looks at the screen first when the text points into an open window", () => {
    const open = { request: "ответь ему что ок", contextWindowOpen: true, canSeeScreen: true };
    expect(applyScreenFirst(simple, open)).toEqual({ decision: { ...simple, needsScreen: true, toolGroups: ["computer"] }, reason: SCREEN_FIRST_REASON });
    expect(applyScreenFirst(simple, { ...open, contextWindowOpen: false }).reason).toBeNull();
    expect(applyScreenFirst(simple, { ...open, canSeeScreen: false }).reason).toBeNull();
    expect(applyScreenFirst(simple, { ...open, request: "ответь Олегу в /home/u/чат.txt" }).reason).toBeNull();
  });

  it.each([
    ["возьми управление", "look"],
    ["возьми на себя уравление", "look"],
    ["что у меня на экране?", "look"],
    ["посмотри на мой экран", "look"],
    ["take over control please", "look"],
    ["открой Safari и посмотри погоду", "control"],
    ["зайди в Яндекс Браузер", "control"],
    ["сделай в фигме макет", "control"],
    ["открой параметры звука", "control"],
    ["open the Telegram app", "control"],
    ["не открывай браузер, просто найди цену", null],
    ["напиши телеграм боту", null],
    ["найди цены на сайте", null],
  ])("screen intent of «%s»", (text, intent) => {
    expect(screenIntent(text)).toBe(intent);
  });

  it("adds the screen group for an explicit intent and says so once", () => {
    expect(applyExplicitScreen(simple, "возьми управление")).toEqual({
      decision: { ...simple, toolGroups: ["computer"], needsScreen: true },
      reason: EXPLICIT_SCREEN_REASON,
    });
    const control = applyExplicitScreen(simple, "открой Safari");
    expect(control.decision.needsScreen).toBe(false);
    const already = { ...simple, toolGroups: ["computer" as const] };
    expect(applyExplicitScreen(already, "открой Safari")).toEqual({ decision: already, reason: null });
  });
});

describe("capability gaps", () => {
  it.each([
    ["Включи Ютуб на моём телефоне", "other_device"],
    ["как отправить файл на телефон", null],
    ["отправь этот файл мне на телефон", null],
    ["зайди на рабочий компьютер и скопируй отчёт", "other_device"],
    ["открой файл на компьютере жены", "other_device"],
    ["ответь мне голосом", "voice_reply"],
    ["можешь ли говорить со мной вслух?", "voice_reply"],
    ["хочу услышать твой голос", "voice_reply"],
    ["просыпайся на своё имя", "wake_word"],
    ["слушай меня постоянно, как Алиса.", "wake_word"],
    ["сделай таблицу расходов", null],
    ["Включи Ютуб на моём телефоне ".padEnd(401, "а"), null],
  ])("«%s»", (text, kind) => {
    expect(classifyGap(text)).toBe(kind);
  });

  it("confirms only what both the triage and the classifier say", () => {
    expect(confirmCapabilityGap("other_device", "Включи Ютуб на моём телефоне")).toBe("other_device");
    expect(confirmCapabilityGap("voice_reply", "Включи Ютуб на моём телефоне")).toBeNull();
    expect(confirmCapabilityGap(undefined, "Включи Ютуб на моём телефоне")).toBeNull();
    expect(confirmCapabilityGap("wake_word", "просыпайся на своё имя", true)).toBeNull();
    expect(confirmCapabilityGap("other_device", "Включи Ютуб на моём телефоне ".padEnd(401, "а"))).toBeNull();
    expect(confirmCapabilityGap("other_device", "Включи Ютуб на моём телефоне ".padEnd(400, "а"))).toBe("other_device");
  });

  it("puts the kind's text into the block", () => {
    expect(capabilityGapBlock("voice_reply")).toBe(
      "Похоже, человек просит то, чего ты не умеешь. Отвечать голосом НИВОРА не умеет: она отвечает текстом. Голосом можно ставить ей задачи — кнопка микрофона в поле ввода. Ответь сразу, без инструментов, одной-двумя фразами: честно скажи, чего не умеешь, и предложи, что можно сделать вместо. Не извиняйся долго и не пересказывай задачу. Если в просьбе есть часть, которую можно сделать на этом компьютере, — скажи, что сделаешь её, и спроси, начинать ли.",
    );
  });
});
