import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { FakeNative, flush } from "../testing/fake_native";
import { detail, groupView, link, profile, task } from "../testing/group_fixture";
import { MotionSource } from "../testing/motion_source";
import { afterPost, commentRequest, GroupDiscussion, newDraft, postable, TargetPicker } from "./group_discussion";
import { currentTarget, draftOutdated, filterTargets, retargetToCurrent, targetOptions, type CommentDraft } from "./model";
import { ReleasesStore } from "./store";
import { discussionTexts, outdatedText } from "./texts";

beforeEach(() => {
  followMotion(new MotionSource(true));
});
afterEach(cleanup);

const tasks = [task("t1", "todo", 4, { title: "Alpha login" }), task("t2", "todo", 2, { title: "Beta docs" }),
  task("t3", "todo", 1, { title: "Gamma cache" })];
const atThree = detail("g1", 3, tasks);
const draftOn = (part: Partial<CommentDraft>): CommentDraft => ({ ...newDraft(atThree), body: "Hello", ...part });

describe("the draft", () => {
  it.each([
    ["a body", draftOn({}), true],
    ["a blank body", draftOn({ body: " \n " }), false],
    ["exactly 4,096 bytes", draftOn({ body: "é".repeat(2048) }), true],
    ["4,097 bytes", draftOn({ body: "é".repeat(2048) + "a" }), false],
    ["4,096 bytes once CRLF reads as LF", draftOn({ body: "a".repeat(4094) + "\r\n" }), true],
    ["an awaited submission", draftOn({ submitted: true }), false],
  ])("%s", (_name, draft, expected) => {
    expect(postable(draft, atThree, true)).toBe(expected);
    expect(postable(draft, atThree, false)).toBe(false);
  });

  it("started on plan version 3 it is outdated at version 4 until it takes the current group", () => {
    const draft = draftOn({ taskId: "t1", taskVersion: 4 });
    const atFour = detail("g1", 4, tasks);
    expect(draftOutdated(draft, atFour)).toBe(true);
    expect(postable(draft, atFour, true)).toBe(false);
    const moved = retargetToCurrent(draft, atFour, "op-new");
    expect(moved).toMatchObject({ plan: 4, taskId: "t1", taskVersion: 4, operationId: "op-new", submitted: false });
    expect(postable(moved, atFour, true)).toBe(true);
    expect(commentRequest(moved, "g1")).toEqual({
      kind: "comment", release_id: "g1", plan_version: 4, task_id: "t1", task_version: 4, body: "Hello",
    });
  });

  it("retargeted from a task removed from the plan it falls back to the whole group", () => {
    const without = detail("g1", 4, tasks.slice(1), {}, [link("t2"), link("t3")]);
    const moved = retargetToCurrent(draftOn({ taskId: "t1", taskVersion: 4 }), without, "op-new");
    expect(moved).toMatchObject({ plan: 4, taskId: null, taskVersion: null });
    expect(currentTarget("t1", without)).toEqual({ taskId: "t1", label: "Task t1", context: "Original task target" });
  });

  it.each([
    ["failed", { operationId: "op-1", body: "Hello", submitted: false }, true],
    ["confirmed", { operationId: "op-1", body: "", submitted: false }, true],
    ["pending", { operationId: "op-1", body: "Hello", submitted: true }, false],
    [null, { operationId: "op-1", body: "Hello", submitted: true }, false],
  ] as const)("an answer %s", (state, expected, renewed) => {
    const after = afterPost(draftOn({ operationId: "op-1", submitted: true }), "op-1", state);
    expect({ ...after, operationId: "op-1" }).toMatchObject(expected);
    expect(after.operationId !== "op-1").toBe(renewed);
  });
});

describe("the targets offered", () => {
  const placed = detail("g2", 5, [
    task("a1b2c3d4-0000-4000-8000-000000000001", "todo", 1, { title: "Login", repository_keys: ["web", "api"] }),
    task("t2", "todo", 1, { title: "Docs", import_source: { namespace: "ops", key: "OPS-2" } }),
    task("t3", "todo", 1, { title: "Cache", repository_keys: ["infra"] }),
    task("t4", "todo", 1, { title: "Unlinked" }),
  ], {}, [link("a1b2c3d4-0000-4000-8000-000000000001"), link("t2", "deferred"), link("t3", "removed")]);

  it("name the whole group, then each linked task's key, repositories and whether it left the plan", () => {
    expect(targetOptions(placed).map((option) => [option.label, option.context])).toEqual([
      ["Group discussion", "The whole group · no agent delivery"],
      ["Login", "a1b2c3d4 · web, api"],
      ["Docs", "OPS-2 · deferred from group"],
      ["Cache", "t3 · infra · removed from group"],
    ]);
    expect(currentTarget(null, placed).context).toBe("Entire group");
    expect(currentTarget("t3", placed).context).toBe("t3 · infra · removed from group");
  });

  it.each([
    ["removed", ["Cache"]],
    ["FROM GROUP", ["Docs", "Cache"]],
    ["web, api", ["Login"]],
    ["agent delivery", ["Group discussion"]],
    ["ops-2", ["Docs"]],
    ["unlinked", []],
  ])("searched for %j leave %j", (search, labels) => {
    expect(filterTargets(targetOptions(placed), search).map((option) => option.label)).toEqual(labels);
  });
});

describe("the target picker", () => {
  function picker() {
    const chosen: (string | null)[] = [];
    render(<TargetPicker detail={atThree} target={currentTarget(null, atThree)} disabled={false}
      onChoose={(taskId) => chosen.push(taskId)} />);
    return chosen;
  }

  const activeLabel = () => {
    const search = screen.getByRole("combobox", { name: discussionTexts.searchTargets });
    const id = search.getAttribute("aria-activedescendant");
    return id ? document.getElementById(id)!.firstElementChild!.textContent : null;
  };

  it("Up on a fresh search activates the first option; Down stops at the last; Enter chooses", async () => {
    const chosen = picker();
    await act(() => screen.getByRole("button", { name: "Comment target: Group discussion" }).click());
    await act(() => flush());
    const search = screen.getByRole("combobox", { name: discussionTexts.searchTargets });
    expect(document.activeElement).toBe(search);
    expect(activeLabel()).toBeNull();
    await act(() => void fireEvent.keyDown(search, { key: "ArrowUp" }));
    expect(activeLabel()).toBe("Group discussion");
    for (let i = 0; i < 6; ++i) await act(() => void fireEvent.keyDown(search, { key: "ArrowDown" }));
    expect(activeLabel()).toBe("Gamma cache");
    await act(() => void fireEvent.input(search, { target: { value: "beta" } }));
    expect(activeLabel()).toBeNull();
    await act(() => void fireEvent.keyDown(search, { key: "Enter" }));
    expect(chosen).toEqual(["t2"]);
    expect(screen.queryByRole("combobox")).toBeNull();
  });

  it("Escape closes it onto the trigger", async () => {
    picker();
    const trigger = screen.getByRole("button", { name: "Comment target: Group discussion" });
    await act(() => trigger.click());
    await act(() => flush());
    await act(() => void fireEvent.keyDown(screen.getByRole("combobox"), { key: "Escape" }));
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
  });
});

describe("the composer", () => {
  it("Ctrl+Enter posts under the button's conditions and a confirmed post empties the draft", async () => {
    const native = new FakeNative()
      .answer("mutate_release", { value: { operation_id: "x", state: "confirmed", request: {} } })
      .always("release_operations_page", { value: [] });
    const store = new ReleasesStore(native, () => ({ profile, available: true, connection: "online" }));
    store.open("g1");
    const frame = { current: null };
    const view = () => render(<GroupDiscussion store={store} detail={atThree} view={groupView()} writable={true}
      scrollRef={frame} />);
    const { rerender } = view();
    const area = () => screen.getByRole("textbox", { name: discussionTexts.label }) as HTMLTextAreaElement;
    const again = () => rerender(<GroupDiscussion store={store} detail={atThree} view={groupView()} writable={true}
      scrollRef={frame} />);
    await act(() => void fireEvent.keyDown(area(), { key: "Enter", ctrlKey: true }));
    expect(native.callsOf("mutate_release")).toHaveLength(0);
    await act(() => void fireEvent.input(area(), { target: { value: "Line one\r\nLine two" } }));
    again();
    const operationId = store.draft("g1")!.operationId;
    expect(screen.getByRole("button", { name: discussionTexts.post }).getAttribute("aria-keyshortcuts")).toBe("Control+Enter");
    await act(() => void fireEvent.keyDown(area(), { key: "Enter", metaKey: true }));
    await act(() => flush(10));
    expect(native.callsOf("mutate_release")).toHaveLength(0);
    await act(() => void fireEvent.keyDown(area(), { key: "Enter", ctrlKey: true }));
    await act(() => flush(10));
    again();
    expect(native.callsOf("mutate_release")[0]!.args).toEqual({
      profile, operationId,
      request: { kind: "comment", release_id: "g1", plan_version: 3, task_id: null, task_version: null, body: "Line one\nLine two" },
    });
    expect(store.draft("g1")).toMatchObject({ body: "", submitted: false });
    expect(store.draft("g1")!.operationId).not.toBe(operationId);
    expect(area().value).toBe("");
  });

  it("an outdated draft shows its status and Use current group retargets it", async () => {
    const store = new ReleasesStore(new FakeNative(), () => ({ profile, available: true, connection: "online" }));
    store.setDraft("g1", draftOn({}));
    const atFour = detail("g1", 4, tasks);
    const { rerender } = render(<GroupDiscussion store={store} detail={atFour} view={groupView()} writable={true}
      scrollRef={{ current: null }} />);
    expect(screen.getByText(outdatedText(3))).toBeTruthy();
    expect((screen.getByRole("button", { name: discussionTexts.post }) as HTMLButtonElement).disabled).toBe(true);
    await act(() => screen.getByRole("button", { name: discussionTexts.useCurrent }).click());
    rerender(<GroupDiscussion store={store} detail={atFour} view={groupView()} writable={true} scrollRef={{ current: null }} />);
    expect(screen.queryByText(outdatedText(3))).toBeNull();
    expect((screen.getByRole("button", { name: discussionTexts.post }) as HTMLButtonElement).disabled).toBe(false);
  });
});
