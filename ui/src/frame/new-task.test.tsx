import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { DesktopRoot } from "../core/root";
import { initialView, type ClientView } from "../core/view";
import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { MotionSource } from "../testing/motion_source";
import { Frame } from "./frame";
import { emptyDraft, type NewTaskDraft } from "./model";
import { createArguments, newTaskTexts } from "./new_task";

beforeEach(() => followMotion(new MotionSource(true)));
afterEach(cleanup);

const me = "user-me";
const other = "user-other";
const group = { release_id: "release-1", expected_version: 3, name: "Launch" };

const connected = (extra: Partial<ClientView> = {}): ClientView => ({
  ...initialView(),
  connection: "online",
  server_url: "https://torvi.example.com",
  workspace_id: "workspace-1",
  user_id: me,
  device_id: "device-1",
  role: "owner",
  task_planning_version: 1,
  tasks: [{ id: "t1", title: "Existing" }],
  ...extra,
});

const draft = (part: Partial<NewTaskDraft>): NewTaskDraft => ({ ...emptyDraft(), title: "  Ship it  ", ...part });

describe("the submit arguments", () => {
  it.each([
    ["a member never sends an assignee", connected({ role: "member" }), draft({ description: "Why", assignee: other }),
      { title: "Ship it", description: "Why" }],
    ["an owner keeping themselves sends none", connected(), draft({ assignee: me }), { title: "Ship it" }],
    ["an owner choosing another sends it", connected(), draft({ assignee: other, group }),
      { title: "Ship it", assigneeUserId: other, group: { release_id: "release-1", expected_version: 3 } }],
    ["without planning support only the title", connected({ task_planning_version: 0 }),
      draft({ description: "Why", assignee: other, group }), { title: "Ship it" }],
    ["a saved creation is sent unchanged", connected({
      pending_task_creation: { title: " Saved ", description: "Saved brief", assignee_user_id: other,
        group: { release_id: "release-9", expected_version: 7 } },
    }), draft({ description: "Other" }),
    { title: " Saved ", description: "Saved brief", assigneeUserId: other, group: { release_id: "release-9", expected_version: 7 } }],
    ["a saved creation's empty texts stay out", connected({
      pending_task_creation: { title: "Saved", description: "", assignee_user_id: "", group: null },
    }), draft({}), { title: "Saved" }],
  ] as const)("%s", (_name, view, value, expected) => {
    expect(createArguments(view as ClientView, value)).toEqual(expected);
  });
});

let native: FakeNative;

async function start(view: ClientView) {
  native = new FakeNative()
    .always("get_state", { value: view })
    .always("frontend_ready", { value: null })
    .always("get_pending_enrollment", { value: null });
  const root = new DesktopRoot(native, (callback) => callback());
  render(<Frame root={root} />);
  await act(async () => {
    await root.start();
    await flush(10);
  });
  return root;
}

async function openDialog() {
  const button = screen.getAllByRole("button", { name: "New task" })[0]!;
  button.focus();
  await act(async () => {
    button.click();
    await flush(10);
  });
  return document.querySelector("dialog")!;
}

const titleField = () => screen.getByLabelText("What are you working on?") as HTMLInputElement;
const briefField = () => screen.getByPlaceholderText("Describe the outcome and any useful context…") as HTMLTextAreaElement;

describe("the New task dialog", () => {
  it("accepts a brief of 4,096 bytes and refuses 4,097 with the alert", async () => {
    native = new FakeNative();
    await start(connected({ role: "member" }));
    const dialog = await openDialog();
    expect(document.activeElement).toBe(titleField());
    fireEvent.input(titleField(), { target: { value: "Ship it" } });
    const create = within(dialog).getByRole("button", { name: "Create task" }) as HTMLButtonElement;
    // A two-byte character at the end makes the limit exact.
    fireEvent.input(briefField(), { target: { value: "a".repeat(4094) + "é" } });
    expect(create.disabled).toBe(false);
    expect(within(dialog).queryByRole("alert")).toBeNull();
    fireEvent.input(briefField(), { target: { value: "a".repeat(4095) + "é" } });
    expect(create.disabled).toBe(true);
    expect(within(dialog).getByRole("alert").textContent).toBe(newTaskTexts.briefTooLong);
    expect(briefField().getAttribute("aria-invalid")).toBe("true");
  });

  it.each([
    ["a fresh list", { value: { data: { members: [{ user_id: other }] }, stale: false, error: null } }, null],
    ["a stale list", { value: { data: { members: [{ user_id: other }] }, stale: true, error: null } }, newTaskTexts.membersStale],
    ["a list with an error", { value: { data: { members: [] }, stale: true, error: "Offline." } }, newTaskTexts.membersStale],
    ["an error only", { value: { data: { members: [] }, stale: false, error: "Offline." } }, newTaskTexts.membersError],
    ["a failed call", { failure: "No." }, newTaskTexts.membersFailed],
  ] as const)("loads members for an owner: %s", async (_name, answer, notice) => {
    const view = connected();
    native = new FakeNative();
    const root = new DesktopRoot(
      new FakeNative().always("get_state", { value: view }).always("frontend_ready", { value: null })
        .always("get_pending_enrollment", { value: null }).always("task_query", answer),
      (callback) => callback());
    render(<Frame root={root} />);
    await act(async () => {
      await root.start();
      await flush(10);
    });
    const dialog = await openDialog();
    await act(() => flush(10));
    const query = (root.native as FakeNative).callsOf("task_query");
    expect(query.map((c) => c.args)).toEqual([{
      profile: { server_url: "https://torvi.example.com", workspace_id: "workspace-1", user_id: me, device_id: "device-1" },
      query: { kind: "members" },
    }]);
    const shown = [...dialog.querySelectorAll(".notice")].map((element) => element.textContent);
    expect(shown).toEqual(notice ? [notice] : []);
    const options = [...within(dialog).getByLabelText("Assignee").querySelectorAll("option")].map((o) => o.textContent);
    expect(options).toEqual("failure" in answer || answer.value.data.members.length === 0 ? ["You"] : ["You", "Member user-other"]);
  });

  it("retries a saved creation read-only and unchanged", async () => {
    const saved = { title: "Saved task", description: "Saved brief", assignee_user_id: "", group: null };
    await start(connected({ pending_task_creation: saved }));
    const banner = document.querySelector("[data-banner=creation]")!;
    expect(banner.textContent).toContain("Task creation needs confirmation");
    await act(async () => {
      within(banner as HTMLElement).getByRole("button", { name: "Review pending task" }).click();
      await flush(10);
    });
    const dialog = document.querySelector("dialog")!;
    expect(titleField().value).toBe("Saved task");
    expect(titleField().readOnly).toBe(true);
    expect(briefField().readOnly).toBe(true);
    expect(within(dialog).getByText(newTaskTexts.savedHelp)).not.toBeNull();
    native.answer("create_task_with_receipt", { value: { view: connected(), task_id: "t1" } });
    await act(async () => {
      within(dialog).getByRole("button", { name: "Retry task creation" }).click();
      await flush(10);
    });
    expect(native.callsOf("create_task_with_receipt").map((c) => c.args)).toEqual([
      { title: "Saved task", description: "Saved brief" },
    ]);
  });

  it("a draft with details stays blocked, and says so, once planning support is gone", async () => {
    await start(connected({ role: "member" }));
    let dialog = await openDialog();
    fireEvent.input(titleField(), { target: { value: "Ship it" } });
    fireEvent.input(briefField(), { target: { value: "With a brief" } });
    await act(() => within(dialog).getByRole("button", { name: "Cancel" }).click());
    await act(async () => {
      native.emit("torvi://state", connected({ role: "member", task_planning_version: 0 }));
      await flush(10);
    });
    dialog = await openDialog();
    expect(within(dialog).getByRole("status").textContent).toBe(newTaskTexts.retained);
    expect((within(dialog).getByRole("button", { name: "Create task" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(dialog).getByText(newTaskTexts.plainHelp)).not.toBeNull();
  });

  it("after creating, shows Opening your task… until the task arrives, then focuses its title", async () => {
    const reply = new Deferred();
    await start(connected({ role: "member" }));
    native.answer("create_task_with_receipt", reply);
    const dialog = await openDialog();
    fireEvent.input(titleField(), { target: { value: "  Brand new  " } });
    await act(async () => {
      fireEvent.submit(dialog.querySelector("form")!);
      await flush(10);
    });
    expect(within(dialog).getByRole("button", { name: "Creating task…" })).not.toBeNull();
    await act(async () => {
      reply.resolve({ view: connected({ role: "member", cursor: 1 }), task_id: "t-new" });
      await flush(10);
    });
    expect(native.callsOf("create_task_with_receipt")[0]!.args).toEqual({ title: "Brand new" });
    expect(document.querySelector("dialog")).toBeNull();
    expect(screen.getByText(newTaskTexts.opening)).not.toBeNull();
    (document.activeElement as HTMLElement | null)?.blur();
    await act(async () => {
      native.emit("torvi://state", connected({ role: "member", tasks: [{ id: "t1", title: "Existing" }, { id: "t-new", title: "Brand new" }] }));
      await flush(10);
    });
    const title = screen.getByRole("heading", { level: 1 });
    expect(title.textContent).toBe("Brand new");
    expect(document.activeElement).toBe(title);
    // The draft was emptied.
    await openDialog();
    expect(titleField().value).toBe("");
  });

  // A key in the title or brief renders only that field, so what is sent and kept must be the text as
  // typed, not the draft the dialog last rendered.
  it("creates what was typed, and keeps it across closing, when keys rendered only the fields", async () => {
    const reply = new Deferred();
    await start(connected({ role: "member" }));
    native.answer("create_task_with_receipt", reply);
    let dialog = await openDialog();
    const create = () => (within(dialog).getByRole("button", { name: "Create task" }) as HTMLButtonElement).disabled;
    await act(() => void fireEvent.input(titleField(), { target: { value: "Ship" } }));
    expect(create()).toBe(false);
    await act(() => void fireEvent.input(titleField(), { target: { value: "Ship it" } }));
    await act(() => void fireEvent.input(briefField(), { target: { value: "Why" } }));
    await act(() => void fireEvent.input(briefField(), { target: { value: "Why not" } }));
    await act(() => within(dialog).getByRole("button", { name: "Cancel" }).click());
    dialog = await openDialog();
    expect([titleField().value, briefField().value]).toEqual(["Ship it", "Why not"]);
    await act(() => void fireEvent.input(titleField(), { target: { value: " " } }));
    expect(create()).toBe(true);
    await act(() => void fireEvent.input(titleField(), { target: { value: "Ship it" } }));
    expect(create()).toBe(false);
    await act(() => void fireEvent.input(titleField(), { target: { value: "Ship it now" } }));
    await act(async () => {
      fireEvent.submit(dialog.querySelector("form")!);
      await flush(10);
    });
    expect(native.callsOf("create_task_with_receipt")[0]!.args).toEqual({ title: "Ship it now", description: "Why not" });
  });

  it("a failure keeps the dialog and the draft with the runner's sentence", async () => {
    await start(connected({ role: "member" }));
    native.answer("create_task_with_receipt", { failure: "Task creation is already in progress." });
    const dialog = await openDialog();
    fireEvent.input(titleField(), { target: { value: "Keep me" } });
    await act(async () => {
      fireEvent.submit(dialog.querySelector("form")!);
      await flush(10);
    });
    expect(within(dialog).getByRole("alert").textContent).toBe("Task creation is already in progress.");
    expect(titleField().value).toBe("Keep me");
  });
});

describe("Ctrl+N", () => {
  const press = (key: string, ctrlKey = true) => {
    const event = new KeyboardEvent("keydown", { key, ctrlKey, bubbles: true, cancelable: true });
    act(() => {
      document.dispatchEvent(event);
    });
    return event;
  };

  it("opens the dialog when tasks can be created, in either case, suppressing the default", async () => {
    await start(connected());
    const event = press("N");
    expect(event.defaultPrevented).toBe(true);
    await act(() => flush(10));
    expect(document.querySelector("dialog")!.getAttribute("class")).toContain("new-task-dialog");
    // A second press while a dialog is open does nothing.
    expect(press("n").defaultPrevented).toBe(false);
  });

  it.each([
    ["offline", connected({ connection: "offline" })],
    ["without a workspace", initialView()],
  ])("does nothing %s", async (_name, view) => {
    await start(view);
    expect(press("n").defaultPrevented).toBe(false);
    expect(document.querySelector("dialog")).toBeNull();
  });

  it("does nothing while another dialog element is open", async () => {
    await start(connected());
    const other = document.createElement("dialog");
    document.body.append(other);
    other.showModal();
    expect(press("n").defaultPrevented).toBe(false);
    other.remove();
  });
});
