// A section header's icon action with its tooltip; the tooltip names the action, and the button's label is the
// tooltip's unless the page gives a shorter one.
import type { ReactNode } from "react";
import { ActionIcon, Tooltip } from "@mantine/core";

export interface HeaderActionProps {
  tip: string;
  label?: string;
  onClick(): void;
  className?: string;
  children: ReactNode;
}

export function HeaderAction({ tip, label = tip, onClick, className, children }: HeaderActionProps) {
  return (
    <Tooltip label={tip}>
      <ActionIcon variant="subtle" aria-label={label} onClick={onClick} className={className}>
        {children}
      </ActionIcon>
    </Tooltip>
  );
}
