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
  /** Where the note's tokens are posted; a changed note gets a new slot and its old one is left dead. */
  slot: number;
  title: string[];
  body: string[];
}

/** An Int32Array at least `size` long, keeping what `array` held. */
function grown(array: Int32Array, size: number): Int32Array {
  if (array.length >= size) return array;
  const next = new Int32Array(Math.max(size, array.length * 2, 64));
  next.set(array);
  return next;
}

/**
 * The distinct words and stems of each note, posted by token, with a sorted list of every token for prefix
 * lookups. A keystroke costs the postings of its stems and one pass over a number per note: no note is read,
 * no set of ids built, and nothing is redone while the notes stay the same list.
 */
export class NotesIndex {
  private readonly entries = new Map<string, Entry>();
  private readonly postings = { title: new Map<string, number[]>(), body: new Map<string, number[]>() };
  private sorted: string[] | null = null;
  private slots = 0;
  private dead = 0;
  /** The list the positions are of, and each slot's place in it (-1: not in it). */
  private listed: readonly Note[] | null = null;
  private position: Int32Array = new Int32Array(0);
  private slotAt: Int32Array = new Int32Array(0);
  // Per slot, the pass (a growing number) that last found it in a title, in a body, or kept it.
  private titleSeen: Int32Array = new Int32Array(0);
  private bodySeen: Int32Array = new Int32Array(0);
  private kept: Int32Array = new Int32Array(0);
  private score: Int32Array = new Int32Array(0);
  private pass = 0;

  private static tokens(text: string): string[] {
    const set = new Set<string>();
    for (const word of words(text)) {
      set.add(word);
      set.add(russianStem(word));
    }
    return [...set];
  }

  private post(slot: number, entry: Entry): void {
    for (const [part, tokens] of [
      ["title", entry.title],
      ["body", entry.body],
    ] as const) {
      const map = this.postings[part];
      for (const token of tokens) {
        const slots = map.get(token);
        if (slots !== undefined) slots.push(slot);
        else {
          map.set(token, [slot]);
          this.sorted = null;
        }
      }
    }
  }

  /** Brings the index to these notes: new and changed notes are read again, gone ones dropped. */
  update(notes: readonly Note[]): void {
    if (notes === this.listed) return;
    const ids = new Set<string>();
    for (const note of notes) {
      ids.add(note.id);
      const known = this.entries.get(note.id);
      if (known !== undefined && known.updatedAt === note.updatedAt) continue;
      if (known !== undefined) this.dead += 1;
      const entry = { updatedAt: note.updatedAt, slot: this.slots, title: NotesIndex.tokens(noteTitle(note)), body: NotesIndex.tokens(note.body) };
      this.slots += 1;
      this.entries.set(note.id, entry);
      this.post(entry.slot, entry);
    }
    if (ids.size !== this.entries.size)
      for (const id of [...this.entries.keys()])
        if (!ids.has(id)) {
          this.entries.delete(id);
          this.dead += 1;
        }
    // Dead slots only cost their postings: they are dropped once they outnumber the live ones.
    if (this.dead > 1000 && this.dead > this.entries.size) this.compact();
    this.position = grown(this.position, this.slots);
    this.position.fill(-1, 0, this.slots);
    this.slotAt = grown(this.slotAt, notes.length);
    notes.forEach((note, place) => {
      const slot = this.entries.get(note.id)!.slot;
      if (this.position[slot] === -1) this.position[slot] = place;
      this.slotAt[place] = slot;
    });
    this.listed = notes;
  }

  private compact(): void {
    this.postings.title.clear();
    this.postings.body.clear();
    this.sorted = null;
    this.slots = 0;
    this.dead = 0;
    for (const entry of this.entries.values()) {
      entry.slot = this.slots;
      this.slots += 1;
      this.post(entry.slot, entry);
    }
  }

  /** The sorted list of every token, made again after new tokens came. */
  private tokenList(): string[] {
    this.sorted ??= [...new Set([...this.postings.title.keys(), ...this.postings.body.keys()])].sort();
    return this.sorted;
  }

  /** Brings the index to these notes and makes what the first lookup would otherwise make. */
  prepare(notes: readonly Note[]): void {
    this.update(notes);
    this.tokenList();
  }

  private tokensWithPrefix(prefix: string): string[] {
    const list = this.tokenList();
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

  /** Marks the slots whose title, and whose body, the stem hits with this pass; the slots hit, once each. */
  private mark(stem: string, pass: number): number[] {
    const hit: number[] = [];
    const { titleSeen, bodySeen } = this;
    for (const variant of stemVariants(stem)) {
      for (const token of this.tokensWithPrefix(variant)) {
        for (const slot of this.postings.title.get(token) ?? []) {
          if (titleSeen[slot] !== pass && bodySeen[slot] !== pass) hit.push(slot);
          titleSeen[slot] = pass;
        }
        for (const slot of this.postings.body.get(token) ?? []) {
          if (titleSeen[slot] !== pass && bodySeen[slot] !== pass) hit.push(slot);
          bodySeen[slot] = pass;
        }
      }
    }
    return hit;
  }

  /**
   * The notes of the last updated list that every stem hits, title hits (3 points a stem) before body hits
   * (1), then in the list's order; at most `limit`.
   */
  search(stems: readonly string[], limit: number): Note[] {
    const notes = this.listed ?? [];
    if (stems.length === 0 || notes.length === 0) return [];
    for (const name of ["titleSeen", "bodySeen", "kept", "score"] as const) this[name] = grown(this[name], this.slots);
    if (this.pass > 2 ** 30) {
      this.pass = 0;
      for (const name of ["titleSeen", "bodySeen", "kept"] as const) this[name].fill(0);
    }
    const { titleSeen, score, position } = this;
    let candidates: number[] = [];
    stems.forEach((stem, index) => {
      const pass = ++this.pass;
      const hit = this.mark(stem, pass);
      if (index === 0) candidates = hit.filter((slot) => position[slot] !== -1);
      else candidates = candidates.filter((slot) => this.titleSeen[slot] === pass || this.bodySeen[slot] === pass);
      for (const slot of candidates) score[slot] = (index === 0 ? 0 : score[slot]) + (titleSeen[slot] === pass ? 3 : 1);
    });
    if (candidates.length === 0) return [];
    const keep = ++this.pass;
    let best = 0;
    for (const slot of candidates) {
      this.kept[slot] = keep;
      best = Math.max(best, score[slot]);
    }
    // The kept notes by score, each score's in the list's order: one pass over the list.
    const byScore: number[][] = Array.from({ length: best + 1 }, () => []);
    for (let place = 0; place < notes.length; place += 1) {
      const slot = this.slotAt[place];
      if (this.kept[slot] === keep && position[slot] === place) byScore[score[slot]].push(place);
    }
    const found: Note[] = [];
    for (let points = best; points > 0 && found.length < limit; points -= 1)
      for (const place of byScore[points]) {
        if (found.length >= limit) break;
        found.push(notes[place]);
      }
    return found;
  }
}

const shared = new NotesIndex();

/** The notes the query finds, title hits (3 points) before body hits (1), then in the given order; at most `limit`. */
export function searchNotes(notes: readonly Note[], query: string, limit = 50, index: NotesIndex = shared): Note[] {
  const stems = queryStems(query);
  if (stems.length === 0) return notes.slice(0, limit);
  index.update(notes);
  return index.search(stems, limit);
}

/** Prepares the shared index ahead of the first keystroke. */
export function warmNotesIndex(notes: readonly Note[]): void {
  shared.prepare(notes);
}

/** What a query's words hit, kept for the query last asked: a list's snippets are made for one query at a time. */
let hitMemo: { query: string; prefixes: string[]; words: Map<string, boolean> } | null = null;

function queryHits(query: string): { prefixes: string[]; hits: (word: string) => boolean } {
  if (hitMemo === null || hitMemo.query !== query) hitMemo = { query, prefixes: queryStems(query).flatMap(stemVariants), words: new Map() };
  const memo = hitMemo;
  return {
    prefixes: memo.prefixes,
    hits: (word) => {
      let hit = memo.words.get(word);
      if (hit === undefined) {
        hit = hitsWord(word, memo.prefixes);
        if (memo.words.size > 50_000) memo.words.clear();
        memo.words.set(word, hit);
      }
      return hit;
    },
  };
}

const WINDOW = 120;

/** A 120-character window of the body around the first hit, with the hit words as character ranges. */
export function noteSnippet(note: Pick<Note, "body">, query: string): { text: string; ranges: [number, number][] } {
  const body = note.body.replace(/\s+/g, " ").trim();
  const { prefixes, hits } = queryHits(query);
  const found: [number, number][] = [];
  if (prefixes.length > 0)
    for (const match of body
      .toLowerCase()
      .replace(/ё/g, "е")
      .matchAll(/[\p{L}\p{N}]+/gu)) {
      // The window starts at most 30 characters before the first hit: a hit further on is never shown.
      if (found.length > 0 && match.index > found[0][0] + WINDOW) break;
      if (hits(match[0])) found.push([match.index, match.index + match[0].length]);
    }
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
