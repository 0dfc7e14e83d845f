// The frame on a fake native side for the detail's tests: a connected view, the start
// sequence's answers, and helpers to push a view and to let a frame pass.
import { act, render } from "@testing-library/preact";

import { DesktopRoot } from "../core/root";
import { initialView, type ClientView } from "../core/view";
import { Frame } from "../frame/frame";
import { FakeNative, flush } from "./fake_native";

export const me = "11111111-1111-4111-8111-111111111111";
export const other = "22222222-2222-4222-8222-222222222222";

export const identity = {
  server_url: "https://torvi.example.com",
  workspace_id: "workspace-0001",
  user_id: me,
  device_id: "device-0001",
};

export function connectedView(extra: Partial<ClientView> = {}): ClientView {
  return {
    ...initialView(),
    connection: "online",
    ...identity,
    role: "member",
    task_lifecycle_version: 1,
    task_planning_version: 1,
    tasks: [
      { id: "t1", title: "First task", status: "todo", version: 3, assignee_user_id: me },
      { id: "t2", title: "Second task", status: "todo", version: 1, assignee_user_id: me },
    ],
    ...extra,
  };
}

// The native side answers the start sequence and the discussion's empty image lists; the test
// scripts the rest on it before starting.
export function frameNative(view: ClientView): FakeNative {
  return new FakeNative()
    .always("get_state", { value: view })
    .always("frontend_ready", { value: null })
    .always("get_pending_enrollment", { value: null })
    .always("image_stages", { value: [] })
    .always("image_operations", { value: [] })
    .always("get_agent_connections", { value: { profile: identity, connections: [], launch: null, launches: [], error: null } })
    .always("get_repositories", { value: { discovery: null, last_scanned_at: null, error: null } });
}

export async function startFrame(native: FakeNative): Promise<DesktopRoot> {
  const root = new DesktopRoot(native, (callback) => callback());
  render(<Frame root={root} />);
  await act(async () => {
    await root.start();
    await flush(10);
  });
  return root;
}

export async function emitView(native: FakeNative, view: ClientView): Promise<void> {
  await act(async () => {
    native.emit("torvi://state", view);
    await flush(10);
  });
  await act(() => flush(10));
}

// Lets the page's next frames run.
export async function frames(): Promise<void> {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 40));
    await flush(10);
  });
}

// Opens a task from the index by its title.
export async function openTask(title: string): Promise<void> {
  const row = [...document.querySelectorAll<HTMLButtonElement>("button.task-row")]
    .find((button) => button.querySelector(".task-row-title")?.textContent === title);
  if (!row) throw new Error(`no row for ${title}`);
  row.focus();
  await act(async () => {
    row.click();
    await flush(10);
  });
  // The effects run at the end of the first act; their replies in the second.
  await act(() => flush(10));
}

export async function backToTasks(): Promise<void> {
  await act(async () => {
    document.querySelector<HTMLButtonElement>(".back-link")!.click();
    await flush(10);
  });
}

// Starts the frame on `native` and opens the first task's Discussion tab, its reads answered.
export async function openFirstTaskDiscussion(native: FakeNative): Promise<void> {
  await startFrame(native);
  await openTask("First task");
  await act(async () => {
    document.querySelector<HTMLButtonElement>("#tab-discussion")!.click();
    await flush(10);
  });
  await act(() => flush(10));
}
