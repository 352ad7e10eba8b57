// Masking of secrets in texts the page shows or sends on: bearer tokens, API keys, access tokens, JSON web tokens and KEY=value assignments.

const PATTERNS: RegExp[] = [
  /\bBearer\s+[A-Za-z0-9._~+/-]{12,}=*/g,
  /\bsk-[A-Za-z0-9_-]{16,}/g,
  /\bgh[pousr]_[A-Za-z0-9]{20,}/g,
  /\bgithub_pat_[A-Za-z0-9_]{20,}/g,
  /\b(?:AKIA|ASIA)[A-Z0-9]{16}\b/g,
  /\bAIza[A-Za-z0-9_-]{30,}/g,
  /\b[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b/g,
];
// An upper-case name ending in KEY, TOKEN, SECRET or PASSWORD assigned a value, at the start or after a delimiter
// (a quoted JSON key too: its closing quote may stand before the colon).
const ASSIGNMENT = /(^|[\s"';,{])([A-Z][A-Z0-9_]{2,}(?:KEY|TOKEN|SECRET|PASSWORD))("?\s*[:=]\s*)("?)[^\s"';,}]{6,}/g;

export const REDACTED = "[redacted]";

/** The text with every secret it holds replaced by "[redacted]". */
export function redactSecrets(text: string): string {
  let result = text.replace(ASSIGNMENT, (_match, lead: string, name: string, sign: string, quote: string) => `${lead}${name}${sign}${quote}${REDACTED}`);
  for (const pattern of PATTERNS) result = result.replace(pattern, REDACTED);
  return result;
}
