import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { connectedView, identity } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { drawPanel, panelNative, settle, summary } from "../testing/review_fixture";
import type { Snapshot } from "./checkpoints";
import { commentRequest, commentTexts, postable, rangeText, restoredDraft, settleDrafts } from "./code_comment";
import { DiffHarness, type HarnessState } from "../testing/diff_harness";
import type { CommentDraft } from "./diff_selection";
import { operationTexts, type SavedOperation } from "./operations";

beforeEach(() => {
  followMotion(new MotionSource(true));
  sessionStorage.clear();
  localStorage.clear();
});
afterEach(() => cleanup());

const draft = (extra: Partial<CommentDraft> = {}): CommentDraft => ({
  body: "  Check this\r\nplease ", range: { side: "new", start: 12, end: 15 }, taskVersion: 3, operationId: "op-1",
  submitted: false, checkpointId: "c1", comparison: "task", fileIndex: 2, ...extra,
});

describe("the comment request", () => {
  it.each([
    ["a new-side range, the body as typed", {}, { side: "new", line_start: 12, line_end: 15, body: "  Check this\r\nplease " }],
    ["an old-side line of the previous comparison", { range: { side: "old", start: 7, end: 7 }, comparison: "previous" },
      { side: "old", line_start: 7, line_end: 7, comparison: "previous" }],
    ["the draft's task version, not the task's", { taskVersion: 1 }, { task_version: 1 }],
  ] as const)("%s", (_name, change, expected) => {
    expect(commentRequest(draft(change as Partial<CommentDraft>), "t1")).toEqual({
      kind: "comment", task_id: "t1", task_version: 3, checkpoint_id: "c1", comparison: "task", file_index: 2,
      side: "new", line_start: 12, line_end: 15, body: "  Check this\r\nplease ", ...expected,
    });
  });

  it.each([
    ["a written draft", {}, 3, true, true],
    ["a body of spaces and line ends only", { body: "  \n\t " }, 3, true, false],
    ["an empty body", { body: "" }, 3, true, false],
    ["4096 bytes", { body: "é".repeat(2048) }, 3, true, true],
    ["4097 bytes", { body: "é".repeat(2048) + "a" }, 3, true, false],
    ["a saved submission", { submitted: true }, 3, true, false],
    ["another task version", {}, 4, true, false],
    ["a panel that may not act", {}, 3, false, false],
  ] as const)("posting %s: %s", (_name, change, version, mayAct, allowed) => {
    expect(postable(draft(change), version, mayAct)).toBe(allowed);
  });

  it.each([
    ["one line", { side: "new", start: 12, end: 12 }, `New lines 12 · ${"d".repeat(8)}`],
    ["a range on the old side", { side: "old", start: 3, end: 9 }, `Old lines 3–9 · ${"b".repeat(8)}`],
  ] as const)("the range line of %s", (_name, range, text) => {
    expect(rangeText(range, { base_revision: "b".repeat(40), head_revision: "d".repeat(40) })).toBe(text);
  });
});

describe("settling a draft by its recorded operation", () => {
  const drafts = { a: draft({ submitted: true }), b: draft({ operationId: "op-2", body: "other" }) };
  const operation = (state: string, id = "op-1"): SavedOperation => ({ operation_id: id, state, request: { kind: "comment" } });
  it.each([
    ["confirmed empties it under a new id", operation("confirmed"), { body: "", submitted: false, operationId: "op-new" }],
    ["failed reopens it with its body under a new id", operation("failed"),
      { body: "  Check this\r\nplease ", submitted: false, operationId: "op-new" }],
    ["pending keeps it submitted", operation("pending"), { body: "  Check this\r\nplease ", submitted: true, operationId: "op-1" }],
    ["another id leaves it", operation("confirmed", "op-9"), { body: "  Check this\r\nplease ", submitted: true, operationId: "op-1" }],
  ])("%s", (_name, op, expected) => {
    const settled = settleDrafts(drafts, op, () => "op-new");
    expect(settled.a).toMatchObject(expected);
    expect(settled.b).toBe(drafts.b);
  });

  it.each([
    ["a pending one stays submitted under its id", "pending", { submitted: true, operationId: "op-1" }],
    ["a failed one is editable under a new id", "failed", { submitted: false, operationId: "op-new" }],
  ])("restoring a saved comment: %s", (_name, state, expected) => {
    const request = commentRequest(draft({ comparison: "previous" }), "t1");
    const restored = restoredDraft({ operation_id: "op-1", state, request }, () => "op-new");
    expect(restored?.key).toBe("c1:previous:2");
    expect(restored?.draft).toEqual({ ...draft({ comparison: "previous" }), ...expected });
  });
});

const snapshot: Snapshot = {
  task: { base_revision: "b".repeat(40), head_revision: "d".repeat(40), files: [
    { new_path: "a.ts", old_path: "a.ts", status: "modified",
      hunks: [{ old_start: 1, old_count: 2, new_start: 1, new_count: 2,
        lines: [{ kind: "context", text: "a" }, { kind: "context", text: "b" }] }] },
  ] },
  previous: null,
};

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const area = () => screen.getByRole("textbox", { name: commentTexts.label }) as HTMLTextAreaElement;

describe("the composer", () => {
  it.each([
    ["spaces only", "    ", "Team feedback · 4 / 4096 bytes"],
    ["4,097 bytes", "€".repeat(1365) + "ab", "Team feedback · 4097 / 4096 bytes"],
  ])("cannot post a body of %s and shows its byte count", async (_name, body, footer) => {
    render(<DiffHarness snapshot={snapshot} />);
    expect(screen.getByText(commentTexts.hint)).toBeTruthy();
    await act(async () => { button("New line 2").click(); });
    expect(screen.getByText(`New lines 2 · ${"d".repeat(8)}`)).toBeTruthy();
    await act(async () => { fireEvent.input(area(), { target: { value: body } }); });
    expect(screen.getByText(footer)).toBeTruthy();
    expect(button(commentTexts.post).disabled).toBe(true);
    await act(async () => { fireEvent.input(area(), { target: { value: "Fine now" } }); });
    expect(button(commentTexts.post).disabled).toBe(false);
  });

  it("blocks posting after the task changed until the current version is taken under a new id", async () => {
    const seen = { state: null as unknown as HarnessState };
    const drawn = render(<DiffHarness snapshot={snapshot} taskVersion={3} seen={seen} />);
    await act(async () => { button("Old line 1").click(); });
    await act(async () => { fireEvent.input(area(), { target: { value: "Why?" } }); });
    const before = seen.state.drafts["c1:task:0"]!.operationId;
    drawn.rerender(<DiffHarness snapshot={snapshot} taskVersion={4} seen={seen} />);
    expect(screen.getByText(commentTexts.contextChanged)).toBeTruthy();
    expect(button(commentTexts.post).disabled).toBe(true);
    await act(async () => { button(commentTexts.useCurrent).click(); });
    expect(screen.queryByText(commentTexts.contextChanged)).toBeNull();
    expect(button(commentTexts.post).disabled).toBe(false);
    const after = seen.state.drafts["c1:task:0"]!;
    expect(after.taskVersion).toBe(4);
    expect(after.operationId).not.toBe(before);
    expect(after.range).toEqual({ side: "old", start: 1, end: 1 });
    expect(after.body).toBe("Why?");
  });
});

describe("posting a code comment from the panel", () => {
  const head = summary("c2");
  const openDiff = async (native: ReturnType<typeof panelNative>) => {
    drawPanel(native, connectedView());
    await settle();
    await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
    await settle();
    await act(async () => { button("New line 4").click(); });
    await act(async () => { fireEvent.click(button("New line 5"), { shiftKey: true }); });
    await act(async () => { area().focus(); fireEvent.input(area(), { target: { value: " Rename\r\nthis " } }); });
  };
  // The native side's mutate_review: each call takes the next outcome, a saved operation of the
  // id it was sent under, or a failure sentence.
  const mutations = (native: ReturnType<typeof panelNative>, ...outcomes: ({ state: string } | { failure: string })[]) => {
    const invoke = native.invoke.bind(native);
    native.invoke = (<T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (name !== "mutate_review") return invoke<T>(name, args);
      native.calls.push({ name, args });
      const outcome = outcomes.shift()!;
      if ("failure" in outcome) return Promise.reject(outcome.failure);
      return Promise.resolve({ operation_id: args.operationId, state: outcome.state, request: args.request } as T);
    }) as typeof native.invoke;
  };
  const sentRequest = (native: ReturnType<typeof panelNative>, at = 0) => native.callsOf("mutate_review")[at]!.args;

  it("sends the draft with Ctrl+Enter (not Meta+Enter), empties it when confirmed, and gives the text area its focus back", async () => {
    const native = panelNative({ heads: [head] });
    mutations(native, { state: "confirmed" });
    await openDiff(native);
    expect(screen.getByRole("button", { name: commentTexts.post }).getAttribute("aria-keyshortcuts")).toBe("Control+Enter");
    await act(async () => { fireEvent.keyDown(area(), { key: "Enter", metaKey: true }); });
    await settle();
    expect(native.callsOf("mutate_review")).toEqual([]);
    await act(async () => { fireEvent.keyDown(area(), { key: "Enter", ctrlKey: true }); });
    await settle();
    const args = sentRequest(native);
    expect(args.profile).toEqual(identity);
    expect(args.request).toEqual({
      kind: "comment", task_id: "t1", task_version: 3, checkpoint_id: "c2", comparison: "task", file_index: 0,
      side: "new", line_start: 4, line_end: 5, body: " Rename\r\nthis ",
    });
    expect(args.operationId).toMatch(/^[0-9a-f-]{36}$/);
    expect(area().value).toBe("");
    expect(document.activeElement).toBe(area());
    expect(screen.getByText("Selected new-side lines 4 to 5.")).toBeTruthy();
  });

  it("keeps a comment whose reply was lost submitted until its retry confirms it under the same id", async () => {
    const native = panelNative({ heads: [head] });
    mutations(native, { failure: "The service did not answer." }, { state: "confirmed" });
    native.always("review_operation", { value: null });
    await openDiff(native);
    await act(async () => { button(commentTexts.post).click(); });
    await settle();
    const first = sentRequest(native);
    expect(screen.getByText(commentTexts.saved)).toBeTruthy();
    expect(area().disabled).toBe(true);
    expect(button("New line 4").disabled).toBe(true);
    expect(screen.getByText(operationTexts.notKept)).toBeTruthy();
    await act(async () => { button(commentTexts.reconcile).click(); });
    await settle();
    expect(native.callsOf("review_operation").at(-1)!.args)
      .toEqual({ profile: identity, taskId: "t1", operationId: first.operationId });
    expect(screen.getByText(commentTexts.saved)).toBeTruthy();
    await act(async () => { button("Retry saved operation").click(); });
    await settle();
    expect(sentRequest(native, 1)).toEqual(first);
    expect(screen.queryByText(commentTexts.saved)).toBeNull();
    expect(screen.queryByRole("button", { name: commentTexts.reconcile })).toBeNull();
    expect(area().value).toBe("");
  });
});
