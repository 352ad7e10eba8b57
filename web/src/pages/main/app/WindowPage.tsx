// The main window's whole-window screens before the shell: boot, sign-in (also a guest's upgrade), the
// account that cannot be read, and the first run.
import type { SessionController, SessionState } from "../session/session";
import { SignInScreen, type UpgradeMode } from "../signin/SignInScreen";
import type { FirstRunFrame, Screen } from "./launch";
import { BootScreen, FirstRunScreen, MeUnavailableScreen } from "./screens";
import { track } from "./telemetry";

export interface WindowPageProps {
  screen: Exclude<Screen, "shell">;
  state: SessionState;
  session: SessionController;
  frame: FirstRunFrame;
  upgrade: UpgradeMode | null;
  /** The guest upgrade's way back. */
  onUpgradeBack: () => void;
  /** The first run's computer-access question is answered. */
  onAccessDecided: () => void;
}

export function WindowPage({ screen, state, session, frame, upgrade, onUpgradeBack, onAccessDecided }: WindowPageProps) {
  switch (screen) {
    case "boot":
      return <BootScreen />;
    case "sign-in":
      return <SignInScreen state={state} session={session} />;
    case "guest-upgrade":
      return <SignInScreen state={state} session={session} upgrade={upgrade ?? "signin"} onBack={onUpgradeBack} />;
    case "me-unavailable":
      return <MeUnavailableScreen offline={state.meUnavailableOffline} onRetry={session.retryMeState} onSignOut={() => void session.signOut()} />;
    case "first-run":
      return (
        <FirstRunScreen
          frame={frame ?? "intro"}
          legal={state.legal}
          onAccept={session.acceptLegal}
          onDecline={() => void session.signOut()}
          onAccessDecided={(choice) => {
            track(choice === "granted" ? "computer_use_granted" : "computer_use_deferred", { source: "main" });
            onAccessDecided();
          }}
        />
      );
  }
}
