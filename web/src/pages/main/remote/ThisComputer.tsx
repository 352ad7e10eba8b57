// This computer on the phone-link page: its name (renamed in place), whether it accepts tasks from the
// phone, and keep-awake with what the power allows.
import { useState } from "react";
import { Button, Group, Stack, Switch, Text, TextInput, Title } from "@mantine/core";
import type { KeepAwakeStatus } from "../../../lib/wrappers";
import { useDictionary } from "../../common/use-dictionary";
import type { RemoteState } from "./link";
import { keepAwakeWording } from "./remote-texts";

export const DEVICE_NAME_LIMIT = 40;

export interface ThisComputerProps {
  device: RemoteState["device"];
  offersApp: boolean;
  wish: boolean;
  active: boolean;
  power: KeepAwakeStatus | null;
  track: (name: string, props?: Record<string, unknown>) => void;
  onRename(name: string): Promise<unknown>;
  onAccept(enabled: boolean): void;
  onKeepAwake(on: boolean): void;
}

export function ThisComputer({ device, offersApp, wish, active, power, track, onRename, onAccept, onKeepAwake }: ThisComputerProps) {
  const texts = useDictionary().account.remote;
  const [renaming, setRenaming] = useState<string | null>(null);
  return (
    <Stack gap="xs" className="remote-computer">
      <Title order={6}>{texts.thisComputer}</Title>
      {renaming === null ? (
        <Group justify="space-between">
          <div>
            <Text size="sm" fw={600} className="remote-device-name">
              {device.name ?? texts.computerFallback}
            </Text>
            <Text size="xs" c="dimmed">
              {offersApp ? texts.nameNoteWithApp : texts.nameNote}
            </Text>
          </div>
          <Button size="xs" variant="default" onClick={() => setRenaming(device.name ?? "")}>
            {texts.rename}
          </Button>
        </Group>
      ) : (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            const name = renaming.trim();
            if (name === "") return;
            void onRename(name).then(() => setRenaming(null));
          }}
        >
          <Group align="flex-end">
            <TextInput
              label={texts.renameLabel}
              value={renaming}
              maxLength={DEVICE_NAME_LIMIT}
              onChange={(event) => setRenaming(event.currentTarget.value.slice(0, DEVICE_NAME_LIMIT))}
            />
            <Button type="submit" disabled={renaming.trim() === ""}>
              {texts.rename}
            </Button>
            <Button variant="subtle" onClick={() => setRenaming(null)}>
              {texts.cancel}
            </Button>
          </Group>
        </form>
      )}
      <Switch
        className="remote-accept"
        label={texts.acceptTitle}
        description={texts.acceptNote}
        checked={device.enabled}
        onChange={(event) => {
          const enabled = event.currentTarget.checked;
          track(enabled ? "remote_enabled" : "remote_disabled");
          onAccept(enabled);
        }}
      />
      <Switch
        className="remote-keep-awake"
        label={texts.keepAwakeTitle}
        description={keepAwakeWording(texts, wish, active, power)}
        checked={wish}
        onChange={(event) => {
          const on = event.currentTarget.checked;
          onKeepAwake(on);
        }}
      />
    </Stack>
  );
}
