// The vault's replication, interleaved step by step: requests held in flight, a clock the test moves,
// and the server's conflict rule in memory.
import { describe, expect, it } from "vitest";
import { VaultSync } from "./sync";
import { HeldTransport, MemoryVaultServer, fakeClock } from "./testing";
import { kvStorage, memoryKv, memoryStorage } from "./storage";
import { VaultConflictError, VaultIncompleteError, VaultNotSavedError, VaultRefusedError, type PushReply, type QueuedChange } from "./types";

/** Attaches a handler at once, so a rejection that comes while the test holds requests is not unhandled. */
const outcome = <T>(promise: Promise<T>): Promise<{ value?: T; error?: unknown }> =>
  promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  );

function setup(options: { batchLimit?: number; batchBytes?: number } = {}) {
  const server = new MemoryVaultServer();
  const transport = new HeldTransport(server);
  const clock = fakeClock();
  const storage = memoryStorage();
  const store = new VaultSync({ userId: "u1", transport, storage, now: clock.now, ...options });
  return { server, transport, clock, storage, store };
}

describe("local writes", () => {
  it("gives two writes of one id in the same millisecond increasing times, and a re-edit keeps the first base", async () => {
    const { store, server, transport } = setup();
    server.writeFromElsewhere("n1", "note", { body: "a" }, 10);
    await transport.drain(store.sync());
    const first = await store.putData("n1", "note", { body: "b" });
    const second = await store.putData("n1", "note", { body: "c" });
    expect(second).toBe(first + 1);
    expect(store.queue.get("n1")).toMatchObject({ updatedAt: second, baseRev: 1, data: { body: "c" } });
  });

  it("ignores a snapshot of another user and overwrites it at the next save", async () => {
    const storage = memoryStorage();
    storage.saved = {
      v: 1,
      userId: "someone-else",
      rev: 9,
      records: [{ id: "x", kind: "note", updatedAt: 1, deleted: false, data: { body: "theirs" } }],
      queue: [],
    };
    const store = new VaultSync({ userId: "u1", transport: new MemoryVaultServer().transport(), storage });
    await store.load();
    expect(store.records.size).toBe(0);
    await store.putData("y", "note", { body: "mine" });
    expect(storage.saved).toMatchObject({ userId: "u1", records: [{ id: "y" }] });
  });

  it("keeps the dirty records of a failed incremental save for the next one", async () => {
    const db = memoryKv();
    let failing = true;
    const storage = kvStorage(db, "u1", "notes");
    const flaky = {
      ...storage,
      saveChanges: async (delta: Parameters<NonNullable<typeof storage.saveChanges>>[0]) =>
        failing ? Promise.reject(new Error("disk")) : storage.saveChanges!(delta),
    };
    const store = new VaultSync({ userId: "u1", transport: new MemoryVaultServer().transport(), storage: flaky });
    await store.load();
    await expect(store.putData("a", "note", { body: "1" })).rejects.toThrow("disk");
    failing = false;
    await store.putData("b", "note", { body: "2" });
    const reread = new VaultSync({ userId: "u1", transport: new MemoryVaultServer().transport(), storage });
    await reread.load();
    expect([...reread.records.keys()].sort()).toEqual(["a", "b"]);
    expect(reread.pending).toBe(2);
  });
});

describe("push and pull", () => {
  it("sends a change larger than the byte limit alone, and stops a batch before the limit", async () => {
    const { store, transport } = setup({ batchBytes: 300 });
    await store.putData("big", "note", { body: "я".repeat(400) });
    await store.putData("s1", "note", { body: "x" });
    await store.putData("s2", "note", { body: "y" });
    const sync = store.sync();
    const first = await transport.next("batch");
    expect(first.changes!.map((change) => change.id)).toEqual(["big"]);
    await first.release();
    const second = await transport.next("batch");
    expect(second.changes!.map((change) => change.id)).toEqual(["s1", "s2"]);
    await second.release();
    await transport.drain(sync);
    expect(store.pending).toBe(0);
  });

  it("adopts a server deletion over a queued edit and raises the notice as deleted", async () => {
    const { store, server, transport } = setup();
    server.writeFromElsewhere("e1", "event", { title: "a" }, 10);
    await transport.drain(store.sync());
    await store.putData("e1", "event", { title: "mine" });
    server.writeFromElsewhere("e1", "event", null, 20);
    // The push meets the deletion ("gone"); the pull brings the tombstone.
    await transport.drain(store.sync());
    expect(store.records.get("e1")).toMatchObject({ deleted: true, data: null });
    expect(store.supersededNotice).toMatchObject({ deleted: true, ids: ["e1"] });
    expect(store.lost).toMatchObject([{ id: "e1", data: { title: "mine" }, reason: "deleted" }]);
  });

  it("keeps queued records through a reset, drops the rest and counts the revision again", async () => {
    const { store, server, transport } = setup();
    server.writeFromElsewhere("a", "note", { body: "a" }, 1);
    server.writeFromElsewhere("b", "note", { body: "b" }, 1);
    await transport.drain(store.sync());
    await store.putData("q", "note", { body: "queued" });
    const sync = store.sync();
    await (await transport.next("batch")).release();
    const pull = await transport.next("changes");
    await store.putData("q", "note", { body: "queued, edited in flight" });
    await pull.reply({ records: [{ id: "c", kind: "note", updatedAt: 2, deleted: false, data: { body: "c" }, rev: 9 }], rev: 9, more: false, reset: true });
    expect([...store.records.keys()].sort()).toEqual(["c", "q"]);
    expect(store.rev).toBe(9);
    await transport.drain(sync);
    expect(server.records.get("q")?.data).toEqual({ body: "queued, edited in flight" });
  });

  it("ends a pull at a page that says more but holds nothing", async () => {
    const { store, transport } = setup();
    const sync = store.sync();
    await (await transport.next("changes")).reply({ records: [], rev: 7, more: true, reset: false });
    await sync;
    expect(store.rev).toBe(7);
  });
});

describe("requests in flight and refusals", () => {
  it("1: a refusal inside a write-through fails it and rolls back; a 'gone' fails it as erased", async () => {
    const { store, transport } = setup();
    await store.load();
    const refused = store.writeThrough(() => store.putData("n1", "note", { body: "x" }));
    await (await transport.next("batch")).reply({ results: [{ id: "n1", status: "too_large" }] });
    await transport.drain(refused.catch(() => undefined));
    await expect(refused).rejects.toBeInstanceOf(VaultRefusedError);
    expect(store.records.has("n1")).toBe(false);
    expect(store.pending).toBe(0);
    expect(store.lost).toEqual([]);

    const gone = store.writeThrough(() => store.putData("n2", "note", { body: "y" }));
    await (await transport.next("batch")).reply({ results: [{ id: "n2", status: "gone" }] });
    await transport.drain(gone.catch(() => undefined));
    await expect(gone).rejects.toEqual(new VaultConflictError("erased"));
    expect(store.records.get("n2")).toMatchObject({ deleted: true });
  });

  it("1: a refusal outside a write-through stays visible as the last error and a notice, the change kept", async () => {
    const { store, transport } = setup();
    await store.putData("n1", "note", { body: "x" });
    const sync = store.sync();
    await (await transport.next("batch")).reply({ results: [{ id: "n1", status: "invalid" }] });
    await transport.drain(sync);
    expect(store.lastError).toBeInstanceOf(VaultRefusedError);
    expect(store.refused).toMatchObject({ ids: ["n1"], status: "invalid" });
    expect(store.lost).toMatchObject([{ id: "n1", reason: "refused", data: { body: "x" } }]);
    // A later clean run does not clear what the user has not seen.
    await transport.drain(store.sync());
    expect(store.refused?.ids).toEqual(["n1"]);
  });

  it("2: an edit made while its push is in flight is pushed next on the revision the push got", async () => {
    const { store, server, transport } = setup();
    await store.putData("n1", "note", { body: "first" });
    const sync = store.sync();
    const push = await transport.next("batch");
    await store.putData("n1", "note", { body: "second" });
    await push.release();
    const next = await transport.next("batch");
    expect(next.changes).toMatchObject([{ id: "n1", data: { body: "second" }, baseRev: 1 }]);
    await next.release();
    await transport.drain(sync);
    expect(server.records.get("n1")).toMatchObject({ data: { body: "second" }, rev: 2 });
    expect(store.records.get("n1")).toMatchObject({ data: { body: "second" }, rev: 2 });
    expect(store.supersededNotice).toBeNull();
    expect(store.lost).toEqual([]);
  });

  it("3: a change the reply leaves out stays queued, the push ends without looping, the error is set", async () => {
    const { store, transport } = setup();
    await store.putData("a", "note", { body: "a" });
    await store.putData("b", "note", { body: "b" });
    const sync = outcome(store.sync());
    await (await transport.next<PushReply>("batch")).edit((reply: PushReply) => ({ results: reply.results.filter((result) => result.id !== "b") }));
    expect((await sync).error).toBeInstanceOf(VaultIncompleteError);
    expect(store.lastError).toBeInstanceOf(VaultIncompleteError);
    expect([...store.queue.keys()]).toEqual(["b"]);
    expect(store.records.get("b")).toMatchObject({ data: { body: "b" } });

    // Inside a write-through the same reply fails the write and leaves nothing of it.
    const write = outcome(store.writeThrough(() => store.putData("c", "note", { body: "c" })));
    for (let attempt = 0; attempt < 2; attempt += 1) {
      await (await transport.next<PushReply>("batch")).edit((reply: PushReply) => ({ results: reply.results.filter((result) => result.id !== "c") }));
    }
    expect((await write).error).toBeInstanceOf(VaultNotSavedError);
    expect(store.records.has("c")).toBe(false);
    expect(store.queue.has("c")).toBe(false);
  });

  it("4: a conflict keeps the losing change in the lost list, and restoring it pushes it over the server's version", async () => {
    const { store, server, transport } = setup();
    server.writeFromElsewhere("r1", "entry", { text: "v1" }, 10);
    await transport.drain(store.sync());
    server.writeFromElsewhere("r1", "entry", { text: "from phone" }, 20);
    await store.putData("r1", "entry", { text: "from pc" });
    await transport.drain(store.sync());
    expect(store.records.get("r1")?.data).toEqual({ text: "from phone" });
    expect(store.supersededNotice?.ids).toEqual(["r1"]);
    expect(store.lost).toMatchObject([{ id: "r1", data: { text: "from pc" }, reason: "superseded" }]);
    store.dismissSuperseded();
    expect(store.lost).toHaveLength(1);

    await store.restoreLost(store.lost[0]);
    await transport.drain(store.sync());
    expect(server.records.get("r1")?.data).toEqual({ text: "from pc" });
    expect(store.lost).toEqual([]);
  });
});

describe("forgetting a refusal and a reply lost on the way", () => {
  it("brings the server's version back when a refused edit is forgotten, after a restart too, and drops a refused new record", async () => {
    const { store, server, transport, storage, clock } = setup();
    server.writeFromElsewhere("op1", "operation", { title: "Зарплата" }, 10);
    server.writeFromElsewhere("op2", "operation", { title: "Аренда" }, 11);
    await transport.drain(store.sync());
    await store.putData("op1", "operation", { title: "Зарплата-ОТКЛОНЕНО" });
    await store.putData("new", "operation", { title: "Новая" });
    const sync = store.sync();
    await (
      await transport.next("batch")
    ).reply({
      results: [
        { id: "op1", status: "invalid" },
        { id: "new", status: "invalid" },
      ],
    });
    await transport.drain(sync);
    expect(store.records.get("op1")?.data).toEqual({ title: "Зарплата-ОТКЛОНЕНО" });
    expect(store.unsent).toBe(2);

    // Forgotten while the server cannot be reached: the refused text still goes once the device is back.
    store.dropLost();
    const offline = outcome(store.sync());
    await (await transport.next("changes")).fail(new Error("offline"));
    expect((await offline).error).toEqual(new Error("offline"));
    expect(store.records.has("new")).toBe(false);
    expect(store.unsent).toBe(0);
    const restarted = new VaultSync({ userId: "u1", transport, storage, now: clock.now });
    await restarted.load();
    await transport.drain(restarted.sync());
    expect(restarted.records.get("op1")?.data).toEqual({ title: "Зарплата" });
    expect(restarted.records.get("op2")?.data).toEqual({ title: "Аренда" });
    expect(restarted.records.has("new")).toBe(false);
    expect(restarted.supersededNotice).toBeNull();
  });

  it("takes a conflict whose server record is the own change as applied: the first push went through and its reply was cut", async () => {
    const { store, server, transport } = setup();
    server.writeFromElsewhere("op1", "operation", { title: "Зарплата", amount: 100 }, 10);
    await transport.drain(store.sync());
    await store.putData("op1", "operation", { amount: 250, title: "Зарплата" });
    const first = outcome(store.sync());
    const push = await transport.next("batch");
    server.batch(push.changes!);
    await push.fail(new Error("connection reset"));
    expect((await first).error).toEqual(new Error("connection reset"));
    expect(server.records.get("op1")?.rev).toBe(2);

    const again = store.sync();
    await (await transport.next("batch")).release();
    await transport.drain(again);
    expect(store.supersededNotice).toBeNull();
    expect(store.lost).toEqual([]);
    expect(store.records.get("op1")).toMatchObject({ data: { title: "Зарплата", amount: 250 }, rev: 2 });

    // Inside a write-through the same answer is a success, not a conflict.
    await store.putData("op1", "operation", { title: "Премия", amount: 300 });
    const sent = outcome(store.sync());
    const cut = await transport.next("batch");
    server.batch(cut.changes!);
    await cut.fail(new Error("connection reset"));
    await sent;
    const through = store.writeThrough(() => store.putData("op1", "operation", { title: "Премия", amount: 300 }));
    await transport.drain(through);
    expect(store.lost).toEqual([]);
  });
});

describe("write-through", () => {
  it("returns success when the push went through and the pull after it failed", async () => {
    const { store, server, transport } = setup();
    const write = store.writeThrough(() => store.putData("n1", "note", { body: "x" }));
    await (await transport.next("batch")).release();
    await (await transport.next("changes")).fail(new Error("network"));
    await expect(write).resolves.toBeTypeOf("number");
    expect(server.records.get("n1")?.data).toEqual({ body: "x" });
  });

  it("restores the records exactly as before when it cannot push twice, and leaves nothing queued", async () => {
    const { store, server, transport } = setup();
    server.writeFromElsewhere("n1", "note", { body: "old" }, 10);
    await transport.drain(store.sync());
    const before = structuredClone(store.records.get("n1"));
    const write = outcome(
      store.writeThrough(async () => {
        await store.putData("n1", "note", { body: "new" });
        await store.putData("n2", "note", { body: "created" });
      }),
    );
    await (await transport.next("batch")).fail(new Error("offline"));
    await (await transport.next("batch")).fail(new Error("offline"));
    expect((await write).error).toEqual(new VaultNotSavedError("offline"));
    expect(store.records.get("n1")).toEqual(before);
    expect(store.records.has("n2")).toBe(false);
    expect(store.pending).toBe(0);
  });

  it("fails with a conflict and shows the server's version", async () => {
    const { store, server, transport } = setup();
    server.writeFromElsewhere("n1", "note", { body: "v1" }, 10);
    await transport.drain(store.sync());
    server.writeFromElsewhere("n1", "note", { body: "v2 elsewhere" }, 20);
    const write = store.writeThrough(() => store.putData("n1", "note", { body: "agent" }));
    await transport.drain(write.catch(() => undefined));
    await expect(write).rejects.toEqual(new VaultConflictError("conflict"));
    expect(store.records.get("n1")?.data).toEqual({ body: "v2 elsewhere" });
    // The agent's own losing write is answered by the failure, not kept for the user.
    expect(store.lost).toEqual([]);
  });

  it("joins a nested write-through to the outer one", async () => {
    const { store, transport } = setup();
    const write = store.writeThrough(async () => {
      await store.putData("a", "note", { body: "a" });
      await store.writeThrough(() => store.putData("b", "note", { body: "b" }));
    });
    const push = await transport.next("batch");
    expect(push.changes!.map((change: QueuedChange) => change.id)).toEqual(["a", "b"]);
    await push.release();
    await transport.drain(write);
  });
});

describe("erase", () => {
  it("drops the local copy only after the server erased, and keeps it when the erase failed", async () => {
    const { store, transport } = setup();
    await store.putData("a", "note", { body: "a" });
    const failed = outcome(store.erase());
    await (await transport.next("erase")).fail(new Error("offline"));
    expect((await failed).error).toEqual(new Error("offline"));
    expect(store.records.has("a")).toBe(true);
    const done = store.erase();
    await (await transport.next("erase")).release();
    await done;
    expect(store.records.size).toBe(0);
    expect(store.pending).toBe(0);
  });

  it("answers a push from before an erase as erased: the queue goes and a write-through fails", async () => {
    const { store, server, transport } = setup();
    server.writeFromElsewhere("a", "note", { body: "a" }, 1);
    await transport.drain(store.sync());
    server.erase();
    const write = store.writeThrough(() => store.putData("b", "note", { body: "b" }));
    await transport.drain(write.catch(() => undefined));
    await expect(write).rejects.toEqual(new VaultConflictError("erased"));
    expect(store.pending).toBe(0);
  });
});
