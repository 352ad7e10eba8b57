// The typo suggestion of e-mail fields: an address whose domain is a slip of a common mail domain
// ("gmial.com", "yandex.ry") is offered the address with that domain.

/** The public mail domains people most often mistype, in order of preference on ties. */
export const COMMON_DOMAINS = [
  "gmail.com",
  "yandex.ru",
  "mail.ru",
  "ya.ru",
  "bk.ru",
  "list.ru",
  "inbox.ru",
  "rambler.ru",
  "yahoo.com",
  "outlook.com",
  "hotmail.com",
  "icloud.com",
  "proton.me",
] as const;

/** Real mail domains close to a common one, which must not be "corrected". */
export const OTHER_VALID_DOMAINS = ["ymail.com", "mail.com", "email.com", "gmx.com", "yandex.com", "yandex.by", "yandex.kz"] as const;

const KNOWN = new Set<string>([...COMMON_DOMAINS, ...OTHER_VALID_DOMAINS]);

/** The edit distance with adjacent transpositions (optimal string alignment). */
export function editDistance(a: string, b: string): number {
  const rows = a.length + 1;
  const cols = b.length + 1;
  const d: number[][] = Array.from({ length: rows }, (_, i) => Array.from({ length: cols }, (_, j) => (i === 0 ? j : j === 0 ? i : 0)));
  for (let i = 1; i < rows; i += 1) {
    for (let j = 1; j < cols; j += 1) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.length][b.length];
}

/** How far a name may be from a common domain's name: none for 2 letters, 1 up to 4, else 2. */
function nameSlack(name: string): number {
  return name.length <= 2 ? 0 : name.length <= 4 ? 1 : 2;
}

function split(domain: string): { name: string; top: string } | null {
  const dot = domain.lastIndexOf(".");
  if (dot <= 0 || dot === domain.length - 1) return null;
  return { name: domain.slice(0, dot), top: domain.slice(dot + 1) };
}

/** The address with the likely intended domain, or null when the domain is known or not close to one. */
export function suggestEmail(address: string): string | null {
  const trimmed = address.trim();
  const at = trimmed.lastIndexOf("@");
  if (at <= 0 || at === trimmed.length - 1) return null;
  const domain = trimmed.slice(at + 1).toLowerCase();
  if (KNOWN.has(domain)) return null;
  const typed = split(domain);
  if (typed === null) return null;
  let best: { domain: string; distance: number } | null = null;
  for (const common of COMMON_DOMAINS) {
    const parts = split(common);
    if (parts === null) continue;
    const top = editDistance(typed.top, parts.top);
    const name = editDistance(typed.name, parts.name);
    if (top > 1 || name > nameSlack(parts.name)) continue;
    const distance = top + name;
    if (distance < 1 || distance > 2) continue;
    if (best === null || distance < best.distance) best = { domain: common, distance };
  }
  return best === null ? null : `${trimmed.slice(0, at)}@${best.domain}`;
}
