// The billing page of the settings window: the bounced e-mail, the balance strip, the plans (with the
// e-mail step of a guest), the top-ups, the usage of the last 30 days, the subscription and the refund.
import { Stack } from "@mantine/core";
import { nextCreditEvent, type Plan } from "../../../lib/billing/credits";
import type { Chat } from "../chat/chats";
import type { SessionController, SessionState } from "../session/session";
import type { CreditsView } from "./CreditsContext";
import { RefundSection, SubscriptionSection, UsageSection } from "./BillingSections";
import { useRef } from "react";
import { BalanceStrip } from "./BalanceStrip";
import { BouncedEmail } from "./BouncedEmail";
import { PlansSection, TopUpsSection } from "./PlanSections";
import { useBillingUsage } from "./use-billing-usage";

export interface BillingPageProps {
  state: SessionState;
  session: SessionController;
  credits: CreditsView;
  chats: readonly Chat[];
  now?: () => number;
}

const subscriptionActive = (plan: Plan | null, now: number) => plan !== null && plan.subscription_expires_at !== null && plan.subscription_expires_at > now;

export function BillingPage({ state, session, credits, chats, now: clock = Date.now }: BillingPageProps) {
  const now = clock();
  const subscriptionRef = useRef<HTMLDivElement>(null);
  const track = credits.track;
  const payment = credits.billing.payment;
  const plan = credits.plan;
  const active = subscriptionActive(plan, now);
  const event = nextCreditEvent(plan, now);
  const { plansError, usageRows, headline, hasUsage, left, usageRef } = useBillingUsage(session, credits, chats, now);

  return (
    <Stack gap="lg" className="billing-page">
      <BouncedEmail state={state} session={session} track={track} />

      <BalanceStrip
        credits={credits}
        now={now}
        left={left}
        hasUsage={hasUsage}
        headline={headline}
        event={event}
        onShowUsage={() => {
          track("usage_link_clicked", {});
          usageRef.current?.scrollIntoView?.({ behavior: "smooth" });
        }}
        onShowSubscription={() => subscriptionRef.current?.scrollIntoView?.({ behavior: "smooth" })}
      />

      <PlansSection state={state} session={session} credits={credits} plansError={plansError} />

      <TopUpsSection credits={credits} />

      {hasUsage && (
        <div ref={usageRef}>
          <UsageSection rows={usageRows} chats={chats} now={now} />
        </div>
      )}

      {active && payment === null && plan !== null && (
        <div ref={subscriptionRef}>
          <SubscriptionSection plan={plan} event={event} now={now} session={session} />
        </div>
      )}

      {state.config?.features?.refunds === true && active && payment === null && <RefundSection session={session} track={track} />}
    </Stack>
  );
}
