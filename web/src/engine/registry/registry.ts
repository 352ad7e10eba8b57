// Rules around the tool list: groups and companions, read-only tools, feature gates, browser variants and function schemas.
import { BROWSER_OPEN_USER_VARIANT, TOOL_DECLARATIONS, defineTool, toolFacts, type ToolDefinition } from "./definitions";
import { OFFERED_GROUP_IDS, PERSONAL_SECTIONS, groupById, groupCatalogue, sectionEnabled, toolGroupOf, type GroupId } from "./groups";
import { hasHandlerHere } from "./served";
import type { FeatureFlags } from "../types";

/**
 * The definitions in registry order. The groups on offer (the catalogue and choices `enable_tools` lists)
 * follow from every tool's declared group, so the declarations are finished with them here, once the
 * whole table and the groups built from it exist.
 */
const OFFER = { catalogue: groupCatalogue(), ids: OFFERED_GROUP_IDS };
export const TOOL_DEFINITIONS: readonly ToolDefinition[] = TOOL_DECLARATIONS.map((declaration) => defineTool(declaration, OFFER));

const BY_NAME = new Map<string, ToolDefinition>(TOOL_DEFINITIONS.map((definition) => [definition.name, definition]));
const ORDER = new Map<string, number>(TOOL_DEFINITIONS.map((definition, index) => [definition.name, index]));

export const TOOL_NAMES: readonly string[] = TOOL_DEFINITIONS.map((definition) => definition.name);

export const toolByName = (name: string): ToolDefinition | undefined => BY_NAME.get(name);

/** Tools that only read (their declaration's `readOnly`): consecutive calls of them run together, eight at a time. */
export const READ_ONLY_TOOLS: ReadonlySet<string> = new Set(TOOL_DEFINITIONS.filter((definition) => definition.readOnly).map((definition) => definition.name));

export const isReadOnlyTool = (name: string) => READ_ONLY_TOOLS.has(name);

/** The set of the given groups plus the companions of each (one level). */
export function withCompanionGroups(groups: Iterable<string>): Set<string> {
  const result = new Set<string>();
  for (const id of groups) {
    result.add(id);
    for (const companion of groupById(id)?.with ?? []) result.add(companion);
  }
  return result;
}

function inRegistryOrder(names: Iterable<string>): ToolDefinition[] {
  return [...new Set(names)]
    .filter((name) => BY_NAME.has(name))
    .sort((a, b) => ORDER.get(a)! - ORDER.get(b)!)
    .map((name) => BY_NAME.get(name)!);
}

/** The core tools and the tools of the groups with their companions, in registry order. */
export function toolsForGroups(groups: Iterable<string>): ToolDefinition[] {
  const wanted = withCompanionGroups(groups);
  return TOOL_DEFINITIONS.filter((definition) => {
    const group = toolGroupOf(definition.name);
    return group === "core" || wanted.has(group);
  });
}

/** The union of `tools` and the tools of `groups` with their companions, in registry order. */
export function addToolGroups(tools: readonly ToolDefinition[], groups: Iterable<string>): ToolDefinition[] {
  const names = new Set(tools.map((tool) => tool.name));
  for (const definition of toolsForGroups(groups)) names.add(definition.name);
  // A variant (the user-browser `browser_open`) stays the variant it was.
  const variants = new Map(tools.map((tool) => [tool.name, tool]));
  return inRegistryOrder(names).map((definition) => variants.get(definition.name) ?? definition);
}

/** The distinct non-core groups of the definitions, in first-seen order. */
export function groupsOfTools(tools: readonly ToolDefinition[]): GroupId[] {
  const seen: GroupId[] = [];
  for (const tool of tools) {
    const group = toolGroupOf(tool.name);
    if (group !== "core" && !seen.includes(group)) seen.push(group);
  }
  return seen;
}

// ---- Features ------------------------------------------------------------------------------------

export const DEFAULT_FEATURES: FeatureFlags = {
  email: true,
  drive: true,
  calendar: true,
  filesystem: true,
  documents: true,
  browser: true,
  shell: true,
  computer: true,
  vision: true,
  liveApps: true,
  liveAppsExcel: true,
  liveAppsWord: true,
  liveAppsOutlook: true,
  liveAppsOnec: true,
  liveAppsTelegram: true,
  uiAutomation: true,
  convertDocuments: true,
  convertFile: true,
  webSearch: true,
  finance: false,
  memory: false,
};

/** The features of the live Office programs, which the live-apps switch turns off together. */
const NEEDS_LIVE_APPS = new Set(["liveAppsExcel", "liveAppsWord", "liveAppsOutlook", "liveAppsOnec", "liveAppsTelegram", "convertDocuments"]);

/** The feature that governs a tool: its facts' own, else the feature of its group, else none. */
export function governingFeature(name: string): string | null {
  const own = toolFacts(name)?.feature;
  if (own !== undefined) return own;
  const group = toolGroupOf(name);
  return group === "core" ? null : (groupById(group)?.feature ?? null);
}

/** What the core can run of the office applications (its `office_apps_status`). */
export interface OfficeAvailability {
  word: boolean;
  excel: boolean;
  libreoffice: boolean;
}

/**
 * The flags the engine uses for a task. `os` is the core's `backend_info.os`; screen control exists on
 * every desktop the core serves (Linux included). A tool runs here when it has a handler
 * (`hasHandlerHere`); outside Windows the live Word and Excel tools also need the core's office bridge to
 * run LibreOffice's Writer and Calc, and convert_document a LibreOffice (`office`; unknown: none).
 */
export function effectiveFeatures(features: FeatureFlags | undefined, os: string, office?: OfficeAvailability | null): FeatureFlags {
  const given = features ?? DEFAULT_FEATURES;
  const flags: FeatureFlags = { ...DEFAULT_FEATURES, ...given };
  const desktop = os === "windows" || os === "macos" || os === "linux";
  flags.finance = given.finance === true;
  flags.memory = given.memory === true;
  flags.computer = given.computer !== false && desktop;
  flags.vision = given.vision !== false && flags.computer === true;
  flags.liveApps = given.liveApps !== false;
  if (os !== "windows") {
    flags.liveAppsWord = flags.liveAppsWord !== false && office?.word === true;
    flags.liveAppsExcel = flags.liveAppsExcel !== false && office?.excel === true;
    flags.convertDocuments = flags.convertDocuments !== false && office?.libreoffice === true;
  }
  flags.uiAutomation = given.uiAutomation !== false && desktop && flags.computer === true;
  return flags;
}

function sectionAllows(name: string, features: FeatureFlags): boolean {
  for (const section of PERSONAL_SECTIONS) {
    if (section.feature === undefined && name.startsWith(section.toolPrefix)) return sectionEnabled(section, features);
  }
  return true;
}

function flagAllows(name: string, features: FeatureFlags): boolean {
  const feature = governingFeature(name);
  return feature === null || features[feature] !== false;
}

/**
 * Whether a tool is offered to the model and may run: it has a handler here, its section is on, its
 * governing flag is on (a live Office tool also needs the live-apps switch, a `ui_` tool computer use).
 * The tool list and the check of each call both ask this one question, so they cannot disagree.
 */
export function toolEnabledByFeatures(name: string, features: FeatureFlags): boolean {
  if (!hasHandlerHere(name) || !sectionAllows(name, features) || !flagAllows(name, features)) return false;
  const feature = governingFeature(name);
  if (feature !== null && NEEDS_LIVE_APPS.has(feature) && features.liveApps === false) return false;
  if (name.startsWith("ui_") && features.computer === false) return false;
  return true;
}

/** The tools of a list that `toolEnabledByFeatures` allows. */
export function filterToolsByFeatures(tools: readonly ToolDefinition[], features: FeatureFlags): ToolDefinition[] {
  return tools.filter((tool) => toolEnabledByFeatures(tool.name, features));
}

/**
 * Whether connect_browser is offered and may run: no user browser is bound yet and one can be connected
 * here. The tool list and the check of each call both ask this, so they cannot disagree.
 */
export const connectBrowserAllowed = (userBrowserBound: boolean, canConnectUserBrowser: boolean) => !userBrowserBound && canConnectUserBrowser;

/** The browser part of a tool list as the model sees it. */
export function browserToolVariants(
  tools: readonly ToolDefinition[],
  userBrowserBound: boolean,
  canConnectUserBrowser: boolean,
  desktop: boolean,
): ToolDefinition[] {
  return tools
    .filter((tool) => tool.name !== "connect_browser" || connectBrowserAllowed(userBrowserBound, canConnectUserBrowser))
    .filter((tool) => !desktop || tool.desktop !== "withheld")
    .filter((tool) => !desktop || userBrowserBound || tool.desktop !== "userBrowser")
    .map((tool) => (userBrowserBound && tool.name === "browser_open" ? BROWSER_OPEN_USER_VARIANT : tool));
}

export interface FunctionSchema {
  type: "function";
  function: { name: string; description: string; parameters: ToolDefinition["schema"] };
}

/** The model's function list, in the order of the tools given. */
export function toFunctionSchemas(tools: readonly ToolDefinition[]): FunctionSchema[] {
  return tools.map((tool) => ({ type: "function", function: { name: tool.name, description: tool.description, parameters: tool.schema } }));
}
