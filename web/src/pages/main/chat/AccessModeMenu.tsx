// The access mode under the composer: asking before consequential steps, or full access; the choice is kept
// for the next start.
import { useState } from "react";
import { Button, Menu, Text } from "@mantine/core";
import IconShieldCheck from "@tabler/icons-react/icons/IconShieldCheck";
import { PERMISSION_MODE_KEY } from "../../../engine/contract";
import { readStored, removeStored, writeStored } from "../../../lib/storage";
import { useDictionary } from "../../common/use-dictionary";

export function AccessModeMenu() {
  const dictionary = useDictionary();
  const [mode, setMode] = useState<"consequence" | "full">(() => (readStored(PERMISSION_MODE_KEY) === "full" ? "full" : "consequence"));
  const chooseMode = (next: "consequence" | "full") => {
    if (next === "full") writeStored(PERMISSION_MODE_KEY, "full");
    else removeStored(PERMISSION_MODE_KEY);
    setMode(next);
  };
  return (
    <Menu position="top-start">
      <Menu.Target>
        <Button
          size="compact-sm"
          variant="subtle"
          color="gray"
          className="permission-menu-button"
          leftSection={<IconShieldCheck size={14} />}
          aria-label={dictionary.chat.accessMode.buttonLabel(dictionary.chat.accessMode.modes[mode].title)}
        >
          {dictionary.chat.accessMode.modes[mode].title}
        </Button>
      </Menu.Target>
      <Menu.Dropdown className="permission-menu">
        <Menu.Label>{dictionary.chat.accessMode.title}</Menu.Label>
        {(["consequence", "full"] as const).map((key) => (
          <Menu.Item key={key} onClick={() => chooseMode(key)} data-selected={mode === key}>
            <Text size="sm" fw={mode === key ? 600 : 400}>
              {dictionary.chat.accessMode.modes[key].title}
            </Text>
            <Text size="xs" c="dimmed">
              {dictionary.chat.accessMode.modes[key].hint}
            </Text>
          </Menu.Item>
        ))}
      </Menu.Dropdown>
    </Menu>
  );
}
