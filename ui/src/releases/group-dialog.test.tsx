import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { FakeNative, flush } from "../testing/fake_native";
import { detail, profile, task } from "../testing/group_fixture";
import { MotionSource } from "../testing/motion_source";
import {
  formChanged, formRequest, formSendable, GroupDialog, openForm, submitLabel, type DialogForm,
} from "./group_dialog";
import type { Detail } from "./model";
import { ReleasesStore, type DialogRequest } from "./store";
import { dialogTexts } from "./texts";

beforeEach(() => {
  followMotion(new MotionSource(true));
});
afterEach(cleanup);

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const current = detail("g1", 3, [task("t1"), task("t2")]);
const opened = (mode: DialogRequest["mode"], extra: Partial<DialogRequest> = {}, shown: Detail | null = current) =>
  openForm({ mode, opener: null, token: 1, ...extra }, shown);

describe("gating", () => {
  const ten = Array.from({ length: 10 }, (_, i) => `t${i}`);
  it.each<[string, DialogForm, Detail | null, boolean]>([
    ["a valid new group", { ...opened("create"), name: "Launch" }, null, true],
    ["a blank name", { ...opened("create"), name: "   " }, null, false],
    ["a 160-byte name", { ...opened("create"), name: "é".repeat(80) }, null, true],
    ["a 161-byte name", { ...opened("create"), name: "é".repeat(80) + "a" }, null, false],
    ["a 4,097-byte description", { ...opened("edit"), purpose: "a".repeat(4097) }, current, false],
    ["a 241-byte note", { ...opened("task", { taskId: "t1", disposition: "deferred" }), note: "n".repeat(241) }, current, false],
    ["add with nothing selected", opened("add"), current, false],
    ["add with ten selected", { ...opened("add"), selected: ten }, current, true],
    ["edit after the group moved on", opened("edit"), detail("g1", 4, []), false],
  ])("%s", (_name, form, shown, sendable) => {
    expect(formSendable(form, shown, true, false)).toBe(sendable);
  });

  it("changed follows the expected version, which Review current group would adopt", () => {
    const form = opened("edit");
    expect(formChanged(form, current)).toBe(false);
    expect(formChanged(form, detail("g1", 4, []))).toBe(true);
    expect(formChanged(opened("create", {}, null), detail("g1", 4, []))).toBe(false);
  });

  it.each([
    [[], "Add tasks"], [["t1"], "Add 1 task"], [["t1", "t2"], "Add 2 tasks"],
  ])("the add button with %j selected reads %s", (selected, label) => {
    expect(submitLabel({ ...opened("add"), selected }, false)).toBe(label);
    expect(submitLabel({ ...opened("add"), selected }, true)).toBe(dialogTexts.awaiting);
  });
});

describe("the requests", () => {
  it("a new group carries torvi/manual and a fresh source key; a recovered one reuses its own", () => {
    const fresh = formRequest({ ...opened("create", {}, null), name: "Launch" });
    expect(fresh).toMatchObject({ kind: "import_plan", source_namespace: "torvi/manual", name: "Launch", task_ids: [] });
    expect((fresh as { source_key: string }).source_key).toMatch(uuid);
    const recovered = {
      kind: "import_plan" as const, source_namespace: "jira/ops", source_key: "OPS-7", name: "Ops", purpose: "p",
      task_ids: ["t1"],
    };
    const again = openForm({ mode: "create", recovered, opener: null, token: 2 }, null);
    expect(formRequest(again)).toEqual(recovered);
    expect(again.operationId).toMatch(uuid);
  });

  it.each([
    ["add", { selected: ["t9", "t8"] }, [{ task_id: "t9", disposition: "planned", reason: "" },
      { task_id: "t8", disposition: "planned", reason: "" }], "Group g1"],
    ["task", { taskId: "t1", disposition: "removed", note: "Out of scope" },
      [{ task_id: "t1", disposition: "removed", reason: "Out of scope" }], "Group g1"],
    ["edit", { name: "Renamed" }, [], "Renamed"],
  ] as const)("%s sends update_plan at the snapshot's version", (mode, part, changes, name) => {
    const form = { ...opened(mode), ...part } as DialogForm;
    expect(formRequest(form)).toEqual({
      kind: "update_plan", release_id: "g1", expected_version: 3, name, purpose: "Ship it", changes,
    });
  });

  it("a recovered update keeps its expected version and its changes", () => {
    const recovered = {
      kind: "update_plan" as const, release_id: "g1", expected_version: 2, name: "Old", purpose: "",
      changes: [{ task_id: "t1", disposition: "deferred" as const, reason: "" }],
    };
    const form = opened("edit", { recovered });
    expect(formChanged(form, current)).toBe(true);
    expect(formRequest(form)).toEqual(recovered);
  });
});

describe("the dialog", () => {
  const many = Array.from({ length: 12 }, (_, i) => task(`t${i}`));

  function show(store: ReleasesStore, request: DialogRequest, shown: Detail) {
    return render(<GroupDialog store={store} request={request} detail={shown} viewTasks={many} busy={false}
      writable={true} onConfirmed={() => {}} />);
  }

  it("with ten tasks chosen disables the others and reads Add 10 tasks", async () => {
    const store = new ReleasesStore(new FakeNative(), () => ({ profile, available: true, connection: "online" }));
    show(store, { mode: "add", opener: null, token: 1 }, detail("g1", 1, []));
    await act(() => flush());
    const boxes = () => screen.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes()).toHaveLength(12);
    for (const box of boxes().slice(0, 10)) await act(() => void fireEvent.click(box));
    expect(boxes().filter((box) => box.disabled)).toHaveLength(2);
    expect(boxes().slice(10).every((box) => box.disabled && !box.checked)).toBe(true);
    expect(screen.getByRole("button", { name: "Add 10 tasks" })).toBeTruthy();
    expect(screen.getByRole("button", { name: dialogTexts.close })).toBeTruthy();
  });

  it("a failed answer takes a new operation id; a pending one locks the form", async () => {
    const native = new FakeNative()
      .answer("mutate_release", { value: { operation_id: "x", state: "failed", request: {} } },
        { value: { operation_id: "y", state: "pending", request: {} } })
      .always("release_operations_page", { value: [] });
    const store = new ReleasesStore(native, () => ({ profile, available: true, connection: "online" }));
    show(store, { mode: "edit", opener: null, token: 1 }, current);
    await act(() => flush());
    const save = () => screen.getByRole("button", { name: /Save changes|Awaiting confirmation/ }) as HTMLButtonElement;
    await act(() => save().click());
    await act(() => flush(10));
    expect(screen.getByRole("alert").textContent).toBe(dialogTexts.groupChanged);
    await act(() => save().click());
    await act(() => flush(10));
    const sent = native.callsOf("mutate_release").map((call) => call.args.operationId);
    expect(sent[0]).not.toBe(sent[1]);
    expect(screen.getByText(dialogTexts.pending)).toBeTruthy();
    expect(save().textContent).toBe(dialogTexts.awaiting);
    expect(save().disabled).toBe(true);
  });
});
