// The credits components of the chat surface, loaded after the first screen: the ring appears once the
// balance is known anyway, and the cards only under tasks that need them.
import { lazy, type ComponentProps } from "react";
import { suspended } from "../../common/suspended";

const cards = () => import("./CreditsCards");

/** Starts loading the credits components (the billing hook asks once the first screen is drawn). */
export const preloadCreditsCards = (): void => void cards();

const Ring = lazy(() => cards().then((module) => ({ default: module.CreditsRing })));
export const CreditsRing = suspended<ComponentProps<typeof Ring>>(Ring);
const Pause = lazy(() => cards().then((module) => ({ default: module.CreditsPauseCard })));
export const CreditsPauseCard = suspended<ComponentProps<typeof Pause>>(Pause);
const OwnExpense = lazy(() => cards().then((module) => ({ default: module.OwnExpenseCard })));
export const OwnExpenseCard = suspended<ComponentProps<typeof OwnExpense>>(OwnExpense);
const LowHint = lazy(() => cards().then((module) => ({ default: module.LowCreditsHint })));
export const LowCreditsHint = suspended<ComponentProps<typeof LowHint>>(LowHint);
