// The tool set of a run and the system message built from it.
import { currentLanguage } from "../../lib/i18n/language";
import { browserDisplayName } from "../advisory/payment";
import { buildExecutorPrompt } from "../prompt/executor";
import type { ToolDefinition } from "../registry/definitions";
import { withCompanionGroups, browserToolVariants, connectBrowserAllowed, filterToolsByFeatures, groupsOfTools } from "../registry/registry";
import type { RunState, RuntimeServices } from "./run-state";

export function systemPrompt(rt: RuntimeServices, state: RunState, extraContext: string): string {
  const groups = groupsOfTools(state.activeTools);
  const names = new Set(state.activeTools.map((tool) => tool.name));
  const parts = rt.hooks.promptParts?.(state.context, groups, names) ?? {};
  return buildExecutorPrompt(groups, extraContext, {
    ...parts,
    ...(parts.withoutMethod ? { withoutMethod: parts.withoutMethod.filter((group) => !state.askedGroups.has(group)) } : {}),
    now: new Date(rt.now()),
    webSearch: names.has("web_search"),
    nivoraHelp: names.has("nivora_help"),
    os: rt.os,
    appVersion: state.options.appVersion ?? null,
    locale: currentLanguage(),
    methods: rt.hooks.skillMethods?.(groups) ?? [],
    ...(state.userBrowser !== null ? { userBrowser: browserDisplayName(state.userBrowser) } : {}),
    userBrowserConnectable: connectBrowserAllowed(state.userBrowser !== null, state.userBrowserConnectable),
  });
}

/**
 * Rebuilds the system message after the tool set changed; replaced in place when its text differs.
 * The groups that came since the last rebuild go to the skill ledger: from an amendment, or as asked
 * by the model, pulled in as a companion of an asked group, or added by the engine.
 */
export function rebuildSystem(rt: RuntimeServices, state: RunState, cause: "amendment" | "engine" = "engine"): void {
  const active = groupsOfTools(state.activeTools);
  if (cause === "amendment") state.ledger.note(active, "amendment");
  state.ledger.note(
    active.filter((group) => state.askedGroups.has(group)),
    "model",
  );
  state.ledger.note(
    active.filter((group) => withCompanionGroups(state.askedGroups).has(group)),
    "companion",
  );
  state.ledger.note(active, "runtime");
  const text = systemPrompt(rt, state, state.extraContext);
  if (text !== state.messages[0]?.content) {
    state.systemPrompt = text;
    state.messages[0] = { role: "system", content: text };
  }
}

/** The tool list a task may use: the feature gate, the browser variants, `send_to_phone` only from the phone app. */
export function allowedTools(state: RunState, tools: readonly ToolDefinition[]): ToolDefinition[] {
  const filtered = browserToolVariants(filterToolsByFeatures(tools, state.features), state.userBrowser !== null, state.userBrowserConnectable, true);
  return filtered.filter((tool) => tool.name !== "send_to_phone" || state.options.remote?.channel === "app");
}
