// The offer to keep a guest's account: once, after the first of a guest's tasks that completes.
import { readStored, STORAGE_KEYS, writeStored } from "../../../lib/storage";

/** Whether the offer is due now; when it is, the time it was shown is stored and told to telemetry. */
export function offerAccountAfter(status: string, guest: boolean, track: (event: string) => void, now: () => Date = () => new Date()): boolean {
  if (status !== "completed" || !guest || readStored(STORAGE_KEYS.accountOffer) !== null) return false;
  writeStored(STORAGE_KEYS.accountOffer, now().toISOString());
  track("account_offer_shown");
  return true;
}
