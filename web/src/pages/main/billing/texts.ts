// The wording the credits screens share: the next credit event, dates and the section failures.
import { prefixedErrorMessage } from "../../../lib/backend/errors";
import type { CreditEvent } from "../../../lib/billing/credits";
import type { Dictionary } from "../../../lib/i18n/dictionary";
import { formatShortDate } from "../../../lib/i18n/format";
import type { Language } from "../../../lib/i18n/language-types";

/** The wording of the next credit event for the cards and the ring. */
export function creditEventText(
  event: CreditEvent | null,
  texts: { nextFree: (date: string) => string; nextRenewal: (date: string) => string; nextEnds?: (date: string) => string },
  language: Language,
): string | null {
  if (event === null) return null;
  const date = formatShortDate(new Date(event.at), language);
  if (event.kind === "free_grant") return texts.nextFree(date);
  if (event.kind === "renewal") return texts.nextRenewal(date);
  return texts.nextEnds?.(date) ?? null;
}

/** "dd.mm.yyyy" of a time in the user's zone. */
export function dottedDate(at: number): string {
  const date = new Date(at);
  return `${String(date.getDate()).padStart(2, "0")}.${String(date.getMonth() + 1).padStart(2, "0")}.${date.getFullYear()}`;
}

/** A section's failure: its prefix text, then the user text of the error (the prefix alone when that says nothing). */
export function prefixedError(prefix: string, error: unknown): string {
  return prefixedErrorMessage(prefix.replace(/[.。]\s*$/, ""), error);
}

/** The open-payment failure as the cards and the billing page show it. */
export function paymentStartError(dictionary: Dictionary, error: unknown): string {
  const texts = dictionary.account.billing;
  if (error instanceof Error && error.name === "BillingError") return texts.paymentPageUnavailable;
  return prefixedError(texts.errorOpenPayment, error);
}
