// The settings window's building blocks: a titled group of rows, and a row of a title, a note and a control.
import type { ReactNode } from "react";
import { Group, Stack, Text } from "@mantine/core";

export function Row({ title, note, children, className }: { title: string; note?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <Group justify="space-between" align="center" wrap="nowrap" className={`settings-row ${className ?? ""}`.trim()}>
      <div className="settings-row-text">
        <Text size="sm" fw={500}>
          {title}
        </Text>
        {note !== undefined && (
          <Text size="xs" c="dimmed">
            {note}
          </Text>
        )}
      </div>
      {children !== undefined && <div className="settings-row-control">{children}</div>}
    </Group>
  );
}

export function SettingsGroup({ title, children, className }: { title: string; children: ReactNode; className?: string }) {
  return (
    <section className={`settings-group ${className ?? ""}`.trim()}>
      <Text size="xs" fw={700} tt="uppercase" c="dimmed" className="settings-group-title">
        {title}
      </Text>
      <Stack gap="xs">{children}</Stack>
    </section>
  );
}
