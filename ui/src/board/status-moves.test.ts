import { describe, expect, it } from "vitest";

import { FakeNative, type Answer } from "../testing/fake_native";
import { profile, task } from "../testing/group_fixture";
import {
  buildMoveRequest, moveTexts, StatusMoveStore, storageKey, type EditOperation, type IntentStorage, type MoveIntent,
} from "./status_moves";

class MemoryStorage implements IntentStorage {
  readonly items = new Map<string, string>();
  failWrites = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error("quota");
    this.items.set(key, value);
  }
}

const assigned = task("t1", "todo", 4, { assignee_user_id: "user-0001", title: "Fix login", description: "Brief" });
const intent = (operation_id: string, status: MoveIntent["request"]["status"] = "in_progress"): MoveIntent => {
  const built = buildMoveRequest(assigned, status, "Waiting");
  if (!built.ok) throw new Error(built.error);
  return { task_id: "t1", operation_id, request: built.request };
};
const op = (operation_id: string, state: EditOperation["state"], extra: Partial<EditOperation> = {}): EditOperation =>
  ({ operation_id, task_id: "t1", state, ...extra });
const page = (operations: EditOperation[], next_before: number | null = null): Answer =>
  ({ value: { operations, next_before } });

function storeWith(stored: string | null, native = new FakeNative(), storage = new MemoryStorage()) {
  if (stored !== null) storage.items.set(storageKey(profile), stored);
  return { store: new StatusMoveStore(native, profile, storage), native, storage };
}

describe("the stored form", () => {
  it.each([
    ["not a list", JSON.stringify({ task_id: "t1" })],
    ["not JSON", "{"],
    ["an entry without task_id", JSON.stringify([{ operation_id: "a", request: { status: "todo" } }])],
    ["an entry without a request", JSON.stringify([{ operation_id: "a", task_id: "t1" }])],
    ["a status outside the five", JSON.stringify([{ ...intent("a"), request: { ...intent("a").request, status: "archived" } }])],
  ])("%s pauses moving", async (_name, stored) => {
    const { store, native } = storeWith(stored);
    expect(store.storageError).toBe(true);
    expect(store.error).toBe(moveTexts.unreadable);
    await store.reconcile();
    expect(await store.move(intent("b"))).toBeNull();
    expect(native.calls).toEqual([]);
  });

  it("reads a valid list of intents", () => {
    const { store } = storeWith(JSON.stringify([intent("a")]));
    expect(store.storageError).toBe(false);
    expect(store.intents).toEqual([intent("a")]);
  });
});

describe("the move request", () => {
  it.each([
    ["an unassigned task", task("t2"), "todo", "", moveTexts.noAssignee],
    ["a blank reason", assigned, "blocked", "  ", moveTexts.noReason],
    ["a 1,025-byte reason", assigned, "blocked", "r".repeat(1025), moveTexts.badReason],
    ["a reason with a control character", assigned, "blocked", "a\u0007b", moveTexts.badReason],
  ] as const)("refuses %s", (_name, item, status, reason, error) => {
    expect(buildMoveRequest(item, status, reason)).toEqual({ ok: false, error });
  });

  it("carries the task's version and texts, and the reason only when blocked", () => {
    expect(buildMoveRequest(assigned, "blocked", "r".repeat(1024))).toEqual({ ok: true, request: {
      expected_version: 4, title: "Fix login", description: "Brief", acceptance_criteria: "",
      assignee_user_id: "user-0001", status: "blocked", blocked_reason: "r".repeat(1024),
    } });
    expect(buildMoveRequest(assigned, "done", "ignored")).toMatchObject({ ok: true, request: { blocked_reason: null } });
  });
});

describe("reconcile", () => {
  it("stops on a repeating cursor", async () => {
    const native = new FakeNative().answer("task_edit_operations", page([], 9), page([], 9));
    const { store } = storeWith(null, native);
    await store.reconcile();
    expect(store.ready).toBe(false);
    expect(store.error).toBe(moveTexts.repeated);
  });

  it("gives up after 100 pages", async () => {
    let cursor = 1000;
    const native = new FakeNative();
    for (let i = 0; i < 100; ++i) native.answer("task_edit_operations", page([], --cursor));
    const { store } = storeWith(null, native);
    await store.reconcile();
    expect(native.callsOf("task_edit_operations")).toHaveLength(100);
    expect(store.error).toBe(moveTexts.tooLarge);
  });

  it("never shows a confirmed operation as pending again, even from an older page", async () => {
    const native = new FakeNative().answer("task_edit_operations",
      page([op("a", "confirmed"), op("x", "pending", { task_id: "t9" })], 5), page([op("a", "pending")]));
    const { store } = storeWith(JSON.stringify([intent("a")]), native);
    await store.reconcile();
    expect(store.ready).toBe(true);
    expect(store.operations).toEqual([op("a", "confirmed"), op("x", "pending", { task_id: "t9" })]);
    native.answer("task_edit_operations", page([op("a", "pending"), op("x", "confirmed", { task_id: "t9" })]));
    await store.reconcile();
    expect(store.operations).toEqual([op("a", "confirmed")]);
    expect([...store.terminalIds].sort()).toEqual(["a", "x"]);
  });

  it("drops the result of an older generation", async () => {
    const native = new FakeNative().answer("task_edit_operations", page([op("old", "pending")]), page([]));
    const { store } = storeWith(null, native);
    const first = store.reconcile();
    const second = store.reconcile();
    await Promise.all([first, second]);
    expect(store.operations).toEqual([]);
    expect(store.loading).toBe(false);
  });
});

describe("moving", () => {
  async function readyStore(storage = new MemoryStorage()) {
    const native = new FakeNative().always("task_edit_operations", page([]));
    const made = storeWith(null, native, storage);
    await made.store.reconcile();
    return made;
  }

  it("stores the intent before sending it", async () => {
    const { store, native, storage } = await readyStore();
    native.answer("update_task", { value: op("a", "confirmed") });
    expect(await store.move(intent("a"))).toEqual(op("a", "confirmed"));
    expect(JSON.parse(storage.items.get(storageKey(profile))!)).toEqual([intent("a")]);
    expect(native.callsOf("update_task")[0]!.args).toEqual({
      profile, taskId: "t1", operationId: "a", request: intent("a").request,
    });
    expect(store.terminalIds.has("a")).toBe(true);
  });

  it("sends nothing when the intent cannot be written", async () => {
    const storage = new MemoryStorage();
    const { store, native } = await readyStore(storage);
    storage.failWrites = true;
    expect(await store.move(intent("a"))).toBeNull();
    expect(store.error).toBe(moveTexts.notSaved);
    expect(native.callsOf("update_task")).toEqual([]);
    expect(store.intents).toEqual([]);
  });

  it("keeps the intent of an unconfirmed move and retries it under the same operation id", async () => {
    const { store, native } = await readyStore();
    native.answer("update_task", { failure: "Cannot reach the workspace service." })
      .answer("task_edit_operations", page([op("a", "pending")]))
      .answer("retry_task_edit", { value: op("a", "confirmed") });
    expect(await store.move(intent("a"))).toBeNull();
    expect(store.error).toBe(moveTexts.notConfirmed);
    expect(store.operations).toEqual([op("a", "pending")]);
    expect(store.ready).toBe(true);
    expect(await store.move(intent("a"), true)).toEqual(op("a", "confirmed"));
    expect(native.callsOf("retry_task_edit")[0]!.args).toEqual({ profile, operationId: "a" });
    expect(store.intents).toEqual([intent("a")]);
  });

  it("clears a settled intent only, and keeps it when the write fails", async () => {
    const storage = new MemoryStorage();
    const { store, native } = await readyStore(storage);
    native.answer("update_task", { value: op("a", "failed") }, { value: op("b", "pending") });
    await store.move(intent("a"));
    await store.move(intent("b"));
    expect(store.clearIntent("b")).toBe(false);
    storage.failWrites = true;
    expect(store.clearIntent("a")).toBe(false);
    expect(store.storageError).toBe(true);
    expect(store.error).toBe(moveTexts.notCleared);
    expect(store.intents.map((i) => i.operation_id)).toEqual(["a", "b"]);
  });
});
