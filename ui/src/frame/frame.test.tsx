import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { DesktopRoot } from "../core/root";
import { initialView, type ClientView } from "../core/view";
import { FakeNative, flush, passFrame } from "../testing/fake_native";
import { MotionSource } from "../testing/motion_source";
import { Frame } from "./frame";
import { bannerKinds, pushRecent } from "./model";
import { frameTexts } from "./texts";

beforeEach(() => {
  // Dialogs open and close at once.
  followMotion(new MotionSource(true));
});
afterEach(cleanup);

const task = (id: string, title = `Task ${id}`) => ({ id, title, status: "todo", version: 1 });

const connected = (extra: Partial<ClientView> = {}): ClientView => ({
  ...initialView(),
  connection: "online",
  server_url: "https://torvi.example.com",
  workspace_id: "workspace-0001",
  user_id: "user-0001",
  device_id: "device-0001abcd",
  workspace_name: "Platform",
  cursor: 12,
  tasks: ["t1", "t2", "t3"].map((id) => task(id)),
  ...extra,
});

let native: FakeNative;
let root: DesktopRoot;

async function start(view: ClientView, available = true) {
  native = new FakeNative(available)
    .always("get_state", { value: view })
    .always("frontend_ready", { value: null })
    .always("get_pending_enrollment", { value: null });
  root = new DesktopRoot(native, (callback) => callback());
  render(<Frame root={root} />);
  await act(async () => {
    await root.start();
    await flush(10);
  });
}

async function emit(view: ClientView) {
  await act(async () => {
    native.emit("torvi://state", view);
    await flush(10);
  });
}

const sidebar = () => screen.getByRole("navigation", { name: "Workspace navigation" });
const recentTitles = () =>
  [...sidebar().querySelectorAll(".recent-task .recent-title")].map((element) => element.textContent);

const rowButton = (title: string) =>
  within(screen.getByRole("list", { name: "Tasks" })).getByRole("button", { name: new RegExp(`^Open task: ${title}\\.`) });

async function openFromIndex(title: string) {
  await act(() => rowButton(title).click());
}

async function goToTasks() {
  await act(() => within(sidebar()).getByRole("button", { name: "Tasks" }).click());
}

describe("the banners", () => {
  it.each([
    ["no native side", initialView(), false, null, false, ["unavailable"]],
    ["offline with a saved creation", { ...connected(), connection: "offline", pending_task_creation: { title: "A" } },
      true, null, false, ["offline", "creation"]],
    ["unauthorized with the view's error, which the access banner says", { ...connected(), connection: "unauthorized", error: "Denied." },
      true, null, false, ["unauthorized"]],
    ["an operation error while unauthorized", { ...connected(), connection: "unauthorized", error: "Denied." },
      true, "Failed.", false, ["unauthorized", "error"]],
    ["an operation error under a frame dialog", connected(), true, "Failed.", true, []],
    ["an operation error", connected(), true, "Failed.", false, ["error"]],
    ["offline with its reason in the view's error", { ...connected(), connection: "offline", error: "Unreachable." },
      true, null, false, ["offline"]],
    ["an operation error while offline", { ...connected(), connection: "offline", error: "Unreachable." },
      true, "Failed.", false, ["offline", "error"]],
  ] as const)("%s", (_name, view, available, operationError, dialogOpen, kinds) => {
    expect(bannerKinds(view as ClientView, available, false, operationError, dialogOpen)).toEqual(kinds);
  });

  it("the saved creation's banner waits while the runner is busy", () => {
    expect(bannerKinds({ ...connected(), pending_task_creation: { title: "A" } }, true, true, null, false)).toEqual([]);
  });

  it("show in order with their roles; without the native side nothing is called", async () => {
    await start(initialView(), false);
    const unavailable = document.querySelector("[data-banner=unavailable]")!;
    expect(unavailable.getAttribute("role")).toBe("status");
    expect(unavailable.textContent).toBe(frameTexts.unavailableTitle + frameTexts.unavailableText);
    expect(native.calls).toEqual([]);
  });

  it("offline offers retry_sync; an error view offers it with the operation error first", async () => {
    await start({ ...connected(), connection: "offline" });
    const offline = document.querySelector("[data-banner=offline]")!;
    expect(offline.getAttribute("role")).toBe("status");
    native.answer("retry_sync", { failure: "Connect a workspace first." });
    await act(async () => {
      within(offline as HTMLElement).getByRole("button", { name: "Retry connection" }).click();
      await flush(10);
    });
    expect(native.names()).toContain("retry_sync");
    await emit({ ...connected(), connection: "error", error: "Local cache could not be read or saved." });
    const banners = [...document.querySelectorAll("[data-banner]")];
    expect(banners.map((b) => b.getAttribute("data-banner"))).toEqual(["error"]);
    expect(banners[0]!.getAttribute("role")).toBe("alert");
    expect([...banners[0]!.querySelectorAll("span")].map((s) => s.textContent)).toEqual([
      "Connect a workspace first.", "Local cache could not be read or saved.",
    ]);
    expect(within(banners[0] as HTMLElement).getByRole("button", { name: "Retry connection" })).not.toBeNull();
  });

  it("offline is one banner and one live region, kept through the retries until the connection is back", async () => {
    const unreachable = "Cannot reach the workspace service. Changes remain on this device.";
    await start({ ...connected(), connection: "offline", error: unreachable });
    const live = () => [...document.querySelectorAll("[role=status], [role=alert], [aria-live]")]
      .filter((e) => /offline|reach/i.test(e.textContent ?? ""));
    const banner = document.querySelector("[data-banner=offline]")!;
    expect([...document.querySelectorAll("[data-banner]")]).toEqual([banner]);
    expect(live()).toEqual([banner]);
    expect(banner.textContent).toContain(unreachable);
    // Each retry passes through "connecting" without the reason: the same banner stays as it was.
    const shown = banner.textContent;
    for (const connection of ["connecting", "offline", "connecting"]) {
      await emit({ ...connected(), connection, error: connection === "offline" ? unreachable : null });
      expect(document.querySelector("[data-banner=offline]")).toBe(banner);
      expect(banner.textContent).toBe(shown);
      expect(live()).toEqual([banner]);
    }
    await emit({ ...connected(), connection: "online" });
    expect(document.querySelector("[data-banner]")).toBeNull();
    // A start that is connecting has no offline spell to keep.
    await emit({ ...connected(), connection: "connecting" });
    expect(document.querySelector("[data-banner]")).toBeNull();
  });

  it("after an offline spell, refused access is one alert; its sentence waits in the connection dialog", async () => {
    const unreachable = "Cannot reach the workspace service. Changes remain on this device.";
    const revoked = "Workspace access was revoked or the device credential expired. Import a valid credential to reconnect.";
    await start({ ...connected(), connection: "offline", error: unreachable });
    await emit({ ...connected(), connection: "connecting", error: null });
    await emit({ ...connected(), connection: "unauthorized", error: revoked });
    const banners = [...document.querySelectorAll("[data-banner]")];
    expect(banners.map((b) => b.getAttribute("data-banner"))).toEqual(["unauthorized"]);
    expect(document.body.textContent).not.toContain(unreachable);
    expect(document.body.textContent).not.toContain(revoked);
    await act(async () => {
      within(banners[0] as HTMLElement).getByRole("button", { name: "Connect workspace" }).click();
      await flush(10);
    });
    expect(document.querySelector("dialog")!.textContent).toContain(revoked);
    expect(document.body.textContent!.split(revoked).length - 1).toBe(1);
  });

  it("unauthorized opens the connection dialog with focus inside, and Escape brings focus back", async () => {
    await start({ ...connected(), connection: "unauthorized" });
    const banner = document.querySelector("[data-banner=unauthorized]")!;
    expect(banner.getAttribute("role")).toBe("alert");
    const connect = within(banner as HTMLElement).getByRole("button", { name: "Connect workspace" });
    connect.focus();
    await act(async () => {
      connect.click();
      await flush(10);
    });
    const dialog = document.querySelector("dialog")!;
    expect(dialog.open).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);
    await act(async () => {
      fireEvent(dialog, new Event("cancel", { cancelable: true }));
      await flush(10);
    });
    await act(passFrame);
    expect(document.querySelector("dialog")).toBeNull();
    expect(document.activeElement).toBe(connect);
  });
});

describe("the welcome and the frame's texts", () => {
  it("a new user meets the welcome with the form, and no task index", async () => {
    await start(initialView());
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Good work.Shared context.");
    expect(screen.getByText(frameTexts.builtAround)).not.toBeNull();
    expect(screen.getByText(frameTexts.oneConnection, { exact: false })).not.toBeNull();
    expect(screen.queryByRole("list", { name: "Tasks" })).toBeNull();
    expect(screen.queryByRole("button", { name: "← Back to tasks" })).toBeNull();
    expect(sidebar().querySelector(".workspace-name")!.textContent).toBe("Your workspace");
    expect(sidebar().querySelector(".workspace-id")!.textContent).toBe("Connect to get started");
    expect(sidebar().querySelector(".recent-empty")!.textContent).toBe("Connect your workspace to see shared tasks.");
    expect(sidebar().querySelector(".connection-device")!.textContent).toBe("Local desktop client");
    expect(document.querySelector(".status-bar")!.textContent).toBe(
      "Local coordinator" + frameTexts.noDevice + frameTexts.localFiles);
  });

  it("connected, the sidebar, the top bar and the status bar name the workspace and the device", async () => {
    await start(connected({ workspace_name: null }));
    const name = sidebar().querySelector(".workspace-name")!;
    expect(name.textContent).toBe("Team workspace");
    expect(sidebar().querySelector(".workspace-id")!.textContent).toBe("workspac");
    expect(within(sidebar()).getByRole("button", { name: "Tasks" }).getAttribute("aria-current")).toBe("page");
    expect(sidebar().querySelector(".destination-count")!.textContent).toBe("3");
    expect(document.querySelector(".app-status")!.textContent).toBe("Live sync");
    expect(document.querySelector(".status-bar")!.textContent).toBe("Local coordinatorDevice device-0Sync cursor 12");
    expect(sidebar().querySelector(".recent-empty")!.textContent).toBe("Tasks you open will stay close at hand.");
  });
});

describe("the recently opened list", () => {
  it("keeps six, most recent first, without duplicates", () => {
    let recent: string[] = [];
    for (const id of ["a", "b", "c", "d", "e", "f", "g", "c"]) recent = pushRecent(recent, id);
    expect(recent).toEqual(["c", "g", "f", "e", "d", "b"]);
  });

  it("follows the opened tasks, marks the shown one, and drops a task that left the view", async () => {
    const tasks = ["t1", "t2", "t3", "t4", "t5", "t6", "t7"].map((id) => task(id));
    await start(connected({ tasks }));
    for (const id of ["t1", "t2", "t3", "t4", "t5", "t6", "t7", "t2"]) {
      await goToTasks();
      await openFromIndex(`Task ${id}`);
    }
    expect(recentTitles()).toEqual(["Task t2", "Task t7", "Task t6", "Task t5", "Task t4", "Task t3"]);
    expect(sidebar().querySelector(".recent-task[aria-current=page] .recent-title")!.textContent).toBe("Task t2");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Task t2");

    // The shown task vanishes: it leaves the list and the detail falls back to the first task.
    await emit(connected({ tasks: tasks.filter((t) => t.id !== "t2") }));
    expect(recentTitles()).toEqual(["Task t7", "Task t6", "Task t5", "Task t4", "Task t3"]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Task t1");
  });

  it("the opened task's title takes focus when the focus stayed on its row", async () => {
    await start(connected());
    const row = rowButton("Task t2");
    row.focus();
    await act(() => row.click());
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1 }));
  });
});

describe("a profile key change", () => {
  it("resets the tasks page, the recent list and the draft, and keeps the screen", async () => {
    await start(connected());
    await openFromIndex("Task t1");
    expect(recentTitles()).toEqual(["Task t1"]);
    // A draft typed into the New task dialog survives its closing.
    await act(() => within(sidebar()).getByRole("button", { name: "New task" }).click());
    fireEvent.input(screen.getByLabelText("What are you working on?"), { target: { value: "Half a thought" } });
    await act(() => screen.getByRole("button", { name: "Cancel" }).click());
    await act(() => within(sidebar()).getByRole("button", { name: "New task" }).click());
    expect((screen.getByLabelText("What are you working on?") as HTMLInputElement).value).toBe("Half a thought");
    await act(() => screen.getByRole("button", { name: "Cancel" }).click());

    await act(() => within(sidebar()).getByRole("button", { name: "Repositories" }).click());
    await emit(connected({ device_id: "device-0002" }));
    // The screen stays.
    expect(within(sidebar()).getByRole("button", { name: "Repositories" }).getAttribute("aria-current")).toBe("page");
    await goToTasks();
    expect(screen.getByRole("list", { name: "Tasks" })).not.toBeNull();
    expect(recentTitles()).toEqual([]);
    await act(() => within(sidebar()).getByRole("button", { name: "New task" }).click());
    expect((screen.getByLabelText("What are you working on?") as HTMLInputElement).value).toBe("");
  });

  it("the detail page also starts over at the index", async () => {
    await start(connected());
    await openFromIndex("Task t3");
    expect(screen.getByRole("button", { name: "← Back to tasks" })).not.toBeNull();
    await emit(connected({ user_id: "user-0002" }));
    expect(screen.queryByRole("button", { name: "← Back to tasks" })).toBeNull();
    expect(screen.getByRole("list", { name: "Tasks" })).not.toBeNull();
  });
});

describe("the connection dialog", () => {
  it("shows the form and, when connected, disconnects through the runner and closes", async () => {
    await start(connected());
    const control = sidebar().querySelector<HTMLButtonElement>(".connection-control")!;
    await act(async () => {
      control.click();
      await flush(10);
    });
    const dialog = document.querySelector("dialog")!;
    expect(within(dialog).getByRole("heading", { name: "Workspace connection" })).not.toBeNull();
    expect(within(dialog).getByText(frameTexts.joinText)).not.toBeNull();
    native.answer("disconnect_workspace", { value: initialView() });
    await act(async () => {
      within(dialog).getByRole("button", { name: "Disconnect workspace" }).click();
      await flush(10);
    });
    expect(document.querySelector("dialog")).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Good work.Shared context.");
    expect(recentTitles()).toEqual([]);
  });
});
