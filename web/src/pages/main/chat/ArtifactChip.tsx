// A file the task produced, as a chip: one click opens it, except a program, which is shown in its folder
// instead (and asked about when opened from the menu); the menu also opens it with another program, copies
// the path and shows it in the folder.
import { useState } from "react";
import { ActionIcon, Button, Group, Menu, Text, UnstyledButton } from "@mantine/core";
import IconChevronDown from "@tabler/icons-react/icons/IconChevronDown";
import IconFile from "@tabler/icons-react/icons/IconFile";
import IconFolder from "@tabler/icons-react/icons/IconFolder";
import { copyText } from "../../../lib/clipboard";
import { errorText } from "../../../lib/ipc";
import { executeTool, openPath, openPathWith, showPathInFolder } from "../../../lib/wrappers";
import { newId } from "../../../lib/ids";
import { useDictionary } from "../../common/use-dictionary";

/** Names that run a program when opened: never started by one click. */
const RUNNABLE = /\.(?:sh|bash|desktop|appimage|run|bin|exe|msi|bat|cmd|com|scr|ps1|vbs|vbe|js|jse|wsf|wsh|hta|cpl|jar|lnk|reg|py|pl)$/i;

async function isRunnable(path: string): Promise<boolean> {
  if (RUNNABLE.test(path)) return true;
  try {
    const reply = await executeTool({ id: `probe-${newId()}`, name: "file_info", args: { path } });
    const data = reply.data as { executable?: unknown; type?: unknown } | undefined;
    return reply.ok && data?.executable === true && data.type !== "directory";
  } catch {
    return false;
  }
}
export function ArtifactChip({ path, name, kind }: { path: string; name: string; kind: string }) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.execution.artifact;
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const act = (action: () => Promise<void>, failed: string) => {
    setError(null);
    action().catch((reason: unknown) => setError(`${failed} ${errorText(reason)}`));
  };
  const open = () => act(() => openPath(path), texts.openFailed);
  const click = () => void isRunnable(path).then((runnable) => (runnable ? act(() => showPathInFolder(path), texts.revealFailed) : open()));
  const openAsked = () => void isRunnable(path).then((runnable) => (runnable ? setConfirming(true) : open()));
  const folder = kind === "directory";
  return (
    <div className="artifact-card" data-path={path}>
      <Menu position="bottom-start" withinPortal>
        <Group gap={0} wrap="nowrap" className="artifact-chip">
          <UnstyledButton className="artifact-open" onClick={click} title={path}>
            {folder ? <IconFolder size={16} /> : <IconFile size={16} />}
            <span className="artifact-name">{name}</span>
          </UnstyledButton>
          <Menu.Target>
            <ActionIcon variant="subtle" size="sm" aria-label={texts.menu}>
              <IconChevronDown size={14} />
            </ActionIcon>
          </Menu.Target>
        </Group>
        <Menu.Dropdown>
          <Menu.Item onClick={openAsked}>{texts.open}</Menu.Item>
          {!folder && <Menu.Item onClick={() => act(() => openPathWith(path), texts.openWithFailed)}>{texts.openWith}</Menu.Item>}
          <Menu.Item onClick={() => act(() => copyText(path), texts.copyFailed)}>{texts.copyPath}</Menu.Item>
          <Menu.Item onClick={() => act(() => showPathInFolder(path), texts.revealFailed)}>{texts.reveal}</Menu.Item>
        </Menu.Dropdown>
      </Menu>
      {confirming && (
        <div className="artifact-confirm" role="alertdialog">
          <Text size="xs">{`${texts.open}: ${name}?`}</Text>
          <Group gap={4}>
            <Button size="compact-xs" variant="default" onClick={() => setConfirming(false)}>
              {dictionary.chat.dialog.cancel}
            </Button>
            <Button size="compact-xs" color="orange" onClick={() => (setConfirming(false), open())}>
              {texts.open}
            </Button>
          </Group>
        </div>
      )}
      {error !== null && (
        <Text size="xs" c="red" className="artifact-error">
          {/* The core's message names the path itself, mostly: then it is not repeated. */}
          {error.includes(path) ? error : `${error} · ${path}`}
        </Text>
      )}
    </div>
  );
}
