// The e-mail way's state and steps: a code sent to the address (or a password reset by one), the password way
// with registration, and the fall-back to passwords when the server cannot send codes. `run` is the screen's,
// shared with the guest entry: it holds the busy state and shows a failure unless the step handles it.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { retryAfterSeconds } from "../../../lib/backend/errors";
import type { SessionController } from "../session/session";
import { useDictionary } from "../../common/use-dictionary";
import { codeDigits, EMAIL_CODE_LENGTH, failureCode, failureLine, MIN_PASSWORD, resendSeconds, type CodeWayDown, type EmailStep } from "./signin";
import type { Busy } from "./PhoneSignIn";

export type Run = (kind: Busy, operation: () => Promise<void>, onFailure?: (failure: unknown) => void) => Promise<void>;

export interface EmailWayOptions {
  session: SessionController;
  /** The server sends e-mail codes (the configuration's signup). */
  emailCodes: boolean;
  registration: boolean;
  configuredResend: number;
  busy: Busy;
  run: Run;
  setError(error: string | null): void;
}

export function useEmailSignIn({ session, emailCodes, registration, configuredResend, busy, run, setError }: EmailWayOptions) {
  const dictionary = useDictionary();
  const [step, setStep] = useState<EmailStep>(emailCodes ? "email" : "password");
  const [registering, setRegistering] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [codeWayDown, setCodeWayDown] = useState<CodeWayDown>(null);
  const [resendAt, setResendAt] = useState<number | null>(null);
  const sending = useRef(false);

  // The code way comes back as soon as the configuration turns e-mail codes on again.
  useEffect(() => {
    if (emailCodes) setCodeWayDown(null);
  }, [emailCodes]);

  const codeWayUsable = emailCodes && codeWayDown === null;
  const showRegisterTabs = registration && !codeWayUsable;
  // Without its tab (the code way came back, or registration was switched off) the form signs in.
  const isRegistering = registering && showRegisterTabs;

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

  return {
    step,
    setStep,
    registering,
    setRegistering,
    email,
    setEmail,
    password,
    setPassword,
    code,
    codeWayDown,
    resendAt,
    showRegisterTabs,
    isRegistering,
    requestCode,
    enterCode,
    submitPassword,
    submitNewPassword,
  };
}

export type EmailWay = ReturnType<typeof useEmailSignIn>;
