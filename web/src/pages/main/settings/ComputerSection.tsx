// The computer section of the settings window: whether the assistant may control the computer.
import { useState } from "react";
import { Switch } from "@mantine/core";
import { useDictionary } from "../../common/use-dictionary";
import type { CreditsView } from "../billing/CreditsContext";
import { deferComputerUse, grantComputerUse, isComputerUseGranted } from "../connections/connections";
import { Row, SettingsGroup } from "./SettingsRows";

export function ComputerSection({ track }: { track: CreditsView["track"] }) {
  const texts = useDictionary().account.computer;
  const [granted, setGranted] = useState(isComputerUseGranted);
  return (
    <SettingsGroup title={texts.group}>
      <Row title={granted ? texts.allowed : texts.notAllowed} note={texts.note}>
        <Switch
          aria-label={texts.switchLabel}
          checked={granted}
          className="settings-computer-switch"
          onChange={(event) => {
            const on = event.currentTarget.checked;
            if (on) grantComputerUse();
            else deferComputerUse();
            setGranted(on);
            track(on ? "computer_use_granted" : "computer_use_deferred", { source: "settings" });
          }}
        />
      </Row>
      <Row title={texts.alwaysAsk} note={texts.confirmNote} />
    </SettingsGroup>
  );
}
