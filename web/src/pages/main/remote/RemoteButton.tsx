// The title bar's phone-link button: shown while the phone link is on, marked when a phone is linked,
// with the hint about the phone app for users who have none (at most three times, never after "got it").
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { ActionIcon, Button, Popover, Text } from "@mantine/core";
import { DeferredTooltip } from "../app/DeferredTooltip";
import IconDeviceMobile from "@tabler/icons-react/icons/IconDeviceMobile";
import { readStoredJson, STORAGE_KEYS, writeStored } from "../../../lib/storage";
import { useDictionary } from "../../common/use-dictionary";
import { anyActiveLink, type PhoneLink, type RemoteState } from "./link";

export const APP_HINT_SHOWS = 3;

export interface AppHintRecord {
  shown: number;
  done: boolean;
}

export function readAppHint(): AppHintRecord {
  const stored = readStoredJson<Partial<AppHintRecord>>(STORAGE_KEYS.appHint);
  return { shown: typeof stored?.shown === "number" && stored.shown >= 0 ? stored.shown : 0, done: stored?.done === true };
}

/** Whether the phone-app hint shows: the backend offers the app, the user has no app link, it was shown under 3 times and never dismissed. */
export function appHintDue(record: AppHintRecord, state: RemoteState | null): boolean {
  if (state === null || !state.enabled || !state.channels.includes("app") || record.done || record.shown >= APP_HINT_SHOWS) return false;
  return !state.links.some((link) => link.channel === "app");
}

export function RemoteButton({ link, onOpen, busy }: { link: PhoneLink; onOpen: () => void; busy: boolean }) {
  const texts = useDictionary().account.remoteButton;
  const state = useSyncExternalStore(
    useCallback((listener: () => void) => link.subscribe(listener), [link]),
    () => link.current(),
  );
  const [hint, setHint] = useState(false);
  const counted = useRef(false);
  useEffect(() => {
    if (state === null) return;
    const record = readAppHint();
    // An app link ends the hint for good.
    if (state.links.some((item) => item.channel === "app") && !record.done) {
      writeStored(STORAGE_KEYS.appHint, JSON.stringify({ ...record, done: true }));
      setHint(false);
      return;
    }
    if (counted.current || busy || !appHintDue(record, state)) return;
    counted.current = true;
    writeStored(STORAGE_KEYS.appHint, JSON.stringify({ ...record, shown: record.shown + 1 }));
    setHint(true);
  }, [state, busy]);
  if (state === null || !state.enabled) return null;
  const connected = anyActiveLink(state);
  const label = connected ? texts.connected : texts.open;
  const dismiss = () => {
    writeStored(STORAGE_KEYS.appHint, JSON.stringify({ ...readAppHint(), done: true }));
    setHint(false);
  };
  return (
    <Popover opened={hint && !busy} position="bottom-end" withArrow width={260} onClose={() => setHint(false)}>
      <Popover.Target>
        <DeferredTooltip label={label} disabled={hint}>
          <ActionIcon
            variant={connected ? "light" : "subtle"}
            aria-label={label}
            className="remote-button"
            data-connected={connected}
            onClick={() => {
              setHint(false);
              onOpen();
            }}
          >
            <IconDeviceMobile size={18} stroke={1.75} />
          </ActionIcon>
        </DeferredTooltip>
      </Popover.Target>
      <Popover.Dropdown className="remote-app-hint">
        <Text fw={600} size="sm">
          {texts.hintTitle}
        </Text>
        <Text size="xs" mt={4}>
          {texts.hintBody}
        </Text>
        <Button size="xs" mt="xs" variant="light" onClick={dismiss}>
          {texts.hideHint}
        </Button>
      </Popover.Dropdown>
    </Popover>
  );
}
