// The e-mail way's fields: the address for a code, the code (with sending again and changing the address),
// the password form with registration and the reset, and the new password after a reset code.
import { Anchor, Button, Group, PasswordInput, SegmentedControl, Stack, Text, TextInput, Title } from "@mantine/core";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import { formatWait, MIN_PASSWORD } from "./signin";
import type { Busy } from "./PhoneSignIn";
import type { EmailWay } from "./use-email-sign-in";

export interface EmailSignInProps {
  way: EmailWay;
  busy: Busy;
  /** The form is off (the service is) or a step runs. */
  disabled: boolean;
  /** The service is off. */
  formDisabled: boolean;
  emailCodes: boolean;
  /** Seconds before a code may be sent again. */
  resendLeft: number;
}

export function EmailSignIn({ way, busy, disabled, formDisabled, emailCodes, resendLeft }: EmailSignInProps) {
  const login = useDictionary().account.login;
  const language = useLanguage();
  const { step, setStep, registering, setRegistering, email, setEmail, password, setPassword, code, showRegisterTabs, isRegistering } = way;
  const { requestCode, enterCode, submitPassword, submitNewPassword } = way;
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

  /** A password field; `checked` shows the note of a password too short (a new one, not one being typed to sign in). */
  const passwordField = (label: string, autoComplete: string, name: string, checked: boolean) => (
    <PasswordInput
      label={label}
      autoComplete={autoComplete}
      value={password}
      onChange={(event) => setPassword(event.currentTarget.value)}
      disabled={disabled}
      name={name}
      error={checked && tooShort ? login.passwordTooShort : undefined}
    />
  );

  return (
    <>
      {step === "email" && (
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

      {(step === "code" || step === "reset-code") && (
        <Stack gap="sm">
          <Title order={3}>{step === "code" ? login.headingEmailCode : login.headingResetCode}</Title>
          <Text size="sm">{step === "code" ? login.codeSent(email.trim()) : login.resetCodeSent(email.trim())}</Text>
          {codeField(login.emailCodeCaption)}
          <Group gap="sm">
            <Button variant="subtle" disabled={disabled || resendLeft > 0} onClick={() => void requestCode(step === "code" ? "login" : "password_reset", step)}>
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

      {step === "password" && (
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
            {passwordField(login.password, isRegistering ? "new-password" : "current-password", "password", isRegistering)}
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

      {step === "reset-password" && (
        <form onSubmit={submitNewPassword}>
          <Stack gap="sm">
            <Title order={3}>{login.headingNewPassword}</Title>
            <Text size="sm">{login.resetPasswordNote}</Text>
            {passwordField(login.newPassword, "new-password", "new-password", true)}
            <Button type="submit" loading={busy === "reset"} disabled={disabled || password.length < MIN_PASSWORD}>
              {busy === "reset" ? login.saving : login.saveAndSignIn}
            </Button>
          </Stack>
        </form>
      )}
    </>
  );
}
