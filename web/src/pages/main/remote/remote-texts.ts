// The phone-link page's wording that depends on state: keep-awake's line, when a link was last used, how long a
// pairing code holds, and a channel's name.
import type { KeepAwakeStatus } from "../../../lib/wrappers";
import { formatShortDate } from "../../../lib/i18n/format";
import type { Language } from "../../../lib/i18n/language-types";
import type { useDictionary } from "../../common/use-dictionary";

export type Texts = ReturnType<typeof useDictionary>["account"]["remote"];

/** The keep-awake wording: off, waiting for the phone, or what the power allows. */
export function keepAwakeWording(texts: Texts, wish: boolean, active: boolean, status: KeepAwakeStatus | null): string {
  if (!wish) return texts.keepAwakeOff;
  if (!active) return texts.keepAwakeInactive;
  if (status?.holding) return texts.keepAwakeHolding;
  if (status?.power === "battery") return texts.keepAwakeBattery;
  if (status === null || status.power === "unknown") return texts.keepAwakeUnknown;
  return texts.keepAwakePlugged;
}

/** When a link connected or last ran a task: "just now", today at a time, or a date and a time. */
export function whenText(texts: Texts, language: Language, iso: string, now: number): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return "";
  if (now - at.getTime() < 60_000) return texts.justNow;
  const time = `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
  if (at.toDateString() === new Date(now).toDateString()) return texts.todayAt(time);
  return texts.dateAt(formatShortDate(at, language), time);
}

/** How long a pairing code still holds: "m:ss", or "h:mm:ss" from an hour up. */
export function validFor(seconds: number): string {
  const ss = String(seconds % 60).padStart(2, "0");
  if (seconds < 3600) return `${Math.floor(seconds / 60)}:${ss}`;
  return `${Math.floor(seconds / 3600)}:${String(Math.floor(seconds / 60) % 60).padStart(2, "0")}:${ss}`;
}

export const channelName = (texts: Texts, channel: string) => (texts.channels as Record<string, string>)[channel] ?? channel;
