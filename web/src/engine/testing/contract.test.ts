// The engine's side of the request/reply fixtures the core's tests read too: what it sends and how it reads the answers.
import { afterEach, describe, expect, it } from "vitest";
import gateway from "../../../../tests/fixtures/contract/gateway_chat_completion.json";
import tool from "../../../../tests/fixtures/contract/execute_tool.json";
import { FakeIpc, installFakeIpc } from "../../lib/fake-ipc";
import { executeTool } from "../../lib/wrappers";
import { ModelRouter, normaliseCallIds } from "../model/router";
import { ScriptedModel, errorRecord, reducedReply, type ScriptStep } from "./scripted-model";
import type { ChatMessage } from "../types";
import type { FunctionSchema } from "../registry/registry";

let remove = () => {};
afterEach(() => remove());

const withDir = <T>(value: T, dir: string): T => JSON.parse(JSON.stringify(value).replaceAll("${dir}", dir)) as T;

describe("the gateway step fixture", () => {
  it("is what the scripted model answers for its step, as the core reduces the gateway's reply", () => {
    expect(reducedReply((gateway.step as ScriptStep).reply!)).toEqual(gateway.reply);
    expect(errorRecord((gateway.errorStep as ScriptStep).error!)).toEqual(gateway.errorReply);
  });

  it("is the request the model client sends for an executor step", async () => {
    const fake = new FakeIpc();
    remove = installFakeIpc(fake);
    const model = new ScriptedModel([gateway.step as ScriptStep]).install(fake);
    const router = new ModelRouter({ mode: { kind: "saas", maxOutputTokens: 8192, autoRouting: true }, taskId: "task-contract" });
    const reply = await router.complete(gateway.request.messages as ChatMessage[], gateway.request.tools as FunctionSchema[], new AbortController().signal);
    expect(fake.argsOf("gateway_chat_completion")[0]).toEqual({ request: gateway.request });
    expect(model.requests).toEqual([gateway.request]);
    expect(reply).toEqual(gateway.reply);
    // The engine gives the call without an id ("tool_call") one of its own.
    expect(normaliseCallIds(reply.tool_calls!)[1].id).toMatch(/^call_/);
  });
});

describe("the tool call fixture", () => {
  it("is the request the engine sends, and its reply reads as the engine's result", async () => {
    const fake = new FakeIpc();
    remove = installFakeIpc(fake);
    const dir = "/tmp/contract";
    const request = withDir(tool.request, dir);
    fake.handle("execute_tool", () => withDir(tool.reply, dir));
    const reply = await executeTool(
      { id: request.call_id, name: request.name, args: request.args },
      request.workspace_guard,
      undefined,
      request.task_id,
      request.browser_session_id,
    );
    expect(fake.argsOf("execute_tool")[0]).toEqual({ request });
    expect(reply).toEqual(withDir(tool.reply, dir));
  });
});
