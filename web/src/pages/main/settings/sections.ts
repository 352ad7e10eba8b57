// The sections of the settings window, which of them exist for this account and build, and in what order.
import { bridgeInstall, bridgeStatus } from "../../../lib/wrappers";

export const SECTION_ORDER = ["general", "memory", "computer", "voice", "connections", "remote", "billing", "about"] as const;
export type SectionId = (typeof SECTION_ORDER)[number];

/** Whether a value from outside the page (a panel's intent) names a section. */
export const isSectionId = (value: unknown): value is SectionId => typeof value === "string" && (SECTION_ORDER as readonly string[]).includes(value);

export interface SectionFacts {
  signedIn: boolean;
  guest: boolean;
  /** `features.memory` of the configuration. */
  memoryFeature: boolean;
  /** The memory store is there for its settings page (the personal sections make it for the account). */
  memoryPageBuilt: boolean;
  /** The phone link runs for this account (signed in, enabled by the backend). */
  phoneLink: boolean;
}

/**
 * The sections that exist, in order; `about` last, as the footer of the list. Connections are an
 * account's own: a guest has none. Billing is there for guests too, as a guest buys credits by linking
 * an e-mail on its plans.
 */
export function visibleSections(facts: SectionFacts): SectionId[] {
  const member = facts.signedIn && !facts.guest;
  const exists: Record<SectionId, boolean> = {
    general: true,
    memory: facts.signedIn && facts.memoryFeature && facts.memoryPageBuilt,
    computer: true,
    voice: true,
    connections: member,
    remote: facts.signedIn && facts.phoneLink,
    billing: facts.signedIn,
    about: true,
  };
  return SECTION_ORDER.filter((id) => exists[id]);
}

/** The section to show for a wish: itself when it exists, else the first. */
export function sectionToShow(wanted: SectionId | null, visible: readonly SectionId[]): SectionId {
  return wanted !== null && visible.includes(wanted) ? wanted : visible[0];
}

/** The next section for ArrowUp (-1) and ArrowDown (+1), going round. */
export function stepSection(current: SectionId, visible: readonly SectionId[], direction: -1 | 1): SectionId {
  const index = visible.indexOf(current);
  if (index < 0) return visible[0];
  return visible[(index + direction + visible.length) % visible.length];
}

/** The bridge to the user's own browser as the connections section reads it (a test brings its own). */
export interface UserBrowserBridge {
  /** Installs the bridge once (failures ignored). */
  install(): Promise<void>;
  /** The bridge's status; null when it cannot be read. */
  status(): Promise<{ connected: boolean; browser?: string | null } | null>;
}

let installed: Promise<void> | null = null;

/** The bridge of this build: its native messaging host registered once per page, its status read on demand. */
export const realUserBrowserBridge: UserBrowserBridge = {
  install: () =>
    (installed ??= bridgeInstall().then(
      () => undefined,
      () => undefined,
    )),
  status: async () => {
    const status = await bridgeStatus().catch(() => null);
    if (status === null) return null;
    const browser = (status.extension as { browser?: unknown } | null | undefined)?.browser;
    return { connected: status.connected === true, browser: typeof browser === "string" && browser !== "" ? browser : null };
  },
};

export const settingsPages: { userBrowser: UserBrowserBridge | null } = {
  userBrowser: realUserBrowserBridge,
};
