// The engine's own tool calls as a run executes them (title, plan, more tool groups, questions, the mailbox), and sending files to the phone.
import { remoteUploadFile } from "../../lib/wrappers";
import { addToolGroups } from "../registry/registry";
import { LOG, MODEL } from "../texts";
import type { SentFile } from "../advisory/attachments";
import { isDesktop } from "../../lib/ipc";
import * as phone from "./phone";
import { askUser, cleanTitle, planSteps, requestedGroups, titleResult } from "./internal-tools";
import { connectMailbox } from "./mailbox";
import type { PlanStep, ToolCall, ToolResult } from "../types";
import { allowedTools } from "./tool-set";
import type { RunState, RuntimeServices } from "./run-state";

export function askHost(rt: RuntimeServices, state: RunState) {
  return {
    record: state.record,
    remote: state.options.remote !== undefined,
    inputSignal: () => state.inputController.signal,
    userPresent: () => rt.callbacks.userPresent?.() === true,
    onQuestion: rt.callbacks.onQuestion?.bind(rt.callbacks),
  };
}

/** Whether files can go to the phone: the task came from the phone application and the link can upload. */
export function phoneDeliveryAvailable(rt: RuntimeServices, state: RunState): boolean {
  return state.options.remote?.channel === "app" && (rt.callbacks.uploadToPhone !== undefined || isDesktop());
}

export function sendToPhone(rt: RuntimeServices, state: RunState, call: ToolCall): Promise<ToolResult> {
  const record = state.record;
  return phone.sendToPhone(call, {
    remote: state.options.remote,
    sentFiles: () => (record.task.phoneFiles ?? []) as SentFile[],
    addSentFiles: (files) => {
      record.patch({ phoneFiles: [...(record.task.phoneFiles ?? []), ...files] });
      record.emit();
    },
    stopped: () => state.runController.signal.aborted || record.status === "stopped",
    upload: (path) => (rt.callbacks.uploadToPhone ?? remoteUploadFile)(path),
  });
}

export async function executeInternal(rt: RuntimeServices, state: RunState, call: ToolCall): Promise<ToolResult> {
  const record = state.record;
  switch (call.name) {
    case "set_task_title": {
      const title = cleanTitle(call.args.title);
      if (title !== null) {
        record.patch({ title });
        record.event("task_title_updated", title);
        record.emit();
        rt.callbacks.onTitleChanged?.(title);
      }
      return titleResult(title);
    }
    case "set_plan": {
      const steps = planSteps(call.args.steps);
      const active = typeof call.args.active_step === "string" ? call.args.active_step : steps[0];
      applyDecision(state, steps, active);
      return { ok: true, data: { plan_updated: true, steps: steps.length } };
    }
    case "enable_tools": {
      let groups = requestedGroups(call.args.categories);
      // While the screen is denied to the task, "computer" is dropped and the other groups still come.
      const denial = groups.includes("computer") ? (rt.hooks.screenDenial?.(state.context) ?? null) : null;
      if (denial !== null) {
        groups = groups.filter((group) => group !== "computer");
        record.logService(LOG.screenOff, LOG.screenOffDetail);
        if (groups.length === 0) {
          record.emit();
          return { ok: false, error: denial };
        }
      }
      for (const group of groups) state.askedGroups.add(group);
      const before = new Set(state.activeTools.map((tool) => tool.name));
      state.activeTools = allowedTools(state, addToolGroups(state.activeTools, groups));
      const added = state.activeTools.map((tool) => tool.name).filter((name) => !before.has(name));
      record.logService(added.length > 0 ? LOG.toolsExpanded : LOG.toolsNotNeeded, added.length > 0 ? added.join(", ") : undefined);
      record.emit();
      return { ok: true, data: { enabled: added, ...(denial !== null ? { refused: ["computer"], note: denial } : {}) } };
    }
    case "ask_user":
      return askUser(askHost(rt, state), call);
    default: {
      const handler = rt.hooks.internalTools?.[call.name];
      if (handler !== undefined) return handler(call, state.context);
      if (call.name === "memory") return { ok: false, error: MODEL.memoryOff };
      if (call.name === "email_connect") {
        return connectMailbox(
          {
            record: state.record,
            integrations: state.options.integrations,
            inputSignal: () => state.inputController.signal,
            runSignal: () => state.runController.signal,
            onConnect: rt.callbacks.onConnect?.bind(rt.callbacks),
          },
          call,
        );
      }
      return { ok: false, error: MODEL.unknownInternal(call.name) };
    }
  }
}

/** A plan or step from `set_plan` or a text decision. */
export function applyDecision(state: RunState, plan?: string[], step?: string): void {
  const record = state.record;
  let steps = record.task.plan;
  if (plan !== undefined && plan.length > 0) {
    steps = plan.map((title, index): PlanStep => {
      const earlier = record.task.plan.find((item) => item.title === title);
      return earlier ?? { id: `${index}-${title}`, title, status: index === 0 ? "active" : "pending" };
    });
    record.patch({ plan: steps });
    record.log("plan", LOG.planReady, plan.join(" → "));
    record.event("stage_started", step ?? plan[0]);
  }
  if (step !== undefined && steps.length > 0) {
    const lower = step.toLowerCase();
    const target = steps.findIndex((item) => lower.includes(item.title.toLowerCase()));
    if (target >= 0 && steps[target].status !== "active") {
      record.patch({
        plan: steps.map((item, index) =>
          index === target ? { ...item, status: "active" } : item.status === "active" ? { ...item, status: "completed" } : item,
        ),
      });
      record.event("stage_started", step);
    }
  }
  if (record.status === "planning") record.patch({ status: "running" });
  record.emit();
}
