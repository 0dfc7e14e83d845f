import { act, cleanup, fireEvent, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { Deferred, flush, type FakeNative } from "../testing/fake_native";
import { backToTasks, connectedView, emitView, frameNative, me, openFirstTaskDiscussion, openTask, other, startFrame } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import {
  bodyProblem, discussionTexts, feedbackBody, keepsReveal, returnsFocus, revealTarget,
} from "./discussion";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const comment = (id: string, extra: Record<string, unknown> = {}) => ({
  id, task_id: "t1", version: 1, body: `Comment ${id}`, author_user_id: other, created_sequence: 1, ...extra,
});

describe("the text as it is sent", () => {
  it.each([
    ["surrounding blanks trimmed", "  \n Ship it \t\n", "Ship it"],
    ["line ends normalised", "one\r\ntwo\rthree\n", "one\ntwo\nthree"],
    ["a carriage return before the end", "done\r", "done"],
    ["blanks only", " \r\n\t ", ""],
  ])("%s", (_name, typed, sent) => {
    expect(feedbackBody(typed)).toBe(sent);
  });

  it.each([
    ["16,384 ASCII bytes", "a".repeat(16384), null],
    ["16,384 bytes inside blanks", `  ${"a".repeat(16384)}  `, null],
    ["6,000 three-byte characters", "€".repeat(6000), discussionTexts.tooLong],
    ["16,383 bytes and a two-byte character", "a".repeat(16383) + "é", discussionTexts.tooLong],
  ])("%s", (_name, typed, problem) => {
    expect(bodyProblem(typed)).toBe(problem);
  });
});

describe("the posted comment's reveal and the focus return", () => {
  const posting = { operationId: "op-1" };
  const pending = [{ id: "op-1", task_id: "t1" }];
  it.each([
    ["its receipt's card", ["f9"], [{ operation_id: "op-1", task_id: "t1", feedback_id: "f9" }], pending, { kind: "feedback", id: "f9" }],
    ["its queued card before the receipt", ["f1"], [], pending, { kind: "queued", id: "op-1" }],
    ["a receipt of another task is not it", ["f9"], [{ operation_id: "op-1", task_id: "t2", feedback_id: "f9" }], pending, { kind: "queued", id: "op-1" }],
    ["a receipt whose card is not shown yet", [], [{ operation_id: "op-1", task_id: "t1", feedback_id: "f9" }], pending, { kind: "queued", id: "op-1" }],
    ["nothing yet", [], [], [], null],
  ])("reveals %s", (_name, ids, receipts, queued, target) => {
    expect(revealTarget(ids, receipts, queued, posting, "t1")).toEqual(target);
  });

  it.each([
    ["everything untouched", { reveal: true, restoreFocus: true, scrollUntouched: true }, true],
    ["a failed post", { reveal: false, restoreFocus: true, scrollUntouched: true }, false],
    ["the reader scrolled", { reveal: true, restoreFocus: true, scrollUntouched: false }, false],
    ["the reader moved focus", { reveal: true, restoreFocus: false, scrollUntouched: true }, false],
  ])("keeps the reveal with %s: %s", (_name, record, kept) => {
    expect(keepsReveal(record)).toBe(kept);
  });

  it.each([
    ["focus on the body", true, "body", true, true],
    ["focus in the composer", true, "composer", true, true],
    ["focus moved elsewhere", true, "elsewhere", true, false],
    ["the reader pressed Tab", false, "body", true, false],
    ["a composer that cannot be used", true, "body", false, false],
  ] as const)("returns focus with %s", (_name, restoreFocus, where, usable, returned) => {
    expect(returnsFocus({ restoreFocus }, where, usable)).toBe(returned);
  });
});

describe("the pane", () => {
  let native: FakeNative;

  beforeEach(() => followMotion(new MotionSource(false)));

  async function openDiscussion(view: ClientView) {
    native = frameNative(view).always("release_query", { value: { data: { items: [] }, stale: false, error: null } });
    await openFirstTaskDiscussion(native);
  }

  const pane = () => screen.getByRole("complementary", { name: "Task feedback" });
  const area = () => within(pane()).getByLabelText("Feedback") as HTMLTextAreaElement;
  const send = () => within(pane()).getByRole("button", { name: "Post comment" }) as HTMLButtonElement;

  it("shows the cards in the view's order, then the queued comments, and retries a failed one", async () => {
    const view = connectedView({
      feedback: [comment("b", { created_sequence: 9 }), comment("a", { created_sequence: 1, author_user_id: me }), comment("x", { task_id: "t2" })],
      pending: [
        { id: "p1", task_id: "t1", body: "Queued one", state: "pending", error: null },
        { id: "p2", task_id: "t1", body: "Refused one", state: "failed", error: "The service refused this comment." },
      ],
    });
    await openDiscussion(view);
    const articles = within(pane()).getAllByRole("article");
    expect(articles.map((a) => a.querySelector(".card-body")!.textContent)).toEqual(["Comment b", "Comment a", "Queued one", "Refused one"]);
    expect(articles.map((a) => a.querySelector(".card-author")!.textContent)).toEqual(["Account 22222222", "You", "You", "You"]);
    expect(articles[2]!.textContent).toContain("Pending sync");
    expect(articles[2]!.textContent).toContain(discussionTexts.waiting);
    expect(within(articles[2]!).queryByRole("button", { name: "Retry sync" })).toBeNull();
    expect(articles[3]!.textContent).toContain("Sync failed");
    expect(articles[3]!.textContent).toContain(discussionTexts.retained);
    expect(articles[3]!.textContent).toContain("The service refused this comment.");
    native.answer("retry_sync", { value: view });
    await act(async () => {
      within(articles[3]!).getByRole("button", { name: "Retry sync" }).click();
      await flush(10);
    });
    expect(native.names()).toContain("retry_sync");
    expect(area().placeholder).toBe(discussionTexts.placeholderThread);
  });

  it.each([
    ["an empty thread", {}, discussionTexts.placeholderEmpty, false],
    ["a disconnected workspace", { connection: "disconnected" }, discussionTexts.placeholderOff, true],
    ["an unauthorized one", { connection: "unauthorized" }, discussionTexts.placeholderOff, true],
    ["an offline one", { connection: "offline" }, discussionTexts.placeholderEmpty, false],
  ])("with %s", async (_name, extra, placeholder, disabled) => {
    await openDiscussion(connectedView(extra as Partial<ClientView>));
    expect(area().placeholder).toBe(placeholder);
    expect(area().disabled).toBe(disabled);
    expect(area().maxLength).toBe(16384);
    if (!disabled && !(extra as { connection?: string }).connection) {
      expect(within(pane()).getByText(discussionTexts.emptyHeading)).toBeTruthy();
    }
    expect(within(pane()).queryByText(discussionTexts.offlineNote) !== null).toBe((extra as { connection?: string }).connection === "offline");
  });

  it.each([
    ["the assignee without an active binding", {}, discussionTexts.connect],
    ["an active binding", { bindings: [{ id: "b1", task_id: "t1", generation: 1, session_id: "s" }] }, discussionTexts.tracked],
    ["an inactive binding", { bindings: [{ id: "b1", task_id: "t1", generation: 1, session_id: "s", active: false }] }, discussionTexts.connect],
    ["another's task", { tasks: [{ id: "t1", title: "First task", version: 1, assignee_user_id: other }] }, discussionTexts.noAgent],
  ])("notes %s", async (_name, extra, note) => {
    await openDiscussion(connectedView(extra as Partial<ClientView>));
    expect(within(pane()).getByText(note)).toBeTruthy();
    if (note === discussionTexts.connect) {
      await act(() => within(pane()).getByRole("button", { name: note }).click());
      expect(document.querySelector("#tab-overview")!.getAttribute("aria-selected")).toBe("true");
    }
  });

  it("posts the trimmed text with Ctrl+Enter (not Meta+Enter), reads Posting… meanwhile, clears the text and returns focus", async () => {
    const reply = new Deferred();
    await openDiscussion(connectedView());
    native.answer("add_feedback", reply);
    area().focus();
    await act(() => { fireEvent.input(area(), { target: { value: "  First line\r\nsecond  \n" } }); });
    expect(send().title).toBe("Post comment (Ctrl+Enter)");
    expect(send().getAttribute("aria-keyshortcuts")).toBe("Control+Enter");
    await act(async () => {
      fireEvent.keyDown(area(), { key: "Enter", metaKey: true });
      await flush(5);
    });
    expect(native.callsOf("add_feedback")).toEqual([]);
    await act(async () => {
      fireEvent.keyDown(area(), { key: "Enter", ctrlKey: true });
      await flush(5);
    });
    expect(send().textContent).toBe("Posting…");
    const [call] = native.callsOf("add_feedback");
    expect(call!.args).toEqual({ taskId: "t1", body: "First line\nsecond", operationId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    await act(async () => {
      reply.resolve(connectedView({ pending: [{ id: call!.args.operationId, task_id: "t1", body: "First line\nsecond", state: "pending" }] }));
      await flush(10);
    });
    await act(() => flush(10));
    expect(area().value).toBe("");
    expect(send().textContent).toBe("Post comment");
    expect(document.activeElement).toBe(area());
    expect([...pane().querySelectorAll(".queued-card .card-body")].map((b) => b.textContent)).toEqual(["First line\nsecond"]);
  });

  it("stays writable while its post runs and keeps what was typed after the click", async () => {
    const reply = new Deferred();
    await openDiscussion(connectedView());
    native.answer("add_feedback", reply);
    await act(() => { fireEvent.input(area(), { target: { value: "Caption typed " } }); });
    await act(async () => {
      send().click();
      await flush(5);
    });
    expect(area().disabled).toBe(false);
    await act(() => { fireEvent.input(area(), { target: { value: "Caption typed quickly then posted" } }); });
    const [call] = native.callsOf("add_feedback");
    expect(call!.args.body).toBe("Caption typed");
    await act(async () => {
      reply.resolve(connectedView({ pending: [{ id: call!.args.operationId, task_id: "t1", body: "Caption typed", state: "pending" }] }));
      await flush(10);
    });
    expect(area().value).toBe(" quickly then posted");
    // The draft kept for the task is what the field holds: it is there after another task.
    await backToTasks();
    await openTask("Second task");
    await backToTasks();
    await openTask("First task");
    await act(async () => {
      (document.querySelector("#tab-discussion") as HTMLButtonElement).click();
      await flush(10);
    });
    expect(area().value).toBe(" quickly then posted");
  });

  it("keeps the text when posting fails", async () => {
    await openDiscussion(connectedView());
    native.answer("add_feedback", { failure: "The local comment queue is full. Reconnect before adding more comments." });
    await act(() => { fireEvent.input(area(), { target: { value: "Keep me" } }); });
    await act(async () => {
      send().click();
      await flush(10);
    });
    expect(area().value).toBe("Keep me");
    expect(screen.getByText("The local comment queue is full. Reconnect before adding more comments.")).toBeTruthy();
  });

  it("refuses 6,000 three-byte characters with the 16 KiB sentence and sends nothing", async () => {
    await openDiscussion(connectedView());
    await act(() => { fireEvent.input(area(), { target: { value: "€".repeat(6000) } }); });
    expect(within(pane()).getByRole("alert").textContent).toBe(discussionTexts.tooLong);
    expect(send().disabled).toBe(true);
    await act(async () => {
      fireEvent.keyDown(area(), { key: "Enter", ctrlKey: true });
      await flush(5);
    });
    expect(native.callsOf("add_feedback")).toEqual([]);
  });

  it.each([
    [3, 3],
    [4, 0],
  ])("plays the arrival for %i comments arriving at once: %i animations", async (count, played) => {
    const animate = vi.fn(() => ({ finished: Promise.resolve(), cancel: () => {} }));
    (HTMLElement.prototype as unknown as { animate: unknown }).animate = animate;
    await openDiscussion(connectedView({ feedback: [comment("a")] }));
    animate.mockClear();
    const arrived = Array.from({ length: count }, (_, i) => comment(`n${i}`));
    await emitView(native, connectedView({ feedback: [comment("a"), ...arrived] }));
    const cards = animate.mock.contexts as unknown as HTMLElement[];
    expect(cards.length).toBe(played);
    for (const card of cards) expect(card.getAttribute("data-feedback-id")).toMatch(/^n/);
    delete (HTMLElement.prototype as unknown as { animate?: unknown }).animate;
  });

  it("counts comments that arrived while the pane was hidden, and its button focuses the first of them", async () => {
    await openDiscussion(connectedView({ feedback: [comment("a")] }));
    const tabButton = (id: string) => document.querySelector(`#tab-${id}`) as HTMLButtonElement;
    await act(() => tabButton("overview").click());
    await emitView(native, connectedView({ feedback: [comment("a"), comment("n1"), comment("n2")] }));
    await act(() => tabButton("discussion").click());
    await act(() => flush(5));
    const button = within(pane()).getByRole("button", { name: "2 new comments" });
    expect(pane().querySelector("[aria-live=polite]")!.textContent).toBe("2 new comments");
    await act(() => button.click());
    expect(document.activeElement?.getAttribute("data-feedback-id")).toBe("n1");
    expect(within(pane()).queryByRole("button", { name: /new comment/ })).toBeNull();
    // While the tab is not shown, the live region says nothing.
    await act(() => tabButton("overview").click());
    await emitView(native, connectedView({ feedback: [comment("a"), comment("n1"), comment("n2"), comment("n3")] }));
    expect(document.querySelector("#panel-discussion [aria-live=polite]")!.textContent).toBe("");
  });

  it("opens the Review tab from a code anchor's button", async () => {
    // The original checkpoint is still loading, so the Review tab keeps focus.
    const loading = new Deferred();
    const view = connectedView({
      feedback: [comment("c", { anchor: { kind: "code", task_id: "t1", task_version: 1, checkpoint_id: "cp", repository_id: "r",
        comparison: "base", side: "new", new_path: "a.ts", line_start: 1, line_end: 2, base_revision: "b", head_revision: "h", file_index: 0 } })],
    });
    native = frameNative(view).always("release_query", { value: { data: { items: [] }, stale: false, error: null } })
      .always("review_query", loading);
    await startFrame(native);
    await openTask("First task");
    await act(async () => {
      (document.querySelector("#tab-discussion") as HTMLButtonElement).click();
      await flush(10);
    });
    await act(async () => {
      within(pane()).getByRole("button", { name: /Open original code$/ }).click();
      await flush(5);
    });
    await act(() => new Promise((resolve) => setTimeout(resolve, 40)));
    expect(document.querySelector("#tab-review")!.getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(document.querySelector("#tab-review"));
    expect(screen.getByRole("complementary", { name: "Review feedback" }).querySelector("h2")!.textContent).toBe("Original feedback");
  });
});
