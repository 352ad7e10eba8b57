// The app menu's items after the new task and search: the personal sections', then connections, plan,
// phone, settings, about and feedback as the account allows.
import type { ReactNode } from "react";
import { Menu, Text } from "@mantine/core";
import IconCoins from "@tabler/icons-react/icons/IconCoins";
import IconDeviceMobile from "@tabler/icons-react/icons/IconDeviceMobile";
import IconInfoCircle from "@tabler/icons-react/icons/IconInfoCircle";
import IconMessage from "@tabler/icons-react/icons/IconMessage";
import IconPlugConnected from "@tabler/icons-react/icons/IconPlugConnected";
import IconSettings from "@tabler/icons-react/icons/IconSettings";
import { useDictionary } from "../../common/use-dictionary";
import type { OpenSettings } from "../settings/open-settings";

export interface AppMenuItemsProps {
  /** The personal sections' items. */
  personal: ReactNode;
  signedIn: boolean;
  guest: boolean;
  /** The credits available, shown beside the plan. */
  available: number | null | undefined;
  /** A phone link exists: the menu offers its page. */
  phone: boolean;
  /** The remote configuration offers the feedback dialog. */
  feedback: boolean;
  openSettings: OpenSettings;
  openBilling: () => void;
  openFeedback: () => void;
}

export function AppMenuItems({ personal, signedIn, guest, available, phone, feedback, openSettings, openBilling, openFeedback }: AppMenuItemsProps) {
  const dictionary = useDictionary();
  const menu = dictionary.chat.app.menu;
  return (
    <>
      {personal}
      {signedIn && (
        <>
          <Menu.Divider />
          {!guest && (
            <Menu.Item leftSection={<IconPlugConnected size={16} />} className="app-menu-connections" onClick={() => openSettings("connections")}>
              {menu.connections}
            </Menu.Item>
          )}
          <Menu.Item
            leftSection={<IconCoins size={16} />}
            className="app-menu-plan"
            rightSection={available != null ? <Text size="xs">{available.toLocaleString()}</Text> : undefined}
            onClick={openBilling}
          >
            {menu.plan}
          </Menu.Item>
          {phone && (
            <Menu.Item leftSection={<IconDeviceMobile size={16} />} className="app-menu-remote" onClick={() => openSettings("remote")}>
              {dictionary.account.sections.remote.title}
            </Menu.Item>
          )}
          <Menu.Item leftSection={<IconSettings size={16} />} className="app-menu-settings" onClick={() => openSettings(null)}>
            {menu.settings}
          </Menu.Item>
        </>
      )}
      {!signedIn && (
        <Menu.Item leftSection={<IconSettings size={16} />} className="app-menu-settings" onClick={() => openSettings(null)}>
          {menu.settings}
        </Menu.Item>
      )}
      <Menu.Divider />
      <Menu.Item leftSection={<IconInfoCircle size={16} />} className="app-menu-about" onClick={() => openSettings("about")}>
        {menu.about}
      </Menu.Item>
      {feedback && (
        <Menu.Item
          leftSection={<IconMessage size={16} />}
          className="app-menu-feedback"
          disabled={!signedIn}
          title={signedIn ? undefined : menu.signInNeeded}
          onClick={openFeedback}
        >
          {menu.feedback}
        </Menu.Item>
      )}
    </>
  );
}
