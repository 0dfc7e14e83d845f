import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { Deferred, flush, type FakeNative } from "../testing/fake_native";
import { connectedView, emitView, frameNative, frames, identity, openFirstTaskDiscussion, openTask } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { componentsRendered } from "../testing/renders";
import { filesProblem, imageTexts, kibText, shownOperations, type ImageOperation } from "./image_rules";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

// The bytes of a 1 × 1 PNG.
const tinyPng = Uint8Array.from(atob(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));

const stage = (id: string, extra: Record<string, unknown> = {}) => ({
  id, task_id: "t1",
  image: { id: `img-${id}`, media_version: 1, sha256: "0".repeat(64), mime_type: "image/png", byte_length: 70, width: 4, height: 3, caption: "" },
  preview_data_url: "data:image/png;base64,AAAA",
  ...extra,
});

const operation = (id: string, state: string, extra: Partial<ImageOperation> = {}): ImageOperation => ({
  operation_id: id, state,
  request: { task_id: "t1", task_version: 3, body: "See the charts", images: [{ id: "img-a", caption: "Before" }, { id: "img-b", caption: "" }], origin: { kind: "manual" } },
  receipt: null, error: null, ...extra,
});

const file = (name: string, type: string, size: number | Uint8Array<ArrayBuffer>) =>
  new File([typeof size === "number" ? new Uint8Array(size) : size], name, { type });

let native: FakeNative;

async function openDiscussion(view: ClientView, stages: unknown[] = [], operations: unknown[] = []) {
  native = frameNative(view)
    .always("release_query", { value: { data: { items: [] }, stale: false, error: null } })
    .always("image_stages", { value: stages })
    .always("image_operations", { value: operations });
  await openFirstTaskDiscussion(native);
}

// A blob's bytes, read the way the page's own reader would.
const bytesOf = (blob: Blob) => new Promise<ArrayBuffer>((resolve, reject) => {
  const reader = new FileReader();
  reader.onload = () => resolve(reader.result as ArrayBuffer);
  reader.onerror = () => reject(reader.error);
  reader.readAsArrayBuffer(blob);
});

const pane = () => screen.getByRole("complementary", { name: "Task feedback" });
const composer = () => pane().querySelector("form.composer") as HTMLFormElement;
const area = () => within(pane()).getByLabelText("Feedback") as HTMLTextAreaElement;
const send = () => within(pane()).getByRole("button", { name: "Post comment" }) as HTMLButtonElement;
const alerts = () => within(pane()).queryAllByRole("alert").map((a) => a.textContent);

async function settle() {
  await act(() => flush(20));
  await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
  await act(() => flush(20));
}

beforeEach(() => followMotion(new MotionSource(false)));

describe("the rules", () => {
  it.each([
    ["five files with none staged", [1, 1, 1, 1, 1].map(() => file("a.png", "image/png", 8)), 0, imageTexts.tooMany],
    ["two more beside three staged", [file("a.png", "image/png", 8), file("b.png", "image/png", 8)], 3, imageTexts.tooMany],
    ["a GIF beside an empty PNG", [file("a.png", "image/png", 0), file("b.gif", "image/gif", 8)], 0, imageTexts.wrongType],
    ["an empty file", [file("a.png", "image/png", 0)], 0, imageTexts.wrongSize],
    ["5,242,881 bytes", [{ type: "image/jpeg", size: 5_242_881 }], 0, imageTexts.wrongSize],
    ["5,242,880 bytes", [{ type: "image/jpeg", size: 5_242_880 }], 0, null],
    ["four with none staged", [1, 1, 1, 1].map(() => file("a.jpg", "image/jpeg", 8)), 0, null],
  ])("checks %s", (_name, files, staged, problem) => {
    expect(filesProblem(files as File[], staged)).toBe(problem);
  });

  it.each([[0, "1 KiB"], [100, "1 KiB"], [1535, "1 KiB"], [1536, "2 KiB"], [5_242_880, "5120 KiB"]])(
    "shows %i bytes as %s", (bytes, text) => {
      expect(kibText(bytes)).toBe(text);
    });

  it("keeps a confirmed comment's card only until its feedback shows", () => {
    const ops = [operation("o1", "pending"), operation("o2", "failed"),
      operation("o3", "confirmed", { receipt: { feedback_id: "f9" } }), operation("o4", "confirmed", { receipt: { feedback_id: "f8" } })];
    expect(shownOperations(ops, ["f9"]).map((op) => op.operation_id)).toEqual(["o1", "o2", "o4"]);
  });
});

describe("the composer's images", () => {
  it.each([
    ["five files with none staged", () => [1, 2, 3, 4, 5].map((n) => file(`${n}.png`, "image/png", tinyPng)), imageTexts.tooMany],
    ["a GIF", () => [file("moving.gif", "image/gif", 20)], imageTexts.wrongType],
    ["an empty file", () => [file("empty.png", "image/png", 0)], imageTexts.wrongSize],
    ["5,242,881 bytes", () => [file("large.jpg", "image/jpeg", 5_242_881)], imageTexts.wrongSize],
  ])("refuses a drop of %s and stages nothing", async (_name, files, sentence) => {
    await openDiscussion(connectedView());
    const dataTransfer = { types: ["Files"], files: files(), dropEffect: "none" };
    const drag = (type: string) => {
      const event = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", { value: dataTransfer });
      composer().dispatchEvent(event);
      return event;
    };
    await act(() => { expect(drag("dragover").defaultPrevented).toBe(true); });
    expect(dataTransfer.dropEffect).toBe("copy");
    expect(composer().getAttribute("data-dragging")).toBe("true");
    expect(within(pane()).getByText(imageTexts.dropHint)).toBeTruthy();
    await act(() => { expect(drag("drop").defaultPrevented).toBe(true); });
    await settle();
    expect(alerts()).toEqual([sentence]);
    expect(native.callsOf("stage_feedback_image")).toEqual([]);
    expect(composer().getAttribute("data-dragging")).toBeNull();
  });

  it("stages a pasted PNG with exactly its bytes as the command's body and shows it in the draft", async () => {
    await openDiscussion(connectedView());
    native.answer("stage_feedback_image", { value: stage("s1", { preview_data_url: "data:image/png;base64,iVBO" }) });
    const pasted = file("pasted.png", "image/png", tinyPng);
    await act(() => { fireEvent.paste(composer(), { clipboardData: { files: [pasted], types: ["Files"] } }); });
    // Reading the file's bytes takes its own time on a loaded machine.
    await waitFor(() => expect(native.callsOf("stage_feedback_image")).toHaveLength(1));
    await settle();
    const [call] = native.callsOf("stage_feedback_image");
    expect(call!.args.profile).toEqual(identity);
    expect(call!.args.taskId).toBe("t1");
    expect(call!.args.caption).toBe("");
    expect(call!.args.bytes).toBeUndefined();
    expect(call!.body).toBe(pasted);
    expect(new Uint8Array(await bytesOf(call!.body!))).toEqual(tinyPng);
    const region = within(pane()).getByRole("region", { name: imageTexts.draftRegion });
    expect(region.querySelector("h3")!.textContent).toBe("1 of 4 images");
    expect(within(region).getByAltText("Pending image 1")).toBeTruthy();
    expect(within(pane()).getByText(/PNG or JPEG · up to 4 images/)).toBeTruthy();
  });

  it("shows a preview only when it is a PNG data URL", async () => {
    await openDiscussion(connectedView(), [stage("a"), stage("b", { preview_data_url: "data:image/gif;base64,R0lG" })]);
    const region = within(pane()).getByRole("region", { name: imageTexts.draftRegion });
    expect(region.querySelector("h3")!.textContent).toBe("2 of 4 images");
    expect([...region.querySelectorAll("img")].map((img) => img.alt)).toEqual(["Pending image 1"]);
    expect(within(region).getByRole("button", { name: "Remove image 2" })).toBeTruthy();
  });

  it("blocks posting with a caption of 171 three-byte characters", async () => {
    await openDiscussion(connectedView(), [stage("a")]);
    await act(() => { fireEvent.input(area(), { target: { value: "With a long caption" } }); });
    const caption = within(pane()).getByLabelText("Caption of image 1") as HTMLTextAreaElement;
    expect(caption.placeholder).toBe(imageTexts.captionPlaceholder);
    expect(caption.maxLength).toBe(512);
    await act(() => { fireEvent.input(caption, { target: { value: "€".repeat(171) } }); });
    await act(() => { fireEvent.focusOut(caption); });
    await settle();
    expect(alerts()).toEqual([imageTexts.captionTooLong]);
    expect(send().disabled).toBe(true);
    await act(async () => {
      fireEvent.keyDown(area(), { key: "Enter", ctrlKey: true });
      await flush(5);
    });
    expect(native.callsOf("update_image_stage_caption")).toEqual([]);
    expect(native.callsOf("publish_image_comment")).toEqual([]);
  });

  it("saves a caption on leaving it, with line feeds for its line ends, and keeps the draft per task", async () => {
    await openDiscussion(connectedView(), [stage("a")]);
    const saved = new Deferred();
    native.answer("update_image_stage_caption", saved);
    const caption = () => within(pane()).getByLabelText("Caption of image 1") as HTMLTextAreaElement;
    await act(() => { fireEvent.input(caption(), { target: { value: "Before\r\nafter\rend" } }); });
    await act(() => { fireEvent.focusOut(caption()); });
    // A second leave while the first save runs waits for it.
    native.answer("update_image_stage_caption", { value: stage("a", { image: { ...stage("a").image, caption: "Before\nafter\nend!" } }) });
    await act(() => { fireEvent.input(caption(), { target: { value: "Before\nafter\nend!" } }); });
    await act(() => { fireEvent.focusOut(caption()); });
    await settle();
    expect(native.callsOf("update_image_stage_caption").map((c) => c.args.caption)).toEqual(["Before\nafter\nend"]);
    await act(async () => {
      saved.resolve(stage("a", { image: { ...stage("a").image, caption: "Before\nafter\nend" } }));
      await flush(20);
    });
    await settle();
    const calls = native.callsOf("update_image_stage_caption");
    expect(calls.map((c) => c.args.caption)).toEqual(["Before\nafter\nend", "Before\nafter\nend!"]);
    expect(calls[0]!.args).toMatchObject({ profile: identity, taskId: "t1", stageId: "a" });
    expect(caption().value).toBe("Before\nafter\nend!");
    // Unchanged: no save.
    await act(() => { fireEvent.focusOut(caption()); });
    await settle();
    expect(native.callsOf("update_image_stage_caption").length).toBe(2);
  });

  it("publishes the text with the staged images in order after saving a changed caption, and shows its card", async () => {
    await openDiscussion(connectedView(), [stage("a"), stage("b")]);
    native.answer("update_image_stage_caption", { value: stage("b", { image: { ...stage("b").image, caption: "After" } }) });
    const published = new Deferred();
    native.answer("publish_image_comment", published);
    const caption = within(pane()).getByLabelText("Caption of image 2") as HTMLTextAreaElement;
    // Typed but not yet left: publishing saves it first.
    await act(() => { fireEvent.input(caption, { target: { value: "After" } }); });
    await act(() => { fireEvent.input(area(), { target: { value: "  See the charts " } }); });
    await act(async () => {
      send().click();
      await flush(20);
    });
    await settle();
    expect(native.names().filter((n) => n === "update_image_stage_caption" || n === "publish_image_comment"))
      .toEqual(["update_image_stage_caption", "publish_image_comment"]);
    const [call] = native.callsOf("publish_image_comment");
    expect(call!.args).toEqual({ profile: identity, taskId: "t1", taskVersion: 3, body: "See the charts", stageIds: ["a", "b"],
      operationId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(send().textContent).toBe("Posting…");
    await act(async () => {
      published.resolve(operation(call!.args.operationId as string, "pending", { error: "Cannot reach the workspace service. Changes remain on this device." }));
      await flush(20);
    });
    await settle();
    expect(area().value).toBe("");
    expect(within(pane()).queryByRole("region", { name: imageTexts.draftRegion })).toBeNull();
    const card = pane().querySelector(".image-operation-card") as HTMLElement;
    expect(card.querySelector(".pill")!.textContent).toBe(imageTexts.waiting);
    expect(card.querySelector(".image-operation-facts")!.textContent).toBe("2 imagesTask version 3");
    expect([...card.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Before"]);
    expect(card.textContent).toContain(imageTexts.savedNote);
    expect(card.textContent).toContain("Cannot reach the workspace service.");

    // Retried and confirmed, the card reads Shared until the feedback arrives, then goes.
    native.answer("retry_image_operation", { value: operation(call!.args.operationId as string, "confirmed", { receipt: { feedback_id: "f9" } }) });
    const retry = within(card).getByRole("button", { name: imageTexts.retry });
    retry.focus();
    await act(async () => {
      retry.click();
      await flush(20);
    });
    await frames();
    expect(native.callsOf("retry_image_operation")[0]!.args).toEqual({ profile: identity, taskId: "t1", operationId: call!.args.operationId });
    const shared = pane().querySelector(".image-operation-card") as HTMLElement;
    expect(shared.querySelector(".pill")!.textContent).toBe(imageTexts.shared);
    expect(shared.textContent).toContain(imageTexts.sharedNote);
    expect(within(shared).queryByRole("button")).toBeNull();
    expect(document.activeElement).toBe(area());
    native.always("image_operations", { value: [operation(call!.args.operationId as string, "confirmed", { receipt: { feedback_id: "f9" } })] });
    await emitView(native, connectedView({ cursor: 12, feedback: [{ id: "f9", task_id: "t1", version: 1, body: "See the charts",
      attachments: [{ id: "img-a", caption: "Before", width: 4, height: 3 }], created_sequence: 1 }] }));
    await settle();
    expect(pane().querySelector(".image-operation-card")).toBeNull();
    expect(pane().querySelector('[data-feedback-id="f9"]')).toBeTruthy();
  });

  it("fails a publication answered for another task, keeping the images", async () => {
    await openDiscussion(connectedView(), [stage("a")]);
    native.answer("publish_image_comment", { value: { ...operation("o1", "pending"), request: { ...operation("o1", "pending").request, task_id: "t2" } } });
    await act(() => { fireEvent.input(area(), { target: { value: "Posted" } }); });
    await act(async () => {
      send().click();
      await flush(20);
    });
    await settle();
    expect(alerts()).toEqual([imageTexts.mismatch]);
    expect(area().value).toBe("Posted");
    expect(within(pane()).getByRole("region", { name: imageTexts.draftRegion })).toBeTruthy();
  });

  it.each([
    ["a reply that is not a list", { value: { stages: [] } }, imageTexts.unsupported],
    ["a sentence", { failure: "Local cache could not be read or saved." }, "Local cache could not be read or saved."],
    ["a fault of the channel", { failure: 42 }, "The image action could not finish. Try again."],
  ])("shows a load that failed with %s and reloads", async (_name, answer, sentence) => {
    await openDiscussion(connectedView());
    native.answer("image_stages", answer);
    await act(() => (document.querySelector("#tab-overview") as HTMLButtonElement).click());
    await openTask("Second task");
    await act(() => (document.querySelector("#tab-discussion") as HTMLButtonElement).click());
    await settle();
    expect(alerts()).toEqual([sentence]);
    const attach = within(pane()).getByRole("button", { name: "Attach images" }) as HTMLButtonElement;
    expect(attach.disabled).toBe(true);
    await act(async () => {
      within(pane()).getByRole("button", { name: imageTexts.reload }).click();
      await flush(20);
    });
    await settle();
    expect(alerts()).toEqual([]);
    expect(attach.disabled).toBe(false);
  });

  it("attaches through the picker, names its limit at four and returns focus to the first caption", async () => {
    await openDiscussion(connectedView(), [stage("a"), stage("b")]);
    const attach = within(pane()).getByRole("button", { name: "Attach images" }) as HTMLButtonElement;
    expect(attach.title).toBe(imageTexts.attachHint);
    native.answer("choose_feedback_images", { value: [stage("c"), stage("d"), stage("x", { task_id: "t2" })] });
    attach.focus();
    await act(async () => {
      attach.click();
      await flush(20);
    });
    await frames();
    expect(native.callsOf("choose_feedback_images")[0]!.args).toEqual({ profile: identity, taskId: "t1" });
    expect(pane().querySelector(".image-draft h3")!.textContent).toBe("4 of 4 images");
    expect(attach.title).toBe(imageTexts.attachFull);
    expect(attach.disabled).toBe(true);
    expect(document.activeElement).toBe(within(pane()).getByLabelText("Caption of image 1"));
    // A removed image goes with its draft.
    native.answer("remove_image_stage", { value: null });
    await act(async () => {
      within(pane()).getByRole("button", { name: "Remove image 4" }).click();
      await flush(20);
    });
    expect(native.callsOf("remove_image_stage")[0]!.args).toEqual({ profile: identity, taskId: "t1", stageId: "d" });
    expect(pane().querySelector(".image-draft h3")!.textContent).toBe("3 of 4 images");
    expect(attach.disabled).toBe(false);
  });

  it("loads again when the cursor moves and drops a reply of the task left behind", async () => {
    await openDiscussion(connectedView(), [stage("a")]);
    const late = new Deferred();
    native.answer("image_stages", late);
    await emitView(native, connectedView({ cursor: 5 }));
    expect(native.callsOf("image_stages").length).toBe(2);
    await act(() => (document.querySelector("#tab-overview") as HTMLButtonElement).click());
    await openTask("Second task");
    await act(() => (document.querySelector("#tab-discussion") as HTMLButtonElement).click());
    await settle();
    await act(async () => {
      late.resolve([stage("a"), stage("late", { task_id: "t2" })]);
      await flush(20);
    });
    await settle();
    // The second task's own load answered with t1's stage, which it does not keep; the late
    // reply made for t1 reaches nothing.
    expect(pane().querySelector(".image-draft")).toBeNull();
  });

  it("renders nothing again when a cursor-only change reloads the same lists", async () => {
    const feedback = Array.from({ length: 40 }, (_, i) => ({
      id: `f${i}`, task_id: "t1", version: 1, body: `Comment ${i}`, author_user_id: "u2", created_sequence: i,
    }));
    await openDiscussion(connectedView({ feedback }), [stage("a")], [operation("o1", "failed")]);
    expect(pane().querySelectorAll(".feedback-card").length).toBe(40);
    const names = await componentsRendered(() => emitView(native, connectedView({ cursor: 5, feedback })));
    expect(native.callsOf("image_stages").length).toBe(2);
    const count = (name: string) => names.filter((n) => n === name).length;
    // The view renders the discussion once, and each card at most once with it; the reload's
    // unchanged lists render nothing more.
    for (const name of ["FeedbackCard", "FeedbackImages", "ThreadResolution"]) expect(count(name)).toBeLessThanOrEqual(40);
    expect(count("Discussion")).toBeLessThanOrEqual(1);
  });

  it("shows nothing of images without permission", async () => {
    await openDiscussion(connectedView({ connection: "disconnected" }), [stage("a")]);
    expect(native.callsOf("image_stages")).toEqual([]);
    expect(within(pane()).queryByRole("button", { name: "Attach images" })).toBeNull();
    expect(pane().querySelector(".image-draft")).toBeNull();
  });
});
