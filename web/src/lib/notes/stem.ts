// The Snowball stemmer for Russian (regions RV and R2), so that «молоко» and «молока» are one word.

const VOWELS = "аеиоуыэюя";
const isVowel = (letter: string) => VOWELS.includes(letter);

const PERFECTIVE_1 = ["в", "вши", "вшись"];
const PERFECTIVE_2 = ["ив", "ивши", "ившись", "ыв", "ывши", "ывшись"];
const ADJECTIVE = [
  "ее",
  "ие",
  "ые",
  "ое",
  "ими",
  "ыми",
  "ей",
  "ий",
  "ый",
  "ой",
  "ем",
  "им",
  "ым",
  "ом",
  "его",
  "ого",
  "ему",
  "ому",
  "их",
  "ых",
  "ую",
  "юю",
  "ая",
  "яя",
  "ою",
  "ею",
];
const PARTICIPLE_1 = ["ем", "нн", "вш", "ющ", "щ"];
const PARTICIPLE_2 = ["ивш", "ывш", "ующ"];
const REFLEXIVE = ["ся", "сь"];
const VERB_1 = ["ла", "на", "ете", "йте", "ли", "й", "л", "ем", "н", "ло", "но", "ет", "ют", "ны", "ть", "ешь", "нно"];
const VERB_2 = [
  "ила",
  "ыла",
  "ена",
  "ейте",
  "уйте",
  "ите",
  "или",
  "ыли",
  "ей",
  "уй",
  "ил",
  "ыл",
  "им",
  "ым",
  "ен",
  "ило",
  "ыло",
  "ено",
  "ят",
  "ует",
  "уют",
  "ит",
  "ыт",
  "ены",
  "ить",
  "ыть",
  "ишь",
  "ую",
  "ю",
];
const NOUN = [
  "а",
  "ев",
  "ов",
  "ие",
  "ье",
  "е",
  "иями",
  "ями",
  "ами",
  "еи",
  "ии",
  "и",
  "ией",
  "ей",
  "ой",
  "ий",
  "й",
  "иям",
  "ям",
  "ием",
  "ем",
  "ам",
  "ом",
  "о",
  "у",
  "ах",
  "иях",
  "ях",
  "ы",
  "ь",
  "ию",
  "ью",
  "ю",
  "ия",
  "ья",
  "я",
];

/**
 * The length of the longest ending of `word` among the two groups (the first needs "а" or "я" before it),
 * 0 when none ends the word, -1 when the longest one is of the first group without its letter.
 */
function ending(word: string, afterAYa: readonly string[], plain: readonly string[]): number {
  let best = "";
  let first = false;
  for (const suffix of afterAYa) if (suffix.length > best.length && word.endsWith(suffix)) [best, first] = [suffix, true];
  for (const suffix of plain) if (suffix.length > best.length && word.endsWith(suffix)) [best, first] = [suffix, false];
  if (best === "") return 0;
  if (first) {
    const before = word[word.length - best.length - 1];
    if (before !== "а" && before !== "я") return -1;
  }
  return best.length;
}

/** The position after the first non-vowel that follows a vowel, from `start`. */
function regionAfter(word: string, start: number): number {
  for (let index = start + 1; index < word.length; index += 1) if (!isVowel(word[index]) && isVowel(word[index - 1])) return index + 1;
  return word.length;
}

const cache = new Map<string, string>();

/** The stem of one lower-case Russian word ("ё" read as "е"); other words come back as they are. */
export function russianStem(input: string): string {
  const cached = cache.get(input);
  if (cached !== undefined) return cached;
  const word = input.replace(/ё/g, "е");
  let result = word;
  if (/^[а-я]+$/.test(word)) {
    const first = [...word].findIndex(isVowel);
    if (first >= 0) {
      const prefix = word.slice(0, first + 1);
      const r2 = Math.max(0, regionAfter(word, regionAfter(word, 0) - 1) - prefix.length);
      let rv = word.slice(first + 1);
      const cut = (length: number) => {
        rv = rv.slice(0, rv.length - length);
      };
      const gerund = ending(rv, PERFECTIVE_1, PERFECTIVE_2);
      if (gerund > 0) cut(gerund);
      else {
        const reflexive = ending(rv, [], REFLEXIVE);
        if (reflexive > 0) cut(reflexive);
        const adjective = ending(rv, [], ADJECTIVE);
        if (adjective > 0) {
          cut(adjective);
          const participle = ending(rv, PARTICIPLE_1, PARTICIPLE_2);
          if (participle > 0) cut(participle);
        } else {
          const verb = ending(rv, VERB_1, VERB_2);
          if (verb > 0) cut(verb);
          else {
            const noun = ending(rv, [], NOUN);
            if (noun > 0) cut(noun);
          }
        }
      }
      if (rv.endsWith("и")) cut(1);
      for (const suffix of ["ость", "ост"]) {
        if (rv.endsWith(suffix) && rv.length - suffix.length >= r2) {
          cut(suffix.length);
          break;
        }
      }
      if (rv.endsWith("ейше")) cut(4);
      else if (rv.endsWith("ейш")) cut(3);
      if (rv.endsWith("нн")) cut(1);
      else if (rv.endsWith("ь")) cut(1);
      result = prefix + rv;
    }
  }
  if (cache.size > 200_000) cache.clear();
  cache.set(input, result);
  return result;
}

/** Lower-case words of letters and digits, "ё" read as "е". */
export function words(text: string): string[] {
  return (
    text
      .toLowerCase()
      .replace(/ё/g, "е")
      .match(/[\p{L}\p{N}]+/gu) ?? []
  );
}

/** An item's key: the stems of its words, sorted, so that word order and word forms do not matter. */
export function itemKey(text: string): string {
  return words(text).map(russianStem).sort().join(" ");
}
