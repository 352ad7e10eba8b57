// The guest's way to an account before paying: an e-mail, then the code sent to it (or the address linked
// at once where the server sends no codes); a code that signs into another account stops the purchase, as
// that account's plan is not this guest's choice. Every step and failure is counted.
import { useRef, useState } from "react";
import type { Plan } from "../../../lib/billing/credits";
import { useDictionary } from "../../common/use-dictionary";
import type { SessionController, SessionState } from "../session/session";
import type { CreditsView } from "./CreditsContext";

export type GuestStage = "email" | "code";

export interface GuestEmailStepOptions {
  plan: Plan;
  state: SessionState;
  session: SessionController;
  credits: CreditsView;
  onDone: (started: boolean) => void;
  onClose: () => void;
}

export function useGuestEmailStep({ plan, state, session, credits, onDone, onClose }: GuestEmailStepOptions) {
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
  return { texts, codesEnabled, stage, setStage, address, setAddress, code, setCode, busy, error, note, track, requestCode, submitEmail, submitCode, close };
}
