// Finding old chats: the query's words, the hits per chat, snippets with highlighted words, and the recent list.
import { markdownPlain } from "../../../lib/markdown-plain";
import { isVisible, shownTitle, type Chat } from "./chats";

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

export const queryWords = (query: string) => query.toLowerCase().split(/\s+/).filter((word) => word !== "");

/** What a message says in the search, as the reader sees it (no Markdown marks): its text, or the task's summary when the text is empty. */
const messageText = (message: Chat["messages"][number]) => markdownPlain(message.content.trim() !== "" ? message.content : (message.task?.summary ?? ""));

// Chats and messages are replaced, never changed, so the lower-case forms are made once for all keystrokes:
// each message's, and each chat's messages joined, which passes over a chat that cannot hold a hit in one look.
const lowered = new WeakMap<object, string>();
function lowerText(message: Chat["messages"][number]): string {
  let text = lowered.get(message);
  if (text === undefined) {
    text = messageText(message).toLowerCase();
    lowered.set(message, text);
  }
  return text;
}

const joined = new WeakMap<readonly unknown[], string>();
function chatText(chat: Chat): string {
  let text = joined.get(chat.messages);
  if (text === undefined) {
    text = chat.messages.map(lowerText).join("\n");
    joined.set(chat.messages, text);
  }
  return text;
}

/** Makes the lower-case index of these chats ahead of the first keystroke (chats indexed before cost nothing). */
export function prepareSearch(chats: readonly Chat[]): void {
  for (const chat of chats) if (isVisible(chat)) chatText(chat);
}

/**
 * The hits of a query in the visible chats (given newest first): title hits first, then up to three
 * message hits per chat, newest first; at most 40. A text matches when it holds every word.
 */
export function searchChats(chats: readonly Chat[], query: string): SearchHit[] {
  const words = queryWords(query);
  if (words.length === 0) return [];
  const matchesLower = (lower: string) => words.every((word) => lower.includes(word));
  const matches = (text: string) => matchesLower(text.toLowerCase());
  const titles: SearchHit[] = [];
  const messages: SearchHit[] = [];
  for (const chat of chats) {
    if (!isVisible(chat)) continue;
    const title = shownTitle(chat);
    if (matches(title)) titles.push({ chatId: chat.id, role: "title", text: title, at: chat.updatedAt });
    if (!matchesLower(chatText(chat))) continue;
    let found = 0;
    for (let index = chat.messages.length - 1; index >= 0 && found < PER_CHAT; index -= 1) {
      const message = chat.messages[index];
      const lower = lowerText(message);
      if (lower === "" || !matchesLower(lower)) continue;
      messages.push({ chatId: chat.id, messageId: message.id, role: message.role, text: messageText(message), at: message.createdAt });
      found += 1;
    }
  }
  messages.sort((a, b) => Date.parse(b.at) - Date.parse(a.at));
  return [...titles, ...messages].slice(0, MAX_RESULTS);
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
  return chats
    .filter(isVisible)
    .slice()
    .sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt))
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
