// Watching one payment until the provider decides: its status is read every 4 s; succeeded or canceled
// ends the watch, a failed read changes nothing, and after 10 minutes the watch gives up.
import type { PaymentStatus } from "./api";

export const PAYMENT_POLL_MS = 4000;
export const PAYMENT_GIVE_UP_MS = 600_000;

export type PaymentOutcome = "succeeded" | "canceled" | "gave_up" | "stopped";

export interface PaymentWatchDeps {
  status(paymentId: string): Promise<PaymentStatus>;
  pollMs?: number;
  giveUpMs?: number;
}

/** A running watch: `outcome` settles once; `stop` ends it without an outcome of the provider. */
export interface PaymentWatch {
  readonly outcome: Promise<PaymentOutcome>;
  stop(): void;
}

export function watchPayment(paymentId: string, deps: PaymentWatchDeps): PaymentWatch {
  const pollMs = deps.pollMs ?? PAYMENT_POLL_MS;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let done = false;
  let finish: (outcome: PaymentOutcome) => void = () => undefined;
  const outcome = new Promise<PaymentOutcome>((resolve) => {
    finish = (value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      clearTimeout(giveUp);
      resolve(value);
    };
  });
  const giveUp = setTimeout(() => finish("gave_up"), deps.giveUpMs ?? PAYMENT_GIVE_UP_MS);
  const poll = () => {
    timer = setTimeout(async () => {
      try {
        const status = await deps.status(paymentId);
        if (done) return;
        if (status === "succeeded" || status === "canceled") return finish(status);
      } catch {
        // The provider's page is still open: a failed read is tried again at the next tick.
      }
      if (!done) poll();
    }, pollMs);
  };
  poll();
  return { outcome, stop: () => finish("stopped") };
}
