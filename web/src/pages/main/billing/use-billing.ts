// The app root's credits: one billing controller for the page, fed with every account state, and the
// view of credits that the composer's ring and the task cards read. Its code loads once the first
// screen is drawn: until then nothing shows credits and nothing is being paid.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { Engine } from "../../../engine/contract";
import type { Chat } from "../chat/chats";
import type { SessionController, SessionState } from "../session/session";
import { afterNextFrame } from "../app/frames";
import type { BillingController, BillingSnapshot } from "./billing";
import type { CreditsView } from "./CreditsContext";
import { preloadCreditsCards } from "./lazy";

export interface BillingHookOptions {
  session: SessionController;
  state: SessionState;
  engine: Engine | undefined;
  chats: readonly Chat[];
  track: (event: string, props?: Record<string, unknown>) => void;
  openBilling: () => void;
}

const LOAD_WITHOUT_FRAME_MS = 1000;
const IDLE: BillingSnapshot = { payment: null, checking: false, failed: false, startError: null };
const noSubscription = () => () => undefined;

type BillingModule = typeof import("./billing");

export function useBilling({ session, state, engine, chats, track, openBilling }: BillingHookOptions): {
  controller: BillingController | null;
  view: CreditsView | null;
  busy: boolean;
} {
  // The engine and the opener may change after the controller is made: it reads them at the moment of use.
  const live = useRef({ engine, openBilling, track });
  live.current = { engine, openBilling, track };
  const [module, setModule] = useState<BillingModule | null>(null);
  useEffect(() => {
    let done = false;
    const load = () => {
      if (done) return;
      done = true;
      preloadCreditsCards();
      void import("./billing").then(setModule);
    };
    const cancel = afterNextFrame(load);
    const timer = setTimeout(load, LOAD_WITHOUT_FRAME_MS);
    return () => {
      cancel();
      clearTimeout(timer);
    };
  }, []);
  const controller = useMemo(
    () =>
      module === null
        ? null
        : new module.BillingController({
            track: (event, props) => live.current.track(event, props),
            now: () => Date.now(),
            refreshBalance: () => session.refreshBalance(),
            refreshPlans: () => void session.refreshPlans(),
            resumeCredits: () => live.current.engine?.runner.resumeCredits(),
            setPaying: (active) => live.current.engine?.setPaymentInProgress(active),
            openBilling: () => live.current.openBilling(),
          }),
    [module, session],
  );
  useEffect(() => () => controller?.dispose(), [controller]);
  useEffect(() => controller?.observe(state), [controller, state]);
  // An engine that loads during a payment learns of it at once.
  useEffect(() => {
    if (controller !== null) engine?.setPaymentInProgress(controller.getSnapshot().payment !== null);
  }, [engine, controller]);
  const billing = useSyncExternalStore(controller?.subscribe ?? noSubscription, controller?.getSnapshot ?? (() => IDLE));
  const quickBuy = state.config?.features?.creditsQuickBuy === true;
  const view = useMemo<CreditsView | null>(() => {
    if (state.phase !== "signed_in" || module === null || controller === null) return null;
    return {
      ...module.creditsFacts(state),
      quickBuy,
      typical: controller.typical(chats),
      billing,
      controller,
      openBilling: () => live.current.openBilling(),
      track: (event, props) => live.current.track(event, props),
    };
  }, [state, quickBuy, chats, billing, controller, module]);
  return { controller, view, busy: billing.payment !== null || billing.checking };
}
