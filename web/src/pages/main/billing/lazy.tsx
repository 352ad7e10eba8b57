// The credits components of the chat surface, loaded after the first screen: the ring appears once the
// balance is known anyway, and the cards only under tasks that need them.
import { lazy, Suspense, type ComponentProps } from "react";

const cards = () => import("./CreditsCards");
const Ring = lazy(() => cards().then((module) => ({ default: module.CreditsRing })));
const Pause = lazy(() => cards().then((module) => ({ default: module.CreditsPauseCard })));
const OwnExpense = lazy(() => cards().then((module) => ({ default: module.OwnExpenseCard })));
const LowHint = lazy(() => cards().then((module) => ({ default: module.LowCreditsHint })));

/** Starts loading the credits components (the app root asks once the first screen is drawn). */
export const preloadCreditsCards = (): void => void cards();

export function CreditsRing() {
  return (
    <Suspense fallback={null}>
      <Ring />
    </Suspense>
  );
}

export function CreditsPauseCard(props: ComponentProps<typeof Pause>) {
  return (
    <Suspense fallback={null}>
      <Pause {...props} />
    </Suspense>
  );
}

export function OwnExpenseCard(props: ComponentProps<typeof OwnExpense>) {
  return (
    <Suspense fallback={null}>
      <OwnExpense {...props} />
    </Suspense>
  );
}

export function LowCreditsHint(props: ComponentProps<typeof LowHint>) {
  return (
    <Suspense fallback={null}>
      <LowHint {...props} />
    </Suspense>
  );
}
