import { describe, expect, it } from "vitest";

import { DesktopRoot } from "../core/root";
import { initialView, type ClientView } from "../core/view";
import { FakeNative, type Answer } from "../testing/fake_native";
import { quickAdd, quickAddTexts } from "./new_task";

const online: ClientView = {
  ...initialView(), connection: "online", workspace_id: "w", user_id: "u", task_planning_version: 1,
};
const group = { release_id: "release-1", expected_version: 4 };

function rootOver(native: FakeNative) {
  return new DesktopRoot(native, (callback) => callback());
}

describe("quick add to a group", () => {
  it("runs create_task with the title trimmed and the group, and confirms", async () => {
    const native = new FakeNative().answer("create_task_with_receipt", { value: { view: online, task_id: "t" } });
    expect(await quickAdd(rootOver(native), online, true, "  Card  ", group)).toEqual({ state: "confirmed" });
    expect(native.calls).toEqual([{ name: "create_task_with_receipt", args: { title: "Card", group } }]);
  });

  it.each([
    ["a saved creation first", { ...online, pending_task_creation: { title: "Saved" } }, true, "Card",
      { state: "pending", error: quickAddTexts.savedFirst }],
    ["tasks cannot be created", online, false, "Card", { state: "failed", error: quickAddTexts.reconnect }],
    ["no planning support", { ...online, task_planning_version: 0 }, true, "Card", { state: "failed", error: quickAddTexts.reconnect }],
    ["a blank title", online, true, "   ", { state: "failed", error: quickAddTexts.reconnect }],
  ] as const)("refuses without a command: %s", async (_name, view, canCreate, title, outcome) => {
    const native = new FakeNative();
    expect(await quickAdd(rootOver(native), view as ClientView, canCreate, title, group)).toEqual(outcome);
    expect(native.calls).toEqual([]);
  });

  it.each<[string, Answer, { state: string; error: string }]>([
    ["the view holds the saved creation", { value: { ...online, pending_task_creation: { title: "Card" } } },
      { state: "pending", error: quickAddTexts.waiting }],
    ["the view holds none", { value: online }, { state: "failed", error: quickAddTexts.notAdded }],
    ["get_state fails", { failure: "Gone." }, { state: "pending", error: quickAddTexts.unconfirmed }],
  ])("after a failed creation, reads get_state without applying it: %s", async (_name, answer, outcome) => {
    const native = new FakeNative()
      .answer("create_task_with_receipt", { failure: "The connection dropped." })
      .answer("get_state", answer);
    const root = rootOver(native);
    expect(await quickAdd(root, online, true, "Card", group)).toEqual(outcome);
    expect(native.names()).toEqual(["create_task_with_receipt", "get_state"]);
    expect(root.snapshot.view).toEqual(initialView());
  });
});
