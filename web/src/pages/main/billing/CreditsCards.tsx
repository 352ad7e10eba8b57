// The credits on the chat surface: the ring in the composer, and under a task the credits pause card,
// the finished-at-own-expense card, the low-credits hint and the quick-buy offers.
import { useEffect, useRef, useState } from "react";
import { Anchor, Button, Group, Text, Tooltip, UnstyledButton } from "@mantine/core";
import IconCoins from "@tabler/icons-react/icons/IconCoins";
import { formatNumber, formatRoubles } from "../../../lib/i18n/format";
import {
  isTopUp,
  lowCreditsHint,
  nextCreditEvent,
  quickBuyOffers,
  ringFill,
  tasksLeft,
  type LowShown,
  type LowWarned,
  type Offer,
  type TopUpRecord,
} from "../../../lib/billing/credits";
import { readStoredJson, writeStoredJson } from "../../../lib/storage";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import type { ChatTask } from "../chat/chats";
import { CREDITS_KEYS } from "./billing";
import { useCredits, type CreditsView } from "./CreditsContext";
import { creditEventText, paymentStartError } from "./texts";

// ---- Ring ------------------------------------------------------------------------------------------

const RING_RADIUS = 8;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

/** The credits ring of the composer: shown once the balance is known; a click opens billing. */
export function CreditsRing() {
  const credits = useCredits();
  const dictionary = useDictionary();
  const language = useLanguage();
  if (credits === null || credits.available === null) return null;
  const texts = dictionary.account.creditsRing;
  const { fill, level } = ringFill(credits.available, credits.plan);
  const left = tasksLeft(credits.available, credits.typical);
  const event = creditEventText(nextCreditEvent(credits.plan, Date.now()), texts, language);
  const lines = [
    `${texts.available}: ${formatNumber(credits.available, language)}`,
    left === null ? null : texts.forecast(left),
    credits.plan === null
      ? null
      : `${texts.plan}: ${credits.plan.title}${credits.plan.monthly_credits > 0 ? ` · ${dictionary.account.billing.monthlyCredits(formatNumber(credits.plan.monthly_credits, language))}` : ""}`,
    event,
  ].filter((line): line is string => line !== null);
  return (
    <Tooltip
      label={
        <div className="credits-ring-tooltip">
          {lines.map((line) => (
            <div key={line}>{line}</div>
          ))}
        </div>
      }
      multiline
    >
      <UnstyledButton
        className={`credits-ring${level === "ok" ? "" : ` ${level}`}`}
        aria-label={lines.join(". ")}
        onClick={credits.openBilling}
        data-fill={fill.toFixed(3)}
      >
        <svg width="22" height="22" viewBox="0 0 22 22" aria-hidden="true">
          <circle className="credits-ring-track" cx="11" cy="11" r={RING_RADIUS} fill="none" strokeWidth="3" />
          <circle
            className="credits-ring-fill"
            cx="11"
            cy="11"
            r={RING_RADIUS}
            fill="none"
            strokeWidth="3"
            strokeDasharray={`${RING_LENGTH * fill} ${RING_LENGTH}`}
            transform="rotate(-90 11 11)"
          />
        </svg>
      </UnstyledButton>
    </Tooltip>
  );
}

// ---- Offers ----------------------------------------------------------------------------------------

/** Offers shown once per task and surface in this page. */
const offersShown = new Set<string>();

function OfferButton({ offer, credits, surface }: { offer: Offer; credits: CreditsView; surface: string }) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.account.billing;
  const plan = offer.plan;
  const topUp = isTopUp(plan);
  const fit = tasksLeft(plan.monthly_credits, credits.typical);
  const buy = () => {
    credits.track("credits_quick_buy_clicked", { surface, plan_id: plan.plan_id, kind: plan.kind, current_plan: credits.plan?.plan_id ?? null });
    void credits.controller.buy(plan, surface);
  };
  return (
    <Button
      className="credits-offer"
      data-plan={plan.plan_id}
      data-primary={offer.primary}
      variant={offer.primary ? "filled" : "default"}
      size="compact-md"
      disabled={credits.billing.payment !== null}
      onClick={buy}
    >
      <span className="credits-offer-title">{plan.title}</span>
      <span className="credits-offer-price">
        {formatRoubles(Math.round(plan.price_rub), language)} {topUp ? texts.oneTime.toLowerCase() : texts.perMonth}
      </span>
      <span className="credits-offer-credits">
        {texts.topupCredits(formatNumber(plan.monthly_credits, language))}
        {fit !== null && fit >= 1 ? ` · ${texts.tasksLikeYours(fit)}` : ""}
      </span>
    </Button>
  );
}

/** The card's way to more credits: the quick-buy offers (with the feature, not for guests) or a top-up button. */
function MoreCredits({ credits, surface, taskId, clickEvent }: { credits: CreditsView; surface: string; taskId: string; clickEvent: string }) {
  const dictionary = useDictionary();
  const texts = dictionary.account.creditsPause;
  const offers = credits.quickBuy && !credits.guest ? quickBuyOffers(credits.plans, credits.plan) : [];
  const key = `${taskId}:${surface}`;
  useEffect(() => {
    if (offers.length === 0 || offersShown.has(key)) return;
    offersShown.add(key);
    credits.track("credits_offers_shown", { surface, plans: offers.map((offer) => offer.plan.plan_id), current_plan: credits.plan?.plan_id ?? null });
  });
  const error = credits.billing.startError;
  if (offers.length === 0) {
    return (
      <Button
        size="xs"
        className="credits-top-up"
        onClick={() => {
          credits.track(clickEvent, {});
          credits.openBilling();
        }}
      >
        {texts.topUp}
      </Button>
    );
  }
  return (
    <div className="credits-offers">
      <Group gap="xs" wrap="wrap">
        {offers.map((offer) => (
          <OfferButton key={offer.plan.plan_id} offer={offer} credits={credits} surface={surface} />
        ))}
      </Group>
      <Group gap="xs" justify="space-between">
        <Text size="xs" c="dimmed">
          {offers.some((offer) => !isTopUp(offer.plan)) ? texts.offersAutoRenew : texts.offersAccept}
        </Text>
        <Anchor component="button" size="xs" className="credits-all-options" onClick={credits.openBilling}>
          {texts.allOptions}
        </Anchor>
      </Group>
      {error !== null && (
        <Text size="xs" c="red" className="credits-offer-error">
          {paymentStartError(dictionary, error)}
        </Text>
      )}
    </div>
  );
}

// ---- Cards under a task ----------------------------------------------------------------------------

const finishedAt = (task: ChatTask): number | null => {
  const at = task.finishedAt === undefined ? NaN : Date.parse(task.finishedAt);
  return Number.isFinite(at) ? at : null;
};

export function CreditsPauseCard({ task, chatId }: { task: ChatTask; chatId: string }) {
  const credits = useCredits();
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.account.creditsPause;
  // What the wait knows is what the backend said when it refused the step; the balance may lag behind it.
  const available = task.creditsWait?.available ?? credits?.available ?? 0;
  const payment = credits?.billing.payment ?? null;
  if (payment !== null && credits !== null) {
    return (
      <div className="credits-card" data-kind="waiting-payment" data-chat-id={chatId}>
        <IconCoins size={18} className="credits-card-icon" />
        <div className="credits-card-body">
          <Text size="sm" fw={600}>
            {texts.waitingTitle}
          </Text>
          <Text size="xs" c="dimmed">
            {texts.waitingNote}
          </Text>
          <Button size="xs" variant="default" onClick={() => credits.controller.closePayment()}>
            {texts.closePayment}
          </Button>
        </div>
      </div>
    );
  }
  const waitlisted = credits?.plan?.free_seat === "waitlisted";
  const out = (available ?? 0) <= 0;
  const title = waitlisted ? texts.waitlistedTitle : out ? texts.finished : texts.pausedTitle;
  const event = credits === null ? null : creditEventText(nextCreditEvent(credits.plan, Date.now()), texts, language);
  return (
    <div className="credits-card" data-kind={out ? "outOfCredits" : "paused"}>
      <IconCoins size={18} className="credits-card-icon" />
      <div className="credits-card-body">
        <Text size="sm" fw={600}>
          {title}
        </Text>
        <Text size="xs" c="dimmed">
          {out ? texts.finishedNote : texts.pausedNote}
          {event !== null ? ` ${event}.` : ""}
        </Text>
        {credits?.billing.checking && (
          <Text size="xs" c="dimmed" className="credits-checking">
            {texts.checking}
          </Text>
        )}
        {credits?.billing.failed && (
          <Text size="xs" c="red" className="credits-payment-failed">
            {texts.paymentFailed}
          </Text>
        )}
        {credits !== null && <MoreCredits credits={credits} surface="pause_card" taskId={task.id} clickEvent="credits_pause_offer_clicked" />}
      </div>
    </div>
  );
}

export function OwnExpenseCard({ task }: { task: ChatTask }) {
  const credits = useCredits();
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.account.creditsPause;
  const free = credits?.plan === null || credits?.plan === undefined || credits.plan.price_rub <= 0;
  const event = credits === null ? null : creditEventText(nextCreditEvent(credits.plan, Date.now()), texts, language);
  return (
    <div className="credits-card" data-kind="ownExpense">
      <IconCoins size={18} className="credits-card-icon" />
      <div className="credits-card-body">
        <Text size="sm" fw={600}>
          {free ? texts.finishedFree : texts.finished}
        </Text>
        <Text size="xs" c="dimmed">
          {dictionary.run.credits.finishOnUsDetail}
          {event !== null ? ` ${event}.` : ""}
        </Text>
        {credits !== null && <MoreCredits credits={credits} surface="finished_card" taskId={task.id} clickEvent="credits_finished_offer_clicked" />}
      </div>
    </div>
  );
}

/** The low-credits hint under a completed task; showing it stores the rule's record and says so once. */
export function LowCreditsHint({ task, now }: { task: ChatTask; now: number }) {
  const credits = useCredits();
  const dictionary = useDictionary();
  const [hidden, setHidden] = useState(false);
  const announced = useRef(false);
  const hint =
    credits === null || credits.userId === null
      ? null
      : lowCreditsHint({
          taskId: task.id,
          status: task.status,
          finishedAt: finishedAt(task),
          taskCredits: Number(task.creditsUsed ?? 0),
          available: credits.available,
          userId: credits.userId,
          topUp: readStoredJson<TopUpRecord>(CREDITS_KEYS.topup),
          plan: credits.plan,
          warned: readStoredJson<LowWarned>(CREDITS_KEYS.lowWarned),
          shown: readStoredJson<LowShown>(CREDITS_KEYS.lowShown),
          now,
        });
  useEffect(() => {
    if (hint === null || announced.current || credits === null || credits.userId === null) return;
    announced.current = true;
    if (hint.rule === "share") {
      const granted = readStoredJson<TopUpRecord>(CREDITS_KEYS.topup)?.granted ?? 0;
      writeStoredJson(CREDITS_KEYS.lowWarned, { userId: credits.userId, granted, taskId: task.id } satisfies LowWarned);
    } else {
      writeStoredJson(CREDITS_KEYS.lowShown, { taskId: task.id, at: now } satisfies LowShown);
    }
    credits.track("credits_low_shown", {
      rule: hint.rule,
      available: credits.available,
      base: hint.base,
      base_source: hint.base_source,
      tasks_left: tasksLeft(credits.available, credits.typical),
    });
  });
  if (hint === null || hidden || credits === null) return null;
  const texts = dictionary.chat.execution.creditsLow;
  const percent = Math.max(1, Math.round(((credits.available ?? 0) / hint.base) * 100));
  return (
    <div className="credits-low" data-rule={hint.rule}>
      <Text size="xs">{hint.rule === "share" ? dictionary.account.creditsLow.share(percent) : texts.text}</Text>
      <Group gap={4}>
        <Button
          size="compact-xs"
          variant="light"
          onClick={() => {
            credits.track("credits_low_clicked", { rule: hint.rule });
            credits.openBilling();
          }}
        >
          {texts.topUp}
        </Button>
        <Button
          size="compact-xs"
          variant="subtle"
          onClick={() => {
            credits.track("credits_low_dismissed", { rule: hint.rule });
            setHidden(true);
          }}
        >
          {texts.hide}
        </Button>
      </Group>
    </div>
  );
}
