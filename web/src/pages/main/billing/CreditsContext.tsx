// What the chat surface knows of credits, handed to the composer's ring and the task cards: the
// account's balance and plans, the typical task, the payment under way and the actions on them.
import { createContext, useContext } from "react";
import type { BillingController, BillingSnapshot, CreditsFacts } from "./billing";

export interface CreditsView extends CreditsFacts {
  /** `features.creditsQuickBuy`: the cards offer plans themselves. */
  quickBuy: boolean;
  typical: number | null;
  billing: BillingSnapshot;
  controller: BillingController;
  openBilling(): void;
  track(event: string, props?: Record<string, unknown>): void;
}

export const CreditsContext = createContext<CreditsView | null>(null);

export const useCredits = (): CreditsView | null => useContext(CreditsContext);
