// The line over the chat column that tells of the service, the network, an update or the mailbox, with
// the actions the banner offers.
import { Button, Group, Text } from "@mantine/core";
import { useDictionary } from "../../common/use-dictionary";
import type { Banner } from "./launch";

export interface BannerActions {
  retry?: () => void;
  /** The e-mail problem's fix (opens billing). */
  fix?: () => void;
  /** Installs the update the banner offers. */
  install?: () => void;
  /** The https address of the download; the shell opens it in the user's browser. */
  download?: string;
  dismiss?: () => void;
}

export function BannerLine({ banner, actions }: { banner: Banner; actions: BannerActions }) {
  const dictionary = useDictionary();
  const texts = dictionary.chat;
  let text: string;
  switch (banner.kind) {
    case "offline":
      text = texts.app.offlineBanner;
      break;
    case "update-available":
      text = texts.app.updateBanner.available(banner.text ?? "");
      break;
    case "email-problem":
      text = texts.banner.emailProblem(banner.text ?? "");
      break;
    case "blocked-offline":
      text = texts.service.offlineBlocked;
      break;
    case "update-ready":
      text = banner.installing
        ? texts.app.updateBanner.installing
        : banner.onExit
          ? texts.app.updateBanner.readyOnExit
          : texts.app.updateBanner.ready(banner.text ?? "");
      break;
    default:
      text = banner.text ?? texts.service.fallbackMessage;
  }
  return (
    <div className="app-banner" data-kind={banner.kind} role="status">
      <Text size="sm">{text}</Text>
      <Group gap="xs">
        {actions.download && (
          <Button size="xs" variant="light" component="a" href={actions.download} target="_blank" rel="noopener noreferrer">
            {texts.banner.download}
          </Button>
        )}
        {actions.retry && (
          <Button size="xs" variant="light" onClick={actions.retry}>
            {texts.banner.retry}
          </Button>
        )}
        {actions.fix && (
          <Button size="xs" variant="light" onClick={actions.fix} className="banner-fix">
            {texts.banner.emailProblemFix}
          </Button>
        )}
        {actions.install && (
          <Button size="xs" variant="light" onClick={actions.install} className="banner-install">
            {texts.app.updateBanner.installNow}
          </Button>
        )}
        {actions.dismiss && (
          <Button size="xs" variant="subtle" onClick={actions.dismiss}>
            {texts.banner.dismiss}
          </Button>
        )}
      </Group>
    </div>
  );
}
