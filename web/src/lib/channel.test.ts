// Channel messages reach only their own channel, in order, until it is closed.
import { afterEach, beforeEach, expect, it } from "vitest";
import { CHANNEL_EVENT, openChannel } from "./channel";
import { FakeIpc, installFakeIpc } from "./fake-ipc";

let fake: FakeIpc;
let remove: () => void;

beforeEach(() => {
  fake = new FakeIpc("main");
  remove = installFakeIpc(fake);
});

afterEach(() => remove());

it("delivers a channel's messages in order and nothing of other channels", () => {
  const first: unknown[] = [];
  const second: unknown[] = [];
  const a = openChannel((m) => first.push(m));
  const b = openChannel((m) => second.push(m));
  expect(a.arg.id).not.toBe(b.arg.id);
  fake.deliver(CHANNEL_EVENT, { id: a.arg.id, message: { event: "Started" } });
  fake.deliver(CHANNEL_EVENT, { id: b.arg.id, message: "other" });
  fake.deliver(CHANNEL_EVENT, { id: a.arg.id, message: { event: "Finished" } });
  fake.deliver(CHANNEL_EVENT, { message: "no id" });
  expect(first).toEqual([{ event: "Started" }, { event: "Finished" }]);
  expect(second).toEqual(["other"]);
  a.close();
  fake.deliver(CHANNEL_EVENT, { id: a.arg.id, message: "late" });
  expect(first).toHaveLength(2);
  b.close();
  expect(fake.listenerCount(CHANNEL_EVENT)).toBe(0);
});
