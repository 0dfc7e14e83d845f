// What a key in a text field renders: only what shows its text, never the frame, the task
// detail or the cards of a discussion, however long it is.
import { act, cleanup, fireEvent, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { flush } from "../testing/fake_native";
import { connectedView, frameNative, openTask, other, startFrame } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { drawPanel, panelNative, settle, summary } from "../testing/review_fixture";
import { componentsRendered } from "../testing/renders";

beforeEach(() => {
  followMotion(new MotionSource(true));
  sessionStorage.clear();
  localStorage.clear();
});
afterEach(() => cleanup());

const comments = Array.from({ length: 40 }, (_, i) => ({
  id: `f${i}`, task_id: "t1", version: 1, body: `Comment ${i}`, author_user_id: other, created_sequence: i,
}));
const stage = {
  id: "s1", task_id: "t1",
  image: { id: "img-1", media_version: 1, sha256: "0".repeat(64), mime_type: "image/png", byte_length: 70, width: 4, height: 3, caption: "" },
  preview_data_url: "data:image/png;base64,AAAA",
};

async function openDiscussion(): Promise<HTMLElement> {
  const native = frameNative(connectedView({ feedback: comments }))
    .always("release_query", { value: { data: { items: [] }, stale: false, error: null } })
    .always("image_stages", { value: [stage] });
  await startFrame(native);
  await openTask("First task");
  await act(async () => {
    (document.querySelector("#tab-discussion") as HTMLButtonElement).click();
    await flush(10);
  });
  await act(() => flush(10));
  return screen.getByRole("complementary", { name: "Task feedback" });
}

async function openNewTask(): Promise<HTMLElement> {
  await startFrame(frameNative(connectedView()).always("release_query", { value: { data: { items: [] }, stale: false, error: null } }));
  await act(async () => {
    screen.getAllByRole("button", { name: "New task" })[0]!.click();
    await flush(10);
  });
  return screen.getByRole("dialog", { name: "New task" });
}

async function openLineComment(): Promise<HTMLElement> {
  drawPanel(panelNative({ heads: [summary("c2")] }), connectedView());
  await settle();
  await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
  await settle();
  await act(async () => { screen.getByRole("button", { name: "New line 4" }).click(); });
  return document.querySelector(".code-composer") as HTMLElement;
}

// Components that show a great deal and must never render for a key.
const heavy = ["Frame", "Sidebar", "TaskDetail", "TaskIndex", "Discussion", "FeedbackCard", "TaskBrief", "ReviewPanel",
  "DiffView", "LineBlock"];

describe("a key in a text field", () => {
  it.each([
    ["the discussion composer", openDiscussion, (pane: HTMLElement) => within(pane).getByLabelText("Feedback"),
      ["Composer", "ImageDraft", "CaptionField", "AttachButton", "Icon"]],
    ["an image caption", openDiscussion, (pane: HTMLElement) => within(pane).getByLabelText("Caption of image 1"),
      ["CaptionField"]],
    ["the New task title", openNewTask, (dialog: HTMLElement) => dialog.querySelector(".new-task-title")!,
      ["NewTaskDialog", "Dialog"]],
    ["the New task brief", openNewTask, (dialog: HTMLElement) => dialog.querySelector("textarea")!,
      ["NewTaskDialog", "Dialog"]],
    ["the line-comment composer", openLineComment, (composer: HTMLElement) => composer.querySelector("textarea")!,
      ["CodeComposer"]],
  ] as const)("in %s renders only what shows it", async (_name, open, field, allowed) => {
    const place = await open();
    const target = field(place) as HTMLInputElement | HTMLTextAreaElement;
    const rendered = await componentsRendered(() => act(() => {
      fireEvent.input(target, { target: { value: "A key" } });
    }));
    expect(rendered.filter((name) => heavy.includes(name))).toEqual([]);
    expect(rendered.filter((name) => !(allowed as readonly string[]).includes(name))).toEqual([]);
    expect(target.value).toBe("A key");
  });
});
