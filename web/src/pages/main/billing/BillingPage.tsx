// The billing page of the settings window: the bounced e-mail, the balance strip, the plans (with the
// e-mail step of a guest), the top-ups, the usage of the last 30 days, the subscription and the refund.
import { useEffect, useRef, useState } from "react";
import { Anchor, Badge, Button, Group, Loader, PinInput, Stack, Text, TextInput } from "@mantine/core";
import { readUsageRows, type UsageRow } from "../../../lib/billing/api";
import { isTopUp, nextCreditEvent, tasksLeft, type Plan } from "../../../lib/billing/credits";
import { suggestEmail } from "../../../lib/billing/email-typo";
import { formatNumber, formatRoubles } from "../../../lib/i18n/format";
import { LEGAL_URLS } from "../../../lib/site";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import type { Chat } from "../chat/chats";
import type { SessionController, SessionState } from "../session/session";
import type { CreditsView } from "./CreditsContext";
import { creditEventText, dottedDate, paymentStartError, prefixedError } from "./texts";
import { localUsageRows, usageHeadline } from "./usage";
import { BillingSection, RefundSection, SubscriptionSection, UsageSection } from "./BillingSections";

export interface BillingPageProps {
  state: SessionState;
  session: SessionController;
  credits: CreditsView;
  chats: readonly Chat[];
  now?: () => number;
}

const subscriptionActive = (plan: Plan | null, now: number) => plan !== null && plan.subscription_expires_at !== null && plan.subscription_expires_at > now;

// ---- The e-mail field with its typo suggestion ---------------------------------------------------------

function EmailField({
  label,
  value,
  onChange,
  track,
  disabled,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  track: CreditsView["track"];
  disabled?: boolean;
}) {
  const texts = useDictionary().account.billing;
  const suggestion = suggestEmail(value);
  const suggested = useRef<string | null>(null);
  useEffect(() => {
    if (suggestion !== null && suggested.current !== suggestion) {
      suggested.current = suggestion;
      track("email_typo_suggested", {});
    }
  }, [suggestion, track]);
  return (
    <div>
      <TextInput
        label={label}
        type="email"
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.currentTarget.value)}
        className="billing-email"
      />
      {suggestion !== null && (
        <Anchor
          component="button"
          size="xs"
          className="email-typo"
          onClick={() => {
            track("email_typo_accepted", {});
            onChange(suggestion);
          }}
        >
          {texts.typoSuggestion(suggestion)}
        </Anchor>
      )}
    </div>
  );
}

// ---- Bounced e-mail ------------------------------------------------------------------------------

function BouncedEmail({ state, session, track }: { state: SessionState; session: SessionController; track: CreditsView["track"] }) {
  const texts = useDictionary().account.billing;
  const [address, setAddress] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  if (state.emailProblem === null) {
    return saved ? (
      <Text size="sm" className="billing-email-saved">
        {texts.emailProblemSaved}
      </Text>
    ) : null;
  }
  const save = async (withCode?: string) => {
    setSaving(true);
    setError(null);
    try {
      const result = await session.changeEmail(address.trim().toLowerCase(), withCode);
      if (result.done) setSaved(true);
      else setCodeSent(true);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setSaving(false);
    }
  };
  return (
    <BillingSection title={texts.emailProblemTitle} className="billing-bounced">
      <Text size="sm">{texts.emailProblemText(state.emailProblem.email)}</Text>
      <EmailField label={texts.emailProblemPrompt} value={address} onChange={setAddress} track={track} disabled={codeSent} />
      {codeSent && (
        <div>
          <Text size="xs">{texts.emailProblemCodePrompt}</Text>
          <PinInput
            length={6}
            type="number"
            value={code}
            onChange={setCode}
            onComplete={(value) => void save(value)}
            aria-label={texts.emailProblemCodePrompt}
          />
        </div>
      )}
      {error !== null && (
        <Text size="xs" c="red">
          {error}
        </Text>
      )}
      {!codeSent && (
        <Button size="xs" loading={saving} disabled={address.trim() === ""} onClick={() => void save()}>
          {saving ? texts.emailProblemSaving : texts.emailProblemSave}
        </Button>
      )}
    </BillingSection>
  );
}

// ---- The guest's e-mail step ----------------------------------------------------------------------

type GuestStage = "email" | "code";

function GuestEmailStep({
  plan,
  state,
  session,
  credits,
  onDone,
  onClose,
}: {
  plan: Plan;
  state: SessionState;
  session: SessionController;
  credits: CreditsView;
  onDone: (started: boolean) => void;
  onClose: () => void;
}) {
  const dictionary = useDictionary();
  const texts = dictionary.account.billing;
  const codesEnabled = state.config?.signup?.emailCodeEnabled !== false;
  const [stage, setStage] = useState<GuestStage>("email");
  const [address, setAddress] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const counts = useRef({ codes: 0, wrong: 0 });
  const track = credits.track;
  const guestId = credits.userId;

  const errorDetails = (failure: unknown) => {
    const record = failure as { code?: unknown; details?: Record<string, unknown> } | null;
    const details = record?.details ?? {};
    return {
      ...(typeof record?.code === "string" ? { error_code: record.code } : {}),
      ...(typeof details.reason === "string" ? { reason: details.reason.slice(0, 40) } : {}),
      ...(typeof details.attemptsLeft === "number" ? { attempts_left: details.attemptsLeft } : {}),
    };
  };

  const requestCode = async (resend: boolean) => {
    counts.current.codes += 1;
    try {
      await session.requestEmailCode(address.trim().toLowerCase(), "login");
      track("guest_email_code_requested", { result: "sent", resend });
      setStage("code");
      return true;
    } catch (failure) {
      const tooSoon = (failure as { code?: unknown }).code === "code_resend_too_soon";
      track("guest_email_code_requested", { result: tooSoon ? "too_soon" : "failed", resend, ...errorDetails(failure) });
      if (tooSoon) {
        setStage("code");
        return true;
      }
      setError(failure instanceof Error ? failure.message : String(failure));
      return false;
    }
  };

  const submitEmail = async () => {
    setBusy(true);
    setError(null);
    const email = address.trim().toLowerCase();
    try {
      if (codesEnabled) {
        const sent = await requestCode(false);
        track("plan_guest_email_submitted", { result: sent ? "code" : "failed" });
        return;
      }
      try {
        await session.attachEmail(email);
        track("plan_guest_email_submitted", { result: "linked" });
        track("plan_guest_linked", { via: "email", existing_account: false });
        onDone(await credits.controller.buy(plan, "billing"));
      } catch (failure) {
        const taken =
          (failure as { code?: unknown; details?: { reason?: unknown } }).code === "conflict" &&
          (failure as { details?: { reason?: unknown } }).details?.reason === "email_taken";
        track("plan_guest_email_submitted", { result: taken ? "taken" : "failed", ...errorDetails(failure) });
        setError(taken ? texts.emailTakenCode : failure instanceof Error ? failure.message : String(failure));
      }
    } finally {
      setBusy(false);
    }
  };

  const submitCode = async (value: string) => {
    setBusy(true);
    setError(null);
    try {
      await session.signInWithCode(address.trim().toLowerCase(), value);
      const after = session.getState().session?.user;
      const afterId = typeof after?.user_id === "string" ? after.user_id : typeof after?.id === "string" ? (after.id as string) : null;
      const existing = guestId !== null && afterId !== null && afterId !== guestId;
      track("plan_guest_linked", { via: "code", existing_account: existing });
      if (existing) {
        // Another account of that address is now the session: its plan is not this guest's choice.
        setNote(texts.signedIntoExisting);
        onDone(false);
        return;
      }
      onDone(await credits.controller.buy(plan, "billing"));
    } catch (failure) {
      counts.current.wrong += 1;
      setCode("");
      track("guest_email_code_failed", errorDetails(failure));
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    track("guest_email_step_closed", { stage, codes_requested: counts.current.codes, wrong_codes: counts.current.wrong });
    onClose();
  };

  return (
    <div className="billing-guest-step" data-stage={stage}>
      <Text fw={600} size="sm">
        {texts.linkingTitle}
      </Text>
      <Text size="xs" c="dimmed">
        {codesEnabled ? texts.linkingNote : texts.guestEmailNote}
      </Text>
      {note !== null ? (
        <Text size="sm" className="billing-signed-into-existing">
          {note}
        </Text>
      ) : stage === "email" ? (
        <>
          <EmailField label={texts.emailPrompt} value={address} onChange={setAddress} track={track} />
          <Group gap="xs">
            <Button
              size="xs"
              loading={busy}
              disabled={!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(address.trim())}
              onClick={() => void submitEmail()}
              className="billing-guest-submit"
            >
              {texts.toPayment}
            </Button>
            <Button size="xs" variant="default" onClick={close}>
              {texts.guestBack}
            </Button>
          </Group>
        </>
      ) : (
        <>
          <Text size="xs">{texts.codePrompt}</Text>
          <PinInput
            length={6}
            type="number"
            value={code}
            disabled={busy}
            onChange={setCode}
            onComplete={(value) => void submitCode(value)}
            aria-label={texts.codePrompt}
            className="billing-guest-code"
          />
          <Group gap="xs">
            <Anchor component="button" size="xs" onClick={() => void requestCode(true)}>
              {texts.resendCode}
            </Anchor>
            <Anchor
              component="button"
              size="xs"
              onClick={() => {
                track("guest_email_address_changed", {});
                setStage("email");
                setCode("");
              }}
            >
              {texts.changeAddress}
            </Anchor>
            <Button size="xs" variant="default" onClick={close}>
              {texts.guestBack}
            </Button>
          </Group>
        </>
      )}
      {busy && <Loader size="xs" />}
      {error !== null && (
        <Text size="xs" c="red" role="alert">
          {error}
        </Text>
      )}
    </div>
  );
}

// ---- The page --------------------------------------------------------------------------------------

export function BillingPage({ state, session, credits, chats, now: clock = Date.now }: BillingPageProps) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.account.billing;
  const now = clock();
  const [plansError, setPlansError] = useState<unknown>(null);
  const [rows, setRows] = useState<UsageRow[] | null>(null);
  const [guestPlan, setGuestPlan] = useState<Plan | null>(null);
  const usageRef = useRef<HTMLDivElement>(null);
  const subscriptionRef = useRef<HTMLDivElement>(null);
  const forecastSent = useRef(false);
  const track = credits.track;
  const payment = credits.billing.payment;
  const plan = credits.plan;
  const active = subscriptionActive(plan, now);
  const event = nextCreditEvent(plan, now);

  // Plans are read at opening; the usage from the backend, else from this computer's tasks.
  useEffect(() => {
    void session.refreshPlans().then(setPlansError);
    let live = true;
    readUsageRows().then(
      (read) => live && setRows(read),
      () => live && setRows(null),
    );
    return () => {
      live = false;
    };
  }, [session]);
  const usageRows = rows !== null && rows.length > 0 ? rows : localUsageRows(chats, now);
  const headline = usageHeadline(usageRows, now);
  const typicalFromRows = credits.typical;
  const left = tasksLeft(credits.available, typicalFromRows);

  useEffect(() => {
    if (left === null || forecastSent.current) return;
    forecastSent.current = true;
    track("credits_forecast_viewed", { tasks_left: left, typical: typicalFromRows });
  }, [left, typicalFromRows, track]);

  // The usage section is counted as seen once a quarter of it is in view.
  const hasUsage = usageRows.length > 0;
  useEffect(() => {
    const element = usageRef.current;
    if (element === null || typeof IntersectionObserver === "undefined") return;
    let seen = false;
    const observer = new IntersectionObserver(
      (entries) => {
        if (seen || !entries.some((entry) => entry.intersectionRatio >= 0.25)) return;
        seen = true;
        track("usage_section_viewed", {});
        observer.disconnect();
      },
      { threshold: 0.25 },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasUsage, track]);

  const subscriptions = credits.plans.filter((item) => !isTopUp(item));
  const topUps = credits.plans.filter((item) => isTopUp(item) && item.enabled);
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

  const reserved = typeof credits.balance?.credits_reserved === "number" ? credits.balance.credits_reserved : 0;
  const expiry = typeof credits.balance?.nearest_lot_expires_at === "number" ? credits.balance.nearest_lot_expires_at : null;
  const expiryIsFreeGrant = expiry !== null && event?.kind === "free_grant" && Math.abs(expiry - event.at) < 24 * 3_600_000;
  const usageTexts = dictionary.account.usage;

  return (
    <Stack gap="lg" className="billing-page">
      <BouncedEmail state={state} session={session} track={track} />

      <section className="billing-balance">
        <Group justify="space-between" align="flex-start">
          <div>
            <Text size="xs" c="dimmed">
              {texts.creditsAvailable}
            </Text>
            <Text size="xl" fw={700} className="billing-available">
              {credits.available === null ? dictionary.account.general.noBalance : formatNumber(credits.available, language)}
            </Text>
            {left !== null && (
              <Text size="xs" c="dimmed" title={texts.forecastHint} className="billing-forecast">
                {texts.forecast(left)}
              </Text>
            )}
          </div>
          <Stack gap={2} align="flex-end">
            {reserved > 0 && <Text size="xs">{texts.reserved(formatNumber(reserved, language))}</Text>}
            {!hasUsage && typeof credits.balance?.total_granted === "number" && (
              <Text size="xs">
                {texts.grantedTotal}: {formatNumber(credits.balance.total_granted, language)}
              </Text>
            )}
            {!hasUsage && typeof credits.balance?.total_spent === "number" && (
              <Text size="xs">
                {texts.spentTotal}: {formatNumber(credits.balance.total_spent, language)}
              </Text>
            )}
            {expiry !== null && expiry > now && !expiryIsFreeGrant && <Text size="xs">{texts.lotExpiresOn(dottedDate(expiry))}</Text>}
          </Stack>
        </Group>
        {hasUsage && (
          <Text size="xs">
            {usageTexts.shortLine(formatNumber(headline.credits, language), headline.tasks)} ·{" "}
            <Anchor
              component="button"
              size="xs"
              onClick={() => {
                track("usage_link_clicked", {});
                usageRef.current?.scrollIntoView?.({ behavior: "smooth" });
              }}
            >
              {texts.usageLink}
            </Anchor>
          </Text>
        )}
        {event !== null && (
          <Text size="xs" className="billing-next-event">
            {creditEventText(event, texts, language)}
            {event.kind === "renewal" && (
              <>
                {" · "}
                <Anchor component="button" size="xs" onClick={() => subscriptionRef.current?.scrollIntoView?.({ behavior: "smooth" })}>
                  {dictionary.account.subscription.group}
                </Anchor>
              </>
            )}
          </Text>
        )}
      </section>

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

      {!credits.guest && payment === null && topUps.length > 0 && (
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
      )}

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
