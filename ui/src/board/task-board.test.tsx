import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { FakeNative, flush } from "../testing/fake_native";
import { detail, groupView, me, profile, task } from "../testing/group_fixture";
import { MotionSource } from "../testing/motion_source";
import { columnCount, filterBoard, quickAddError, quickAddTitle } from "./board_model";
import { StatusMoveStore, storageKey, type IntentStorage, type MoveIntent } from "./status_moves";
import { dragType, TaskBoard } from "./task_board";

beforeEach(() => {
  followMotion(new MotionSource(true));
});
afterEach(cleanup);

const tasks = [
  task("t1", "todo", 2, { title: "Mine to do", assignee_user_id: me }),
  task("t2", "todo", 1, { title: "Theirs to do", assignee_user_id: "user-2" }),
  task("t3", "in_progress", 1, { title: "Mine in progress", assignee_user_id: me }),
  task("t4", "done", 1, { title: "Nobody's", assignee_user_id: null }),
];

class MemoryStorage implements IntentStorage {
  readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

describe("quick add and filters", () => {
  it.each([
    ["exactly 240 bytes", "é".repeat(120), "é".repeat(120)],
    ["241 bytes", "é".repeat(120) + "a", null],
    ["a tab", "Fix\tit", null],
    ["blank", "   ", null],
    ["trimmed", "  Ship it  ", "Ship it"],
  ])("a title of %s", (_name, text, expected) => {
    expect(quickAddTitle(text)).toBe(expected);
  });

  it("Assigned to me counts as shown / total per column", () => {
    const mine = filterBoard(tasks, { search: "", mine: true }, me);
    expect(mine.map((t) => t.id)).toEqual(["t1", "t3"]);
    expect(columnCount(1, 2, true)).toBe("1 / 2");
    expect(columnCount(1, 1, true)).toBe("1");
    expect(columnCount(1, 2, false)).toBe("1");
  });
});

describe("the board", () => {
  let native: FakeNative;
  let store: StatusMoveStore;
  let quickAdds: string[];

  let groups = 0;

  // Each board its own group, so no draft carries over from another test.
  async function show(stored: MoveIntent[] = [], view: ClientView = groupView({ task_lifecycle_version: 1, tasks })) {
    native = new FakeNative().always("task_edit_operations", { value: { operations: [], next_before: null } });
    const storage = new MemoryStorage();
    storage.items.set(storageKey(profile), JSON.stringify(stored));
    store = new StatusMoveStore(native, profile, storage);
    quickAdds = [];
    const props = {
      native, detail: detail(`g${++groups}`, 1, tasks), view, available: true, writable: true, store,
      onOpenTask: () => {}, onAddTasks: () => {}, onMembership: () => {},
      onQuickAdd: async (title: string) => {
        quickAdds.push(title);
        return { state: "confirmed" as const };
      },
    };
    const result = render(<TaskBoard {...props} />);
    await act(() => flush(10));
    return result;
  }

  const column = (label: string) => screen.getByRole("region", { name: `${label} tasks` });
  const drop = (card: string, label: string) => {
    const data = new Map<string, string>();
    const dataTransfer = { setData: (k: string, v: string) => data.set(k, v), getData: (k: string) => data.get(k) ?? "" };
    const grip = screen.getByRole("article", { name: card }).querySelector(".card-grip")!;
    fireEvent.dragStart(grip, { dataTransfer });
    fireEvent.dragOver(column(label), { dataTransfer });
    fireEvent.drop(column(label), { dataTransfer });
    expect(data.get(dragType)).toBeDefined();
  };

  it("counts filtered columns as shown / total", async () => {
    await show();
    await act(() => screen.getByRole("button", { name: "Assigned to me" }).click());
    expect(within(column("To do")).getByTitle("1 shown of 2").textContent).toBe("1 / 2");
    expect(screen.getByText("2 of 4 tasks", { exact: false })).toBeTruthy();
  });

  it("dropping a card on its own column or a locked card sends nothing; another column moves it", async () => {
    await show([{ task_id: "t3", operation_id: "held", request: { expected_version: 1, title: "", description: "",
      acceptance_criteria: "", assignee_user_id: me, status: "done", blocked_reason: null } }]);
    await act(() => void drop("Mine to do", "To do"));
    expect(native.callsOf("update_task")).toEqual([]);
    expect(screen.getByRole("article", { name: "Mine in progress" }).textContent).toContain("Pending · Done");
    await act(() => void drop("Mine in progress", "Done"));
    expect(native.callsOf("update_task")).toEqual([]);
    native.answer("update_task", { value: { operation_id: "x", task_id: "t1", state: "confirmed" } });
    await act(() => void drop("Mine to do", "In review"));
    await act(() => flush(10));
    expect(native.callsOf("update_task")[0]!.args).toMatchObject({ taskId: "t1", request: { status: "in_review", expected_version: 2 } });
    expect(screen.getByText("Mine to do moved to In review.")).toBeTruthy();
  });

  it("an unassigned task has no grip and its menu says who may move it", async () => {
    await show();
    const card = screen.getByRole("article", { name: "Nobody's" });
    expect(card.querySelector(".card-grip")).toBeNull();
    await act(() => within(card).getByRole("button", { name: "Actions for Nobody's" }).click());
    const menu = screen.getByRole("menu", { name: "Actions for Nobody's" });
    expect(within(menu).getByText("Only the assignee or an owner can change status.")).toBeTruthy();
    const statuses = within(menu).getAllByRole("menuitem").slice(0, 5) as HTMLButtonElement[];
    expect(statuses.every((item) => item.disabled)).toBe(true);
  });

  it("the menu focuses its first enabled status and Escape returns to the trigger", async () => {
    await show();
    const trigger = screen.getByRole("button", { name: "Actions for Mine to do" });
    await act(() => trigger.click());
    await act(() => flush());
    expect(document.activeElement?.textContent).toBe("In progress");
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "End" }));
    expect(document.activeElement?.textContent).toBe("Remove from group");
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" }));
    expect(document.activeElement?.textContent).toBe("In progress");
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "Escape" }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it("quick add sends a 240-byte title and refuses one with a tab", async () => {
    await show();
    await act(() => screen.getByRole("button", { name: "Add a to-do" }).click());
    await act(() => flush());
    const field = screen.getByPlaceholderText("What needs doing?");
    await act(() => void fireEvent.input(field, { target: { value: "Fix\tit" } }));
    await act(() => void fireEvent.submit(field.closest("form")!));
    expect(screen.getByText(quickAddError)).toBeTruthy();
    expect(quickAdds).toEqual([]);
    await act(() => void fireEvent.input(field, { target: { value: "é".repeat(120) } }));
    await act(() => void fireEvent.submit(field.closest("form")!));
    await act(() => flush(10));
    expect(quickAdds).toEqual(["é".repeat(120)]);
    expect(screen.getByText(`${"é".repeat(120)} added to To do.`)).toBeTruthy();
  });
});
