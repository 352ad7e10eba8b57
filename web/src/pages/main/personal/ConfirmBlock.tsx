// The inline question of the section pages before something is deleted: a title, what it does (and what else it
// touches, where a page adds lines), and the red button beside the cancel one.
import type { ReactNode } from "react";
import { Button, Group, Text } from "@mantine/core";

export interface ConfirmBlockProps {
  className: string;
  label?: string;
  title: string;
  message: ReactNode;
  confirm: string;
  cancel: string;
  onConfirm(): void;
  onCancel(): void;
  /** Lines under the message: what else the deletion touches. */
  children?: ReactNode;
}

export function ConfirmBlock({ className, label, title, message, confirm, cancel, onConfirm, onCancel, children }: ConfirmBlockProps) {
  return (
    <div className={className} role="alertdialog" {...(label === undefined ? {} : { "aria-label": label })}>
      <Text size="sm" fw={600}>
        {title}
      </Text>
      <Text size="sm">{message}</Text>
      {children}
      <Group gap={6} mt={6}>
        <Button size="xs" color="red" onClick={onConfirm}>
          {confirm}
        </Button>
        <Button size="xs" variant="default" onClick={onCancel}>
          {cancel}
        </Button>
      </Group>
    </div>
  );
}
