// A phone task copies a private document into its work folder: the copy is asked for before it goes to the
// phone, and once that card is refused it does not go there as a result file when the task ends either.
import { afterEach, describe, expect, it } from "vitest";
import { TaskRunner } from "../runner/runner";
import { shouldSendResults } from "../advisory/attachments";
import { harness, taskOptions, type Harness } from "../testing/harness";
import type { ScriptStep } from "../testing/scripted-model";
import type { PermissionRequest } from "../types";

const HOME = "/home/user";
const WORK = `${HOME}/nivora`;
const PASSPORT = `${HOME}/Документы/паспорт.pdf`;
const COPY = `${WORK}/копия.pdf`;

const step = (id: string, name: string, args: Record<string, unknown>): ScriptStep => ({
  reply: { content: "", finish_reason: "tool_calls", tool_calls: [{ id, name, arguments: args }], input_tokens: 10, output_tokens: 5 },
});

let h: Harness;
afterEach(() => {
  h?.dispose();
  localStorage.clear();
});

describe("a copy of a private file", () => {
  it("is asked for before it goes to the phone, and stays on the computer when the task ends", async () => {
    h = harness([
      step("c1", "copy_file", { from: PASSPORT, to: COPY }),
      step("c2", "send_to_phone", { paths: [COPY] }),
      { reply: { content: `Готово: копия лежит в ${COPY}.`, input_tokens: 10, output_tokens: 5 } },
    ]);
    h.core.tools.set("copy_file", (request) => {
      const to = String(request.args.to);
      return { ok: true, data: { path: to }, artifacts: [{ path: to, name: "копия.pdf", kind: "pdf" }] };
    });
    h.fake.reply("remote_upload_file", { fileId: "f1", name: "копия.pdf", size: 1 });
    const cards: PermissionRequest[] = [];
    const runner = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false });
    runner.subscribe(() => {
      const card = runner.pendingPermission("a");
      if (card !== null && !cards.includes(card.request)) {
        cards.push(card.request);
        queueMicrotask(() => runner.answerPermission("a", false, false, true));
      }
    });
    const task = await runner.start(
      taskOptions("a", "скопируй паспорт в рабочую папку и пришли копию мне на телефон", { homePath: HOME, workspacePath: WORK, remote: { channel: "app" } }),
    );

    expect(task.status).toBe("completed");
    expect(h.core.calls("copy_file")).toHaveLength(1);
    expect(h.fake.argsOf("remote_upload_file")).toEqual([]);
    expect(cards.map((card) => card.call.name)).toEqual(["send_to_phone"]);
    expect(task.artifacts.map((artifact) => artifact.path)).toEqual([COPY]);
    expect(shouldSendResults(task)).toBe(false);
  });
});
