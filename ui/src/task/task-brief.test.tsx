import { act, cleanup, fireEvent, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { Deferred, flush, type Answer, type FakeNative } from "../testing/fake_native";
import { connectedView, emitView, frameNative, frames, identity, me, openTask, other, startFrame } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { editDrafts, editTexts, retiredPrefix, type EditRequest, type SavedEdit } from "./edits";

beforeEach(() => {
  followMotion(new MotionSource(true));
  editDrafts.clear();
  localStorage.clear();
});
afterEach(cleanup);

const blockedTask = {
  id: "t1", title: "First task", status: "blocked", version: 3, assignee_user_id: me, description: "",
  acceptance_criteria: "It ships", blocked_reason: "Waiting on design", labels: ["web", "ops"],
  repository_keys: ["api"], source_status: "Open", import_source: { namespace: "ops", key: "OPS-7" },
};

const request = (extra: Partial<EditRequest> = {}): EditRequest => ({
  expected_version: 3, title: "First task", description: "", acceptance_criteria: "", assignee_user_id: me,
  status: "todo", blocked_reason: null, ...extra,
});
const saved = (id: string, state: string, extra: Partial<SavedEdit> = {}): SavedEdit => ({
  operation_id: id, task_id: "t1", state, request: request(), receipt: null, error: null, error_code: null, ...extra,
});
const page = (...operations: SavedEdit[]) => ({ value: { operations, next_before: null } });
const members = { value: { data: { members: [{ user_id: me, device_names: ["Laptop"] }, { user_id: other, device_names: ["Desk", "Phone"] }] }, stale: false, error: null } };

let native: FakeNative;

async function open(view: ClientView, answers: Record<string, Answer[]> = {}) {
  native = frameNative(view).always("release_query", { value: { data: { items: [] }, stale: false, error: null } })
    .always("task_query", members).always("task_edit_operations", page());
  for (const [name, list] of Object.entries(answers)) native.answer(name, ...list);
  await startFrame(native);
  await openTask("First task");
}

const editButton = () => screen.getByRole("button", { name: /^Edit brief/ }) as HTMLButtonElement;
const dialog = () => document.querySelector("dialog[open]") as HTMLDialogElement | null;
const field = (label: string) => within(dialog()!).getByLabelText(label) as HTMLInputElement;
const alertText = () => within(dialog()!).queryByRole("alert")?.textContent ?? null;

async function openDialog() {
  editButton().focus();
  await act(async () => {
    editButton().click();
    await flush(10);
  });
  await act(() => flush(10));
}

async function press(name: string | RegExp, container: HTMLElement = dialog()!) {
  await act(async () => {
    within(container).getByRole("button", { name }).click();
    await flush(10);
  });
  await act(() => flush(10));
}

async function type(label: string, value: string) {
  await act(() => { fireEvent.input(field(label), { target: { value } }); });
}

async function choose(label: string, value: string) {
  await act(() => { fireEvent.change(field(label), { target: { value } }); });
}

describe("the brief", () => {
  it("reads the task's fields", async () => {
    await open(connectedView({ tasks: [blockedTask] }));
    const brief = screen.getByRole("region", { name: "Task brief" });
    expect(brief.querySelector(".brief-source")!.textContent).toBe("ops / OPS-7");
    const facts = [...brief.querySelectorAll("dt")].map((dt) => `${dt.textContent}=${dt.nextElementSibling!.textContent}`);
    expect(facts).toEqual(["Status=Blocked", "Assignee=You", "Blocked by=Waiting on design", "Source status=Open",
      "Labels=web, ops", "Repository keys=api"]);
    expect(within(brief).getByText("No brief yet.")).toBeTruthy();
    expect(within(brief).getByText("It ships")).toBeTruthy();
  });

  it.each([
    ["a member who is not the assignee sees no edit button", { role: "member", tasks: [{ ...blockedTask, assignee_user_id: other }] }, null, null],
    ["the owner may edit another's task", { role: "owner", tasks: [{ ...blockedTask, assignee_user_id: other }] }, false, null],
    ["editing needs the service's support", { task_lifecycle_version: 0 }, true, editTexts.unsupported],
    ["editing needs a connection", { connection: "disconnected" }, true, null],
  ])("%s", async (_name, extra, disabled, notice) => {
    await open(connectedView(extra as Partial<ClientView>));
    const button = screen.queryByRole("button", { name: /^Edit brief/ }) as HTMLButtonElement | null;
    expect(button === null ? null : button.disabled).toBe(disabled);
    expect(screen.queryByText(editTexts.unsupported)?.textContent ?? null).toBe(notice);
  });

  it("names an assignee by the member list's device names once it is loaded", async () => {
    await open(connectedView({ role: "owner", tasks: [{ ...blockedTask, assignee_user_id: other }] }));
    await openDialog();
    const brief = screen.getByRole("region", { name: "Task brief" });
    expect(brief.querySelectorAll(".brief-facts dd")[1]!.textContent).toBe("22222222 (Desk, Phone)");
  });
});

describe("the dialog", () => {
  it("opens with focus in Title, loads members and saves, and closes back to Edit brief", async () => {
    const reply = new Deferred();
    await open(connectedView(), { update_task: [reply] });
    await openDialog();
    expect(document.activeElement).toBe(field("Title"));
    expect(native.callsOf("task_query").map((c) => c.args)).toEqual([{ profile: identity, query: { kind: "members" } }]);
    expect(native.callsOf("task_edit_operations").map((c) => c.args)).toEqual([{ profile: identity }]);

    await type("Title", "Renamed");
    await type("Brief", "Line one\r\nLine two");
    await act(async () => {
      within(dialog()!).getByRole("button", { name: "Save changes" }).click();
      await flush(5);
    });
    expect(within(dialog()!).getByRole("button", { name: "Saving…" })).toBeTruthy();
    const sent = native.callsOf("update_task")[0]!.args;
    expect(sent).toEqual({
      profile: identity, taskId: "t1", operationId: expect.stringMatching(/^[0-9a-f-]{36}$/),
      request: request({ title: "Renamed", description: "Line one\nLine two" }),
    });
    await act(async () => {
      reply.resolve(saved(String(sent.operationId), "confirmed"));
      await flush(10);
    });
    await frames();
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(editButton());
    expect(editButton().textContent).toBe("Edit brief");
  });

  it.each([
    ["an emptied title", async () => type("Title", ""), editTexts.title],
    ["Blocked without a reason", async () => choose("Status", "blocked"), editTexts.blockedReason],
    ["a reason typed and deleted, then To do", async () => {
      await choose("Status", "blocked");
      await type("Blocked reason", "x");
      await type("Blocked reason", "");
      await choose("Status", "todo");
    }, editTexts.clearReason],
  ])("refuses %s before sending", async (_name, act_, sentence) => {
    await open(connectedView());
    await openDialog();
    await act_();
    await press("Save changes");
    expect(alertText()).toBe(sentence);
    expect(native.callsOf("update_task")).toEqual([]);
  });

  it("clears a deleted reason with its button, then saves To do", async () => {
    await open(connectedView(), { update_task: [{ value: saved("x", "pending") }] });
    await openDialog();
    await choose("Status", "blocked");
    await type("Blocked reason", "x");
    await type("Blocked reason", "");
    await choose("Status", "todo");
    await press("Clear reason to change status");
    expect(within(dialog()!).queryByLabelText("Blocked reason")).toBeNull();
    await press("Save changes");
    expect(native.callsOf("update_task")[0]!.args.request).toEqual(request());
  });

  it("refuses a reassignment until the stale-connection box is ticked", async () => {
    await open(connectedView({ role: "owner" }), { update_task: [{ value: saved("x", "pending") }] });
    await openDialog();
    await choose("Assignee", other);
    await press("Save changes");
    expect(alertText()).toBe(editTexts.reassignRefused);
    expect(native.callsOf("update_task")).toEqual([]);
    await act(() => within(dialog()!).getByLabelText(editTexts.reassign).click());
    await press("Save changes");
    expect(native.callsOf("update_task")[0]!.args.request).toEqual(request({ assignee_user_id: other }));
  });

  it.each([
    ["a pending save with its error", { value: saved("p", "pending", { error: "Cannot reach the workspace service. Changes remain on this device." }) },
      "Cannot reach the workspace service. Changes remain on this device."],
    ["a pending save without one", { value: saved("p", "pending") }, editTexts.pending],
    ["a failed command", { failure: "Task edit already in progress." }, editTexts.saveFailed],
  ])("keeps the draft after %s", async (_name, answer, sentence) => {
    await open(connectedView(), { update_task: [answer as Answer], task_edit_operations: [page(), page(saved("p", "pending"))] });
    await openDialog();
    await type("Title", "Renamed");
    await press("Save changes");
    expect(alertText()).toBe(sentence);
    expect(native.callsOf("task_edit_operations").length).toBe(2);
    const rows = within(dialog()!).getByRole("region", { name: "Save operations" });
    expect(rows.textContent).toContain("pending");
    expect(within(dialog()!).getByRole("region", { name: "Selected save operation" })).toBeTruthy();
    await press("Close");
    await frames();
    expect(editButton().textContent).toBe("Edit brief (draft)");
    await openDialog();
    expect(field("Title").value).toBe("Renamed");
  });

  it("retries a pending save under its own id, and says so when the retry fails", async () => {
    const pending = saved("op-pending", "pending");
    await open(connectedView(), {
      task_edit_operations: [page(pending), page(pending)],
      retry_task_edit: [{ failure: "Task edit already in progress." }, { value: { ...pending, state: "confirmed" } }],
    });
    await openDialog();
    await press("Retry original operation");
    expect(alertText()).toBe(editTexts.retryFailed);
    await press("Retry original operation");
    expect(native.callsOf("retry_task_edit").map((c) => c.args)).toEqual([
      { profile: identity, operationId: "op-pending" }, { profile: identity, operationId: "op-pending" },
    ]);
    expect(native.callsOf("update_task")).toEqual([]);
  });

  it("reapplies a conflict once the task is newer and retires the old save", async () => {
    const conflict = saved("op-old", "failed", {
      error: "The task changed elsewhere.", error_code: "stale_task_version",
      request: request({ expected_version: 3, title: "Mine", description: "Brief" }),
    });
    await open(connectedView({ tasks: [{ id: "t1", title: "First task", status: "todo", version: 3, assignee_user_id: me }] }), {
      task_edit_operations: [page(conflict)],
    });
    await openDialog();
    const selected = () => within(dialog()!).getByRole("region", { name: "Selected save operation" });
    expect(within(selected()).getByRole("heading").textContent).toBe("Task changed elsewhere");
    expect(selected().textContent).toContain("Current version 3: First task · To do · You");
    expect(selected().textContent).toContain("Submitted version 3: Mine · To do · You");
    const reapply = () => within(selected()).getByRole("button", { name: "Reapply submitted changes" }) as HTMLButtonElement;
    expect(reapply().disabled).toBe(true);

    const newer = connectedView({ tasks: [{ id: "t1", title: "Theirs", status: "todo", version: 4, assignee_user_id: me }] });
    await emitView(native, newer);
    expect(selected().textContent).toContain("Current version 4: Theirs");
    expect(reapply().disabled).toBe(false);
    native.answer("update_task", { value: saved("op-new", "confirmed", { request: { ...conflict.request, expected_version: 4 } }) });
    native.answer("task_edit_operations", page(saved("op-new", "confirmed"), conflict));
    // The draft has other values than the submitted ones: it stays.
    await type("Title", "Something else");
    await press("Reapply submitted changes", selected());
    const sent = native.callsOf("update_task")[0]!.args;
    expect(sent.request).toEqual({ ...conflict.request, expected_version: 4 });
    expect(sent.operationId).not.toBe("op-old");
    expect(within(dialog()!).getByRole("status").textContent).toBe(editTexts.confirmedNewer);
    const history = within(dialog()!).getByText("Operation history").closest("details")!;
    expect(history.textContent).toContain("failed (resolved locally) · op-old");
    const key = JSON.stringify([identity, "t1"]);
    expect(JSON.parse(localStorage.getItem(retiredPrefix + key)!)).toEqual(["op-old"]);
  });

  it("closes when the Overview tab is left", async () => {
    await open(connectedView());
    await openDialog();
    await act(async () => {
      (document.querySelector("#tab-review") as HTMLButtonElement).click();
      await flush(10);
    });
    await frames();
    expect(dialog()).toBeNull();
  });

  it.each([
    ["a stale list", { value: { data: { members: [] }, stale: true, error: null } }, editTexts.membersStale],
    ["a reply error", { value: { data: { members: [] }, stale: false, error: "Members are private." } }, "Members are private."],
    ["a failed query", { failure: "No." }, editTexts.membersFailed],
  ])("shows the member notice of %s", async (_name, answer, notice) => {
    await open(connectedView({ role: "owner" }), { task_query: [answer as Answer] });
    await openDialog();
    expect(within(dialog()!).getByText(`${editTexts.devices}${notice}`)).toBeTruthy();
  });

  it("loads earlier saves and says when that fails", async () => {
    await open(connectedView(), {
      task_edit_operations: [
        { value: { operations: [saved("a", "pending")], next_before: 8 } },
        { failure: "No." },
        { value: { operations: [saved("b", "confirmed")], next_before: null } },
      ],
    });
    await openDialog();
    await press("Load earlier saves");
    expect(within(dialog()!).getByText(editTexts.earlierFailed)).toBeTruthy();
    await press("Load earlier saves");
    expect(native.callsOf("task_edit_operations").map((c) => c.args)).toEqual([
      { profile: identity }, { profile: identity, before: 8 }, { profile: identity, before: 8 },
    ]);
    expect(within(dialog()!).queryByRole("button", { name: "Load earlier saves" })).toBeNull();
    expect(within(dialog()!).getByText("Operation history")).toBeTruthy();
  });
});
