// Texts of the chat surface that tell the user where a choice is changed link to that section of the
// settings window. Outside the main window's shell (a test, a page without the window) the text stays
// plain, so no link leads nowhere.
import { createContext, useContext, type ReactNode } from "react";
import { Anchor } from "@mantine/core";
import type { SectionId } from "./sections";

export type OpenSettings = (section: SectionId | null) => void;

export const OpenSettingsContext = createContext<OpenSettings | null>(null);

export function SettingsLink({ section, className, children }: { section: SectionId; className?: string; children: ReactNode }) {
  const open = useContext(OpenSettingsContext);
  if (open === null) return <span className={className}>{children}</span>;
  return (
    <Anchor component="button" type="button" inherit className={`settings-link ${className ?? ""}`.trim()} data-section={section} onClick={() => open(section)}>
      {children}
    </Anchor>
  );
}
