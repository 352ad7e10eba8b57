// The class of an update failure as telemetry names it, from the updater's or the core's message.
const CLASSES: readonly [string, RegExp][] = [
  ["signature", /signature|minisign|pubkey|public key/],
  ["busy", /already in progress|update_busy|update_not_staged/],
  ["permission", /permission|access is denied|os error 5\b|operation not permitted|eacces|eperm/],
  ["format", /invalid updater format|binarynotfound|not found in archive|corrupt|invalid gzip|unexpected eof/],
  ["network", /error sending request|timed out|timeout|dns|connect|network|status: [45]\d\d|offline/],
];

/** The first class whose marks the lower-cased message holds, else "other". */
export function updateErrorClass(message: string): string {
  const text = message.toLowerCase();
  return CLASSES.find(([, marks]) => marks.test(text))?.[0] ?? "other";
}
