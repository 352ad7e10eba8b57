// The search the notes tools and the notes screen share: query stems against the words of the title and the
// body (and their stems), a fleeting vowel allowed («замок» finds «замка»), title hits first.
//
// The words of every note are kept in an index that follows the notes by id and `updatedAt`, so a
// keystroke looks query stems up by prefix in a sorted list of the distinct words instead of stemming
// every note again.
import { noteTitle, type Note } from "./model";
import { russianStem, words } from "./stem";

const CONSONANT = /[бвгджзйклмнпрстфхцчшщ]/;

/** The query stem and its fleeting-vowel variants. */
export function stemVariants(stem: string): string[] {
  const out = [stem];
  const n = stem.length;
  if (n < 5 || !CONSONANT.test(stem[n - 1])) return out;
  const beforeLast = stem[n - 2];
  if ((beforeLast === "о" || beforeLast === "е") && CONSONANT.test(stem[n - 3])) out.push(stem.slice(0, n - 2) + stem[n - 1]);
  else if (CONSONANT.test(beforeLast)) out.push(`${stem.slice(0, n - 1)}о${stem[n - 1]}`, `${stem.slice(0, n - 1)}е${stem[n - 1]}`);
  return out;
}

/** The distinct stems of a query. */
export function queryStems(query: string): string[] {
  return [...new Set(words(query).map(russianStem))].filter((stem) => stem !== "");
}

/** Whether a word hits any of the prefixes (itself or its stem begins with one). */
const hitsWord = (word: string, prefixes: readonly string[]) => prefixes.some((prefix) => word.startsWith(prefix) || russianStem(word).startsWith(prefix));

interface Entry {
  updatedAt: number;
  title: string[];
  body: string[];
}

/** The distinct words and stems of each note, with a sorted list of every token for prefix lookups. */
export class NotesIndex {
  private readonly entries = new Map<string, Entry>();
  private readonly postings = { title: new Map<string, Set<string>>(), body: new Map<string, Set<string>>() };
  private sorted: string[] | null = null;

  private static tokens(text: string): string[] {
    const set = new Set<string>();
    for (const word of words(text)) {
      set.add(word);
      set.add(russianStem(word));
    }
    return [...set];
  }

  private post(part: "title" | "body", id: string, tokens: readonly string[], add: boolean): void {
    const map = this.postings[part];
    for (const token of tokens) {
      let ids = map.get(token);
      if (add) {
        if (ids === undefined) {
          ids = new Set();
          map.set(token, ids);
          this.sorted = null;
        }
        ids.add(id);
      } else if (ids !== undefined) {
        ids.delete(id);
        if (ids.size === 0) {
          map.delete(token);
          this.sorted = null;
        }
      }
    }
  }

  /** Brings the index to these notes: new and changed notes are read again, gone ones dropped. */
  update(notes: readonly Note[]): void {
    const ids = new Set<string>();
    for (const note of notes) {
      ids.add(note.id);
      const known = this.entries.get(note.id);
      if (known !== undefined && known.updatedAt === note.updatedAt) continue;
      if (known !== undefined) this.drop(note.id, known);
      const entry = { updatedAt: note.updatedAt, title: NotesIndex.tokens(noteTitle(note)), body: NotesIndex.tokens(note.body) };
      this.entries.set(note.id, entry);
      this.post("title", note.id, entry.title, true);
      this.post("body", note.id, entry.body, true);
    }
    if (ids.size !== this.entries.size) for (const [id, entry] of this.entries) if (!ids.has(id)) this.drop(id, entry);
  }

  private drop(id: string, entry: Entry): void {
    this.post("title", id, entry.title, false);
    this.post("body", id, entry.body, false);
    this.entries.delete(id);
  }

  private tokensWithPrefix(prefix: string): string[] {
    this.sorted ??= [...new Set([...this.postings.title.keys(), ...this.postings.body.keys()])].sort();
    const list = this.sorted;
    let low = 0;
    let high = list.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (list[middle] < prefix) low = middle + 1;
      else high = middle;
    }
    const out: string[] = [];
    for (let index = low; index < list.length && list[index].startsWith(prefix); index += 1) out.push(list[index]);
    return out;
  }

  /** The notes whose title, and whose body, a query stem hits. */
  hits(stem: string): { title: Set<string>; body: Set<string> } {
    const title = new Set<string>();
    const body = new Set<string>();
    for (const variant of stemVariants(stem)) {
      for (const token of this.tokensWithPrefix(variant)) {
        for (const id of this.postings.title.get(token) ?? []) title.add(id);
        for (const id of this.postings.body.get(token) ?? []) body.add(id);
      }
    }
    return { title, body };
  }
}

const shared = new NotesIndex();

/** The notes the query finds, title hits (3 points) before body hits (1), then in the given order; at most `limit`. */
export function searchNotes(notes: readonly Note[], query: string, limit = 50, index: NotesIndex = shared): Note[] {
  const stems = queryStems(query);
  if (stems.length === 0) return notes.slice(0, limit);
  index.update(notes);
  const scores = new Map<string, number>();
  stems.forEach((stem, position) => {
    const { title, body } = index.hits(stem);
    const next = new Map<string, number>();
    const consider = (id: string, points: number) => {
      if (position > 0 && !scores.has(id)) return;
      next.set(id, Math.max(next.get(id) ?? 0, (scores.get(id) ?? 0) + points));
    };
    for (const id of body) consider(id, 1);
    for (const id of title) consider(id, 3);
    scores.clear();
    for (const [id, score] of next) scores.set(id, score);
  });
  const order = new Map(notes.map((note, position) => [note.id, position]));
  return notes
    .filter((note) => scores.has(note.id))
    .sort((a, b) => scores.get(b.id)! - scores.get(a.id)! || order.get(a.id)! - order.get(b.id)!)
    .slice(0, limit);
}

/** Prepares the shared index ahead of the first keystroke. */
export function warmNotesIndex(notes: readonly Note[]): void {
  shared.update(notes);
}

/** A 120-character window of the body around the first hit, with the hit words as character ranges. */
export function noteSnippet(note: Pick<Note, "body">, query: string): { text: string; ranges: [number, number][] } {
  const body = note.body.replace(/\s+/g, " ").trim();
  const prefixes = queryStems(query).flatMap(stemVariants);
  const found: [number, number][] = [];
  for (const match of body
    .toLowerCase()
    .replace(/ё/g, "е")
    .matchAll(/[\p{L}\p{N}]+/gu)) {
    if (prefixes.length > 0 && hitsWord(match[0], prefixes)) found.push([match.index, match.index + match[0].length]);
  }
  const WINDOW = 120;
  let start = 0;
  if (found.length > 0 && found[0][0] > 30) {
    start = found[0][0] - 30;
    const space = body.lastIndexOf(" ", start);
    if (space >= 0 && start - space < 15) start = space + 1;
  }
  start = Math.max(0, Math.min(start, body.length - WINDOW));
  let end = Math.min(body.length, start + WINDOW);
  const cutStart = start > 0;
  let cutEnd = end < body.length;
  if (cutStart) start += 1;
  if (cutEnd) {
    end -= 1;
    const space = body.lastIndexOf(" ", end);
    if (space - start > 60) end = space;
  }
  cutEnd = end < body.length;
  const lead = cutStart ? "…" : "";
  const text = `${lead}${body.slice(start, end)}${cutEnd ? "…" : ""}`;
  const ranges = found
    .filter(([from, to]) => from >= start && to <= end)
    .map(([from, to]): [number, number] => [from - start + lead.length, to - start + lead.length]);
  return { text, ranges };
}
