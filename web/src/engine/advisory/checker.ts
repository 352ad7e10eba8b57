// The checker role: a strong model compares the final answer with the tool journal and the produced files and returns a verdict.
import { canonicalJson } from "../history/compaction";
import { isBookkeeping } from "../registry/definitions";
import type { ToolCallRecord } from "../types";
import { clip, extractJsonObject, type RoleSpec } from "./roles";

export interface Verdict {
  verdict: "accepted" | "rework" | "partial";
  unmet: { criterion: string; evidence: string }[];
  overclaimed: string[];
  noteForUser: string | null;
}

export interface CheckerInput {
  request: string;
  clarifications: string | null;
  acceptance: readonly string[];
  toolCalls: readonly ToolCallRecord[];
  artifacts: readonly string[];
  finalText: string;
  round: number;
}

export const CHECKER_ROLE = { model: "auto:checker", maxTokens: 700, timeoutMs: 40_000 } as const;

export const CHECKER_SYSTEM = [
  "Ты — приёмщик результата НИВОРЫ, локальной ИИ-помощницы на компьютере пользователя. Исполнитель (другая модель) закончил задачу и написал пользователю итог. Ты сверяешь итог с уликами — журналом вызовов инструментов с их результатами и списком созданных файлов. Ты ничего не выполняешь и инструменты не вызываешь.",
  "Правила:",
  "- Верить можно только уликам: слова исполнителя «проверила», «все», «каждый», «сходится» без результата инструмента, который это показывает, — не доказательство.",
  "- Критерий выполнен, когда в журнале есть результат инструмента или созданный файл, который его подтверждает; не выполнен, когда такого результата нет, когда результат противоречит итогу или значение попало не туда (не та строка, колонка или файл).",
  "- Числа сверяй с журналом: контрольная сумма, изменившаяся без просьбы, сумма, посчитанная не инструментом, серия, строка или файл, которых нет в выводе инструмента, — расхождения.",
  "- Не придирайся к форме: важен результат для пользователя, а не стиль, порядок шагов или лишние проверки. Если пользователь ответил на вопрос или отказал в разрешении, исполнитель должен был это учесть, а не обойти.",
  "- Журнал сокращён: аргументы и результаты обрезаны до нескольких сотен знаков (обрезка помечена «…»), ранние вызовы могут быть опущены. Обрезанное условие или результат — не улика против исполнителя и не повод для доработки: суди по видимому, а недостающее считай непроверенным, а не нарушенным.",
  "Ответь одним JSON-объектом, без markdown и без пояснений:",
  '{"verdict":"accepted"|"rework"|"partial","unmet":[{"criterion":"…","evidence":"…"}],"overclaimed":["…"],"note_for_user":null}',
  "verdict: accepted — все критерии подтверждены уликами, итог не заявляет лишнего; rework — есть неподтверждённый критерий или заявление без улик, и исполнитель может исправить это сам (дочитать источник, пересчитать инструментом, записать в нужное место, поправить итог); partial — сделано не всё, и исполнитель исправить это не может (нет источника, пользователь отказал, нет данных); итог должен честно назвать несделанное.",
  "unmet: неподтверждённые критерии и что именно отсутствует или противоречит, 0–5 пунктов, конкретно: числа, имена файлов, строки.",
  "overclaimed: утверждения итога без улик, 0–5 пунктов, цитатой или близко к тексту.",
  "note_for_user: одна фраза пользователю о том, что не подтверждено или не сделано, при verdict=partial; иначе null.",
].join("\n");

const JOURNAL_LIMIT = 60_000;
const cut = (value: string, n: number) => (value.length > n ? `${value.slice(0, n)}…[truncated]` : value);

/** The journal of tool calls, newest kept first within the limit, in call order. */
export function checkerJournal(records: readonly ToolCallRecord[]): string {
  const calls = records.filter((record) => !isBookkeeping(record.call.name));
  if (calls.length === 0) return "- Инструменты не вызывались.";
  const lines: string[] = [];
  let total = 0;
  for (let index = calls.length - 1; index >= 0; index -= 1) {
    const { call, result } = calls[index];
    const outcome = result.ok
      ? `ok ${result.data === undefined || result.data === null ? "null" : cut(JSON.stringify(result.data), 600)}`
      : `ошибка: ${result.error ? cut(result.error, 300) : "unknown"}`;
    const files = (result.artifacts ?? []).map((artifact) => artifact.path);
    const line = `- ${call.name}(${cut(canonicalJson(call.args), 800)}) → ${outcome}${files.length > 0 ? `; файлы: ${files.join(", ")}` : ""}`;
    if (lines.length > 0 && total + line.length > JOURNAL_LIMIT) break;
    lines.unshift(line);
    total += line.length;
  }
  const left = calls.length - lines.length;
  return [...(left > 0 ? [`- (ещё ${left} более ранних вызовов опущено)`] : []), ...lines].join("\n");
}

export function checkerMessage(input: CheckerInput): string {
  const parts = [
    `Задача пользователя:\n${input.request.trim()}`,
    input.clarifications?.trim() || null,
    input.acceptance.length > 0
      ? `Критерии готовности из постановки:\n${input.acceptance.map((item, index) => `${index + 1}. ${item}`).join("\n")}`
      : "Критерии готовности не заданы: суди по формулировке пользователя.",
    `Журнал вызовов инструментов (аргументы → результат):\n${checkerJournal(input.toolCalls)}`,
    input.artifacts.length > 0
      ? `Созданные или изменённые файлы:\n${input.artifacts.map((path) => `- ${path}`).join("\n")}`
      : "Созданных файлов исполнитель не заявил.",
    `Итог исполнителя пользователю:\n${clip(input.finalText, 4000)}`,
    input.round >= 2 ? "Это повторная приёмка после одного круга доработки: второго круга не будет, при недоделках ставь partial." : null,
  ];
  return parts.filter((part): part is string => !!part).join("\n\n");
}

/** Reads the checker's reply; a rework or partial without any reason becomes accepted. */
export function parseVerdict(text: string): Verdict | null {
  const json = extractJsonObject(text);
  if (json === null || (json.verdict !== "accepted" && json.verdict !== "rework" && json.verdict !== "partial")) return null;
  const unmet: Verdict["unmet"] = [];
  for (const item of Array.isArray(json.unmet) ? json.unmet.slice(0, 5) : []) {
    if (typeof item === "string" && item.trim() !== "") unmet.push({ criterion: clip(item, 300), evidence: "" });
    else if (typeof item === "object" && item !== null) {
      const record = item as Record<string, unknown>;
      if (typeof record.criterion !== "string" || record.criterion.trim() === "") continue;
      unmet.push({ criterion: clip(record.criterion, 300), evidence: typeof record.evidence === "string" ? clip(record.evidence, 300) : "" });
    }
  }
  const overclaimed = Array.isArray(json.overclaimed)
    ? json.overclaimed
        .filter((item): item is string => typeof item === "string" && item.trim() !== "")
        .slice(0, 5)
        .map((item) => clip(item, 300))
    : [];
  const noteForUser = typeof json.note_for_user === "string" && json.note_for_user.trim() !== "" ? clip(json.note_for_user, 300) : null;
  const verdict = json.verdict !== "accepted" && unmet.length === 0 && overclaimed.length === 0 && noteForUser === null ? "accepted" : json.verdict;
  return { verdict, unmet, overclaimed, noteForUser };
}

export const checkerSpec = (input: CheckerInput): RoleSpec<Verdict> => ({
  ...CHECKER_ROLE,
  suffix: `-check-${input.round}`,
  system: CHECKER_SYSTEM,
  user: checkerMessage(input),
  parse: parseVerdict,
});

export function checkerReworkMessage(verdict: Verdict): string {
  const lines = ["Приёмка результата не пройдена."];
  if (verdict.unmet.length > 0)
    lines.push("Не подтверждено уликами:", ...verdict.unmet.map((item) => `- ${item.criterion}${item.evidence ? ` — ${item.evidence}` : ""}`));
  if (verdict.overclaimed.length > 0) lines.push("Заявлено без подтверждения:", ...verdict.overclaimed.map((claim) => `- ${claim}`));
  lines.push(
    "Исправь инструментами то, что можно исправить, и дай новый итог. Что исправить нельзя — прямо назови в итоге как несделанное; не заявляй того, чего не подтверждают результаты инструментов.",
  );
  return lines.join("\n");
}

export function partialNote(verdict: Verdict): string {
  return verdict.noteForUser ?? verdict.unmet[0]?.criterion ?? verdict.overclaimed[0] ?? "часть требований не подтверждена результатами инструментов";
}

/** The status line of a verdict and its detail. */
export function checkerStatusLine(verdict: Verdict, durationMs: number): { title: string; detail: string } {
  const parts = [
    verdict.unmet.length > 0 ? `не подтверждено ${verdict.unmet.length}` : null,
    verdict.overclaimed.length > 0 ? `заявлено лишнего ${verdict.overclaimed.length}` : null,
  ]
    .filter(Boolean)
    .join(", ");
  const title =
    verdict.verdict === "accepted"
      ? "Приёмка: результат подтверждён уликами"
      : verdict.verdict === "rework"
        ? `Приёмка: на доработку (${parts})`
        : `Приёмка: сделано частично (${parts || "см. итог"})`;
  const items = [
    ...verdict.unmet.map((item) => (item.evidence ? `${item.criterion} — ${item.evidence}` : item.criterion)),
    ...verdict.overclaimed.map((claim) => `заявлено: ${claim}`),
  ];
  return { title, detail: [...items, `${durationMs} мс`].join("; ") };
}
