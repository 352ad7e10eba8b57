// The title bar's phone-link button: shown while the phone link is on, marked when a phone is linked.
import { useCallback, useSyncExternalStore } from "react";
import { ActionIcon, Tooltip } from "@mantine/core";
import IconDeviceMobile from "@tabler/icons-react/icons/IconDeviceMobile";
import { useDictionary } from "../../common/use-dictionary";
import { anyActiveLink, type PhoneLink } from "./link";

export function RemoteButton({ link, onOpen }: { link: PhoneLink; onOpen: () => void }) {
  const texts = useDictionary().account.remoteButton;
  const state = useSyncExternalStore(
    useCallback((listener: () => void) => link.subscribe(listener), [link]),
    () => link.current(),
  );
  if (state === null || !state.enabled) return null;
  const connected = anyActiveLink(state);
  const label = connected ? texts.connected : texts.open;
  return (
    <Tooltip label={label}>
      <ActionIcon variant={connected ? "light" : "subtle"} aria-label={label} className="remote-button" data-connected={connected} onClick={onOpen}>
        <IconDeviceMobile size={18} stroke={1.75} />
      </ActionIcon>
    </Tooltip>
  );
}
