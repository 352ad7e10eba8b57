// Backend error predicates, user texts and the presentable test.
import { afterEach, describe, expect, it } from "vitest";
import { resetLanguageForTests } from "../i18n/language";
import * as errors from "./errors";

const backend = (code: string, status = 400, details?: Record<string, unknown>, message = "Сообщение сервера.") => ({
  code,
  message,
  status,
  ...(details ? { details } : {}),
});

afterEach(() => resetLanguageForTests());

describe("predicates", () => {
  const table: [string, unknown, (keyof typeof errors)[]][] = [
    ["offline", backend("network_unavailable", 0), ["isOfflineError", "isTransientBackendError"]],
    ["timeout", backend("timeout", 0), ["isOfflineError", "isTransientBackendError"]],
    ["rate limited", backend("rate_limited", 429), ["isRateLimitedError", "isTransientBackendError"]],
    ["not found", backend("not_found", 404), ["isTransientBackendError"]],
    ["gateway 502", backend("http_error", 502), ["isTransientBackendError", "isProviderUnavailableError"]],
    ["internal", backend("internal", 500), ["isTransientBackendError", "isProviderUnavailableError"]],
    ["call in flight", backend("conflict", 409, { reason: "call_in_flight" }), ["isCallInFlightError"]],
    ["refund by reason", backend("conflict", 409, { reason: "refund_in_flight" }), ["isRefundInFlightError"]],
    // The reason decides, never the words of the message.
    ["a refund's words without its reason", backend("conflict", 409, {}, "ВОЗВРАТ ДЕНЕГ УЖЕ ОФОРМЛЯЕТСЯ"), []],
    ["credits", backend("insufficient_credits", 402), ["isCreditsExhaustedError", "isBillingPauseError", "isTerminalBackendError"]],
    ["free seat", backend("free_seat_unavailable", 403), ["isCreditsExhaustedError", "isBillingPauseError", "isTerminalBackendError"]],
    ["checkpoint", backend("task_cost_checkpoint", 402), ["isCostCheckpointError", "isBillingPauseError"]],
    ["generation timeout", backend("generation_timeout", 504), ["isGenerationTimeoutError", "isTransientBackendError"]],
    ["content rejected", backend("content_rejected", 400), ["isContentRejectedError"]],
    ["unauthorized", backend("unauthorized", 401), ["isTerminalBackendError"]],
    ["a plain string", "network_unavailable", []],
    ["an exception", new Error("timeout"), []],
  ];
  const predicates = [
    "isOfflineError",
    "isTransientBackendError",
    "isRateLimitedError",
    "isCallInFlightError",
    "isRefundInFlightError",
    "isProviderUnavailableError",
    "isGenerationTimeoutError",
    "isContentRejectedError",
    "isCreditsExhaustedError",
    "isCostCheckpointError",
    "isBillingPauseError",
    "isTerminalBackendError",
  ] as const;

  it.each(table)("%s", (_name, value, expected) => {
    const truthy = predicates.filter((name) => (errors[name] as (e: unknown) => boolean)(value));
    expect(truthy.sort()).toEqual([...expected].sort());
  });

  it("a rethrown failure keeps what the predicates read", () => {
    expect(errors.isOfflineError(errors.backendFailure(backend("network_unavailable", 0)))).toBe(true);
  });
});

describe("retryAfterSeconds", () => {
  it.each([
    [{ retryAfterSeconds: 0.2 }, 1],
    [{ retryAfterSeconds: 600 }, 60],
    [{ retryAfterSeconds: 0 }, 15],
    [{ retryAfterSeconds: "5" }, 15],
    [undefined, 15],
  ])("%j gives %d", (details, seconds) => {
    expect(errors.retryAfterSeconds(backend("code_resend_too_soon", 429, details))).toBe(seconds);
  });
});

describe("presentable test", () => {
  it.each([
    ["a plain Russian sentence", "Файл не удалось сохранить.", "ru", true],
    ["Russian with Excel", "Не удалось открыть книгу Excel.", "ru", true],
    ["Russian with another Latin word", "Не удалось открыть Photoshop.", "ru", false],
    ["a Latin word glued to an allowed one", "Ошибка Excelx.", "ru", false],
    ["an allowed name with an accented letter glued on", "Ошибка Excelé.", "ru", false],
    ["English text in the English interface", "The file could not be saved.", "en", true],
    ["Cyrillic in the English interface", "The file «Отчёт» could not be saved.", "en", false],
    ["API and 502", "Ошибка API: сервер вернул 502", "ru", false],
    ["502 alone", "Сервер вернул 502.", "ru", false],
    ["500 credits", "Нужно 500 кредитов для этой задачи.", "ru", true],
    ["404 files, spaced digits", "Найдено 4 0 4 файла.", "ru", true],
    ["a code mention", "Неверный код: E42", "ru", false],
    ["status with a number", "Request failed status 7", "en", false],
    ["token", "Токен истёк.", "ru", false],
    ["null as a word", "Value is null", "en", false],
    ["too long", "а".repeat(401), "ru", false],
    ["blank", "   ", "ru", false],
  ])("%s", (_name, text, ui, presentable) => {
    expect(errors.isPresentable(text, ui as "ru" | "en")).toBe(presentable);
  });
});

describe("user texts", () => {
  it.each([
    [
      "guest linked with a masked address",
      backend("guest_linked", 409, { masked_email: "ab***@mail.ru" }),
      "Этот компьютер привязан к аккаунту ab***@mail.ru — нужно войти в него.",
      true,
    ],
    [
      "guest linked with a domain in Cyrillic",
      backend("guest_linked", 409, { masked_email: "и***@почта.рф" }),
      "Этот компьютер привязан к аккаунту и***@почта.рф — нужно войти в него.",
      true,
    ],
    [
      "guest linked with four characters falls to the code text",
      backend("guest_linked", 409, { masked_email: "abcd***@mail.ru" }, "x"),
      "Этот компьютер уже привязан к аккаунту — нужно войти в него.",
      true,
    ],
    [
      "the backend's own wording when presentable",
      backend("insufficient_credits", 402, undefined, "Кредиты кончились, пополните счёт."),
      "Кредиты кончились, пополните счёт.",
      true,
    ],
    [
      "own wording that is technical falls to the dictionary",
      backend("insufficient_credits", 402, undefined, "billing API error 402"),
      "Закончились кредиты.",
      true,
    ],
    [
      "a code outside the own-wording set uses the dictionary",
      backend("rate_limited", 429, undefined, "Подождите."),
      "Слишком много запросов подряд — нужна короткая пауза.",
      true,
    ],
    ["an unknown code with status 503", backend("weird", 503), "Сервер НИВОРЫ временно не ответил.", true],
    ["an unknown code with status 400", backend("weird", 400), "Не получилось из-за внутренней ошибки.", false],
    ["a file another program holds", { ok: false, error: "Не удалось записать", errorCode: "locked" }, "Файл открыт в другой программе.", true],
    ["a missing file", { ok: false, error: "Не найдено", errorCode: "not_found" }, "Файл или папка не найдены.", true],
    ["a full disk", { ok: false, error: "Не удалось записать", errorCode: "disk_full" }, "На диске закончилось место.", true],
    ["a program that is not there", { ok: false, error: "Не открыть", errorCode: "needs_program" }, "Нет программы, которая открывает такие файлы.", true],
    ["a code without a sentence of its own", { ok: false, error: "Не прочитать", errorCode: "parse_failed" }, "Не получилось из-за внутренней ошибки.", false],
    // The words of a message without a code are not read, whatever system they come from.
    [
      "another system's busy file in words only",
      "Не удалось записать: The process cannot access the file because it is used by another process. (os error 32)",
      "Не получилось из-за внутренней ошибки.",
      false,
    ],
    ["a missing file in words only", new Error("open failed: No such file or directory (os error 2)"), "Не получилось из-за внутренней ошибки.", false],
  ])("%s", (_name, error, text, known) => {
    const result = errors.userError(error);
    expect(result.text).toBe(text);
    expect(result.known).toBe(known);
  });

  it("internal is known and generic; the prefixed message then ends at the prefix", () => {
    const result = errors.userError(backend("internal", 500));
    expect(result).toMatchObject({ known: true, generic: true, text: "Не получилось из-за внутренней ошибки." });
    expect(errors.prefixedErrorMessage("Не удалось сохранить", backend("internal", 500))).toBe("Не удалось сохранить.");
    expect(errors.prefixedErrorMessage("Не удалось сохранить", backend("timeout", 0))).toBe("Не удалось сохранить. Сервер НИВОРЫ не ответил вовремя.");
  });

  it.each([
    [backend("http_error", 502, undefined, "bad gateway"), "http_error 502: bad gateway"],
    [backend("timeout", 0, undefined, "no answer"), "timeout: no answer"],
    [new RangeError("too far"), "RangeError: too far"],
    [{ weird: 1 }, '{"weird":1}'],
  ])("diagnostic of %j", (error, diagnostic) => {
    expect(errors.errorDiagnostic(error)).toBe(diagnostic);
  });

  it("a value that cannot be written as JSON gets its string form instead of throwing", () => {
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(errors.errorDiagnostic({ big: 1n })).toBe("[object Object]");
    expect(errors.userError(circular)).toMatchObject({ generic: true, diagnostic: "[object Object]" });
  });

  it("a long diagnostic is cut to 2000 characters and an ellipsis", () => {
    expect(errors.errorDiagnostic("x".repeat(2500))).toBe(`${"x".repeat(2000)}…`);
  });
});
