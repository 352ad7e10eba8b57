// The computer-access decision stored by the first-run frames and the onboarding card.
import { readStored, writeStored } from "../../../lib/storage";

const CONSENT = "nivora-computer-consent";
const DECISION = "nivora-computer-consent-decision-v1";

export type ComputerDecision = "granted" | "deferred";

export function computerDecision(): ComputerDecision | null {
  const value = readStored(DECISION);
  return value === "granted" || value === "deferred" ? value : null;
}

export function storeComputerDecision(decision: ComputerDecision): void {
  writeStored(DECISION, decision);
  if (decision === "granted") writeStored(CONSENT, "granted");
}
