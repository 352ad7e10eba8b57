// Which personal sections the signed-in account has, read from its configuration: the window's root
// knows this before the stores' code has loaded, so the first screen draws the sections' tiles at once.
export type SectionId = "finance" | "notes" | "calendar";

export interface PersonalFeatures {
  finance: boolean;
  notes: boolean;
  calendar: boolean;
  memory: boolean;
}

export function personalFeatures(features: (Record<string, unknown> & { sections?: Record<string, unknown> }) | undefined): PersonalFeatures {
  return {
    finance: features?.finance === true,
    notes: features?.sections?.notes === true,
    calendar: features?.sections?.calendar === true,
    memory: features?.memory === true,
  };
}

/** The signed-in user's id as the backend names it. */
export function userIdOf(user: { user_id?: unknown; id?: unknown } | undefined): string | null {
  const id = user?.user_id ?? user?.id;
  return typeof id === "string" && id !== "" ? id : typeof id === "number" ? String(id) : null;
}
