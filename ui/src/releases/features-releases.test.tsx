import { act, cleanup, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { Deferred, FakeNative, flush, type Answer } from "../testing/fake_native";
import {
  cached, comment, detail, group, groupView, listPage, profile, task,
} from "../testing/group_fixture";
import { MotionSource } from "../testing/motion_source";
import { mergeList, progressParts, shownDetail, type GroupMutation, type SavedOperation } from "./model";
import { ReleasesScreen } from "./releases_screen";
import { ReleasesStore, type Environment } from "./store";
import { releaseTexts } from "./texts";

beforeEach(() => {
  followMotion(new MotionSource(true));
});
afterEach(cleanup);

const online: Environment = { profile, available: true, connection: "online" };
const storeOver = (native: FakeNative, env: Environment = online) => new ReleasesStore(native, () => env);

describe("the list", () => {
  it("keeps the held order, updates held items in place and holds a new group back", () => {
    const held = { items: [group("a"), group("b")], next_before: null, watermark: 5 };
    const reply = { items: [group("c"), group("b", { name: "Renamed" }), group("a")], next_before: null, watermark: 6 };
    const merged = mergeList(held, reply, false);
    expect(merged.list.items.map((item) => [item.id, item.name])).toEqual([["a", "Group a"], ["b", "Renamed"]]);
    expect(merged.newGroups).toBe(true);
    expect(mergeList(held, reply, true).list.items.map((item) => item.id)).toEqual(["c", "b", "a"]);
    expect(mergeList({ items: [], next_before: null, watermark: null }, reply, false).newGroups).toBe(false);
  });

  it.each([
    ["no progress", null, "Progress unavailable", null, []],
    ["nothing planned", { planned: 0, done: 0, blocked: 0, in_review: 0 }, "No tasks yet", null, []],
    ["part done with blocked and in review", { planned: 5, done: 2, blocked: 1, in_review: 2 }, "2 of 5 done", 40,
      ["1 blocked", "2 in review"]],
    ["more done than planned", { planned: 2, done: 3, blocked: 0, in_review: 0 }, "3 of 2 done", 100, []],
  ] as const)("progress with %s", (_name, progress, text, percent, extras) => {
    expect(progressParts(progress)).toEqual({ text, percent, extras });
  });

  it("shows the view's task in the detail only when its version is at least the detail's", () => {
    const held = detail("g1", 1, [task("t1", "todo", 3), task("t2", "todo", 3)]);
    const shown = shownDetail(held, "g1", [task("t1", "done", 2), task("t2", "done", 3)]);
    expect(shown!.tasks.map((t) => t.status)).toEqual(["todo", "done"]);
    expect(shownDetail(held, "g2", [])).toBeNull();
  });
});

describe("the comment back-fill", () => {
  it("queries older pages until the oldest held comment, and stops on a cursor that does not advance", async () => {
    const first = detail("g1", 1, [], { comments: [comment("c9", 9), comment("c8", 8)], next_comments_before: 8 });
    const native = new FakeNative()
      .answer("release_query",
        cached(detail("g1", 1, [], { comments: [comment("c7", 7), comment("c2", 2)], next_comments_before: 2 })),
        cached(first),
        cached({ items: [comment("c6", 6)], next_before: 6, watermark: 100 }),
        cached({ items: [comment("c5", 5)], next_before: 6, watermark: 100 }))
      .always("release_operations_page", { value: [] });
    const store = storeOver(native);
    store.open("g1");
    await store.loadDetail();
    await store.loadDetail();
    const asked = native.callsOf("release_query").map((call) => (call.args.query as { kind: string; before?: number }));
    expect(asked.map((query) => [query.kind, query.before ?? null])).toEqual([
      ["detail", null], ["detail", null], ["comments", 8], ["comments", 6],
    ]);
    expect(store.state.comments.items.map((c) => c.sequence)).toEqual([2, 5, 6, 7, 8, 9]);
    expect(store.state.comments.next_before).toBe(6);
  });
});

describe("the mutation step", () => {
  const request: GroupMutation = { kind: "comment", release_id: "g1", plan_version: 1, task_id: null, task_version: null, body: "Hi" };
  const op = (state: SavedOperation["state"], error: string | null = null): SavedOperation =>
    ({ operation_id: "op-1", state, request, error });

  it.each<[string, Answer, Answer[], Answer[], string | null, string | null, number]>([
    ["confirmed", { value: op("confirmed") }, [{ value: [] }], [], "confirmed", null, 1],
    ["pending", { value: op("pending") }, [{ value: [] }], [], "pending", releaseTexts.outcomeNeedsConfirmation, 0],
    ["failed with its error", { value: op("failed", "The plan moved.") }, [{ value: [] }], [], "failed",
      "The plan moved.", 0],
    ["a transport failure found confirmed", { failure: "Cannot reach the workspace service." },
      [{ value: { operations: [op("confirmed")], next_before: null } }], [], "confirmed",
      "Cannot reach the workspace service.", 1],
    ["a transport failure found missing", { failure: "Cannot reach the workspace service." },
      [{ value: [] }], [{ value: null }], "failed", "Cannot reach the workspace service.", 0],
    ["a transport failure whose page failed", { failure: new Error("channel") },
      [{ failure: "Saved operations could not be read." }], [], null, "Saved operations could not be read.", 0],
  ])("%s", async (_name, reply, pages, lookups, answered, error, refreshes) => {
    const native = new FakeNative().answer("mutate_release", reply).answer("release_operations_page", ...pages)
      .answer("release_operation", ...lookups);
    const store = storeOver(native);
    const answer = await store.mutate(request, "op-1");
    expect(answer?.state ?? null).toBe(answered);
    expect(store.state.error).toBe(error);
    expect(store.state.refreshCount).toBe(refreshes);
    expect(store.state.busy).toBe(false);
    expect(native.callsOf("mutate_release")[0]!.args).toEqual({ profile, request, operationId: "op-1" });
    if (answered === "failed" && reply && "failure" in reply) expect(answer!.request).toEqual(request);
  });

  it("refuses while it cannot write, and while another mutation runs", async () => {
    const held = new Deferred();
    const native = new FakeNative().answer("mutate_release", held).always("release_operations_page", { value: [] });
    expect(await storeOver(native, { ...online, connection: "offline" }).mutate(request, "op-1")).toBeNull();
    const store = storeOver(native);
    const first = store.mutate(request, "op-1");
    expect(await store.mutate(request, "op-2")).toBeNull();
    held.resolve(op("confirmed"));
    await first;
    expect(native.callsOf("mutate_release")).toHaveLength(1);
  });
});

describe("the screen", () => {
  let native: FakeNative;

  async function show(view: ClientView, extra: { openGroup?: { groupId: string | null; token: number } } = {}) {
    const result = render(<ReleasesScreen native={native} view={view} available={true} shown={true}
      openGroup={extra.openGroup ?? null} fromIndex={false} canCreateTask={true}
      onOpenTask={() => {}} onNewTask={() => {}} onBackToIndex={() => {}} />);
    await act(() => flush(20));
    return result;
  }

  it.each([
    ["without native availability", false, groupView(), releaseTexts.noNative],
    ["disconnected", true, groupView({ connection: "disconnected" }), releaseTexts.cannotRead],
  ])("closed %s", async (_name, available, view, text) => {
    native = new FakeNative(available);
    render(<ReleasesScreen native={native} view={view} available={available} shown={true} openGroup={null}
      fromIndex={false} canCreateTask={false} onOpenTask={() => {}} onNewTask={() => {}} onBackToIndex={() => {}} />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(native.calls).toEqual([]);
  });

  it("lists groups with progress, holds a new one behind Show new groups and opens a group", async () => {
    const progress = { planned: 5, todo: 1, in_progress: 1, in_review: 0, blocked: 1, done: 2 };
    native = new FakeNative()
      .answer("release_query", listPage([group("g1", { progress }), group("g2", { progress: null })]),
        listPage([group("g3"), group("g1", { progress }), group("g2", { progress: null })]))
      .always("release_operations_page", { value: [] });
    const view = groupView();
    const { rerender } = await show(view);
    const rows = () => screen.getAllByRole("button").filter((b) => b.classList.contains("group-row"));
    expect(rows().map((row) => row.textContent)).toEqual([
      `Group g1${releaseTexts.noPurpose}2 of 5 done1 blocked›`,
      `Group g2${releaseTexts.noPurpose}Progress unavailable›`,
    ]);
    rerender(<ReleasesScreen native={native} view={{ ...view, release_revision: 2 }} available={true} shown={true}
      openGroup={null} fromIndex={false} canCreateTask={true} onOpenTask={() => {}} onNewTask={() => {}}
      onBackToIndex={() => {}} />);
    await act(() => flush(20));
    expect(rows()).toHaveLength(2);
    native.answer("release_query", listPage([group("g3"), group("g1"), group("g2")]));
    await act(() => screen.getByRole("button", { name: releaseTexts.showNew }).click());
    await act(() => flush(20));
    expect(rows().map((row) => row.dataset.groupId)).toEqual(["g3", "g1", "g2"]);

    native.answer("release_query", cached(detail("g1", 2, [task("t1", "done"), task("t2")],
      { comments: [comment("c1", 1)] })));
    await act(() => rows()[1]!.click());
    await act(() => flush(20));
    const heading = screen.getByRole("heading", { name: "Group g1" });
    expect(document.activeElement).toBe(heading);
    const views = screen.getByRole("group", { name: "Group view" });
    expect(within(views).getByRole("button", { name: "Board" }).getAttribute("aria-pressed")).toBe("true");
    await act(() => within(views).getByRole("button", { name: "List" }).click());
    const list = screen.getByRole("region", { name: releaseTexts.groupedTasks });
    expect(within(list).getByRole("heading", { name: "Tasks 2" })).toBeTruthy();
    expect(within(list).getByRole("button", { name: "Actions for Task t1" })).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Group discussion" })).getByText("Comment c1")).toBeTruthy();
  });

  it("lists the saved actions that need attention and brings a failed comment back into its draft", async () => {
    const failed: SavedOperation = {
      operation_id: "op-9", state: "failed", error: "The plan moved.",
      request: { kind: "comment", release_id: "g1", plan_version: 1, task_id: null, task_version: null, body: "Kept" },
    };
    const pending: SavedOperation = { ...failed, operation_id: "op-8", state: "pending", error: null };
    native = new FakeNative()
      .answer("release_query", listPage([group("g1")]), cached(detail("g1", 1, [])))
      .always("release_operations_page", { value: { operations: [failed, pending], next_before: null } });
    await show(groupView());
    expect(screen.getByText("Saved group actions · 2 need attention")).toBeTruthy();
    expect(screen.getByText(releaseTexts.confirmationPending)).toBeTruthy();
    await act(() => screen.getByRole("button", { name: releaseTexts.editSavedDraft }).click());
    await act(() => flush(20));
    expect((screen.getByRole("textbox", { name: "Group comment" }) as HTMLTextAreaElement).value).toBe("Kept");
  });

  it("opens a group asked for by the frame without moving focus into it", async () => {
    native = new FakeNative()
      .answer("release_query", listPage([group("g1")]), cached(detail("g1", 1, [])))
      .always("release_operations_page", { value: [] });
    await show(groupView(), { openGroup: { groupId: "g1", token: 1 } });
    expect(screen.getByRole("heading", { name: "Group g1" })).toBeTruthy();
    expect(document.activeElement).toBe(document.body);
  });
});

