// The in-app browser's address bar: turns what the user typed into an address or a web search.

/** Search page for texts that are not addresses; the query goes in its `q` parameter. */
export const SEARCH_PAGE = "https://duckduckgo.com/";

const HAS_SCHEME = /^(?:https?|file):\/\//i;
const TAIL = String.raw`(?::\d{1,5})?(?:[/?#].*)?`;
const LOCAL = new RegExp(String.raw`^(?:localhost|\d{1,3}(?:\.\d{1,3}){3})${TAIL}$`, "i");
const HOST = new RegExp(String.raw`^[\p{L}\p{N}][\p{L}\p{N}.-]*\.\p{L}{2,}${TAIL}$`, "u");

/** The address for a typed text, or null for an empty one. */
export function addressFromInput(typed: string): string | null {
  const text = typed.trim();
  if (text === "") return null;
  if (HAS_SCHEME.test(text)) return text;
  if (LOCAL.test(text)) return `http://${text}`;
  if (HOST.test(text)) return `https://${text}`;
  return `${SEARCH_PAGE}?q=${encodeURIComponent(text)}`;
}
