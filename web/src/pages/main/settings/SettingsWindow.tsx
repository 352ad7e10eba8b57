// The settings window: a dialog over the main window with the list of sections and the pane of the
// chosen one. It loads after the first screen, when it is first opened. While the user pays it shows
// the payment overlay and cannot be closed.
import "./library-styles";
import "./settings.css";
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { Button, Group, Modal, Text, UnstyledButton } from "@mantine/core";
import IconAdjustments from "@tabler/icons-react/icons/IconAdjustments";
import IconBrain from "@tabler/icons-react/icons/IconBrain";
import IconCoins from "@tabler/icons-react/icons/IconCoins";
import IconDeviceDesktop from "@tabler/icons-react/icons/IconDeviceDesktop";
import IconDeviceMobile from "@tabler/icons-react/icons/IconDeviceMobile";
import IconInfoCircle from "@tabler/icons-react/icons/IconInfoCircle";
import IconMicrophone from "@tabler/icons-react/icons/IconMicrophone";
import IconPlugConnected from "@tabler/icons-react/icons/IconPlugConnected";
import { useDictionary } from "../../common/use-dictionary";
import { useNow } from "../../common/use-now";
import { BillingPage } from "../billing/BillingPage";
import { PAYMENT_WAITED_MS } from "../billing/billing";
import type { CreditsView } from "../billing/CreditsContext";
import type { Chat } from "../chat/chats";
import type { PhoneLink } from "../remote/link";
import { RemotePage } from "../remote/RemotePage";
import type { SessionController, SessionState } from "../session/session";
import type { UpdateHook } from "../update/use-update-flow";
import { MicrophoneSettings } from "./MicrophoneSettings";
import { AboutSection } from "./AboutSection";
import { ComputerSection } from "./ComputerSection";
import { ConnectionsSection } from "./ConnectionsSection";
import { GeneralSection } from "./GeneralSection";
import type { MemoryStore } from "../../../lib/memory/store";
import { MemorySettingsPage } from "../memory/MemorySettingsPage";
import { sectionToShow, stepSection, visibleSections, type SectionId } from "./sections";

export interface SettingsWindowProps {
  section: SectionId | null;
  onSection: (section: SectionId) => void;
  onClose: () => void;
  state: SessionState;
  session: SessionController;
  credits: CreditsView | null;
  chats: readonly Chat[];
  phoneLink: PhoneLink | null;
  /** The memory store, when the account has one (signed in, `features.memory`): the memory section shows its page. */
  memoryStore?: MemoryStore | null;
  update: UpdateHook;
  track: (event: string, props?: Record<string, unknown>) => void;
  onGuestUpgrade: () => void;
  onFeedback: () => void;
  /** Closes the settings and starts the task that connects the user's browser. */
  onBrowserConnect: () => void;
}

const ICONS: Record<SectionId, typeof IconAdjustments> = {
  general: IconAdjustments,
  memory: IconBrain,
  computer: IconDeviceDesktop,
  voice: IconMicrophone,
  connections: IconPlugConnected,
  remote: IconDeviceMobile,
  billing: IconCoins,
  about: IconInfoCircle,
};

function PaymentOverlay({ credits }: { credits: CreditsView }) {
  const texts = useDictionary().account.billing;
  const payment = credits.billing.payment;
  const now = useNow(payment !== null);
  if (payment === null) return null;
  const waited = now - payment.startedAt >= PAYMENT_WAITED_MS;
  return (
    <div className="payment-overlay" role="status" data-waited={waited}>
      <Text fw={600}>{waited ? texts.overlayWaitedTitle : texts.overlayTitle}</Text>
      <Text size="sm">{payment.planTitle}</Text>
      <Text size="sm" c="dimmed">
        {waited ? texts.overlayWaited : texts.overlayWaiting}
      </Text>
      <Group gap="xs" mt="xs">
        <Button size="xs" variant="default" onClick={() => credits.controller.closePayment()} className="payment-close">
          {texts.closePaymentPage}
        </Button>
        <Button size="xs" variant="light" onClick={() => credits.controller.openInBrowser()} className="payment-open-browser">
          {texts.openInBrowser}
        </Button>
      </Group>
    </div>
  );
}

export function SettingsWindow(props: SettingsWindowProps) {
  const dictionary = useDictionary();
  const names = dictionary.chat.app.settingsSections;
  const { state, credits } = props;
  const signedIn = state.phase === "signed_in";
  const link = props.phoneLink;
  const remote = useSyncExternalStore(
    useCallback((listener: () => void) => (link === null ? () => undefined : link.subscribe(listener)), [link]),
    () => link?.current() ?? null,
  );
  const visible = visibleSections({
    signedIn,
    guest: state.session?.user.is_guest === true,
    memoryFeature: state.config?.features?.memory === true,
    memoryPageBuilt: props.memoryStore != null,
    phoneLink: remote?.enabled === true,
  });
  const active = sectionToShow(props.section, visible);
  const paying = credits?.billing.payment != null;
  const tabs = useRef<Partial<Record<SectionId, HTMLButtonElement | null>>>({});
  const [focusAfterMove, setFocusAfterMove] = useState(false);
  useEffect(() => {
    if (!focusAfterMove) return;
    setFocusAfterMove(false);
    tabs.current[active]?.focus();
  }, [active, focusAfterMove]);

  const onNavKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    props.onSection(stepSection(active, visible, event.key === "ArrowDown" ? 1 : -1));
    setFocusAfterMove(true);
  };

  const subtitle = (id: SectionId): string => {
    if (id === "voice") return names.voice.subtitleMicrophone;
    if (id === "remote") return remote?.channels.includes("app") ? names.remote.subtitleApp : names.remote.subtitle;
    return names[id].subtitle;
  };

  let body;
  switch (active) {
    case "general":
      body = (
        <GeneralSection
          state={state}
          session={props.session}
          credits={credits}
          onGuestUpgrade={props.onGuestUpgrade}
          onBilling={() => props.onSection("billing")}
        />
      );
      break;
    case "memory":
      body = props.memoryStore == null ? null : <MemorySettingsPage store={props.memoryStore} track={props.track} />;
      break;
    case "computer":
      body = <ComputerSection track={props.track} />;
      break;
    case "voice":
      body = <MicrophoneSettings />;
      break;
    case "connections":
      body = <ConnectionsSection state={state} onBrowserConnect={props.onBrowserConnect} />;
      break;
    case "remote":
      body = props.phoneLink === null ? null : <RemotePage link={props.phoneLink} track={props.track} onClose={props.onClose} embedded />;
      break;
    case "billing":
      body = credits === null ? null : <BillingPage state={state} session={props.session} credits={credits} chats={props.chats} />;
      break;
    case "about":
      body = <AboutSection state={state} update={props.update} onFeedback={props.onFeedback} />;
      break;
  }

  const listed = visible.filter((id) => id !== "about");
  const tab = (id: SectionId) => {
    const Icon = ICONS[id];
    return (
      <UnstyledButton
        key={id}
        ref={(element: HTMLButtonElement | null) => {
          tabs.current[id] = element;
        }}
        role="tab"
        id={`settings-tab-${id}`}
        aria-selected={id === active}
        aria-controls="settings-pane"
        tabIndex={id === active ? 0 : -1}
        className={`settings-tab${id === active ? " active" : ""}`}
        data-section={id}
        onClick={() => props.onSection(id)}
      >
        <Icon size={16} stroke={1.75} aria-hidden="true" />
        <span>{names[id].label}</span>
      </UnstyledButton>
    );
  };

  return (
    <Modal
      opened
      onClose={props.onClose}
      closeOnEscape={!paying}
      closeOnClickOutside={!paying}
      withCloseButton={false}
      size="min(960px, 94vw)"
      padding={0}
      classNames={{ content: `settings-window${paying ? " paying" : ""}`, body: "settings-window-body" }}
      aria-label={dictionary.account.window.title}
    >
      <div className="settings-layout">
        <div className="settings-nav" role="tablist" aria-orientation="vertical" aria-label={dictionary.account.window.navLabel} onKeyDown={onNavKey}>
          <Text fw={700} className="settings-nav-title">
            {dictionary.account.window.title}
          </Text>
          <div className="settings-nav-list">{listed.map(tab)}</div>
          <div className="settings-nav-footer">{visible.includes("about") && tab("about")}</div>
        </div>
        <div className="settings-pane" id="settings-pane" role="tabpanel" aria-labelledby={`settings-tab-${active}`} data-section={active}>
          <Group justify="space-between" align="flex-start" wrap="nowrap" className="settings-pane-head">
            <div>
              <Text fw={700} size="lg" className="settings-pane-title">
                {names[active].label}
              </Text>
              <Text size="sm" c="dimmed">
                {subtitle(active)}
              </Text>
            </div>
            <Button
              variant="subtle"
              size="compact-sm"
              color="gray"
              aria-label={dictionary.account.window.close}
              disabled={paying}
              onClick={props.onClose}
              className="settings-close"
            >
              ✕
            </Button>
          </Group>
          {credits !== null && <PaymentOverlay credits={credits} />}
          <div className="settings-pane-body">{body}</div>
        </div>
      </div>
    </Modal>
  );
}

export default SettingsWindow;
