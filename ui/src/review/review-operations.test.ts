import { describe, expect, it } from "vitest";

import type { ProfileIdentity } from "../core/profile";
import { FakeNative } from "../testing/fake_native";
import { appendOlderPage, applyPage, emptyList, mergeFirstPage, readPage } from "./operation_lists";
import { actionLabel, detailLines, operationSentence, operationTexts, type SavedOperation } from "./operations";
import { retryOperation, submitOperation, type PanelActions } from "./panel_actions";
import { intentsKey, readIntents, writeIntent, type IntentStorage } from "./registration_intents";

const identity: ProfileIdentity = { server_url: "https://torvi.example.com", workspace_id: "w", user_id: "u", device_id: "d" };

describe("the review operation sentence", () => {
  it.each([
    ["stale_task_version", operationTexts.taskVersion],
    ["task_version_changed", operationTexts.taskVersion],
    ["stale_review_heads", operationTexts.target],
    ["review_target_changed", operationTexts.target],
    ["stale_review_coverage", operationTexts.target],
    ["stale_review_decision", operationTexts.decision],
    ["review_decision_conflict", operationTexts.decision],
    ["stale_thread_resolution", operationTexts.thread],
    ["stale_feedback_version", operationTexts.thread],
    ["review_decisions_unsupported", operationTexts.unsupported],
    ["unsupported_review_decisions", operationTexts.unsupported],
    ["forbidden", operationTexts.forbidden],
    ["not_authorized", operationTexts.forbidden],
    ["review_request_capacity_exceeded", operationTexts.capacity],
    ["review_decision_capacity_exceeded", operationTexts.capacity],
    ["thread_resolution_capacity_exceeded", operationTexts.capacity],
  ])("%s, whatever the error text says", (code, sentence) => {
    expect(operationSentence({ error_code: code, error: "X", state: "failed" })).toBe(sentence);
  });

  it.each([
    ["an unknown code shows the error", { error_code: "something_else", error: "The service said no.", state: "failed" }, "The service said no."],
    ["no code, pending", { state: "pending" }, operationTexts.pending],
    ["no code, failed", { state: "failed" }, operationTexts.rejected],
    ["no code, an empty error, pending", { state: "pending", error: "" }, operationTexts.pending],
  ])("%s", (_name, operation, sentence) => {
    expect(operationSentence(operation)).toBe(sentence);
  });

  it.each([
    ["request_review", "Review request"], ["decide_review", "Account decision"], ["set_thread_resolution", "Thread resolution"],
    ["publish", "Checkpoint publication"], ["comment", "Code comment"], ["register_repository", "Repository registration"],
  ])("labels %s", (kind, label) => {
    expect(actionLabel(kind)).toBe(label);
  });
});

describe("the original action details", () => {
  it.each([
    ["a review request", {
      kind: "request_review", task_id: "t1", task_version: 3,
      repository_scope: [{ disposition: "checkpoint", repository_id: "r1", checkpoint_id: "c1" },
        { disposition: "missing", repository_id: "r2", reason: "Not pushed yet" }],
      unresolved_repository_keys: [{ repository_key: "github.com/acme/docs", reason: "Not shared yet" }],
    }, ["Task t1 · version 3", "Repository r1: checkpoint c1", "Repository r2: missing, Not pushed yet", "github.com/acme/docs: Not shared yet"]],
    ["an approval with a note", { kind: "decide_review", request_id: "q1", decision: "approve", expected_previous_decision: null, note: "Looks right" },
      ["Request q1", "Approval · Previous account decision none", "Looks right"]],
    ["changes requested after a decision", { kind: "decide_review", request_id: "q1", decision: "request_changes", expected_previous_decision: "d0" },
      ["Request q1", "Changes requested · Previous account decision d0"]],
    ["a thread resolution", { kind: "set_thread_resolution", feedback_id: "f1", feedback_version: 2, expected_resolution_version: 0, note: "Done" },
      ["Feedback f1 · version 2 · resolution version 0", "Done"]],
    ["a comment", { kind: "comment", checkpoint_id: "c1", side: "new", line_start: 4, line_end: 6, body: "Rename this" },
      ["Checkpoint c1 · new lines 4–6", "Rename this"]],
    ["a publication", { kind: "publish", repository_id: "r1" }, ["Repository r1"]],
    ["a registration", { kind: "register_repository", name: "Acme", key: "github.com/acme/app" }, ["Acme · github.com/acme/app"]],
  ])("of %s", (_name, request, lines) => {
    expect(detailLines({ operation_id: "op-1", request })).toEqual(["Action op-1", ...lines]);
  });
});

const comment = { kind: "comment", task_id: "t1", checkpoint_id: "c1", side: "new", line_start: 1, line_end: 1, body: "Why?" };
const registration = { kind: "register_repository", key: "github.com/acme/new", name: "Acme New" };
const publication = { kind: "publish", task_id: "t1", repository_id: "r1" };
const op = (request: Record<string, unknown>, state: string, extra: Partial<SavedOperation> = {}): SavedOperation =>
  ({ operation_id: "op-1", state, request, ...extra });

function harness(native: FakeNative, may = true) {
  const recorded: SavedOperation[] = [];
  const errors: (string | null)[] = [];
  const busy: boolean[] = [];
  let running = false;
  const actions: PanelActions = {
    native, identity, taskId: "t1",
    mayAct: () => may && !running,
    setBusy: (value) => { running = value; busy.push(value); },
    setError: (text) => errors.push(text),
    record: (operation) => recorded.push(operation),
    current: () => true,
  };
  return { actions, recorded, errors, busy };
}

describe("panel submission", () => {
  it("records the confirmed reply of a comment", async () => {
    const native = new FakeNative().answer("mutate_review", { value: op(comment, "confirmed") });
    const h = harness(native);
    expect(await submitOperation(h.actions, comment, "op-1")).toEqual(op(comment, "confirmed"));
    expect(native.callsOf("mutate_review")[0]!.args).toEqual({ profile: identity, request: comment, operationId: "op-1" });
    expect(h.recorded).toEqual([op(comment, "confirmed")]);
    expect(h.errors).toEqual([null]);
    expect(h.busy).toEqual([true, false]);
  });

  it.each([
    ["with its error", op(comment, "pending", { error: "Cannot reach the workspace service." }), "Cannot reach the workspace service."],
    ["without one", op(comment, "pending"), operationTexts.unconfirmed],
  ])("shows an unconfirmed reply's outcome %s", async (_name, reply, shown) => {
    const h = harness(new FakeNative().answer("mutate_review", { value: reply }));
    await submitOperation(h.actions, comment, "op-1");
    expect(h.errors).toEqual([null, shown]);
  });

  it("records a registration as pending before sending it, and looks it up among registrations", async () => {
    const native = new FakeNative().answer("mutate_review", { failure: "The service is down." })
      .answer("review_registration_operation", { value: op(registration, "pending", { error: "Retained." }) });
    const h = harness(native);
    const result = await submitOperation(h.actions, registration, "op-1");
    expect(h.recorded).toEqual([op(registration, "pending"), op(registration, "pending", { error: "Retained." })]);
    expect(result).toEqual(op(registration, "pending", { error: "Retained." }));
    expect(native.callsOf("review_registration_operation")[0]!.args).toEqual({ profile: identity, operationId: "op-1" });
    expect(native.names()).not.toContain("review_operation");
  });

  it.each([
    ["kept: the kept operation", { value: op(comment, "failed", { error: "Rejected." }) }, op(comment, "failed", { error: "Rejected." })],
    ["not kept: a pending entry that replays it", { value: null }, op(comment, "pending", { error: operationTexts.notKept })],
  ])("after a failed send, a comment that is %s", async (_name, lookup, recorded) => {
    const native = new FakeNative().answer("mutate_review", { failure: "The service is down." }).answer("review_operation", lookup);
    const h = harness(native);
    expect(await submitOperation(h.actions, comment, "op-1")).toEqual(recorded);
    expect(native.callsOf("review_operation")[0]!.args).toEqual({ profile: identity, taskId: "t1", operationId: "op-1" });
    expect(h.errors).toEqual([null, "The service is down."]);
    expect(h.recorded).toEqual([recorded]);
  });

  it("gives no result when the lookup fails too, and shows the fallback for a failure that is no sentence", async () => {
    const native = new FakeNative().answer("mutate_review", { failure: new Error("channel") })
      .answer("review_operation", { failure: "Lookup failed." });
    const h = harness(native);
    expect(await submitOperation(h.actions, comment, "op-1")).toBeNull();
    expect(h.errors).toEqual([null, "The action could not be completed. Your draft is retained."]);
    expect(h.recorded).toEqual([]);
    expect(h.busy).toEqual([true, false]);
  });

  it("does nothing unless the panel may act", async () => {
    const native = new FakeNative();
    const h = harness(native, false);
    expect(await submitOperation(h.actions, comment, "op-1")).toBeNull();
    expect(await retryOperation(h.actions, op(comment, "pending"))).toBeNull();
    expect(native.calls).toEqual([]);
    expect(h.busy).toEqual([]);
  });
});

describe("panel retry", () => {
  it.each([
    ["a comment not kept is sent again unchanged", comment, null, "mutate_review"],
    ["a kept comment is retried", comment, op(comment, "pending"), "retry_review_operation"],
    ["a registration not kept is sent again unchanged", registration, null, "mutate_review"],
    ["a kept registration is retried", registration, op(registration, "pending"), "retry_review_operation"],
    ["a publication not kept is never sent again", publication, null, "retry_review_operation"],
    ["a kept publication is retried", publication, op(publication, "pending"), "retry_review_operation"],
  ])("%s", async (_name, request, kept, sent) => {
    const lookup = request.kind === "register_repository" ? "review_registration_operation" : "review_operation";
    const native = new FakeNative().answer(lookup, { value: kept })
      .always("mutate_review", { value: op(request, "confirmed") })
      .always("retry_review_operation", { value: op(request, "confirmed") });
    const h = harness(native);
    expect(await retryOperation(h.actions, op(request, "pending"))).toEqual(op(request, "confirmed"));
    expect(native.names()).toEqual([lookup, sent]);
    const args = native.callsOf(sent)[0]!.args;
    expect(args).toEqual(sent === "mutate_review"
      ? { profile: identity, request, operationId: "op-1" } : { profile: identity, operationId: "op-1" });
    expect(h.recorded).toEqual([op(request, "confirmed")]);
  });

  it("looks the operation up once more after a failed retry and records what is kept", async () => {
    const native = new FakeNative().answer("review_operation", { value: op(comment, "pending") },
      { value: op(comment, "failed", { error: "Rejected." }) })
      .answer("retry_review_operation", { failure: "The service is down." });
    const h = harness(native);
    expect(await retryOperation(h.actions, op(comment, "pending"))).toEqual(op(comment, "failed", { error: "Rejected." }));
    expect(h.errors).toEqual([null, "The service is down."]);
    expect(native.names()).toEqual(["review_operation", "retry_review_operation", "review_operation"]);
  });

  it("sends nothing when the first lookup fails", async () => {
    const native = new FakeNative().answer("review_operation", { failure: "Lookup failed." }, { failure: "Lookup failed." });
    const h = harness(native);
    expect(await retryOperation(h.actions, op(comment, "pending"))).toBeNull();
    expect(native.names()).toEqual(["review_operation", "review_operation"]);
    expect(h.errors).toEqual([null, "Lookup failed."]);
  });
});

class MemoryStorage implements IntentStorage {
  readonly items = new Map<string, string>();
  getItem(key: string) { return this.items.get(key) ?? null; }
  setItem(key: string, value: string) { this.items.set(key, value); }
}

describe("the registration intents", () => {
  const reg = (id: string, state: string) => ({ operation_id: id, state, request: registration });

  it("puts a pending one first and removes a settled one", () => {
    const storage = new MemoryStorage();
    writeIntent(identity, reg("a", "pending"), storage);
    writeIntent(identity, reg("b", "pending"), storage);
    expect(readIntents(identity, storage).map((o) => o.operation_id)).toEqual(["b", "a"]);
    writeIntent(identity, reg("a", "pending"), storage);
    expect(readIntents(identity, storage).map((o) => o.operation_id)).toEqual(["a", "b"]);
    writeIntent(identity, reg("a", "confirmed"), storage);
    writeIntent(identity, reg("b", "failed"), storage);
    expect(readIntents(identity, storage)).toEqual([]);
  });

  it("keeps them under the identity's JSON text and reads only registrations with an id", () => {
    const storage = new MemoryStorage();
    storage.setItem(intentsKey(identity), JSON.stringify([
      reg("a", "pending"), { operation_id: "c", state: "pending", request: comment }, { state: "pending", request: registration },
      { operation_id: 7, state: "pending", request: registration }, "text", null,
    ]));
    expect(intentsKey(identity)).toBe(`torvi-registration-intents:${JSON.stringify(identity)}`);
    expect(readIntents(identity, storage)).toEqual([reg("a", "pending")]);
    writeIntent(identity, { operation_id: "c2", state: "pending", request: comment }, storage);
    expect(readIntents(identity, storage)).toEqual([reg("a", "pending")]);
  });

  it.each([
    ["not JSON", "{"], ["not a list", '{"a":1}'],
  ])("reads unreadable storage (%s) as empty", (_name, stored) => {
    const storage = new MemoryStorage();
    storage.setItem(intentsKey(identity), stored);
    expect(readIntents(identity, storage)).toEqual([]);
  });

  it("reads a storage that throws as empty and ignores its write failures", () => {
    const throwing: IntentStorage = {
      getItem: () => { throw new Error("denied"); },
      setItem: () => { throw new Error("full"); },
    };
    expect(readIntents(identity, throwing)).toEqual([]);
    expect(() => writeIntent(identity, reg("a", "pending"), throwing)).not.toThrow();
  });
});

describe("the operation pages", () => {
  const o = (id: string, state = "pending") => ({ operation_id: id, state, request: comment });

  it("puts the first page in front, its entries replacing those listed", () => {
    expect(mergeFirstPage([o("a"), o("b"), o("c")], [o("d"), o("b", "failed")]))
      .toEqual([o("d"), o("b", "failed"), o("a"), o("c")]);
  });

  it("appends an older page, skipping ids already listed", () => {
    expect(appendOlderPage([o("a", "failed"), o("b")], [o("a"), o("c"), o("c")])).toEqual([o("a", "failed"), o("b"), o("c")]);
  });

  it("takes the reply's cursor", () => {
    const first = applyPage(emptyList(), { operations: [o("a")], next_before: 12 }, false);
    expect(first).toEqual({ items: [o("a")], nextBefore: 12 });
    expect(applyPage(first, { operations: [o("b")], next_before: null }, true)).toEqual({ items: [o("a"), o("b")], nextBefore: null });
  });

  it.each([
    ["operations not a list", { operations: {}, next_before: null }],
    ["no operations", { next_before: 3 }],
    ["no object", null],
  ])("reads a reply with %s as no page", (_name, reply) => {
    expect(readPage(reply)).toBeNull();
  });
});
