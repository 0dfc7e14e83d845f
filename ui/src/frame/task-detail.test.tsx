import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { DesktopRoot } from "../core/root";
import type { ClientView } from "../core/view";
import { inspection, type FeedbackItem, type OriginalPin, type ReviewEvidence } from "../task/inspector";
import { groupTexts } from "../task/groups";
import { Deferred, flush, type FakeNative } from "../testing/fake_native";
import {
  backToTasks, connectedView, emitView, frameNative, frames, identity, me, openTask, startFrame,
} from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { panelNative, summary } from "../testing/review_fixture";
import { freshProfileState, type ProfileState } from "./model";
import { detailTexts, TaskDetail, taskKeyOf } from "./task_detail";

beforeEach(() => followMotion(new MotionSource(true)));
afterEach(cleanup);

const tab = (name: string) => screen.getByRole("tab", { name: new RegExp(`^${name}`) });
const selectedTab = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")!;

const memberships = (groups: unknown[], extra: Record<string, unknown> = {}) => ({
  value: { data: { items: [{ task_id: "t1", groups }], watermark: 1 }, stale: false, error: null, ...extra },
});
const launch = { release_id: "r1", plan_version: 2, name: "Launch", disposition: "planned" };
const later = { release_id: "r2", plan_version: 1, name: "Later", disposition: "deferred" };

describe("the detail's header and tabs", () => {
  let native: FakeNative;
  beforeEach(async () => {
    native = frameNative(connectedView()).always("release_query", memberships([]));
    await startFrame(native);
    await openTask("First task");
  });

  it("opens with focus on the title; Details reports expanded and shows the full id and scope", async () => {
    expect(document.activeElement?.classList.contains("task-title")).toBe(true);
    const toggle = screen.getByRole("button", { name: "Expand task header" });
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    const details = document.getElementById(toggle.getAttribute("aria-controls")!)!;
    expect(details.hidden).toBe(true);
    expect(details.hasAttribute("inert")).toBe(true);
    await act(() => toggle.click());
    const collapse = screen.getByRole("button", { name: "Collapse task header" });
    expect(collapse.textContent).toBe("Collapse");
    expect(collapse.getAttribute("aria-expanded")).toBe("true");
    expect(details.hidden).toBe(false);
    expect(details.textContent).toContain("Version 3");
    expect(details.textContent).toContain("0 pending sync");
    expect(details.textContent).toContain("t1");
    expect(details.textContent).toContain("Assigned to you");
    expect(details.textContent).toContain(detailTexts.noScope);
  });

  it.each([
    ["Overview", "ArrowRight", "Review"],
    ["Review", "ArrowRight", "Discussion"],
    ["Discussion", "ArrowRight", "Overview"],
    ["Overview", "ArrowLeft", "Discussion"],
    ["Review", "ArrowLeft", "Overview"],
    ["Discussion", "Home", "Overview"],
    ["Overview", "End", "Discussion"],
    ["Review", "Enter", "Review"],
  ])("from %s, %s selects and focuses %s", async (from, key, to) => {
    await act(() => tab(from).click());
    tab(from).focus();
    await act(() => { fireEvent.keyDown(tab(from), { key }); });
    expect(selectedTab().textContent).toMatch(new RegExp(`^${to}`));
    expect(document.activeElement).toBe(tab(to));
    // Only the selected tab is in the tab order; its panel alone shows.
    expect(screen.getAllByRole("tab").map((t) => t.tabIndex)).toEqual(
      ["Overview", "Review", "Discussion"].map((name) => (name === to ? 0 : -1)));
    const panel = document.getElementById(tab(to).getAttribute("aria-controls")!)!;
    expect(panel.hidden).toBe(false);
    expect(document.querySelectorAll("[role=tabpanel]:not([hidden])").length).toBe(1);
  });

  it("remembers the tab per task, and starts over with the profile key", async () => {
    await act(() => tab("Review").click());
    await backToTasks();
    await openTask("Second task");
    expect(selectedTab().textContent).toBe("Overview");
    await act(() => tab("Discussion").click());
    await backToTasks();
    await openTask("First task");
    expect(selectedTab().textContent).toMatch(/^Review/);
    await backToTasks();
    await openTask("Second task");
    expect(selectedTab().textContent).toMatch(/^Discussion/);

    // Another device of the same account is another profile: nothing is remembered.
    await emitView(native, connectedView({ device_id: "device-0002" }));
    await openTask("First task");
    expect(selectedTab().textContent).toBe("Overview");
  });

  it("Review shared changes selects and focuses Review; Open discussion selects Discussion", async () => {
    const aside = screen.getByRole("complementary", { name: "Task execution" });
    await act(() => within(aside).getByRole("button", { name: /^Review shared changes/ }).click());
    expect(document.activeElement).toBe(tab("Review"));
    await act(() => tab("Overview").click());
    await act(() => within(screen.getByRole("complementary", { name: "Task execution" }))
      .getByRole("button", { name: /^Open discussion/ }).click());
    expect(selectedTab().textContent).toMatch(/^Discussion/);
    expect(screen.getByText("A shared conversation about this task")).toBeTruthy();
  });

  it("counts the task's feedback on the Discussion tab, hidden from assistive technology", async () => {
    await emitView(native, connectedView({
      feedback: [{ id: "f1", task_id: "t1" }, { id: "f2", task_id: "t1" }, { id: "f3", task_id: "t2" }],
    }));
    const count = tab("Discussion").querySelector(".tab-count")!;
    expect(count.textContent).toBe("2");
    expect(count.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("the task's groups", () => {
  const groupsElement = () => screen.queryByRole("group", { name: "Task groups" });

  it.each([
    ["planned and deferred groups", [memberships([launch, later])], ["Launch", "LaterDeferred"], null, false],
    ["a stale reply", [memberships([launch], { stale: true, error: "Cannot reach the workspace service. Changes remain on this device." })],
      ["Launch"], "Cannot reach the workspace service. Changes remain on this device.", true],
    ["a failure without earlier groups", [{ failure: "This command is not available in this build of Torvi." }],
      [], groupTexts.loadFailed, false],
    ["no groups and no error", [memberships([])], null, null, false],
  ] as const)("%s", async (_name, answers, buttons, status, saved) => {
    const native = frameNative(connectedView()).answer("release_query", ...answers);
    await startFrame(native);
    await openTask("First task");
    expect(native.callsOf("release_query").map((c) => c.args)).toEqual([
      { profile: identity, query: { kind: "memberships", task_ids: ["t1"] } },
    ]);
    if (buttons === null) {
      expect(groupsElement()).toBeNull();
      return;
    }
    const element = groupsElement()!;
    const shown = within(element).queryAllByRole("button");
    expect(shown.map((b) => b.textContent)).toEqual(buttons);
    for (const button of shown) expect(button.title).toMatch(/^Open (Launch|Later)$/);
    expect(within(element).queryByRole("status")?.textContent ?? null).toBe(status);
    expect(within(element).queryByText(groupTexts.saved) !== null).toBe(saved);
  });

  it("asks again on a release revision and keeps the groups, stale, when that fails", async () => {
    const native = frameNative(connectedView()).answer("release_query", memberships([launch]), { failure: new Error("gone") });
    await startFrame(native);
    await openTask("First task");
    await emitView(native, connectedView({ release_revision: 4 }));
    expect(native.callsOf("release_query").length).toBe(2);
    const element = groupsElement()!;
    expect(within(element).getByRole("button").textContent).toBe("Launch");
    expect(within(element).getByRole("status").textContent).toBe(groupTexts.refreshFailed);
    expect(within(element).getByText(groupTexts.saved)).toBeTruthy();
  });

  it("offline, a saved reply's error is the banner's reason and is said once, in the banner", async () => {
    const unreachable = "Cannot reach the workspace service. Changes remain on this device.";
    const native = frameNative(connectedView({ connection: "offline", error: unreachable }))
      .always("release_query", memberships([launch], { stale: true, error: unreachable }));
    await startFrame(native);
    await openTask("First task");
    const element = groupsElement()!;
    expect(within(element).getByRole("button").textContent).toBe("Launch");
    expect(within(element).getByText(groupTexts.saved)).toBeTruthy();
    expect(within(element).queryByRole("status")).toBeNull();
    expect(document.querySelector("[data-banner=offline]")!.textContent).toContain(unreachable);
    const said = (document.body.textContent ?? "").split(unreachable).length - 1;
    expect(said).toBe(1);
  });

  it.each([
    ["access is revoked", { connection: "unauthorized", error: "Workspace access was revoked." }],
    ["the workspace is disconnected", { connection: "disconnected" }],
  ])("drops the groups it showed when %s", async (_name, extra) => {
    const unreachable = "Cannot reach the workspace service. Changes remain on this device.";
    const native = frameNative(connectedView())
      .always("release_query", memberships([launch], { stale: true, error: unreachable }));
    await startFrame(native);
    await openTask("First task");
    expect(within(groupsElement()!).getByRole("status").textContent).toBe(unreachable);
    await emitView(native, connectedView(extra as Partial<ClientView>));
    expect(groupsElement()).toBeNull();
    expect(document.body.textContent).not.toContain(unreachable);
    expect(native.callsOf("release_query").length).toBe(1);
  });

  it("a reply still in flight when access is revoked is not shown", async () => {
    const slow = new Deferred();
    const native = frameNative(connectedView()).answer("release_query", slow);
    await startFrame(native);
    await openTask("First task");
    await emitView(native, connectedView({ connection: "unauthorized" }));
    await act(async () => {
      slow.resolve(memberships([launch]).value);
      await flush(10);
    });
    expect(groupsElement()).toBeNull();
  });

  it.each([
    ["the planning version is 0", { task_planning_version: 0 }],
    ["access is revoked", { connection: "unauthorized" }],
    ["the workspace is disconnected", { connection: "disconnected" }],
  ])("is not asked when %s", async (_name, extra) => {
    const native = frameNative(connectedView(extra as Partial<ClientView>)).always("release_query", memberships([launch]));
    await startFrame(native);
    await openTask("First task");
    expect(native.callsOf("release_query")).toEqual([]);
    expect(groupsElement()).toBeNull();
  });

  it("drops a reply that arrives after another task was opened", async () => {
    const slow = new Deferred();
    const native = frameNative(connectedView()).answer("release_query", slow, {
      value: { data: { items: [{ task_id: "t2", groups: [later] }] }, stale: false, error: null },
    });
    await startFrame(native);
    await openTask("First task");
    await backToTasks();
    await openTask("Second task");
    await act(async () => {
      slow.resolve(memberships([launch]).value);
      await flush(10);
    });
    expect(within(groupsElement()!).getByRole("button").textContent).toBe("LaterDeferred");
  });
});

const code = (id: string, file: number, extra: Partial<FeedbackItem> = {}): FeedbackItem => ({
  id, task_id: "t1", version: 1, body: `Comment ${id}`,
  anchor: { kind: "code", task_id: "t1", task_version: 1, checkpoint_id: "c1", repository_id: "repo",
    comparison: { kind: "base" }, file_index: file },
  ...extra,
});
const evidenceOn = (file: number): ReviewEvidence => ({ checkpoint_id: "c1", repository_id: "repo", comparison: { kind: "base" }, file_index: file });
const pinOf = (feedback: FeedbackItem): OriginalPin => ({ request: { id: "pin-1", anchor: { ...feedback.anchor! } }, feedbackId: feedback.id });

describe("the inspector's choice", () => {
  const general: FeedbackItem = { id: "g", task_id: "t1", body: "General", anchor: { kind: "task", task_id: "t1" } };
  const feedback = [general, code("a", 1), code("b", 2), code("c", 2)];

  it.each([
    ["nothing pinned and no evidence", null, null, null, false, []],
    ["the first comment on the evidence's file, in the view's order", null, evidenceOn(2), "b", false, ["b", "c"]],
    ["no comment on the evidence's file", null, evidenceOn(5), null, false, []],
    ["the pinned comment on another file", pinOf(code("a", 1)), evidenceOn(2), "a", true, ["b", "c"]],
    ["the pinned comment on the evidence's file", pinOf(code("c", 2)), evidenceOn(2), "c", false, ["b", "c"]],
    ["a pin without evidence", pinOf(code("a", 1)), null, "a", false, []],
  ] as const)("%s", (_name, pin, evidence, inspected, elsewhere, onFile) => {
    const chosen = inspection(feedback, pin, evidence);
    expect(chosen?.feedback.id ?? null).toBe(inspected);
    if (chosen) {
      expect(chosen.elsewhere).toBe(elsewhere);
      expect(chosen.onFile.map((f) => f.id)).toEqual(onFile);
    }
  });
});

// The detail drawn on its own, its root started on the view, with a profile the test may change;
// the detail's own changes are applied.
async function drawDetail(view: ClientView, change: (taskKey: string) => Partial<ProfileState>) {
  const native = frameNative(view).always("release_query", memberships([]));
  const root = new DesktopRoot(native, (callback) => callback());
  await act(() => root.start());
  const key = JSON.stringify([identity.server_url, identity.workspace_id, identity.user_id, identity.device_id]);
  const taskKey = taskKeyOf(key, "t1");
  const drawn = { profile: { ...freshProfileState(), page: "detail", ...change(taskKey) } as ProfileState, taskKey,
    redraw: () => {} };
  const draw = () => (
    <TaskDetail root={root} state={root.snapshot} task={view.tasks[0] as never} view={view} profileKey={key}
      profile={drawn.profile}
      onProfile={(next) => {
        drawn.profile = { ...drawn.profile, ...next };
        drawn.redraw();
      }}
      shown awaiting={false} canCreate titleRef={{ current: null }} groupReturn={null} repositoryReturn={false} bannerText={null}
      onBack={() => {}} onBackToRepository={() => {}} onBackToGroup={() => {}} onOpenGroup={() => {}} onNewTask={() => {}} />
  );
  const { rerender } = render(draw());
  drawn.redraw = () => rerender(draw());
  return drawn;
}

describe("the inspector", () => {
  it("pins a comment on the file, shows the notice on another file, and unpins to the Review tab", async () => {
    const view = connectedView({ feedback: [code("a", 1), code("b", 2), code("c", 2)] });
    const drawn = await drawDetail(view, (taskKey) => ({ tabs: { [taskKey]: "review" }, evidence: { [taskKey]: evidenceOn(2) } }));
    const { taskKey } = drawn;
    await act(() => flush(5));
    const inspector = () => screen.getByRole("complementary", { name: "Review feedback" });
    expect(within(inspector()).getByRole("heading").textContent).toBe("Code feedback");
    const list = within(inspector()).getByRole("list", { name: "Comments on this file" });
    const pressed = () => within(list).getAllByRole("button").map((b) => b.getAttribute("aria-pressed"));
    expect(pressed()).toEqual(["true", "false"]);

    await act(() => within(list).getByRole("button", { name: "Comment c" }).click());
    await frames();
    expect(within(inspector()).getByRole("heading").textContent).toBe("Original feedback");
    expect(pressed()).toEqual(["false", "true"]);
    expect(within(inspector()).queryByText(detailTexts.elsewhere)).toBeNull();
    expect((drawn.profile.pins[taskKey] as OriginalPin).request.anchor.file_index).toBe(2);

    // The reader moves to another file: the pinned comment stays, with the notice.
    drawn.profile = { ...drawn.profile, evidence: { [taskKey]: evidenceOn(1) } };
    drawn.redraw();
    expect(within(inspector()).getByText(detailTexts.elsewhere)).toBeTruthy();
    expect(inspector().querySelector("[data-feedback-id]")!.getAttribute("data-feedback-id")).toBe("c");

    await act(() => within(inspector()).getByRole("button", { name: "Unpin original feedback" }).click());
    expect(document.activeElement).toBe(tab("Review"));
    expect(within(inspector()).getByRole("heading").textContent).toBe("Code feedback");
    expect(inspector().querySelector("[data-feedback-id]")!.getAttribute("data-feedback-id")).toBe("a");
  });
});

describe("a thread resolution's dialog", () => {
  const general: FeedbackItem = { id: "g", task_id: "t1", version: 1, body: "General", author_user_id: me,
    anchor: { kind: "task", task_id: "t1" } };
  it.each([
    ["a discussion card", "discussion", "#panel-discussion"],
    ["the inspector's card", "review", ".review-inspector"],
  ] as const)("on %s closes when a change from outside moves the tab", async (_name, from, holder) => {
    const view = connectedView({ review_decision_version: 1, review_revision: 1,
      feedback: [general, code("a", 2, { author_user_id: me })] });
    const drawn = await drawDetail(view, (taskKey) => ({ tabs: { [taskKey]: from }, evidence: { [taskKey]: evidenceOn(2) } }));
    await act(() => flush(5));
    await act(() => within(document.querySelector<HTMLElement>(holder)!).getAllByRole("button", { name: "Resolve" })[0]!.click());
    await act(() => flush(5));
    expect(document.querySelectorAll("dialog[open]").length).toBe(1);

    // An opened link selects the Overview while the modal is up.
    drawn.profile = { ...drawn.profile, tabs: { [drawn.taskKey]: "overview" } };
    drawn.redraw();
    await act(() => flush(5));
    expect(document.querySelector("dialog[open]")).toBeNull();
  });
});

describe("the code canvas's scroll memory", () => {
  const lines = Array.from({ length: 200 }, (_, at) => ({ kind: "addition", text: `line ${at + 1}` }));
  const long = { old_path: null, new_path: "src/long.ts", hunks: [{ old_start: 0, old_count: 0, new_start: 1, new_count: 200, lines }] };
  const head = summary("c1");

  it("keeps the diff area's offset per task and restores it when the task shows again", async () => {
    const native = panelNative({ heads: [head] }, frameNative(connectedView()).always("release_query", memberships([])));
    const invoke = native.invoke.bind(native);
    native.invoke = ((name: string, args: Record<string, unknown> = {}) => {
      const reply = invoke(name, args);
      if (name !== "review_query" || (args.query as { kind?: string }).kind !== "checkpoint") return reply;
      return reply.then((value) => {
        const read = value as { data: { snapshot: { task: { files: unknown[] } } } };
        read.data.snapshot.task.files = [long];
        return read;
      });
    }) as typeof native.invoke;
    await startFrame(native);
    const region = () => document.querySelector<HTMLElement>("#panel-review .diff-region");
    const showReview = async (title: string) => {
      await openTask(title);
      await act(() => tab("Review").click());
      await act(() => flush(20));
      await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
      await act(() => flush(20));
    };

    await showReview("First task");
    expect(region()).not.toBeNull();
    region()!.scrollTop = 300;
    fireEvent.scroll(region()!);

    await backToTasks();
    await showReview("Second task");
    expect(region()!.scrollTop).toBe(0);
    region()!.scrollTop = 120;
    fireEvent.scroll(region()!);

    // Each task's panel is built again when the task shows again; its code comes back where it was.
    const reopen = async () => {
      await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
      await act(() => flush(20));
    };
    await backToTasks();
    await openTask("First task");
    await act(() => flush(20));
    await reopen();
    expect(region()!.scrollTop).toBe(300);
    await act(() => tab("Discussion").click());
    region()!.scrollTop = 0;
    await act(() => tab("Review").click());
    expect(region()!.scrollTop).toBe(300);

    await backToTasks();
    await openTask("Second task");
    await act(() => flush(20));
    await reopen();
    expect(region()!.scrollTop).toBe(120);
  });
});
