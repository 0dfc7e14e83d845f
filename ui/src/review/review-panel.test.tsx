import { act, cleanup, fireEvent, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { Deferred, FakeNative, flush, passFrame } from "../testing/fake_native";
import { connectedView, identity, other } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { drawPanel, loaded, panelNative, rev, settle, summary, type Reads } from "../testing/review_fixture";
import {
  applyFirstHistoryPage, appendHistoryPage, cached, originalMatches, selectionKey, storeCheckpoint, validRange,
  type History,
} from "./checkpoints";
import { sharingTexts } from "../sharing/texts";
import { actionLabel } from "./operations";
import { requestTexts } from "./request_texts";
import { panelTexts } from "./texts";

beforeEach(() => {
  followMotion(new MotionSource(true));
  sessionStorage.clear();
  localStorage.clear();
});
afterEach(() => cleanup());

describe("the checkpoint cache", () => {
  it("keeps the four most recently stored, the least recently stored evicted first", () => {
    let cache = storeCheckpoint([], "c1", loaded(summary("c1")));
    for (const id of ["c2", "c3", "c4"]) cache = storeCheckpoint(cache, id, loaded(summary(id)));
    cache = storeCheckpoint(cache, "c1", loaded(summary("c1")));
    cache = storeCheckpoint(cache, "c5", loaded(summary("c5")));
    expect(cache.map((e) => e.id)).toEqual(["c3", "c4", "c1", "c5"]);
    expect(cached(cache, "c2")).toBeNull();
  });
});

describe("the checkpoint history", () => {
  const page = (ids: string[], watermark: number, nextBefore: unknown = null): History =>
    ({ items: ids.map((id) => summary(id)), nextBefore, watermark });

  it.each([
    ["an empty history takes the page", page([], 0), page(["c1"], 4), page(["c1"], 4)],
    ["a lower watermark is ignored", page(["c2", "c1"], 6, 2), page(["c3"], 5), page(["c2", "c1"], 6, 2)],
    ["a new id replaces the history", page(["c2", "c1"], 6, 2), page(["c3", "c2"], 7, 5), page(["c3", "c2"], 7, 5)],
    ["nothing new takes only the watermark", page(["c2", "c1"], 6, 2), page(["c2"], 8, 1), page(["c2", "c1"], 8, 2)],
  ])("first page: %s", (_name, history, reply, result) => {
    expect(applyFirstHistoryPage(history, reply)).toEqual(result);
  });

  it("appends an older page only onto the page it was asked from", () => {
    const asked = page(["c3", "c2"], 6, 2);
    expect(appendHistoryPage(asked, asked, page(["c2", "c1"], 6, null))).toEqual(page(["c3", "c2", "c1"], 6, null));
    expect(appendHistoryPage(page(["c4"], 7), asked, page(["c1"], 6))).toEqual(page(["c4"], 7));
  });
});

describe("the original code of a comment", () => {
  const s = summary("c1");
  const anchor = {
    checkpoint_id: "c1", repository_id: "repo-api", task_id: "t1", comparison: "task", base_revision: rev("a"),
    head_revision: rev("1"), file_index: 0, old_path: "src/app.ts", new_path: "src/app.ts", side: "new", line_start: 4, line_end: 5,
  };
  it.each([
    ["matching in every point", {}, true],
    ["the old side's lines", { side: "old", line_start: 3, line_end: 4 }, true],
    ["another checkpoint", { checkpoint_id: "c2" }, false],
    ["another task", { task_id: "t2" }, false],
    ["another repository", { repository_id: "repo-web" }, false],
    ["a missing comparison", { comparison: "previous" }, false],
    ["another base", { base_revision: rev("f") }, false],
    ["another head", { head_revision: rev("f") }, false],
    ["a wrong file index", { file_index: 1 }, false],
    ["no file index", { file_index: undefined }, false],
    ["another new path", { new_path: "src/other.ts" }, false],
    ["another old path", { old_path: null }, false],
    ["no side", { side: undefined }, false],
    ["a side that is neither", { side: "both" }, false],
    ["a line not on the new side", { line_start: 2, line_end: 3 }, false],
    ["a span on the old side past its lines", { side: "old", line_start: 4, line_end: 5 }, false],
    ["a reversed span", { line_start: 5, line_end: 4 }, false],
    ["a missing line", { line_end: undefined }, false],
  ])("%s", (_name, change, shown) => {
    expect(originalMatches({ ...anchor, ...change }, loaded(s), "t1")).toBe(shown);
  });

  it("refuses a range of more than 200 lines", () => {
    const long = { hunks: [{ old_start: 0, new_start: 1, lines: Array.from({ length: 250 }, () => ({ kind: "addition" })) }] };
    expect(validRange(long, "new", 1, 200)).toBe(true);
    expect(validRange(long, "new", 1, 201)).toBe(false);
  });
});


describe("the panel", () => {
  it.each([
    ["unauthorized", { connection: "unauthorized" }, panelTexts.unauthorized],
    ["disconnected", { connection: "disconnected" }, panelTexts.notConnected],
    ["without an identity", { device_id: null }, panelTexts.notConnected],
  ])("shows only its guard when %s", async (_name, change, notice) => {
    const native = panelNative({});
    drawPanel(native, connectedView(change as Partial<ClientView>));
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Code review");
    expect(screen.getByText(notice)).toBeTruthy();
    expect(native.calls).toEqual([]);
  });

  it("opens a head, reads the checkpoint once, and reports what it reads", async () => {
    const head = summary("c2", { publisher_user_id: other });
    const native = panelNative({ heads: [head], history: { items: [head, summary("c1")], next_before: null, watermark: 3 } });
    const panel = drawPanel(native, connectedView({ role: "member" }));
    await settle();
    expect(native.names().sort()).toEqual(["review_operations_page", "review_query", "review_query",
      "review_registration_operations_page", "review_sources"]);
    const list = screen.getByRole("region", { name: "Repository checkpoints" });
    const open = within(list).getByRole("button", { name: `Open api checkpoint ${rev("2").slice(0, 8)}` });
    expect(open.getAttribute("aria-pressed")).toBe("false");
    await act(async () => { open.click(); });
    expect(screen.getByText(panelTexts.loading)).toBeTruthy();
    await settle();
    const group = screen.getByRole("group", { name: "Selected checkpoint" });
    expect(group.textContent).toBe(`Checkpoint${rev("a").slice(0, 8)} → ${rev("2").slice(0, 8)}`);
    expect(open.getAttribute("aria-pressed")).toBe("true");
    const history = screen.getByRole("combobox", { name: "Checkpoint history" }) as HTMLSelectElement;
    expect([...history.options].map((o) => o.textContent)).toEqual([
      `${rev("2").slice(0, 8)} · 1 files · +2 −1 · Account ${other.slice(0, 8)}`,
      `${rev("1").slice(0, 8)} · 1 files · +2 −1 · Account ${other.slice(0, 8)}`,
    ]);
    expect(panel.evidence).toEqual([{ checkpointId: "c2", repositoryId: "repo-api", fileIndex: 0, comparison: "task" }]);
    expect(screen.queryByText(panelTexts.newer)).toBeNull();
  });

  it("reads a fifth checkpoint after evicting the least recently stored, and reads an evicted one again", async () => {
    const items = ["c5", "c4", "c3", "c2", "c1"].map((id) => summary(id));
    const native = panelNative({ heads: [items[0]!], history: { items, next_before: null, watermark: 5 } });
    drawPanel(native, connectedView());
    await settle();
    await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
    await settle();
    const choose = async (id: string) => {
      fireEvent.change(screen.getByRole("combobox", { name: "Checkpoint history" }), { target: { value: id } });
      await settle();
    };
    for (const id of ["c4", "c3", "c2", "c1", "c4", "c5"]) await choose(id);
    const reads = () => native.callsOf("review_query").map((c) => (c.args.query as { checkpoint_id?: string }).checkpoint_id)
      .filter((id) => !!id);
    // c5 was evicted by c1 and read again; c4 was still cached.
    expect(reads()).toEqual(["c5", "c4", "c3", "c2", "c1", "c5"]);
    expect(sessionStorage.getItem(selectionKey(identity, "t1"))).toBe("null");
  });

  it("shows a newer head and moves focus to the selected checkpoint when it is opened", async () => {
    const older = summary("c1");
    const native = panelNative({ heads: [older], history: { items: [older], next_before: null, watermark: 1 }, checkpoints: [summary("c2")] });
    const panel = drawPanel(native, connectedView());
    await settle();
    await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
    await settle();
    // The service publishes a newer head and the review revision moves.
    const heads = [summary("c2")];
    native.invoke = ((invoke) => function (this: FakeNative, name: string, args: Record<string, unknown> = {}) {
      const query = args.query as { kind?: string } | undefined;
      if (name === "review_query" && query?.kind === "heads") {
        this.calls.push({ name, args });
        return Promise.resolve({ data: { items: heads }, stale: false, error: null });
      }
      return invoke.call(this, name, args);
    })(native.invoke) as typeof native.invoke;
    panel.rerender(connectedView({ review_revision: 2 }));
    await settle();
    expect(screen.getByRole("group", { name: "Selected checkpoint" }).textContent).toContain("Original checkpoint");
    expect(screen.getByText(panelTexts.newer)).toBeTruthy();
    const button = screen.getByRole("button", { name: panelTexts.openNewer });
    button.focus();
    await act(async () => { button.click(); });
    await settle();
    const group = screen.getByRole("group", { name: "Selected checkpoint" });
    expect(group.textContent).toContain(rev("2").slice(0, 8));
    expect(document.activeElement).toBe(group);
  });

  it("appends an older history page, and counts a missing reply as unavailable", async () => {
    const head = summary("c3");
    const native = panelNative({ heads: [head], history: { items: [head, summary("c2")], next_before: 2, watermark: 3 } });
    native.answer("review_query", { value: { data: { items: [summary("c1")], next_before: 1, watermark: 3 }, stale: false, error: null } },
      { value: null });
    drawPanel(native, connectedView());
    await settle();
    await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
    await settle();
    const options = () => [...(screen.getByRole("combobox", { name: "Checkpoint history" }) as HTMLSelectElement).options].map((o) => o.value);
    expect(options()).toEqual(["c3", "c2"]);
    await act(async () => { screen.getByRole("button", { name: panelTexts.loadOlder }).click(); });
    await settle();
    expect(options()).toEqual(["c3", "c2", "c1"]);
    const older = native.callsOf("review_query").at(-1)!.args.query;
    expect(older).toEqual({ kind: "task", task_id: "t1", before: 2, watermark: 3 });
    await act(async () => { screen.getByRole("button", { name: panelTexts.loadOlder }).click(); });
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(panelTexts.historyUnavailable);
  });

  it("keeps cached heads and the checkpoint offline, with the offline notice", async () => {
    const head = summary("c1");
    const native = panelNative({ heads: [head] });
    const panel = drawPanel(native, connectedView());
    await settle();
    await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
    await settle();
    native.invoke = () => Promise.reject("Cannot reach the workspace service. Changes remain on this device.");
    panel.rerender(connectedView({ connection: "offline" }));
    await settle();
    expect(screen.getByText(panelTexts.offline)).toBeTruthy();
    expect(screen.getByRole("group", { name: "Selected checkpoint" })).toBeTruthy();
    expect(screen.getByRole("button", { name: /^Open api checkpoint/ })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("Cannot reach the workspace service. Changes remain on this device.");
  });

  it.each([
    ["a member, nothing shared", { role: "member" }, { assignee_user_id: other }, {}, false, panelTexts.emptyNone, panelTexts.nobodyShared],
    ["the assignee, nothing shared", { role: "member" }, {}, {}, true, panelTexts.emptyNone, panelTexts.choose],
    ["the owner with sources", { role: "owner" }, { assignee_user_id: other }, { sources: [{ id: "s1" }] }, true, panelTexts.emptyNone, panelTexts.configured],
    ["the assignee offline", { role: "member", connection: "offline" }, {}, {}, true, panelTexts.emptyFailed, panelTexts.unconfirmed],
  ])("shows the empty block for %s", async (_name, viewChange, taskChange, reads, sharing, heading, text) => {
    drawPanel(panelNative(reads), connectedView(viewChange as Partial<ClientView>), { taskOf: taskChange });
    await settle();
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe(heading);
    expect(screen.getByText(text)).toBeTruthy();
    const share = screen.queryByRole("button", { name: /Set up code review|Code sharing settings/ });
    expect(!!share).toBe(sharing);
  });

  it("counts a missing heads reply as unavailable and drops a reply that a newer load overtook", async () => {
    const native = panelNative({});
    const first = new Deferred();
    native.invoke = ((invoke) => function (this: FakeNative, name: string, args: Record<string, unknown> = {}) {
      const query = args.query as { kind?: string } | undefined;
      if (name === "review_query" && query?.kind === "heads") {
        this.calls.push({ name, args });
        return this.callsOf("review_query").filter((c) => (c.args.query as { kind: string }).kind === "heads").length === 1
          ? first.promise : Promise.resolve(null);
      }
      return invoke.call(this, name, args);
    })(native.invoke) as typeof native.invoke;
    const panel = drawPanel(native, connectedView());
    await settle();
    panel.rerender(connectedView({ review_revision: 5 }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(panelTexts.headsUnavailable);
    await act(async () => { first.resolve({ data: { items: [summary("c1")] }, stale: false, error: null }); });
    await settle();
    expect(screen.queryByRole("region", { name: "Repository checkpoints" })).toBeNull();
  });

  it("focuses the original checkpoint block when the code does not match, and reads it again on retry", async () => {
    const head = summary("c1");
    const native = panelNative({ heads: [head] });
    const anchor = { checkpoint_id: "c1", repository_id: "repo-api", task_id: "t1", comparison: "task", base_revision: rev("a"),
      head_revision: rev("1"), file_index: 3, old_path: "src/app.ts", new_path: "src/app.ts", side: "new", line_start: 4, line_end: 4 };
    const panel = drawPanel(native, connectedView(), { original: { id: "pin-1", anchor } });
    await settle();
    const block = screen.getByLabelText("Original checkpoint");
    expect(block.textContent).toContain("Original checkpoint · c1");
    expect(block.textContent).toContain("src/app.ts · new lines 4–4");
    expect(within(block).getByRole("alert").textContent).toContain(panelTexts.originalUnavailable);
    expect(document.activeElement).toBe(block);
    expect(screen.queryByRole("group", { name: "Selected checkpoint" })).toBeNull();
    const reads = () => native.callsOf("review_query").filter((c) => (c.args.query as { kind: string }).kind === "checkpoint").length;
    expect(reads()).toBe(1);
    await act(async () => { within(block).getByRole("button", { name: panelTexts.retryOriginal }).click(); });
    await settle();
    expect(reads()).toBe(2);
    await act(async () => { within(screen.getByLabelText("Original checkpoint")).getByRole("button", { name: panelTexts.returnToComment }).click(); });
    expect(panel.returned).toEqual([1]);
    // A matching anchor shows the checkpoint under the original eyebrow.
    panel.rerender(connectedView(), { id: "pin-2", anchor: { ...anchor, file_index: 0 } });
    await settle();
    expect(screen.getByRole("group", { name: "Selected checkpoint" }).textContent).toContain("Original checkpoint");
    expect(screen.queryByText(panelTexts.originalUnavailable)).toBeNull();
  });

  it("lists the task's unconfirmed comments and publications, and retries one through the panel", async () => {
    const comment = { kind: "comment", task_id: "t1", checkpoint_id: "c1abcdef99", side: "new", line_start: 2, line_end: 4, body: "Why?" };
    const operations = [
      { operation_id: "op-comment-1", state: "pending", request: comment },
      { operation_id: "op-publish-1", state: "failed", request: { kind: "publish", task_id: "t1", repository_id: "repo-api-1" }, error: "Rejected." },
      { operation_id: "op-done-0001", state: "confirmed", request: comment },
      { operation_id: "op-other-001", state: "pending", request: { ...comment, task_id: "t2" } },
      { operation_id: "op-request-1", state: "pending", request: { kind: "request_review", task_id: "t1" } },
    ];
    const native = panelNative({ operations })
      .answer("review_operation", { value: operations[0] })
      .answer("retry_review_operation", { value: { ...operations[0], state: "confirmed" } });
    drawPanel(native, connectedView());
    await settle();
    const saved = screen.getByRole("region", { name: "Saved review operations" });
    const items = within(saved).getAllByRole("listitem");
    expect(items.map((item) => item.querySelector(".saved-title")!.textContent)).toEqual([
      "Code comment · Needs confirmation", "Checkpoint publication · Failed"]);
    expect(items[0]!.textContent).toContain(panelTexts.retained);
    expect(items[0]!.textContent).toContain("new 2–4 · checkpoint c1abcdef · op-comme");
    expect(items[1]!.textContent).toContain("Rejected.");
    expect(items[1]!.textContent).toContain("Repository repo-api · op-publi");
    expect(within(items[1]!).queryByRole("button", { name: panelTexts.retrySaved })).toBeNull();
    const before = native.callsOf("review_operations_page").length;
    await act(async () => { within(items[0]!).getByRole("button", { name: panelTexts.retrySaved }).click(); });
    await settle();
    // Confirmed: it leaves the list and the panel reads again.
    expect(within(screen.getByRole("region", { name: "Saved review operations" })).getAllByRole("listitem")).toHaveLength(1);
    expect(native.callsOf("review_operations_page").length).toBe(before + 1);
  });

  it("starts the registrations from the stored intents", async () => {
    const pending = { operation_id: "op-reg-0001", state: "pending", request: { kind: "register_repository", name: "Acme", key: "github.com/acme/app" } };
    localStorage.setItem(`torvi-registration-intents:${JSON.stringify(identity)}`, JSON.stringify([pending]));
    const native = panelNative({});
    native.always("review_registration_operations_page", { value: { operations: {}, next_before: null } });
    drawPanel(native, connectedView());
    await settle();
    const block = screen.getByText(panelTexts.registrations).closest("details")!;
    expect(block.textContent).toContain("Acme · github.com/acme/app");
    expect(block.textContent).toContain("Needs confirmation · Action op-reg-0");
    expect(within(block).getByRole("button", { name: panelTexts.retryRegistration })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("Saved repository registrations unavailable");
  });
});

describe("code sharing in the panel", () => {
  const worktree = { worktree_id: "w1111111-aaaa", path: "/work/api", branch: "main", kind: "repository" };
  const source = { id: "s1", task_id: "t1", repository_id: "r9", repository_name: "Web", worktree_id: worktree.worktree_id,
    path: "/work/api", base_revision: rev("b"), mode: "manual", enabled: true };
  const sourcesReply = (sources: unknown[]) => ({ value: { sources, repositories: { discovery: { repositories: [worktree] } } } });
  const press = async (element: HTMLElement) => {
    await act(async () => { element.click(); await flush(20); });
  };
  const type = async (label: string, value: string) => {
    await act(async () => {
      const element = screen.getByLabelText(label) as HTMLInputElement | HTMLSelectElement;
      element.value = value;
      fireEvent.input(element);
      fireEvent.change(element);
      await flush(20);
    });
  };
  const listed = (count: number) => `${sharingTexts.listSummary}${count}${count === 1 ? sharingTexts.oneWorktree : sharingTexts.worktrees}`;

  it("sets up sharing through the panel's submission and registrations, then reloads and lists the source", async () => {
    const native = panelNative({})
      .answer("review_query", { value: { data: { items: [] }, stale: false, error: null } })
      .answer("review_sources", sourcesReply([]), sourcesReply([]), sourcesReply([]), sourcesReply([source]))
      .answer("mutate_review", { value: { operation_id: "kept", state: "confirmed",
        request: { kind: "register_repository", key: "services/web", name: "Web" }, receipt: { repository_id: "r9" } } })
      .answer("preview_checkpoint", { value: { base_revision: rev("b"), head_revision: rev("c"), identity_fingerprint: "fp",
        snapshot: { task: { files: [] } } } })
      .answer("save_review_source", { value: { id: "s1" } });
    drawPanel(native, connectedView({ role: "member" }));
    await settle();
    const share = screen.getByRole("button", { name: panelTexts.setUp });
    share.focus();
    await press(share);
    const dialog = screen.getByRole("dialog");
    expect(document.activeElement).toBe(within(dialog).getByLabelText(sharingTexts.repository));

    await press(within(dialog).getByRole("button", { name: sharingTexts.registerToggle }));
    await type(sharingTexts.key, "services/web");
    await type(sharingTexts.name, "Web");
    await press(within(dialog).getByRole("button", { name: sharingTexts.register }));
    const sent = native.callsOf("mutate_review")[0]!.args;
    expect(sent.request).toEqual({ kind: "register_repository", key: "services/web", name: "Web" });
    expect(typeof sent.operationId).toBe("string");
    expect((within(dialog).getByLabelText(sharingTexts.repository) as HTMLSelectElement).value).toBe("r9");
    // The panel's own block shows inside the dialog with the confirmed registration.
    expect(within(dialog).getByText(panelTexts.registrations)).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: panelTexts.useRegistered })).toBeTruthy();

    await type(sharingTexts.worktree, worktree.worktree_id);
    await press(within(dialog).getByRole("button", { name: sharingTexts.preview }));
    await press(within(dialog).getByLabelText(sharingTexts.manually));
    await press(within(dialog).getByRole("button", { name: sharingTexts.enableManual }));
    await act(() => flush(40));
    expect(native.callsOf("save_review_source")).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    // The panel, the dialog, the panel again after the confirmed registration and after enabling.
    expect(native.callsOf("review_sources")).toHaveLength(4);
    expect(screen.getByText(listed(1))).toBeTruthy();
    expect(screen.getByRole("button", { name: panelTexts.sharingSettings })).toBe(share);
    await act(passFrame);
    expect(document.activeElement).toBe(share);
  });

  it.each([
    ["an unchanged commit with a receipt", "publish", { value: { state: "unchanged", receipt: { checkpoint_id: "c" } } },
      sharingTexts.alreadyShared, null, 1],
    ["nothing committed since the base", "publish", { value: { state: "unchanged" } }, sharingTexts.nothingNew, null, 1],
    ["stopping", "stop", { value: null }, "", null, 0],
    ["a refused stop", "stop", { failure: "Your account cannot stop this source." }, "", "Your account cannot stop this source.", 1],
  ] as const)("shows %s in the panel's lines and reads the sources again", async (_name, action, answer, status, error, left) => {
    const gate = new Deferred();
    const native = panelNative({})
      .answer("review_sources", sourcesReply([source]), sourcesReply(left === 1 ? [source] : []))
      .answer(action === "publish" ? "publish_checkpoint" : "remove_review_source", gate);
    drawPanel(native, connectedView({ role: "member" }));
    await settle();
    const operationsRead = native.callsOf("review_operations_page").length;
    const name = action === "publish" ? sharingTexts.publish : sharingTexts.stop;
    await press(screen.getByRole("button", { name }));
    // One action at a time: the panel is busy until the reply.
    expect((screen.getByRole("button", { name: sharingTexts.publish }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: panelTexts.sharingSettings }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      if ("failure" in answer) gate.reject(answer.failure);
      else gate.resolve(answer.value);
      await flush(20);
    });
    expect(native.callsOf(action === "publish" ? "publish_checkpoint" : "remove_review_source")[0]!.args)
      .toEqual({ profile: identity, sourceId: "s1" });
    expect(screen.getAllByRole("status")[0]!.textContent).toBe(status);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(error);
    expect(!!screen.queryByText(listed(1))).toBe(left === 1);
    expect(native.callsOf("review_operations_page").length - operationsRead).toBe(error ? 1 : 0);
    if (left === 1) expect((screen.getByRole("button", { name: sharingTexts.publish }) as HTMLButtonElement).disabled).toBe(false);
  });
  // Every call after the press waits until the test answers it, in the order of the row: each
  // read that shows arrives in a render of its own, as the window's do.
  interface Waiting { name: string; answer: () => void }
  const orders: [string, (waiting: Waiting[]) => number][] = [
    ["in the order asked", () => 0],
    ["newest first", (waiting) => waiting.length - 1],
    ["the service's queries after the device's reads", (waiting) => Math.max(0, waiting.findIndex((w) => w.name !== "review_query"))],
  ];
  it.each(orders)("shows what a publication changed as its action ends, answered %s, and nothing above the sources moves after",
    async (_order, next) => {
      const head = summary("c1", { repository_id: "r9", repository_name: "Web" });
      const publication = { operation_id: "op-pub-1", state: "confirmed", receipt: { checkpoint_id: "c1" },
        request: { kind: "publish", task_id: "t1", repository_id: "r9" } };
      const reads: Reads = { sources: [source] };
      const native = panelNative(reads).always("publish_checkpoint", { value: publication });
      const waiting: Waiting[] = [];
      let wait = false;
      const invoke = native.invoke.bind(native);
      native.invoke = (<T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
        const requests = name === "review_query" && (args.query as { kind?: unknown }).kind === "requests";
        const answer = requests
          ? Promise.resolve({ data: { items: [], next_before: null, watermark: 1 }, stale: false, error: null } as T)
          : invoke<T>(name, args);
        if (!wait) return answer;
        return new Promise<T>((resolve, reject) => waiting.push({ name, answer: () => { answer.then(resolve, reject); } }));
      }) as typeof native.invoke;
      const view = (revision: number) => connectedView({ role: "member", review_decision_version: 1, review_revision: revision });
      const panel = drawPanel(native, view(1));
      await settle();
      expect(screen.queryByText(panelTexts.repositoryCheckpoints)).toBeNull();

      reads.heads = [head];
      native.always("review_operations_page", { value: { operations: [publication], next_before: null } });
      wait = true;
      const publish = screen.getByRole("button", { name: sharingTexts.publish }) as HTMLButtonElement;
      const section = document.querySelector(".code-review")!;
      const aboveSources = () => {
        const parts = [...section.children];
        return parts.slice(0, parts.findIndex((e) => e.classList.contains("review-sources-slot")))
          .map((e) => e.textContent).join(" | ");
      };
      await press(publish);
      // The review change the publication raised reaches the page while it is answered.
      panel.rerender(view(2));
      const seen: { enabled: boolean; above: string }[] = [];
      for (let i = 0; i < 200 && waiting.length > 0; ++i) {
        await act(async () => {
          waiting.splice(next(waiting), 1)[0]!.answer();
          await flush(20);
        });
        seen.push({ enabled: !publish.disabled, above: aboveSources() });
      }
      expect(waiting).toHaveLength(0);
      const shown = seen.at(-1)!;
      expect(shown.enabled).toBe(true);
      expect(shown.above).toContain(panelTexts.repositoryCheckpoints);
      expect(shown.above).toContain(requestTexts.ask);
      expect(shown.above).toContain(`${actionLabel("publish")} · ${requestTexts.confirmed}`);
      const afterTheAction = seen.slice(seen.findIndex((s) => s.enabled));
      expect(afterTheAction.map((s) => s.above)).toEqual(afterTheAction.map(() => shown.above));
    });
});
