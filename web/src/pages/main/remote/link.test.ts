// The phone link's loops: the state schedule, the socket following the state, and inbox pulls that
// never overlap, answer repeated commands from the kept record (also after a restart) and acknowledge every command.
import { describe, expect, it, vi } from "vitest";
import { deferred } from "../../../lib/fake-ipc";
import { PhoneLink, type CommandResult, type LinkDeps, type PhoneCommand } from "./link";
import { manualClock } from "./testing";

const ACTIVE = { enabled: true, device: { enabled: true, name: "Ноутбук" }, links: [{ linkId: "l1", channel: "app", status: "active" }], channels: ["app"] };

/** The record the link keeps across restarts, shared by the links of one test as by two runs of the app. */
interface Kept {
  text: string | null;
}

function setUp(
  replies: Partial<Record<string, (body?: unknown) => unknown>> = {},
  handle?: (command: PhoneCommand) => Promise<CommandResult>,
  kept: Kept = { text: null },
) {
  const clock = manualClock();
  const calls: { method: string; path: string; body?: unknown }[] = [];
  const trace: string[] = [];
  const deps: LinkDeps = {
    api: async (method, path, body) => {
      calls.push({ method, path, body });
      const reply = replies[`${method} ${path}`] ?? replies[`${method} ${path.replace(/\/inbox\/[^/]+\/ack$/, "/inbox/*/ack")}`];
      if (reply === undefined) return {};
      return reply(body);
    },
    socketStart: vi.fn(async () => undefined),
    socketStop: vi.fn(async () => undefined),
    autostart: vi.fn(async () => true),
    keepAwake: vi.fn(async () => null),
    keepAwakeWish: () => true,
    handled: {
      load: () => kept.text,
      save: (text) => {
        kept.text = text;
      },
    },
    handle: vi.fn(handle ?? (async (command: PhoneCommand): Promise<CommandResult> => ({ status: "accepted", kind: command.kind }))),
    commandFailed: () => "Не удалось выполнить команду.",
    trace: (line) => trace.push(line),
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
  };
  const link = new PhoneLink(deps);
  const count = (method: string, path: string) => calls.filter((call) => call.method === method && call.path === path).length;
  return { link, deps, clock, calls, trace, count };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the phone link's state", () => {
  it.each([
    ["enabled", () => ACTIVE, 300_000],
    ["disabled", () => ({ enabled: false }), 1_800_000],
    [
      "failed",
      () => {
        throw { code: "network", message: "нет сети" };
      },
      30_000,
    ],
  ])("reads the state again on the schedule of a %s reply", async (_name, reply, next) => {
    const { link, clock, count, trace } = setUp({ "GET /remote/v1/state": reply });
    await link.readState();
    expect(count("GET", "/remote/v1/state")).toBe(1);
    clock.advance(next - 1);
    expect(count("GET", "/remote/v1/state")).toBe(1);
    clock.advance(1);
    await settle();
    expect(count("GET", "/remote/v1/state")).toBe(2);
    if (next === 30_000) expect(trace).toContain("remote: state не загрузился: нет сети (network)");
    link.stop();
  });

  it("starts the socket, start at login and keep-awake when a link becomes active, pulls at once, and stops them when the computer stops accepting tasks", async () => {
    let state: unknown = { ...ACTIVE, links: [] };
    const { link, deps, count } = setUp({ "GET /remote/v1/state": () => state });
    await link.readState();
    expect(deps.socketStart).not.toHaveBeenCalled();
    expect(deps.autostart).toHaveBeenCalledWith(false);

    state = ACTIVE;
    await link.readState();
    await settle();
    expect(deps.socketStart).toHaveBeenCalledTimes(1);
    expect(deps.autostart).toHaveBeenLastCalledWith(true);
    expect(deps.keepAwake).toHaveBeenLastCalledWith(true);
    expect(count("GET", "/remote/v1/inbox")).toBe(1);

    // The same state again changes nothing.
    await link.readState();
    expect(deps.socketStart).toHaveBeenCalledTimes(1);
    expect(deps.autostart).toHaveBeenCalledTimes(2);

    state = { ...ACTIVE, device: { enabled: false } };
    await link.readState();
    expect(deps.socketStop).toHaveBeenCalledTimes(1);
    expect(deps.keepAwake).toHaveBeenLastCalledWith(false);
    // Start at login follows the links, not the switch.
    expect(deps.autostart).toHaveBeenCalledTimes(2);
    link.stop();
  });

  it("polls the inbox every 60 s while the socket is wanted but down, and not while it is connected", async () => {
    const { link, clock, count } = setUp({ "GET /remote/v1/state": () => ACTIVE, "GET /remote/v1/inbox": () => ({ commands: [] }) });
    await link.readState();
    await settle();
    expect(count("GET", "/remote/v1/inbox")).toBe(1);
    clock.advance(60_000);
    await settle();
    clock.advance(60_000);
    await settle();
    expect(count("GET", "/remote/v1/inbox")).toBe(3);
    link.socket(true);
    clock.advance(180_000);
    await settle();
    expect(count("GET", "/remote/v1/inbox")).toBe(3);
    link.socket(false);
    clock.advance(60_000);
    await settle();
    expect(count("GET", "/remote/v1/inbox")).toBe(4);
    link.stop();
  });
});

describe("the phone link's inbox", () => {
  it("never overlaps pulls: signals during a pull make exactly one more round", async () => {
    const first = deferred<unknown>();
    let reads = 0;
    const { link, count } = setUp({
      "GET /remote/v1/inbox": () => {
        reads += 1;
        return reads === 1 ? first.promise : { commands: [] };
      },
    });
    const pull = link.pull();
    await settle();
    link.signal();
    link.signal();
    link.signal();
    await settle();
    expect(count("GET", "/remote/v1/inbox")).toBe(1);
    first.resolve({ commands: [] });
    await pull;
    expect(count("GET", "/remote/v1/inbox")).toBe(2);
    await link.pull();
    expect(count("GET", "/remote/v1/inbox")).toBe(3);
  });

  it("handles each command once, answers a repeat from the cache, and acknowledges every one with its result, also a failing one", async () => {
    const commands = [
      { id: "c1", kind: "submit", text: "отчёт" },
      { id: "c2", kind: "stop" },
    ];
    const { link, deps, calls, trace } = setUp({ "GET /remote/v1/inbox": () => ({ commands }) }, async (command) => {
      if (command.kind === "stop") throw new Error("нет такой задачи");
      return { status: "accepted", chatId: "chat-1", taskId: "t-1" };
    });
    await link.pull();
    await link.pull();
    expect(deps.handle).toHaveBeenCalledTimes(2);
    const acks = calls.filter((call) => call.path.endsWith("/ack"));
    expect(acks.map((ack) => ack.path)).toEqual(["/remote/v1/inbox/c1/ack", "/remote/v1/inbox/c2/ack", "/remote/v1/inbox/c1/ack", "/remote/v1/inbox/c2/ack"]);
    expect(acks[0].body).toEqual({ status: "accepted", chatId: "chat-1", taskId: "t-1" });
    expect(acks[2].body).toEqual(acks[0].body);
    expect(acks[1].body).toEqual({ status: "rejected", message: "Не удалось выполнить команду." });
    expect(trace).toContain("remote: команда stop упала: нет такой задачи");
  });

  it("keeps the results of the last 200 commands", async () => {
    let batch: { id: string; kind: string }[] = [];
    const { link, deps } = setUp({ "GET /remote/v1/inbox": () => ({ commands: batch }) });
    batch = Array.from({ length: 201 }, (_, index) => ({ id: `c${index}`, kind: "status" }));
    await link.pull();
    expect(deps.handle).toHaveBeenCalledTimes(201);
    batch = [
      { id: "c200", kind: "status" },
      { id: "c1", kind: "status" },
      { id: "c0", kind: "status" },
    ];
    await link.pull();
    // The oldest id has left the cache and is handled again; the others are answered from it.
    expect(deps.handle).toHaveBeenCalledTimes(202);
    expect(vi.mocked(deps.handle).mock.calls.at(-1)?.[0]).toMatchObject({ id: "c0" });
  });

  it("reads only commands with an id and a kind, and a failed ack does not stop the next command", async () => {
    let acked = 0;
    const { link, deps, trace } = setUp({
      "GET /remote/v1/inbox": () => ({ commands: [{ kind: "status" }, { id: "a", kind: "status" }, { id: "b", kind: "status" }, "junk"] }),
      "POST /remote/v1/inbox/*/ack": () => {
        acked += 1;
        if (acked === 1) throw { code: "network", message: "обрыв" };
        return {};
      },
    });
    await link.pull();
    expect(vi.mocked(deps.handle).mock.calls.map(([command]) => command.id)).toEqual(["a", "b"]);
    expect(acked).toBe(2);
    expect(trace).toContain("remote: запрос к хабу не прошёл: обрыв (network)");
  });

  it("never runs a command twice across a restart: a repeat after it gets the kept result, one begun before it is stale", async () => {
    const kept: Kept = { text: null };
    const commands = [{ id: "c1", kind: "submit", text: "отчёт" }];
    let keptWhenHandled: string | null = null;
    const before = setUp(
      { "GET /remote/v1/inbox": () => ({ commands }), "POST /remote/v1/inbox/*/ack": () => Promise.reject({ code: "network", message: "обрыв" }) },
      async () => {
        keptWhenHandled = kept.text;
        return { status: "accepted", chatId: "chat-1", taskId: "t-1" };
      },
      kept,
    );
    await before.link.pull();
    before.link.stop();
    // The id was on record before the command ran, so an end of the app in the middle cannot run it again.
    expect(JSON.parse(keptWhenHandled ?? "null")).toEqual([["c1", null]]);

    // The next run: the acknowledgement was lost and the inbox serves the command again.
    const after = setUp({ "GET /remote/v1/inbox": () => ({ commands }) }, undefined, kept);
    await after.link.pull();
    expect(after.deps.handle).not.toHaveBeenCalled();
    expect(after.calls.filter((call) => call.path.endsWith("/ack")).map((ack) => ack.body)).toEqual([{ status: "accepted", chatId: "chat-1", taskId: "t-1" }]);

    // A command whose handling began in a run that ended before it finished.
    const begun: Kept = { text: JSON.stringify([["c2", null]]) };
    const again = setUp({ "GET /remote/v1/inbox": () => ({ commands: [{ id: "c2", kind: "submit", text: "x" }] }) }, undefined, begun);
    await again.link.pull();
    expect(again.deps.handle).not.toHaveBeenCalled();
    expect(again.calls.filter((call) => call.path.endsWith("/ack")).map((ack) => ack.body)).toEqual([{ status: "stale" }]);
  });

  it("keeps at most the last 200 ids on record, and reads a damaged record as empty", async () => {
    const kept: Kept = { text: null };
    const { link } = setUp(
      { "GET /remote/v1/inbox": () => ({ commands: Array.from({ length: 205 }, (_, index) => ({ id: `c${index}`, kind: "status" })) }) },
      undefined,
      kept,
    );
    await link.pull();
    const ids = (JSON.parse(kept.text ?? "[]") as [string, unknown][]).map(([id]) => id);
    expect(ids).toHaveLength(200);
    expect(ids[0]).toBe("c5");

    const damaged = setUp({ "GET /remote/v1/inbox": () => ({ commands: [{ id: "c1", kind: "status" }] }) }, undefined, { text: "{не json" });
    await damaged.link.pull();
    expect(damaged.deps.handle).toHaveBeenCalledTimes(1);
  });
});
