// The memory settings page, for the settings window to mount: the switch, the entries by kind with their
// source, editing in place (screened like the agent's writes), forgetting one entry, and clearing everything.
import { useEffect, useState, useSyncExternalStore } from "react";
import { Button, Group, Stack, Switch, Text, Textarea } from "@mantine/core";
import { MEMORY_KINDS, TEXT_MAX } from "../../../lib/memory/screen";
import type { MemoryEntry, MemoryStore } from "../../../lib/memory/store";
import { useDictionary } from "../../common/use-dictionary";
import "./memory.css";
import { currentLanguage } from "../../../lib/i18n/language";

export interface MemorySettingsPageProps {
  store: MemoryStore;
  track?: (event: string, props?: Record<string, unknown>) => void;
}

export function MemorySettingsPage({ store, track }: MemorySettingsPageProps) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.memory;
  const shared = dictionary.personal.memory;
  useSyncExternalStore(store.subscribe.bind(store), () => store.version);
  const [localCopy, setLocalCopy] = useState(false);
  const [editing, setEditing] = useState<{ entry: MemoryEntry; text: string; error: string | null } | null>(null);
  const [forgetting, setForgetting] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  useEffect(() => {
    track?.("memory_screen", { action: "open" });
    void store
      .load()
      .then(() => store.sync.sync())
      .catch(() => setLocalCopy(true));
  }, [store, track]);

  const syncAccount = () => void store.sync.sync().catch(() => setLocalCopy(true));
  const entries = [...store.entries(), ...store.deviceEntries()];
  const sourceLabel = (entry: MemoryEntry) => (entry.source.title ? `${texts.sources.task} «${entry.source.title}»` : texts.sources[entry.source.channel]);
  const dayMonth = (iso: string) => new Date(iso).toLocaleDateString(currentLanguage() === "en" ? "en-US" : "ru-RU", { day: "numeric", month: "long" });

  const save = async () => {
    if (editing === null) return;
    const checked = store.check(editing.text, editing.entry.kind, editing.entry);
    if (!checked.ok) {
      setEditing({ ...editing, error: texts.rejects[checked.code as keyof typeof texts.rejects] ?? texts.failed });
      return;
    }
    try {
      await store.put({ ...editing.entry, text: checked.text, source: { channel: "manual" } });
      if (editing.entry.kind !== "device") syncAccount();
      track?.("memory_screen", { action: "edit" });
      setEditing(null);
    } catch {
      setEditing({ ...editing, error: texts.failed });
    }
  };

  const forget = async (entry: MemoryEntry) => {
    try {
      await store.removeEntry(entry);
      if (entry.kind !== "device") syncAccount();
      track?.("memory_screen", { action: "forget" });
    } catch {
      setNote(texts.failed);
    }
    setForgetting(null);
  };

  const clear = async () => {
    try {
      await store.erase(true);
      setNote(texts.clearDone);
      track?.("memory_screen", { action: "clear" });
    } catch {
      setNote(shared.erasedFailed);
    }
    setClearing(false);
  };

  return (
    <Stack gap="md" className="memory-page">
      {localCopy && (
        <Text size="sm" c="orange" role="status">
          {shared.localCopy}
        </Text>
      )}
      <Switch
        label={texts.switchLabel}
        description={store.enabled ? texts.switchOn : texts.switchOff}
        checked={store.enabled}
        className="memory-switch"
        onChange={(event) => {
          const enabled = event.currentTarget.checked;
          track?.("memory_screen", { action: enabled ? "enable" : "disable" });
          void store.setEnabled(enabled).catch(() => setLocalCopy(true));
        }}
      />
      {entries.length === 0 && (
        <Text size="sm" c="dimmed">
          {texts.empty} {texts.hint}
        </Text>
      )}
      {MEMORY_KINDS.map((kind) => {
        const group = entries.filter((entry) => entry.kind === kind);
        if (group.length === 0) return null;
        return (
          <Stack key={kind} gap={6} className="memory-group" data-kind={kind}>
            <Text fw={600} size="sm">
              {texts.groups[kind]}
            </Text>
            {kind === "device" && (
              <Text size="xs" c="dimmed">
                {texts.deviceNote}
              </Text>
            )}
            {group.map((entry) => (
              <div key={entry.id} className="memory-entry" data-entry-id={entry.id}>
                {editing?.entry.id === entry.id ? (
                  <Stack gap={4}>
                    <Textarea
                      autosize
                      minRows={1}
                      maxLength={TEXT_MAX}
                      value={editing.text}
                      onChange={(event) => setEditing({ ...editing, text: event.currentTarget.value.slice(0, TEXT_MAX), error: null })}
                    />
                    {editing.error !== null && (
                      <Text size="xs" c="red" role="alert">
                        {editing.error}
                      </Text>
                    )}
                    <Group gap={4}>
                      <Button size="compact-xs" onClick={() => void save()}>
                        {texts.save}
                      </Button>
                      <Button size="compact-xs" variant="default" onClick={() => setEditing(null)}>
                        {texts.cancel}
                      </Button>
                    </Group>
                  </Stack>
                ) : (
                  <>
                    <Text size="sm" className="memory-text">
                      {entry.text}
                    </Text>
                    <Text size="xs" c="dimmed">
                      {dayMonth(entry.createdAt)} · {sourceLabel(entry)}
                    </Text>
                    {forgetting === entry.id ? (
                      <Group gap={4}>
                        <Text size="xs">{texts.deleteAsk}</Text>
                        <Button size="compact-xs" color="red" onClick={() => void forget(entry)} className="memory-forget-confirm">
                          {texts.delete}
                        </Button>
                        <Button size="compact-xs" variant="default" onClick={() => setForgetting(null)}>
                          {texts.cancel}
                        </Button>
                      </Group>
                    ) : (
                      <Group gap={4}>
                        <Button size="compact-xs" variant="subtle" onClick={() => setEditing({ entry, text: entry.text, error: null })}>
                          {texts.edit}
                        </Button>
                        <Button size="compact-xs" variant="subtle" color="red" onClick={() => setForgetting(entry.id)} className="memory-forget">
                          {texts.delete}
                        </Button>
                      </Group>
                    )}
                  </>
                )}
              </div>
            ))}
          </Stack>
        );
      })}
      {clearing ? (
        <Group gap={4}>
          <Text size="sm">{texts.clearAsk}</Text>
          <Button size="compact-sm" color="red" onClick={() => void clear()}>
            {texts.clear}
          </Button>
          <Button size="compact-sm" variant="default" onClick={() => setClearing(false)}>
            {texts.cancel}
          </Button>
        </Group>
      ) : (
        <Button variant="subtle" color="red" size="xs" onClick={() => setClearing(true)} disabled={entries.length === 0}>
          {texts.clear}
        </Button>
      )}
      {note !== null && (
        <Text size="sm" role="status">
          {note}
        </Text>
      )}
    </Stack>
  );
}
