// The phone way of the sign-in screen: the number, the call that brings the code, and the code typed back.
import { useState } from "react";
import { Button, Group, Stack, Text, TextInput, Title } from "@mantine/core";
import type { SessionController } from "../session/session";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import { codeDigits, failureLine, formatWait, normalisePhone, PHONE_CODE_LENGTH, resendSeconds } from "./signin";

export type Busy = null | "code" | "sign-in" | "register" | "guest" | "call" | "reset";

/** The phone way's state and steps; `busy` is the screen's one, shared with the e-mail way. */
export function usePhoneSignIn(session: SessionController, configuredResend: number, busy: Busy, setBusy: (busy: Busy) => void) {
  const dictionary = useDictionary();
  const [phone, setPhone] = useState("");
  // The number as the backend wrote it back (possibly masked); shown only, never sent.
  const [phoneShown, setPhoneShown] = useState<string | null>(null);
  const [phoneStep, setPhoneStep] = useState<"phone" | "phone-code">("phone");
  const [phoneCode, setPhoneCode] = useState("");
  const [phoneError, setPhoneError] = useState<string | null>(null);
  const [callAgainAt, setCallAgainAt] = useState<number | null>(null);

  async function callMe(): Promise<void> {
    const number = normalisePhone(phone);
    setPhone(number);
    setBusy("call");
    setPhoneError(null);
    try {
      const reply = await session.requestFlashCall(number);
      const shown = (reply as { phone_display?: unknown } | null)?.phone_display;
      setPhoneShown(typeof shown === "string" && shown !== "" ? shown : number);
      setCallAgainAt(Date.now() + resendSeconds(reply, configuredResend) * 1000);
      setPhoneCode("");
      setPhoneStep("phone-code");
    } catch (failure) {
      setPhoneError(failureLine(dictionary, failure));
    } finally {
      setBusy(null);
    }
  }

  function enterPhoneCode(text: string): void {
    const digits = codeDigits(text, PHONE_CODE_LENGTH);
    setPhoneCode(digits);
    if (digits.length < PHONE_CODE_LENGTH || busy !== null) return;
    setBusy("sign-in");
    setPhoneError(null);
    session
      .signInWithFlashCall(phone, digits)
      .catch((failure: unknown) => {
        setPhoneError(failureLine(dictionary, failure));
        setPhoneCode("");
      })
      .finally(() => setBusy(null));
  }

  return { phone, setPhone, phoneShown, phoneStep, setPhoneStep, phoneCode, phoneError, callAgainAt, callMe, enterPhoneCode };
}

export type PhoneWay = ReturnType<typeof usePhoneSignIn>;

/** The phone way's fields: the number and the call, then the code with calling again and changing the number. */
export function PhoneSignIn({ way, busy, disabled, callLeft }: { way: PhoneWay; busy: Busy; disabled: boolean; callLeft: number }) {
  const login = useDictionary().account.login;
  const language = useLanguage();
  return (
    <>
      {way.phoneStep === "phone" && (
        <Stack gap="sm">
          <TextInput
            label={login.phoneLabel}
            description={login.phoneHint}
            placeholder="+7 900 123-45-67"
            type="tel"
            value={way.phone}
            onChange={(event) => way.setPhone(event.currentTarget.value)}
            disabled={disabled}
            name="phone"
          />
          <Button loading={busy === "call"} disabled={disabled || way.phone.trim() === ""} onClick={() => void way.callMe()}>
            {busy === "call" ? login.calling : login.callMe}
          </Button>
        </Stack>
      )}

      {way.phoneStep === "phone-code" && (
        <Stack gap="sm">
          <Title order={3}>{login.headingPhoneCode}</Title>
          <Text size="sm">{login.phoneCalling(way.phoneShown ?? way.phone)}</Text>
          <TextInput
            label={login.phoneCodeCaption}
            inputMode="numeric"
            value={way.phoneCode}
            onChange={(event) => way.enterPhoneCode(event.currentTarget.value)}
            disabled={disabled}
            name="phone-code"
          />
          <Group gap="sm">
            <Button variant="subtle" disabled={disabled || callLeft > 0} onClick={() => void way.callMe()}>
              {callLeft > 0 ? login.callAgainIn(formatWait(callLeft, language)) : login.callAgain}
            </Button>
            <Button variant="subtle" onClick={() => way.setPhoneStep("phone")}>
              {login.changeNumber}
            </Button>
          </Group>
          {way.phoneError !== null && (
            <Text c="red" size="sm" role="alert">
              {way.phoneError}
            </Text>
          )}
        </Stack>
      )}
      {way.phoneStep === "phone" && way.phoneError !== null && (
        <Text c="red" size="sm" role="alert">
          {way.phoneError}
        </Text>
      )}
    </>
  );
}
