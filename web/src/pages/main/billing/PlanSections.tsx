// The billing page's offers: the plans (a guest first gives an e-mail, in a step under the cards) and the
// one-time top-ups, each with how many tasks like the person's own it buys.
import { useState } from "react";
import { Anchor, Badge, Button, Loader, Text } from "@mantine/core";
import { isTopUp, tasksLeft, type Plan } from "../../../lib/billing/credits";
import { formatNumber, formatRoubles } from "../../../lib/i18n/format";
import { LEGAL_URLS } from "../../../lib/site";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import type { SessionController, SessionState } from "../session/session";
import type { CreditsView } from "./CreditsContext";
import { BillingSection } from "./BillingSections";
import { GuestEmailStep } from "./GuestEmailStep";
import { paymentStartError, prefixedError } from "./texts";

export interface PlansSectionProps {
  state: SessionState;
  session: SessionController;
  credits: CreditsView;
  plansError: unknown;
}

export function PlansSection({ state, session, credits, plansError }: PlansSectionProps) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.account.billing;
  const [guestPlan, setGuestPlan] = useState<Plan | null>(null);
  const track = credits.track;
  const payment = credits.billing.payment;
  const plan = credits.plan;
  const subscriptions = credits.plans.filter((item) => !isTopUp(item));
  const waitlisted = plan?.free_seat === "waitlisted" || (state.freeTier as { seat?: unknown } | null)?.seat === "waitlisted";
  const position =
    plan?.waitlist_position ??
    (typeof (state.freeTier as { waitlist_position?: unknown } | null)?.waitlist_position === "number"
      ? (state.freeTier as { waitlist_position: number }).waitlist_position
      : 0);
  const fit = (credits_: number) => tasksLeft(credits_, credits.typical);
  const startError = credits.billing.startError;

  const subscribe = (item: Plan) => {
    track("plan_purchase_clicked", { plan_id: item.plan_id, guest: credits.guest });
    if (credits.guest) {
      setGuestPlan(item);
      return;
    }
    void credits.controller.buy(item, "billing");
  };

  return (
    <BillingSection title={texts.planGroup} className="billing-plans">
      {credits.plans.length === 0 && plansError !== null && (
        <Text size="xs" c="red">
          {prefixedError(texts.errorLoadPlans, plansError)}
        </Text>
      )}
      {credits.plans.length === 0 && plansError === null && state.plans === null && <Loader size="xs" aria-label={texts.loadingPlans} />}
      {credits.billing.checking && (
        <Text size="xs" c="dimmed" className="billing-checking">
          {texts.checkingPayment}
        </Text>
      )}
      {credits.billing.failed && (
        <Text size="xs" c="red">
          {texts.paymentFailed}
        </Text>
      )}
      {credits.guest && (
        <Text size="xs" c="dimmed" className="billing-guest-note">
          {texts.guestNote}
        </Text>
      )}
      {waitlisted && (
        <Text size="xs" className="billing-waitlist">
          {texts.waitlistNote(position ?? 0)}
        </Text>
      )}
      <div className="billing-plan-cards">
        {subscriptions.map((item) => {
          const current = plan?.plan_id === item.plan_id;
          const paid = item.price_rub > 0;
          const itemFit = fit(item.monthly_credits);
          return (
            <div key={item.plan_id} className="billing-plan-card" data-plan={item.plan_id} data-current={current}>
              <Text fw={600}>{item.title}</Text>
              <Text size="sm">{paid ? `${formatRoubles(Math.round(item.price_rub), language)} ${texts.perMonth}` : formatRoubles(0, language)}</Text>
              {item.monthly_credits > 0 && <Text size="xs">{texts.monthlyCredits(formatNumber(item.monthly_credits, language))}</Text>}
              {itemFit !== null && itemFit >= 1 && (
                <Text size="xs" c="dimmed">
                  {texts.tasksLikeYours(itemFit)}
                </Text>
              )}
              {current ? (
                <Badge variant="light">{texts.currentPlan}</Badge>
              ) : !paid ? (
                waitlisted ? (
                  <Badge color="gray">{texts.unavailableBadge}</Badge>
                ) : null
              ) : (
                <Button size="xs" disabled={payment !== null || !item.enabled} onClick={() => subscribe(item)} className="billing-subscribe">
                  {texts.subscribe}
                </Button>
              )}
            </div>
          );
        })}
      </div>
      {guestPlan !== null && (
        <GuestEmailStep
          plan={guestPlan}
          state={state}
          session={session}
          credits={credits}
          onDone={(started) => started && setGuestPlan(null)}
          onClose={() => setGuestPlan(null)}
        />
      )}
      {startError !== null && (
        <Text size="xs" c="red" role="alert">
          {paymentStartError(dictionary, startError)}
        </Text>
      )}
      <Text size="xs" c="dimmed">
        {texts.autoRenewNote} {texts.acceptOnSubscribe}{" "}
        <Anchor href={LEGAL_URLS.terms} target="_blank" rel="noopener noreferrer" size="xs">
          {texts.terms}
        </Anchor>{" "}
        {texts.and}{" "}
        <Anchor href={LEGAL_URLS.privacy} target="_blank" rel="noopener noreferrer" size="xs">
          {texts.privacy}
        </Anchor>
        .
      </Text>
    </BillingSection>
  );
}

/** The one-time top-ups: offered to a signed-in person while no payment is under way. */
export function TopUpsSection({ credits }: { credits: CreditsView }) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.account.billing;
  const topUps = credits.plans.filter((item) => isTopUp(item) && item.enabled);
  const fit = (credits_: number) => tasksLeft(credits_, credits.typical);
  if (credits.guest || credits.billing.payment !== null || topUps.length === 0) return null;
  return (
    <BillingSection title={texts.topupGroup} className="billing-topups">
      <div className="billing-plan-cards">
        {topUps.map((item) => {
          const itemFit = fit(item.monthly_credits);
          return (
            <div key={item.plan_id} className="billing-plan-card" data-plan={item.plan_id}>
              <Text fw={600}>{item.title}</Text>
              <Text size="sm">
                {formatRoubles(Math.round(item.price_rub), language)} · {texts.oneTime}
              </Text>
              <Text size="xs">{texts.topupCredits(formatNumber(item.monthly_credits, language))}</Text>
              {itemFit !== null && itemFit >= 1 && (
                <Text size="xs" c="dimmed">
                  {texts.tasksLikeYours(itemFit)}
                </Text>
              )}
              <Button size="xs" variant="light" onClick={() => void credits.controller.buy(item, "billing")} className="billing-buy">
                {texts.buy}
              </Button>
            </div>
          );
        })}
      </div>
      <Text size="xs" c="dimmed">
        {texts.topupNote}
      </Text>
    </BillingSection>
  );
}
