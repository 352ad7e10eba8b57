// The sections of the billing page that keep their own state: the usage of the last days, the
// subscription with its cancellation, and the refund with its quote.
import { useState, type ReactNode } from "react";
import { Anchor, Button, Group, Text } from "@mantine/core";
import { isBackendError } from "../../../lib/backend/errors";
import { cancelSubscription, refundQuote, requestRefund, readRefundQuote, type RefundQuote, type UsageRow } from "../../../lib/billing/api";
import type { CreditEvent, Plan } from "../../../lib/billing/credits";
import { formatDuration, formatNumber, formatRoubles, formatShortDate } from "../../../lib/i18n/format";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import { shownTitle, type Chat } from "../chat/chats";
import type { SessionController } from "../session/session";
import type { CreditsView } from "./CreditsContext";
import { dottedDate, prefixedError } from "./texts";
import { groupUsage, GROUPS_SHOWN, usageBars, usageHeadline } from "./usage";

/** A titled section of the billing page. */
export function BillingSection({ title, children, className }: { title: string; children: ReactNode; className: string }) {
  return (
    <section className={`billing-group ${className}`}>
      <Text fw={600} size="sm" className="billing-group-title">
        {title}
      </Text>
      {children}
    </section>
  );
}

/** The usage of the last 30 days: the headline, a bar a day and the tasks, the first few until "more". */
export function UsageSection({ rows, chats, now }: { rows: readonly UsageRow[]; chats: readonly Chat[]; now: number }) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const usageTexts = dictionary.account.usage;
  const [allGroups, setAllGroups] = useState(false);
  const groups = groupUsage(rows, chats, shownTitle);
  const headline = usageHeadline(rows, now);
  const bars = usageBars(rows, now);
  return (
    <BillingSection title={usageTexts.group} className="billing-usage">
      <Text size="sm">
        {headline.since === null ? usageTexts.lastDays(30) : usageTexts.since(formatShortDate(new Date(headline.since), language))} ·{" "}
        {usageTexts.headline(formatNumber(headline.credits, language))} · {usageTexts.tasks(headline.tasks)} ·{" "}
        {usageTexts.workTime(formatDuration(headline.workMs, language))}
      </Text>
      <div className="usage-bars" role="img" aria-label={usageTexts.barsLabel}>
        {bars.map((bar) => (
          <span
            key={bar.day}
            className="usage-bar"
            data-empty={bar.credits <= 0}
            style={{ height: `${bar.heightPx}px` }}
            title={`${formatShortDate(new Date(bar.day), language)}: ${formatNumber(bar.credits, language)}`}
          />
        ))}
      </div>
      <table className="usage-table" aria-label={usageTexts.tableLabel}>
        <thead>
          <tr>
            <th>{usageTexts.columnTask}</th>
            <th>{usageTexts.columnDate}</th>
            <th>{usageTexts.columnTime}</th>
            <th>{usageTexts.columnCredits}</th>
          </tr>
        </thead>
        <tbody>
          {(allGroups ? groups : groups.slice(0, GROUPS_SHOWN)).map((group) => (
            <tr key={group.key} data-status={group.status}>
              <td>
                {group.title ?? (group.thisDevice ? usageTexts.deletedTask : usageTexts.otherDeviceTask)}
                <Text span size="xs" c="dimmed">
                  {" "}
                  · {usageTexts.statuses[group.status]}
                </Text>
              </td>
              <td>{formatShortDate(new Date(group.start), language)}</td>
              <td>{formatDuration(group.workMs, language)}</td>
              <td>{formatNumber(group.credits, language)}</td>
            </tr>
          ))}
          {!allGroups && groups.length > GROUPS_SHOWN && (
            <tr>
              <td colSpan={4}>
                <Anchor component="button" size="xs" onClick={() => setAllGroups(true)}>
                  {usageTexts.more}
                </Anchor>
              </td>
            </tr>
          )}
        </tbody>
      </table>
    </BillingSection>
  );
}

/** The running subscription: when it renews or ends, and its cancellation. */
export function SubscriptionSection({ plan, event, now, session }: { plan: Plan; event: CreditEvent | null; now: number; session: SessionController }) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const [subscriptionError, setSubscriptionError] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);

  const cancel = async () => {
    setCancelling(true);
    setSubscriptionError(null);
    try {
      await cancelSubscription();
      await session.refreshPlans();
    } catch (error) {
      setSubscriptionError(prefixedError(dictionary.account.subscription.errorCancel, error));
    } finally {
      setCancelling(false);
    }
  };

  return (
    <BillingSection title={dictionary.account.subscription.group} className="billing-subscription">
      <Text size="sm">
        {plan.subscription_auto_renew
          ? `${dictionary.account.subscription.renews(dottedDate(event?.kind === "renewal" ? event.at : (plan.subscription_expires_at ?? now)))} · ${formatRoubles(Math.round(plan.renewal_price_rub ?? plan.price_rub), language)}`
          : dictionary.account.subscription.endsOn(dottedDate(plan.subscription_expires_at ?? now))}
      </Text>
      {plan.subscription_auto_renew && (
        <>
          <Text size="xs" c="dimmed">
            {dictionary.account.subscription.cancelNote}
          </Text>
          <Button size="xs" variant="default" loading={cancelling} onClick={() => void cancel()} className="billing-cancel-subscription">
            {dictionary.account.subscription.cancel}
          </Button>
        </>
      )}
      {subscriptionError !== null && (
        <Text size="xs" c="red">
          {subscriptionError}
        </Text>
      )}
    </BillingSection>
  );
}

/** The refund: its quote first, then the refund of the quoted amount (a changed quote is shown again). */
export function RefundSection({ session, track }: { session: SessionController; track: CreditsView["track"] }) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const [quote, setQuote] = useState<RefundQuote | null>(null);
  const [refundState, setRefundState] = useState<{ busy: boolean; error: string | null; changed: boolean; done: number | null }>({
    busy: false,
    error: null,
    changed: false,
    done: null,
  });

  const calculate = async () => {
    setRefundState({ busy: true, error: null, changed: false, done: null });
    try {
      const read = await refundQuote();
      setQuote(read);
      track("refund_quote_viewed", { available: read.available, reason: read.reason });
      setRefundState({ busy: false, error: null, changed: false, done: null });
    } catch (error) {
      setRefundState({ busy: false, error: prefixedError(dictionary.account.refund.errorQuote, error), changed: false, done: null });
    }
  };

  const refund = async () => {
    if (quote === null) return;
    setRefundState({ busy: true, error: null, changed: false, done: null });
    try {
      const amount = await requestRefund(quote.amount_rub);
      track("refund_completed", { amount_rub: amount });
      setQuote(null);
      setRefundState({ busy: false, error: null, changed: false, done: amount });
      void session.refreshPlans();
      void session.refreshBalance();
    } catch (error) {
      const details = isBackendError(error) ? (error.details as { reason?: unknown; quote?: unknown } | undefined) : undefined;
      if (isBackendError(error) && error.code === "conflict" && details?.reason === "quote_changed" && details.quote !== undefined) {
        setQuote(readRefundQuote(details.quote));
        setRefundState({ busy: false, error: null, changed: true, done: null });
        return;
      }
      setRefundState({ busy: false, error: prefixedError(dictionary.account.refund.errorSubmit, error), changed: false, done: null });
    }
  };

  return (
    <BillingSection title={dictionary.account.refund.group} className="billing-refund">
      {refundState.done !== null ? (
        <Text size="sm">{dictionary.account.refund.done}</Text>
      ) : quote === null ? (
        <>
          <Text size="xs" c="dimmed">
            {dictionary.account.refund.intro}
          </Text>
          <Button size="xs" variant="default" loading={refundState.busy} onClick={() => void calculate()} className="billing-refund-calculate">
            {dictionary.account.refund.calculate}
          </Button>
        </>
      ) : !quote.available ? (
        <Text size="sm">
          {(dictionary.account.refund.unavailable as Record<string, string>)[quote.reason ?? ""] ?? dictionary.account.refund.unavailableGeneric}
        </Text>
      ) : (
        <>
          {refundState.changed && (
            <Text size="xs" c="orange">
              {dictionary.account.refund.quoteChanged}
            </Text>
          )}
          <Text size="sm" className="billing-refund-amount">
            {dictionary.account.refund.quote(formatRoubles(quote.amount_rub, language))}
          </Text>
          {quote.periods.length > 1 &&
            quote.periods.map((period, index) => (
              <Text key={`${period.plan_id}-${index}`} size="xs">
                {period.plan_title}: {formatRoubles(period.amount_rub, language)}
              </Text>
            ))}
          <Text size="xs" c="dimmed">
            {dictionary.account.refund.after}
          </Text>
          <Group gap="xs">
            <Button size="xs" color="red" loading={refundState.busy} onClick={() => void refund()} className="billing-refund-submit">
              {dictionary.account.refund.refund} · {formatRoubles(quote.amount_rub, language)}
            </Button>
            <Button size="xs" variant="default" onClick={() => setQuote(null)}>
              {dictionary.account.refund.cancel}
            </Button>
          </Group>
        </>
      )}
      {refundState.error !== null && (
        <Text size="xs" c="red">
          {refundState.error}
        </Text>
      )}
    </BillingSection>
  );
}
