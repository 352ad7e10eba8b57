// Plural forms of the interface languages: Russian one/few/many, English one/other.

export type RuPluralForm = "one" | "few" | "many";

export function ruPluralForm(n: number): RuPluralForm {
  const value = Math.abs(n);
  if (!Number.isInteger(value)) return "few";
  const tens = value % 100;
  const units = value % 10;
  if (units === 1 && tens !== 11) return "one";
  if (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) return "few";
  return "many";
}

export function ruPlural(n: number, one: string, few: string, many: string): string {
  const form = ruPluralForm(n);
  return form === "one" ? one : form === "few" ? few : many;
}

export function enPlural(n: number, one: string, other: string): string {
  return Math.abs(n) === 1 ? one : other;
}
