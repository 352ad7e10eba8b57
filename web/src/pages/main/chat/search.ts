// Finding old chats: the query's words, the hits per chat, snippets with highlighted words, and the recent list.
import { markdownPlain } from "../../../lib/markdown-plain";
import { isVisible, newestFirst, shownTitle, type Chat } from "./chats";

export interface SearchHit {
  chatId: string;
  /** The message reached, or none for a title hit. */
  messageId?: string;
  role: "title" | "user" | "assistant";
  text: string;
  at: string;
}

export const MAX_RESULTS = 40;
const PER_CHAT = 3;

export const queryWords = (query: string) =>
  query
    .toLowerCase()
    .split(/\s+/)
    .filter((word) => word !== "");

/** What a message says in the search, as the reader sees it (no Markdown marks): its text, or the task's summary when the text is empty. */
const messageText = (message: Chat["messages"][number]) => markdownPlain(message.content.trim() !== "" ? message.content : (message.task?.summary ?? ""));

type Message = Chat["messages"][number];

// The instant of a hit's time for the order of message hits; a time that does not read counts as the oldest.
const hitInstant = (at: string) => {
  const time = Date.parse(at);
  return Number.isNaN(time) ? -Infinity : time;
};

// Chats and messages are replaced, never changed, so what a search reads of them is made once for all
// keystrokes: each message's lower-case text, and per chat its messages' texts joined (which passes over a
// chat that cannot hold a hit in one look) and the newest instant of its messages (no hit of the chat is newer).
const lowered = new WeakMap<Message, string>();
function lowerText(message: Message): string {
  let text = lowered.get(message);
  if (text === undefined) {
    text = messageText(message).toLowerCase();
    lowered.set(message, text);
  }
  return text;
}

interface ChatIndex {
  text: string;
  newest: number;
}
const indexes = new WeakMap<readonly Message[], ChatIndex>();
function chatIndex(chat: Chat): ChatIndex {
  let index = indexes.get(chat.messages);
  if (index === undefined) {
    let newest = -Infinity;
    for (const message of chat.messages) newest = Math.max(newest, hitInstant(message.createdAt));
    index = { text: chat.messages.map(lowerText).join("\n"), newest };
    indexes.set(chat.messages, index);
  }
  return index;
}

/** A visible chat in the order a search looks at them: newest messages first. */
interface Ranked {
  chat: Chat;
  /** Its place among the chats as given (newest first): hits of one instant keep that order. */
  position: number;
  index: ChatIndex;
}
const orders = new WeakMap<readonly Chat[], Ranked[]>();
function searchOrder(chats: readonly Chat[]): Ranked[] {
  let order = orders.get(chats);
  if (order === undefined) {
    order = [];
    for (const [position, chat] of chats.entries()) if (isVisible(chat)) order.push({ chat, position, index: chatIndex(chat) });
    order.sort((a, b) => b.index.newest - a.index.newest || a.position - b.position);
    orders.set(chats, order);
  }
  return order;
}

const SLICE_MS = 8;
const PREPARE_DELAY_MS = 200;

// The one background preparation of the page: it follows the latest list of chats given to it (chats read from
// the disk arrive a batch at a time), a few milliseconds at a time, and passes quickly over chats it prepared.
const preparing: { chats: readonly Chat[]; next: number; timer: ReturnType<typeof setTimeout> | null } = { chats: [], next: 0, timer: null };

function prepareSlice(): void {
  preparing.timer = null;
  const { chats } = preparing;
  const until = performance.now() + SLICE_MS;
  while (preparing.next < chats.length && performance.now() < until) {
    const chat = chats[preparing.next];
    preparing.next += 1;
    if (isVisible(chat)) chatIndex(chat);
  }
  if (preparing.next < chats.length) preparing.timer = setTimeout(prepareSlice, 0);
  else if (chats.length > 0) searchOrder(chats);
}

/**
 * Makes what a search reads of these chats ahead of the first keystroke, in the background: begun once the
 * page has been idle a moment, a few milliseconds at a time so that it stays responsive. A later list takes
 * the place of this one; the returned function stops the work on this one.
 */
export function prepareSearch(chats: readonly Chat[]): () => void {
  preparing.chats = chats;
  preparing.next = 0;
  preparing.timer ??= setTimeout(prepareSlice, PREPARE_DELAY_MS);
  return () => {
    // A slice already due then finds nothing to do, unless a later list came meanwhile.
    if (preparing.chats === chats) preparing.chats = [];
  };
}

/**
 * The chats that may still hold all words of the last query, for the same list of chats: those looked at
 * whose messages held them, and those not looked at, in the search's order. A query typed on from it (each
 * of its words inside a word of the new one) can only match within them, so a keystroke reads them alone:
 * the results are the ones a look at every chat gives.
 */
let narrowed: { chats: readonly Chat[]; words: string[]; candidates: Ranked[] } | null = null;

const covers = (earlier: readonly string[], words: readonly string[]) => earlier.every((old) => words.some((word) => word.includes(old)));

/** A message hit before its text is made: only the hits shown need their plain text. */
interface MessageHit {
  chat: Chat;
  message: Message;
  instant: number;
  position: number;
  /** Its place among the chat's hits, newest back. */
  rank: number;
}

/** The order of message hits: newest first; of one instant, the chats' order, and a chat's own newest back. */
const before = (a: MessageHit, b: MessageHit) =>
  a.instant > b.instant || (a.instant === b.instant && (a.position < b.position || (a.position === b.position && a.rank < b.rank)));

/**
 * The hits of a query in the visible chats (given newest first): title hits first, then up to three
 * message hits per chat, newest first; at most 40. A text matches when it holds every word.
 * Message hits of the same instant keep the chats' order, and a chat's own hits run newest back.
 */
export function searchChats(chats: readonly Chat[], query: string): SearchHit[] {
  const words = queryWords(query);
  if (words.length === 0) return [];
  const matchesLower = (lower: string) => words.every((word) => lower.includes(word));
  const titles: SearchHit[] = [];
  for (const chat of chats) {
    if (!isVisible(chat) || titles.length === MAX_RESULTS) continue;
    const title = shownTitle(chat);
    if (matchesLower(title.toLowerCase())) titles.push({ chatId: chat.id, role: "title", text: title, at: chat.updatedAt });
  }
  const room = MAX_RESULTS - titles.length;
  const order = searchOrder(chats);
  const earlier = narrowed !== null && narrowed.chats === chats && covers(narrowed.words, words) ? narrowed : null;
  const candidates = earlier === null ? order : earlier.candidates;
  const matching: Ranked[] = [];
  // The first message hits in their final order, at most as many as can be shown.
  const best: MessageHit[] = [];
  let looked = 0;
  for (; looked < candidates.length && room > 0; looked += 1) {
    const { chat, position, index } = candidates[looked];
    // The chats are looked at newest messages first: once the shown hits are all newer than anything a
    // chat holds, no chat left can place a hit among them.
    if (best.length === room && best[room - 1].instant > index.newest) break;
    if (!matchesLower(index.text)) continue;
    matching.push(candidates[looked]);
    let rank = 0;
    for (let at = chat.messages.length - 1; at >= 0 && rank < PER_CHAT; at -= 1) {
      const message = chat.messages[at];
      const lower = lowerText(message);
      if (lower === "" || !matchesLower(lower)) continue;
      const hit = { chat, message, instant: hitInstant(message.createdAt), position, rank };
      rank += 1;
      if (best.length === room && !before(hit, best[room - 1])) continue;
      let place = best.length;
      while (place > 0 && before(hit, best[place - 1])) place -= 1;
      best.splice(place, 0, hit);
      if (best.length > room) best.pop();
    }
  }
  // What was not looked at stays to be looked at by a query typed on from this one.
  narrowed = { chats, words, candidates: looked === candidates.length ? matching : [...matching, ...candidates.slice(looked)] };
  const messages = best.map(({ chat, message }): SearchHit => ({
    chatId: chat.id,
    messageId: message.id,
    role: message.role,
    text: messageText(message),
    at: message.createdAt,
  }));
  return [...titles, ...messages];
}

/** The part of a text around its first hit: 36 characters before, 84 after, "…" where cut; the words marked. */
export function snippet(text: string, query: string): { text: string; ranges: [number, number][] } {
  const flat = text.replace(/\s+/g, " ").trim();
  const lower = flat.toLowerCase();
  const words = queryWords(query);
  const first = Math.min(...words.map((word) => lower.indexOf(word)).filter((index) => index >= 0), flat.length);
  const start = Math.max(0, first - 36);
  const end = Math.min(flat.length, first + 84);
  const lead = start > 0 ? "…" : "";
  const shown = `${lead}${flat.slice(start, end)}${end < flat.length ? "…" : ""}`;
  const ranges: [number, number][] = [];
  const shownLower = shown.toLowerCase();
  for (const word of words) {
    for (let index = shownLower.indexOf(word); index >= 0; index = shownLower.indexOf(word, index + word.length)) ranges.push([index, index + word.length]);
  }
  ranges.sort((a, b) => a[0] - b[0]);
  return { text: shown, ranges };
}

/** With an empty query: the 8 most recently updated chats with their last non-empty text (120 characters). */
export function recentChats(chats: readonly Chat[]): { chatId: string; title: string; text: string; at: string }[] {
  return newestFirst(chats.filter(isVisible))
    .slice(0, 8)
    .map((chat) => {
      let text = "";
      for (let index = chat.messages.length - 1; index >= 0 && text === ""; index -= 1) text = messageText(chat.messages[index]).trim();
      return { chatId: chat.id, title: shownTitle(chat), text: text.replace(/\s+/g, " ").slice(0, 120), at: chat.updatedAt };
    });
}

/** A date as the results show it: the time today, day and short month this year, else dd.mm.yyyy. */
export function resultDate(at: string, now: Date, language: string): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return "";
  const locale = language === "en" ? "en-GB" : "ru-RU";
  if (date.toDateString() === now.toDateString()) return date.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  if (date.getFullYear() === now.getFullYear()) return date.toLocaleDateString(locale, { day: "numeric", month: "short" });
  const pad = (value: number) => String(value).padStart(2, "0");
  return `${pad(date.getDate())}.${pad(date.getMonth() + 1)}.${date.getFullYear()}`;
}
