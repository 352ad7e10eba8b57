// The safeguards every section tool shares: operation ids that make a replayed call write nothing new, the
// confirmation gate built from the task's own questions, and the check that an amount occurs in the user's words.
import { formatMoney, normalizeText } from "../../lib/finance/money";

export type ToolAnswer = { ok: true; data: unknown } | { ok: false; error: string; data?: unknown };

/** One tool call's operation context: "<scope>:<batch>:<call id>". */
export interface OperationContext {
  id: string;
  scope: string;
  /** Present only when the task was started again after a failure. */
  retry?: { mine(id: string): boolean };
}

/** The 128-bit cyrb128 hash of a text as four 32-bit lanes. */
function cyrb128(text: string): [number, number, number, number] {
  let h1 = 1779033703;
  let h2 = 3144134277;
  let h3 = 1013904242;
  let h4 = 2773480762;
  for (let index = 0; index < text.length; index += 1) {
    const k = text.charCodeAt(index);
    h1 = h2 ^ Math.imul(h1 ^ k, 597399067);
    h2 = h3 ^ Math.imul(h2 ^ k, 2869860233);
    h3 = h4 ^ Math.imul(h3 ^ k, 951274213);
    h4 = h1 ^ Math.imul(h4 ^ k, 2716044179);
  }
  h1 = Math.imul(h3 ^ (h1 >>> 18), 597399067);
  h2 = Math.imul(h4 ^ (h2 >>> 22), 2869860233);
  h3 = Math.imul(h1 ^ (h3 >>> 17), 951274213);
  h4 = Math.imul(h2 ^ (h4 >>> 19), 2716044179);
  h1 ^= h2 ^ h3 ^ h4;
  h2 ^= h1;
  h3 ^= h1;
  h4 ^= h1;
  return [h1 >>> 0, h2 >>> 0, h3 >>> 0, h4 >>> 0];
}

/** The UUID-shaped id derived from a text: the same text always gives the same id. */
export function derivedId(text: string): string {
  const h = cyrb128(text)
    .map((lane) => lane.toString(16).padStart(8, "0"))
    .join("");
  const variant = ((parseInt(h[16], 16) & 3) | 8).toString(16);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-8${h.slice(13, 16)}-${variant}${h.slice(17, 20)}-${h.slice(20, 32)}`;
}

/** The id of the n-th record a call writes: derived from its operation, random without one. */
export function recordId(op: OperationContext | undefined, n: number, random: () => string): string {
  return op === undefined ? random() : derivedId(`${op.id}#${n}`);
}

/** Whether a stored record was written by this very call, or (in a retried task) by an earlier attempt. */
export function writtenBefore(op: OperationContext | undefined, recordOp: unknown): "this_call" | "earlier_attempt" | null {
  if (op === undefined || typeof recordOp !== "string") return null;
  if (recordOp === op.id) return "this_call";
  if (op.retry !== undefined && recordOp.startsWith(`${op.scope}:`) && !op.retry.mine(recordOp)) return "earlier_attempt";
  return null;
}

export const retryRefusal = (items: readonly string[]) =>
  `retry — задача прервалась и запущена заново, а это уже сделано до сбоя: ${items.join("; ")}. Второй раз не записываю. Скажи человеку, что это уже сделано; если нужно ещё одно такое же — пусть попросит отдельно.`;

// ---- The confirmation gate --------------------------------------------------------------------------------

export type Evidence = { kind: "answer"; texts: string[] } | { kind: "tool"; name: string; ok: boolean; data: unknown };

export interface ConfirmationGate {
  allowed: boolean;
  /** The question's data as JSON ("" when there was none). */
  asked: string;
  answers: string[];
}

const QUESTION_KEYS = ["needs_confirmation", "date_mismatch", "duplicate", "receipt_choices"];

/** Whether an answer turns the question down. */
export function isRefusal(text: string): boolean {
  const value = text.trim().toLowerCase();
  return (
    /^нет(?![а-яё])/.test(value) ||
    /^не(\s|$)/.test(value) ||
    value.startsWith("отмен") ||
    /^ничего\sне/.test(value) ||
    /^no(?![a-z])/.test(value) ||
    value.startsWith("cancel") ||
    /^don'?t/.test(value) ||
    value.startsWith("skip")
  );
}

/** The gate of a tool from the task's calls: the last question this tool asked and the answers given after it. */
export function confirmationGate(tool: string, evidence: readonly Evidence[]): ConfirmationGate {
  let asked: string | null = null;
  let answers: string[] = [];
  for (const item of evidence) {
    if (item.kind === "tool") {
      const data = item.data as Record<string, unknown> | null | undefined;
      if (item.name === tool && !item.ok && typeof data === "object" && data !== null && QUESTION_KEYS.some((key) => key in data)) {
        asked = JSON.stringify(data);
        answers = [];
      }
    } else if (asked !== null) answers.push(...item.texts.map((text) => text.trim()).filter((text) => text !== ""));
  }
  if (asked === null) return { allowed: false, asked: "", answers: [] };
  return { allowed: answers.some((answer) => !isRefusal(answer)), asked, answers };
}

/** `confirmed: true` counts only through the gate, and for an amount only when the question named it. */
export function confirmedAmount(gate: ConfirmationGate, confirmed: unknown, kopecks: number, currency: string): boolean {
  return confirmed === true && gate.allowed && gate.asked.includes(formatMoney(Math.abs(kopecks), currency));
}

// ---- Amounts in the user's words ----------------------------------------------------------------------------

const UNITS: Record<string, number> = {
  ноль: 0,
  один: 1,
  одна: 1,
  одну: 1,
  одно: 1,
  два: 2,
  две: 2,
  три: 3,
  четыре: 4,
  пять: 5,
  шесть: 6,
  семь: 7,
  восемь: 8,
  девять: 9,
  десять: 10,
  одиннадцать: 11,
  двенадцать: 12,
  тринадцать: 13,
  четырнадцать: 14,
  пятнадцать: 15,
  шестнадцать: 16,
  семнадцать: 17,
  восемнадцать: 18,
  девятнадцать: 19,
  двадцать: 20,
  тридцать: 30,
  сорок: 40,
  пятьдесят: 50,
  шестьдесят: 60,
  семьдесят: 70,
  восемьдесят: 80,
  девяносто: 90,
  сто: 100,
  двести: 200,
  триста: 300,
  четыреста: 400,
  пятьсот: 500,
  шестьсот: 600,
  семьсот: 700,
  восемьсот: 800,
  девятьсот: 900,
  полтора: 1.5,
  полторы: 1.5,
};
const THOUSAND = new Set(["тысяча", "тысячи", "тысяч", "тысячу", "тыща", "тыщи", "тыщу", "тыс"]);
const MILLION = new Set(["миллион", "миллиона", "миллионов", "млн"]);

/** The kopeck values a text may mean, read from digits (with groups, decimals, "к", "тыс", "млн") and Russian number words. */
export function amountCandidates(text: string): Set<number> {
  const normal = normalizeText(text);
  const out = new Set<number>();
  const add = (units: number) => {
    const kopecks = Math.round(units * 100);
    if (Number.isFinite(kopecks) && kopecks > 0) out.add(kopecks);
  };
  const number = /(\d{1,3}(?:[ \u00a0\u202f]\d{3})+|\d+)(?:[.,](\d+))?\s*(к|k|тыс\.?|тысяч[а-я]*|тыщ[а-я]*|млн\.?|миллион[а-я]*)?(?![а-яa-z\d])/g;
  for (const match of normal.matchAll(number)) {
    const whole = match[1].replace(/[ \u00a0\u202f]/g, "");
    const decimals = match[2];
    const suffix = match[3];
    const value = Number(decimals === undefined ? whole : `${whole}.${decimals}`);
    const multiplier = suffix === undefined ? 1 : /^(млн|миллион)/.test(suffix) ? 1_000_000 : 1000;
    add(value * multiplier);
    if (suffix === undefined && decimals !== undefined && decimals.length === 3) add(Number(`${whole}${decimals}`));
    if (suffix !== undefined) add(value);
    if (suffix === undefined && /[ \u00a0\u202f]/.test(match[1])) for (const group of match[1].split(/[ \u00a0\u202f]/)) add(Number(group));
  }
  const words = normal.split(/[^а-яa-z0-9]+/).filter(Boolean);
  let total = 0;
  let group = 0;
  let inNumber = false;
  const flush = () => {
    if (inNumber) add(total + group);
    total = 0;
    group = 0;
    inNumber = false;
  };
  for (const word of words) {
    if (word in UNITS) {
      group += UNITS[word];
      inNumber = true;
    } else if (THOUSAND.has(word)) {
      total += (inNumber && group > 0 ? group : 1) * 1000;
      group = 0;
      inNumber = true;
    } else if (MILLION.has(word)) {
      total = (total + (inNumber && group > 0 ? group : 1)) * 1_000_000;
      group = 0;
      inNumber = true;
    } else flush();
  }
  flush();
  return out;
}

export function mentionsAmount(text: string, kopecks: number): boolean {
  return amountCandidates(text).has(Math.abs(kopecks));
}
