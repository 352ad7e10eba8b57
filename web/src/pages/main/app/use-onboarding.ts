// The first start's greeting in the chat column and the boot screen's curtain that fades into the first
// real screen.
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { STORAGE_KEYS, writeStored } from "../../../lib/storage";
import type { Chat } from "../chat/chats";
import type { SessionState } from "../session/session";
import { storeComputerDecision } from "./consent";
import type { Screen } from "./launch";
import { track } from "./telemetry";

export const BOOT_CURTAIN_MS = 460;

export interface OnboardingScope {
  /** The stored outcome of the greeting ("done", "skipped"), null while it is due; the tasks end it too. */
  record: string | null;
  setRecord: Dispatch<SetStateAction<string | null>>;
  chats: Chat[];
  screen: Screen;
  phase: SessionState["phase"];
  /** The computer-access question is answered. */
  decided: boolean;
  setDecided: Dispatch<SetStateAction<boolean>>;
}

/** The greeting due in the shell: with the computer-access question, with only a skip, or none. */
export function useOnboarding({ record, setRecord, chats, screen, phase, decided, setDecided }: OnboardingScope) {
  const started = useRef(false);
  // A start with chats already in use needs no greeting: onboarding counts as done at once.
  const chatsInUse = chats.some((chat) => chat.messages.length > 0);
  useEffect(() => {
    if (record === null && chatsInUse) {
      writeStored(STORAGE_KEYS.onboarding, "done");
      setRecord("done");
    }
  }, [record, chatsInUse, setRecord]);
  const onboarding: "access" | "skip" | null =
    screen === "shell" && phase === "signed_in" && record === null && !chatsInUse ? (decided ? "skip" : "access") : null;
  useEffect(() => {
    if (onboarding !== null && !started.current) {
      started.current = true;
      track("onboarding_started");
    }
  }, [onboarding]);
  const onOnboarding = (choice: "granted" | "deferred" | "skipped") => {
    if (choice === "skipped") {
      writeStored(STORAGE_KEYS.onboarding, "skipped");
      setRecord("skipped");
      track("onboarding_skipped");
      return;
    }
    storeComputerDecision(choice);
    track(choice === "granted" ? "computer_use_granted" : "computer_use_deferred", { source: "main" });
    setDecided(true);
  };
  return { onboarding, onOnboarding };
}

/** The boot screen stays over the first real screen for a moment after the boot, so the change does not flash. */
export function useBootCurtain(screen: Screen): boolean {
  const [curtain, setCurtain] = useState(false);
  const previousScreen = useRef<Screen>(screen);
  useEffect(() => {
    if (previousScreen.current === "boot" && screen !== "boot") {
      setCurtain(true);
      const timer = setTimeout(() => setCurtain(false), BOOT_CURTAIN_MS);
      previousScreen.current = screen;
      return () => clearTimeout(timer);
    }
    previousScreen.current = screen;
  }, [screen]);
  return curtain;
}
