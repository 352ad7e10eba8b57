// The skill texts of the groups (methods, section notes, the section card), the installed-programs probe and the skill ledger.
import { isDesktop } from "../../lib/ipc";
import { newId } from "../../lib/ids";
import { executeTool } from "../../lib/wrappers";
import {
  GROUP_IDS,
  SKILL_GROUPS,
  enabledSectionSkills,
  groupById,
  groupsForRequest,
  installedAppsCache,
  rememberInstalledApps,
  type GroupId,
  type InstalledApps,
  type PersonalSection,
} from "../registry/groups";
import { SKILL_PACK, type SkillPack } from "./pack";

/** Checks that every group has its pack entry; a missing one is a build fault that stops loading. */
export function loadSkillPack(pack: SkillPack): SkillPack {
  for (const id of GROUP_IDS) {
    if (pack.skills[id] === undefined) throw new Error(`В пакете навыков нет группы ${id}`);
  }
  return pack;
}

const PACK = loadSkillPack(SKILL_PACK);

export const skillPack = (): SkillPack => PACK;

/** The methods of the given groups that have one, in group order. */
export function groupMethods(ids: readonly string[]): { group: GroupId; text: string }[] {
  const wanted = new Set(ids);
  return GROUP_IDS.filter((id) => wanted.has(id) && PACK.skills[id].method !== undefined).map((id) => ({ group: id, text: PACK.skills[id].method! }));
}

/** The section notes by section skill. */
export function sectionNotes(): Record<string, string> {
  const notes: Record<string, string> = {};
  for (const [id, entry] of Object.entries(PACK.skills)) if (entry.section_note !== undefined) notes[id] = entry.section_note;
  return notes;
}

/** The section card for a tool set: the rows whose tools are all present, between head and tail; null when no row fits. */
export function sectionCard(toolNames: Iterable<string>): string | null {
  const names = new Set(toolNames);
  const rows = PACK.section_card.rows.filter((row) => row.needs_tools.every((tool) => names.has(tool)));
  if (rows.length === 0) return null;
  return [PACK.section_card.head, ...rows.map((row) => row.text), PACK.section_card.tail].join("\n");
}

/**
 * The enabled section skills whose method the executor prompt keeps: the skill of the section the
 * task came from, one the request calls for, one the triage chose, or one the chat carried before.
 */
export function sectionSkillsWithMethod(
  skills: readonly string[],
  context: { section?: PersonalSection["id"]; request: string; triaged?: readonly string[]; chat?: readonly string[] },
): string[] {
  const requested = new Set<string>(groupsForRequest(context.request, {}));
  const triaged = new Set(context.triaged ?? []);
  const chat = new Set(context.chat ?? []);
  return skills.filter((skill) => skill === context.section || requested.has(skill) || triaged.has(skill) || chat.has(skill));
}

export { enabledSectionSkills };

// ---- Installed programs -------------------------------------------------------------------------------

const PROBE_FRESH_MS = 3_600_000;
let probe: Promise<InstalledApps | null> | null = null;

/** Reduces the `installed_apps` reply to the programs the groups care about. */
export function reduceInstalledApps(data: unknown): InstalledApps {
  const record = (typeof data === "object" && data !== null ? data : {}) as Record<string, unknown>;
  const office = (typeof record.office === "object" && record.office !== null ? record.office : {}) as Record<string, unknown>;
  const onec = record.onec;
  return {
    excel: office.excel === true,
    word: office.word === true,
    outlook: office.outlook === true,
    onec: Array.isArray(onec) ? onec.length > 0 : Boolean(onec),
    telegram: record.telegram === true,
    libreoffice: record.libreoffice === true,
  };
}

/** The installed programs: a result younger than an hour at once, else one shared probe waited for at most `timeoutMs`. */
export async function probeInstalledApps(timeoutMs = 1500, now: () => number = Date.now): Promise<InstalledApps | null> {
  const cached = installedAppsCache();
  if (cached !== null && now() - cached.at < PROBE_FRESH_MS) return cached.apps;
  if (!isDesktop()) return null;
  probe ??= executeTool({ id: newId(), name: "installed_apps", args: {} })
    .then((reply) => {
      if (!reply.ok) return null;
      const apps = reduceInstalledApps(reply.data);
      rememberInstalledApps(apps, now());
      return apps;
    })
    .catch(() => null)
    .finally(() => {
      probe = null;
    });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)));
  try {
    return await Promise.race([probe, late]);
  } finally {
    clearTimeout(timer);
  }
}

// ---- The skill ledger ------------------------------------------------------------------------------------

export type SkillSource = "triage" | "rules" | "context" | "session" | "companion" | "amendment" | "model" | "runtime";

export interface SkillActivation {
  skill: GroupId;
  source: SkillSource;
  step: number;
  serial: number;
}

/** Why each group of a task became active: the first source and the model step at that time. */
export class SkillLedger {
  private readonly entries = new Map<GroupId, { source: SkillSource; step: number }>();
  private steps = 0;

  constructor(private readonly onActivated?: (activation: SkillActivation) => void) {}

  note(groups: Iterable<string>, source: SkillSource): void {
    for (const id of groups) {
      const group = groupById(id);
      if (group === undefined || this.entries.has(group.id)) continue;
      this.entries.set(group.id, { source, step: this.steps });
      this.onActivated?.({ skill: group.id, source, step: this.steps, serial: PACK.serial });
    }
  }

  /** One more model reply came. */
  modelAnswered(): void {
    this.steps += 1;
  }

  sourceOf(id: string): SkillSource | undefined {
    return this.entries.get(id as GroupId)?.source;
  }

  /** The groups recorded, those used among `usedGroups`, those activated after the first model reply; null when none. */
  summary(usedGroups: Iterable<string>): { active: GroupId[]; used: GroupId[]; late: GroupId[]; serial: number } | null {
    if (this.entries.size === 0) return null;
    const used = new Set(usedGroups);
    const active = SKILL_GROUPS.map((group) => group.id).filter((id) => this.entries.has(id));
    return {
      active,
      used: active.filter((id) => used.has(id)),
      late: active.filter((id) => this.entries.get(id)!.step > 0),
      serial: PACK.serial,
    };
  }
}
