// The sign-in screen: e-mail code, password, registration, password reset, phone call and guest entry.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Alert, Anchor, Button, Group, PasswordInput, SegmentedControl, Stack, Text, TextInput, Title } from "@mantine/core";
import { retryAfterSeconds } from "../../../lib/backend/errors";
import type { SessionController, SessionState } from "../session/session";
import { useNow } from "../../common/use-now";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import {
  codeDigits,
  EMAIL_CODE_LENGTH,
  failureCode,
  failureLine,
  formatWait,
  MIN_PASSWORD,
  resendSeconds,
  secondsLeft,
  SLOW_SIGN_IN_MS,
  stepHint,
  type CodeWayDown,
  type EmailStep,
} from "./signin";
import { PhoneSignIn, usePhoneSignIn, type Busy } from "./PhoneSignIn";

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
  const language = useLanguage();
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
  const [step, setStep] = useState<EmailStep>(emailCodes ? "email" : "password");
  const [registering, setRegistering] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  // Why the sign-in at start failed, until the user tries something here.
  const [startErrorShown, setStartErrorShown] = useState(true);
  const shownError = error ?? (startErrorShown ? state.signInError : null);
  const [codeWayDown, setCodeWayDown] = useState<CodeWayDown>(null);
  const [resendAt, setResendAt] = useState<number | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const phoneWay = usePhoneSignIn(session, configuredResend, busy, setBusy);
  const { callAgainAt, phoneStep } = phoneWay;
  const [slow, setSlow] = useState(false);
  const sending = useRef(false);
  // The ticking clock only re-renders; the waits are measured against the moment of rendering.
  useNow(resendAt !== null || callAgainAt !== null);

  // The code way comes back as soon as the configuration turns e-mail codes on again.
  useEffect(() => {
    if (emailCodes) setCodeWayDown(null);
  }, [emailCodes]);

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

  const codeWayUsable = emailCodes && codeWayDown === null;
  const showRegisterTabs = registration && !codeWayUsable;
  // Without its tab (the code way came back, or registration was switched off) the form signs in.
  const isRegistering = registering && showRegisterTabs;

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

  async function requestCode(purpose: "login" | "password_reset", nextStep: EmailStep): Promise<void> {
    if (sending.current) return;
    sending.current = true;
    try {
      await run(
        "code",
        async () => {
          const reply = await session.requestEmailCode(email.trim(), purpose);
          setCode("");
          setStep(nextStep);
          setResendAt(Date.now() + resendSeconds(reply, configuredResend) * 1000);
        },
        (failure) => {
          const failed = failureCode(failure);
          if (failed === "code_resend_too_soon") {
            setStep(nextStep);
            setResendAt(Date.now() + retryAfterSeconds(failure, configuredResend) * 1000);
          } else if (failed === "mail_failed" || failed === "code_disabled") {
            setCodeWayDown(failed);
            setStep("password");
          } else {
            setError(failureLine(dictionary, failure));
          }
        },
      );
    } finally {
      sending.current = false;
    }
  }

  function enterCode(text: string): void {
    const digits = codeDigits(text, EMAIL_CODE_LENGTH);
    setCode(digits);
    if (digits.length < EMAIL_CODE_LENGTH || busy !== null) return;
    if (step === "reset-code") {
      setStep("reset-password");
      return;
    }
    void run(
      "sign-in",
      () => session.signInWithCode(email.trim(), digits),
      (failure) => {
        setError(failureLine(dictionary, failure));
        if (failureCode(failure) === "code_disabled") {
          setCodeWayDown("code_disabled");
          setStep("password");
        }
        setCode("");
      },
    );
  }

  function submitPassword(event: FormEvent): void {
    event.preventDefault();
    if (isRegistering && password.length < MIN_PASSWORD) return;
    void run(
      isRegistering ? "register" : "sign-in",
      () => (isRegistering ? session.register(email.trim(), password) : session.signIn(email.trim(), password)),
      (failure) => {
        setError(failureLine(dictionary, failure));
        setPassword("");
      },
    );
  }

  function submitNewPassword(event: FormEvent): void {
    event.preventDefault();
    if (password.length < MIN_PASSWORD) return;
    void run(
      "reset",
      () => session.resetPassword(email.trim(), code, password),
      (failure) => {
        setError(failureLine(dictionary, failure));
        if (failureCode(failure) === "code_invalid") {
          setCode("");
          setStep("reset-code");
        }
      },
    );
  }

  const renderedAt = Date.now();
  const resendLeft = secondsLeft(resendAt, renderedAt);
  const callLeft = secondsLeft(callAgainAt, renderedAt);
  const disabled = formDisabled || busy !== null;
  const available = (state.balance?.credits_available as number | undefined) ?? 0;
  const hint = stepHint(dictionary, { freeSeats, step, registering: isRegistering, guestsAllowed, upgrade: upgrade !== undefined });
  const tooShort = password.length > 0 && password.length < MIN_PASSWORD;

  const emailField = (
    <TextInput
      label={login.email}
      type="email"
      autoComplete="email"
      value={email}
      onChange={(event) => setEmail(event.currentTarget.value)}
      disabled={disabled}
      name="email"
    />
  );

  const codeField = (caption: string) => (
    <TextInput
      label={caption}
      inputMode="numeric"
      autoComplete="one-time-code"
      value={code}
      onChange={(event) => enterCode(event.currentTarget.value)}
      disabled={disabled}
      name="code"
      maxLength={64}
    />
  );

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

        {channel === "email" && step === "email" && (
          <form
            onSubmit={(event) => {
              event.preventDefault();
              void requestCode("login", "code");
            }}
          >
            <Stack gap="sm">
              {emailField}
              <Button type="submit" loading={busy === "code"} disabled={disabled || email.trim() === ""}>
                {busy === "code" ? login.sendingCode : login.getCode}
              </Button>
              <Anchor component="button" type="button" disabled={formDisabled} onClick={() => setStep("password")}>
                {login.passwordWay}
              </Anchor>
            </Stack>
          </form>
        )}

        {channel === "email" && (step === "code" || step === "reset-code") && (
          <Stack gap="sm">
            <Title order={3}>{step === "code" ? login.headingEmailCode : login.headingResetCode}</Title>
            <Text size="sm">{step === "code" ? login.codeSent(email.trim()) : login.resetCodeSent(email.trim())}</Text>
            {codeField(login.emailCodeCaption)}
            <Group gap="sm">
              <Button
                variant="subtle"
                disabled={disabled || resendLeft > 0}
                onClick={() => void requestCode(step === "code" ? "login" : "password_reset", step)}
              >
                {resendLeft > 0 ? login.resendIn(formatWait(resendLeft, language)) : login.resend}
              </Button>
              <Button variant="subtle" onClick={() => setStep("email")}>
                {login.changeAddress}
              </Button>
              {step === "reset-code" && (
                <Button variant="subtle" onClick={() => void requestCode("login", "code")}>
                  {login.codeWay}
                </Button>
              )}
            </Group>
          </Stack>
        )}

        {channel === "email" && step === "password" && (
          <form onSubmit={submitPassword}>
            <Stack gap="sm">
              {showRegisterTabs && (
                <SegmentedControl
                  disabled={formDisabled}
                  value={registering ? "register" : "sign-in"}
                  onChange={(value) => setRegistering(value === "register")}
                  data={[
                    { value: "sign-in", label: login.tabSignIn },
                    { value: "register", label: login.tabRegister },
                  ]}
                />
              )}
              {emailField}
              <PasswordInput
                label={login.password}
                autoComplete={isRegistering ? "new-password" : "current-password"}
                value={password}
                onChange={(event) => setPassword(event.currentTarget.value)}
                disabled={disabled}
                name="password"
                error={isRegistering && tooShort ? login.passwordTooShort : undefined}
              />
              <Button
                type="submit"
                loading={busy === "sign-in" || busy === "register"}
                disabled={disabled || email.trim() === "" || password === "" || (isRegistering && password.length < MIN_PASSWORD)}
              >
                {isRegistering ? (busy === "register" ? login.creatingAccount : login.createAccount) : busy === "sign-in" ? login.signingIn : login.signIn}
              </Button>
              {emailCodes && !isRegistering && (
                <Group gap="sm">
                  <Anchor component="button" type="button" disabled={formDisabled} onClick={() => setStep("email")}>
                    {login.codeWay}
                  </Anchor>
                  <Anchor
                    component="button"
                    type="button"
                    disabled={disabled || email.trim() === ""}
                    onClick={() => void requestCode("password_reset", "reset-code")}
                  >
                    {login.forgotPassword}
                  </Anchor>
                </Group>
              )}
            </Stack>
          </form>
        )}

        {channel === "email" && step === "reset-password" && (
          <form onSubmit={submitNewPassword}>
            <Stack gap="sm">
              <Title order={3}>{login.headingNewPassword}</Title>
              <Text size="sm">{login.resetPasswordNote}</Text>
              <PasswordInput
                label={login.newPassword}
                autoComplete="new-password"
                value={password}
                onChange={(event) => setPassword(event.currentTarget.value)}
                disabled={disabled}
                name="new-password"
                error={tooShort ? login.passwordTooShort : undefined}
              />
              <Button type="submit" loading={busy === "reset"} disabled={disabled || password.length < MIN_PASSWORD}>
                {busy === "reset" ? login.saving : login.saveAndSignIn}
              </Button>
            </Stack>
          </form>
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
