import { act, cleanup, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { DesktopRoot } from "../core/root";
import { initialView, type ClientView } from "../core/view";
import { FakeNative } from "../testing/fake_native";
import {
  authorLabel, codeAnchorText, createdTimes, deliveryState, deliveryStates, FeedbackCard,
} from "./feedback_card";
import type { FeedbackItem } from "./inspector";

afterEach(cleanup);

const feedback: FeedbackItem = { id: "f1", task_id: "t1", version: 2, body: "Look here", author_user_id: "u-other-123456" };
const binding = { id: "b1", task_id: "t1", generation: 3, session_id: "s1" };
const delivery = (state: string, extra: Record<string, unknown> = {}) => ({
  feedback_id: "f1", feedback_version: 2, binding_id: "b1", binding_generation: 3, session_id: "s1", state, ...extra,
});
const viewWith = (bindings: unknown[], deliveries: unknown[]): ClientView =>
  ({ ...initialView(), user_id: "u-me", bindings, deliveries });

describe("the delivery state against the task's first binding", () => {
  it.each([
    ["acknowledged beats provided", [binding], [delivery("provided"), delivery("acknowledged")], deliveryStates.acknowledged],
    ["provided", [binding], [delivery("queued"), delivery("provided")], deliveryStates.provided],
    ["any other state is queued", [binding], [delivery("waiting")], deliveryStates.queued],
    ["no delivery", [binding], [], deliveryStates.none],
    ["no binding", [], [delivery("acknowledged")], deliveryStates.none],
    ["a superseded one counts as none", [binding], [delivery("superseded")], deliveryStates.none],
    ["a superseded acknowledgment leaves the queued one", [binding], [delivery("acknowledged", { state: "superseded" }), delivery("queued")], deliveryStates.queued],
    ["an older generation counts as none", [binding], [delivery("acknowledged", { binding_generation: 2 })], deliveryStates.none],
    ["another session counts as none", [binding], [delivery("acknowledged", { session_id: "s0" })], deliveryStates.none],
    ["another version counts as none", [binding], [delivery("acknowledged", { feedback_version: 1 })], deliveryStates.none],
    ["only the task's first binding counts", [{ ...binding, id: "b0", task_id: "t9" }, binding, { ...binding, id: "b2" }],
      [delivery("acknowledged", { binding_id: "b2" }), delivery("provided")], deliveryStates.provided],
  ])("%s", (_name, bindings, deliveries, expected) => {
    expect(deliveryState(viewWith(bindings, deliveries), feedback)).toEqual(expected);
  });
});

describe("the card's texts", () => {
  it.each([
    ["u-me", "You"],
    ["u-other-123456", "Account u-other-"],
    [null, "Team feedback"],
    ["", "Team feedback"],
  ])("the author %s reads %s", (author, label) => {
    expect(authorLabel(author, "u-me")).toBe(label);
  });

  it.each([
    ["new side, a range, all changes", { side: "new", new_path: "src/app.ts", old_path: "src/old.ts", line_start: 4, line_end: 9,
      comparison: "base", base_revision: "aaaaaaaa11", head_revision: "bbbbbbbb22" },
    "src/app.ts · new lines 4–9 · All task changes · bbbbbbbb · Open original code"],
    ["old side, one line, since the previous checkpoint", { side: "old", new_path: "src/app.ts", old_path: "src/old.ts", line_start: 7,
      line_end: 7, comparison: "previous", base_revision: "aaaaaaaa11", head_revision: "bbbbbbbb22" },
    "src/old.ts · old lines 7 · Since previous checkpoint · aaaaaaaa · Open original code"],
    ["new side without its own path, the file's other path", { side: "new", new_path: null, old_path: "src/old.ts",
      line_start: 2, line_end: 3, comparison: "task", base_revision: "aaaaaaaa11", head_revision: "bbbbbbbb22" },
    "src/old.ts · new lines 2–3 · All task changes · bbbbbbbb · Open original code"],
  ])("the code anchor on the %s", (_name, anchor, text) => {
    const shown = codeAnchorText({ kind: "code", checkpoint_id: "c1", ...anchor });
    expect(shown.text).toBe(text);
    expect(shown.title).toBe("Checkpoint c1 · aaaaaaaa11 → bbbbbbbb22");
  });

  it.each([
    ["without paths or revisions", { side: "new", line_start: 3, line_end: 3, comparison: "task" },
      "new lines 3 · All task changes · Open original code", "Checkpoint c1"],
    ["without lines or a side", { new_path: "src/app.ts", comparison: "previous", head_revision: "bbbbbbbb22" },
      "src/app.ts · Since previous checkpoint · bbbbbbbb · Open original code", "Checkpoint c1 · bbbbbbbb22"],
  ])("a code anchor %s joins only the parts it has", (_name, anchor, text, title) => {
    const shown = codeAnchorText({ kind: "code", checkpoint_id: "c1", ...anchor });
    expect(shown.text).toBe(text);
    expect(shown.title).toBe(title);
  });

  it("reads a creation time that parses and none that does not", () => {
    expect(createdTimes("2026-03-04T05:06:00Z", "en-US")?.short).toMatch(/^Mar 4, \d{1,2}:06/);
    expect(createdTimes("not a date")).toBeNull();
    expect(createdTimes(undefined)).toBeNull();
  });

  it("shows the anchor line, the release plan and the delivery, and reports its disclosure", async () => {
    const onDisclosure = vi.fn();
    const onOpenOriginal = vi.fn();
    const item: FeedbackItem = { ...feedback, created_at: "2026-03-04T05:06:00Z",
      anchor: { kind: "release_task", task_id: "t1abcdefgh", task_version: 5, release_id: "r1", plan_version: 3 } };
    const root = new DesktopRoot(new FakeNative(false), (callback) => callback());
    render(<FeedbackCard root={root} feedback={item} view={viewWith([binding], [delivery("provided")])} inspector shown
      disclosed={false} onDisclosure={onDisclosure} onOpenOriginal={onOpenOriginal} />);
    const card = screen.getByRole("article");
    expect(card.getAttribute("data-inspector")).toBe("true");
    expect(card.tabIndex).toBe(-1);
    expect(card.querySelector(".card-anchor")!.textContent).toBe("Task t1abcdef · version 5 · Release plan 3");
    expect(card.querySelector(".card-anchor span[title]")!.getAttribute("title")).toBe("Release r1 · plan 3");
    expect(card.querySelector("time")!.getAttribute("title")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
    expect(card.querySelector("summary")!.textContent).toBe("Context provided");
    const details = card.querySelector("details")!;
    await act(() => {
      details.open = true;
      details.dispatchEvent(new Event("toggle"));
    });
    expect(onDisclosure).toHaveBeenCalledWith(true);
  });
});
