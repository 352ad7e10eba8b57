// The settings window (closed, or open at a section) and the feedback dialog over the shell; a guest's
// upgrade started from the settings returns to them.
import { useCallback, useState, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import type { SessionController } from "../session/session";
import type { OpenSettings } from "../settings/open-settings";
import type { SectionId as SettingsSection } from "../settings/sections";
import type { UpgradeMode } from "../signin/SignInScreen";
import { track } from "./telemetry";

export function useSettingsWindow({
  session,
  openSettingsRef,
  setUpgrade,
}: {
  session: SessionController;
  /** Those made before the opener (the panel's bridge) reach it through this. */
  openSettingsRef: MutableRefObject<OpenSettings>;
  setUpgrade: Dispatch<SetStateAction<UpgradeMode | null>>;
}) {
  const [settings, setSettings] = useState<{ section: SettingsSection | null } | null>(null);
  const [upgradeFromSettings, setUpgradeFromSettings] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const openSettings = useCallback(
    (section: SettingsSection | null = null) => {
      if (section === "billing") {
        track("plan_dialog_opened");
        void session.refreshBalance();
      }
      setSettings({ section });
    },
    [session],
  );
  openSettingsRef.current = openSettings;
  const openBilling = useCallback(() => openSettings("billing"), [openSettings]);
  return {
    /** The section the window is open at, or null while it is closed. */
    settings,
    openSettings,
    openBilling,
    showSection: (section: SettingsSection) => (section === "billing" ? openSettings("billing") : setSettings({ section })),
    closeSettings: () => setSettings(null),
    feedbackOpen,
    openFeedback: (source: "menu" | "settings") => {
      track("app_feedback_opened", { source });
      setFeedbackOpen(true);
    },
    closeFeedback: () => setFeedbackOpen(false),
    /** The settings' guest upgrade: the window closes for the sign-in screen and comes back after it. */
    upgradeFromSettings: () => {
      setUpgradeFromSettings(true);
      setSettings(null);
      setUpgrade("signin");
    },
    /** The sign-in screen's way back from a guest's upgrade. */
    upgradeBack: () => {
      setUpgrade(null);
      if (upgradeFromSettings) {
        setUpgradeFromSettings(false);
        setSettings({ section: "general" });
      }
    },
  };
}
