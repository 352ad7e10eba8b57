// The sign-in screen: e-mail code, password, registration, password reset, phone call and guest entry.
import { useEffect, useState } from "react";
import { Alert, Anchor, Button, SegmentedControl, Stack, Text, Title } from "@mantine/core";
import type { SessionController, SessionState } from "../session/session";
import { useNow } from "../../common/use-now";
import { useDictionary } from "../../common/use-dictionary";
import { failureLine, secondsLeft, SLOW_SIGN_IN_MS, stepHint } from "./signin";
import { EmailSignIn } from "./EmailSignIn";
import { PhoneSignIn, usePhoneSignIn, type Busy } from "./PhoneSignIn";
import { useEmailSignIn } from "./use-email-sign-in";

export type UpgradeMode = "save" | "signin";

export interface SignInScreenProps {
  state: SessionState;
  session: SessionController;
  /** Guest upgrade: the account is saved or signed into from a guest session. */
  upgrade?: UpgradeMode;
  onBack?: () => void;
}

export function SignInScreen({ state, session, upgrade, onBack }: SignInScreenProps) {
  const dictionary = useDictionary();
  const login = dictionary.account.login;
  const signup = state.config?.signup;
  const emailCodes = signup?.emailCodeEnabled !== false;
  const phoneCalls = signup?.flashCallEnabled !== false;
  const configuredResend = signup?.emailCodeResendSeconds ?? 60;
  const guestsAllowed = signup?.guestEnabled !== false;
  const registration = signup?.registrationEnabled !== false;
  const freeSeats = signup?.freeSeatsAvailable !== false;
  const formDisabled = state.config?.serviceEnabled === false;

  const [channel, setChannel] = useState<"email" | "phone">("email");
  const [error, setError] = useState<string | null>(null);
  // Why the sign-in at start failed, until the user tries something here.
  const [startErrorShown, setStartErrorShown] = useState(true);
  const shownError = error ?? (startErrorShown ? state.signInError : null);
  const [busy, setBusy] = useState<Busy>(null);
  async function run(kind: Busy, operation: () => Promise<void>, onFailure?: (failure: unknown) => void): Promise<void> {
    setBusy(kind);
    setError(null);
    setStartErrorShown(false);
    try {
      await operation();
    } catch (failure) {
      if (onFailure) onFailure(failure);
      else setError(failureLine(dictionary, failure));
    } finally {
      setBusy(null);
    }
  }
  const emailWay = useEmailSignIn({ session, emailCodes, registration, configuredResend, busy, run, setError });
  const { step, resendAt, codeWayDown, isRegistering } = emailWay;
  const phoneWay = usePhoneSignIn(session, configuredResend, busy, setBusy);
  const { callAgainAt, phoneStep } = phoneWay;
  const [slow, setSlow] = useState(false);
  // The ticking clock only re-renders; the waits are measured against the moment of rendering.
  useNow(resendAt !== null || callAgainAt !== null);
  // The slow note speaks of signing in: sending a code or placing a call is not a sign-in.
  const signingIn = busy === "sign-in" || busy === "register" || busy === "guest" || busy === "reset";
  useEffect(() => {
    if (!signingIn) {
      setSlow(false);
      return;
    }
    const timer = setTimeout(() => setSlow(true), SLOW_SIGN_IN_MS);
    return () => clearTimeout(timer);
  }, [signingIn]);

  const renderedAt = Date.now();
  const resendLeft = secondsLeft(resendAt, renderedAt);
  const callLeft = secondsLeft(callAgainAt, renderedAt);
  const disabled = formDisabled || busy !== null;
  const available = (state.balance?.credits_available as number | undefined) ?? 0;
  const hint = stepHint(dictionary, { freeSeats, step, registering: isRegistering, guestsAllowed, upgrade: upgrade !== undefined });

  return (
    <div className="login-shell" data-step={channel === "email" ? step : phoneStep}>
      <Stack className="login-card" gap="md">
        {upgrade !== undefined && onBack && (
          <Anchor component="button" type="button" onClick={onBack}>
            {login.back}
          </Anchor>
        )}
        <header>
          <Title order={1}>{upgrade === "save" ? login.titleSave : upgrade === "signin" ? login.titleSignIn : dictionary.common.product}</Title>
          <Text c="dimmed">{upgrade === "save" ? login.leadSave : upgrade === "signin" ? login.leadSignIn : login.tagline}</Text>
        </header>
        {state.blockedReason !== null && (
          <Alert color={formDisabled ? "red" : "yellow"} className="login-notice">
            {state.blockedReason}
          </Alert>
        )}
        {upgrade !== undefined && <Text size="sm">{login.guestOutcome(available)}</Text>}
        {codeWayDown !== null && (
          <Text size="sm" className="login-code-way-down">
            {codeWayDown === "mail_failed" ? login.mailFailed : login.codeDisabled} {registration ? login.passwordWayWithRegistration : login.passwordWayOnly}
          </Text>
        )}

        {phoneCalls && (
          <SegmentedControl
            aria-label={login.channelLabel}
            disabled={formDisabled}
            value={channel}
            onChange={(value) => setChannel(value as "email" | "phone")}
            data={[
              { value: "email", label: login.channelEmail },
              { value: "phone", label: login.channelPhone },
            ]}
          />
        )}

        {channel === "email" && (
          <EmailSignIn way={emailWay} busy={busy} disabled={disabled} formDisabled={formDisabled} emailCodes={emailCodes} resendLeft={resendLeft} />
        )}

        {channel === "phone" && <PhoneSignIn way={phoneWay} busy={busy} disabled={disabled} callLeft={callLeft} />}

        {channel === "email" && shownError !== null && (
          <Text c="red" size="sm" role="alert" className="login-error">
            {shownError}
          </Text>
        )}
        {slow && <Text size="sm">{login.signingInSlow}</Text>}

        {guestsAllowed && upgrade === undefined && (
          <Button
            variant="default"
            className="login-guest"
            loading={busy === "guest"}
            disabled={disabled}
            onClick={() => void run("guest", () => session.signInAsGuest())}
          >
            {busy === "guest" ? login.guestBusy : login.guest}
          </Button>
        )}
        {hint !== null && (
          <Text size="sm" c="dimmed" className="login-hint">
            {hint}
          </Text>
        )}
        <footer className="login-footer">
          {state.info !== null && (
            <Text size="xs" c="dimmed">
              {login.version(state.info.app_version)} · {login.device(state.info.device_id.slice(0, 8))}
            </Text>
          )}
        </footer>
      </Stack>
    </div>
  );
}
