import { act, cleanup, fireEvent, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { Deferred, flush, type FakeNative } from "../testing/fake_native";
import { connectedView, emitView, frameNative, frames, identity, openFirstTaskDiscussion } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { previewMargin, reconnectText } from "./feedback_images";
import { imageTexts } from "./image_rules";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const png = "data:image/png;base64,iVBORw0KGgo=";

const attachment = (id: string, extra: Record<string, unknown> = {}) => ({
  id, media_version: 1, sha256: "0".repeat(64), mime_type: "image/png", byte_length: 100, width: 640, height: 480, caption: "", ...extra,
});

const withImages = (attachments: unknown[], extra: Record<string, unknown> = {}) => ({
  id: "f1", task_id: "t1", version: 2, body: "Look", author_user_id: identity.user_id, created_sequence: 1,
  attachments, image_origin: { kind: "manual" }, ...extra,
});

// An IntersectionObserver the test drives: it records what it watches and tells when asked.
class Observer {
  static made: Observer[] = [];
  readonly watched: Element[] = [];
  disconnected = false;
  constructor(readonly callback: IntersectionObserverCallback, readonly options: IntersectionObserverInit) {
    Observer.made.push(this);
  }
  observe(element: Element) {
    this.watched.push(element);
  }
  disconnect() {
    this.disconnected = true;
  }
  unobserve() {}
  takeRecords() {
    return [];
  }
  show(visible: boolean) {
    this.callback(this.watched.map((target) => ({ target, isIntersecting: visible }) as IntersectionObserverEntry),
      this as unknown as IntersectionObserver);
  }
}

let native: FakeNative;

async function openDiscussion(view: ClientView, script: (native: FakeNative) => void = () => {}) {
  native = frameNative(view).always("release_query", { value: { data: { items: [] }, stale: false, error: null } });
  script(native);
  await openFirstTaskDiscussion(native);
}

const pane = () => screen.getByRole("complementary", { name: "Task feedback" });
const tiles = () => [...pane().querySelectorAll<HTMLButtonElement>(".image-tile")];

beforeEach(() => {
  Observer.made = [];
  followMotion(new MotionSource(true));
});

describe("published images on a feedback card", () => {
  it.each([
    ["two images while disconnected", "disconnected", 2, "Reconnect to view 2 attached images."],
    ["one image while unauthorized", "unauthorized", 1, "Reconnect to view 1 attached image."],
  ])("reads %s and loads nothing", async (_name, connection, count, text) => {
    vi.stubGlobal("IntersectionObserver", undefined);
    await openDiscussion(connectedView({ connection, feedback: [withImages(Array.from({ length: count }, (_, i) => attachment(`i${i}`)))] }));
    expect(reconnectText(count)).toBe(text);
    expect(pane().querySelector(".card-images-offline")!.textContent).toBe(text);
    expect(tiles()).toEqual([]);
    expect(native.callsOf("feedback_image_preview")).toEqual([]);
  });

  it("loads a preview only once the tile comes within 80 px of the list's visible part", async () => {
    vi.stubGlobal("IntersectionObserver", Observer);
    await openDiscussion(connectedView({ feedback: [withImages([attachment("i1", { caption: "Before" }), attachment("i2")])] }),
      (n) => n.always("feedback_image_preview", { value: png }));
    expect(tiles().map((tile) => tile.getAttribute("aria-label"))).toEqual(["Open image: Before", "Open image"]);
    expect(tiles().map((tile) => tile.querySelector(".image-tile-size")!.textContent)).toEqual(["640 × 480", "640 × 480"]);
    expect(tiles().map((tile) => tile.querySelector(".image-tile-caption")!.textContent)).toEqual(["Before", "Image"]);
    expect(pane().querySelector(".card-images-note")!.textContent).toBe(imageTexts.taskImages);
    const observers = Observer.made.filter((o) => !o.disconnected);
    expect(observers.length).toBe(2);
    expect(observers[0]!.options).toMatchObject({ rootMargin: previewMargin });
    await act(async () => {
      observers[0]!.show(false);
      await flush(10);
    });
    expect(native.callsOf("feedback_image_preview")).toEqual([]);
    await act(async () => {
      observers[0]!.show(true);
      await flush(10);
    });
    expect(native.callsOf("feedback_image_preview").map((c) => c.args)).toEqual([
      { profile: identity, taskId: "t1", feedbackId: "f1", feedbackVersion: 2, imageId: "i1" }]);
    expect(tiles()[0]!.querySelector("img")!.getAttribute("src")).toBe(png);
    expect(tiles()[1]!.querySelector("img")).toBeNull();
  });

  it.each([
    ["a GIF data URL", { value: "data:image/gif;base64,R0lGOD" }, imageTexts.openImage],
    ["a text", { value: "not an image" }, imageTexts.openImage],
    ["a failure", { failure: "This image is unavailable for the selected task and feedback version." }, imageTexts.openRetry],
  ])("ignores a preview answered with %s", async (_name, answer, label) => {
    vi.stubGlobal("IntersectionObserver", undefined);
    await openDiscussion(connectedView({ feedback: [withImages([attachment("i1")], { image_origin: { kind: "agent" } })] }),
      (n) => n.always("feedback_image_preview", answer));
    await act(() => flush(10));
    // Loaded at once where visibility cannot be observed.
    expect(native.callsOf("feedback_image_preview").length).toBe(1);
    expect(tiles()[0]!.querySelector("img")).toBeNull();
    expect(tiles()[0]!.querySelector(".image-tile-empty")!.textContent).toBe(label);
    expect(pane().querySelector(".card-images-note")!.textContent).toBe(imageTexts.agentImages);
  });
});

describe("the viewer", () => {
  async function openViewer(answer: Deferred | { value: unknown }) {
    vi.stubGlobal("IntersectionObserver", undefined);
    await openDiscussion(connectedView({ feedback: [withImages([attachment("i1", { caption: "Chart", byte_length: 100 })])] }),
      (n) => n.always("feedback_image", answer).always("feedback_image_preview", { value: png }));
    const tile = tiles()[0]!;
    tile.focus();
    await act(async () => {
      tile.click();
      await flush(10);
    });
    return tile;
  }

  const viewer = () => screen.getByRole("dialog", { name: imageTexts.viewer });

  it("loads the whole image, shows its size in KiB and its scales, cycles Tab among its buttons and closes onto its tile", async () => {
    const reply = new Deferred();
    const tile = await openViewer(reply);
    expect(within(viewer()).getByRole("status").textContent).toBe(imageTexts.loading);
    expect(native.callsOf("feedback_image")[0]!.args).toEqual({ profile: identity, taskId: "t1", feedbackId: "f1", feedbackVersion: 2, imageId: "i1" });
    await act(async () => {
      reply.resolve(png);
      await flush(10);
    });
    const dialog = viewer();
    expect(dialog.querySelector("h2")!.textContent).toBe("Chart");
    expect(dialog.querySelector(".viewer-facts")!.textContent).toBe("640 × 480 · 1 KiB");
    const image = within(dialog).getByAltText("Chart") as HTMLImageElement;
    expect(image.getAttribute("src")).toBe(png);
    expect([image.getAttribute("width"), image.getAttribute("height")]).toEqual(["640", "480"]);
    expect(dialog.textContent).toContain(imageTexts.viewerNote);
    const scale = within(dialog).getByRole("group", { name: imageTexts.scale });
    const fit = within(scale).getByRole("button", { name: imageTexts.fit });
    const actual = within(scale).getByRole("button", { name: imageTexts.actual });
    expect(document.activeElement).toBe(fit);
    expect(fit.getAttribute("aria-pressed")).toBe("true");
    await act(() => actual.click());
    expect(actual.getAttribute("aria-pressed")).toBe("true");
    expect(fit.getAttribute("aria-pressed")).toBe("false");
    expect(dialog.querySelector(".viewer-stage")!.getAttribute("data-scale")).toBe("actual");

    const close = within(dialog).getByRole("button", { name: imageTexts.closeImage });
    const tab = (shiftKey = false) => {
      const event = new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true });
      document.activeElement!.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    };
    actual.focus();
    tab();
    expect(document.activeElement).toBe(close);
    tab();
    expect(document.activeElement).toBe(fit);
    tab(true);
    expect(document.activeElement).toBe(close);

    await act(() => { fireEvent(dialog, new Event("cancel", { cancelable: true })); });
    await frames();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(tile);
  });

  it.each([
    ["a reply that is not a PNG data URL", { value: "data:image/jpeg;base64,/9j/" }, imageTexts.undisplayable],
    ["a failure", { failure: "Cannot reach the workspace service. Changes remain on this device." },
      "Cannot reach the workspace service. Changes remain on this device."],
  ])("shows %s with a retry that focuses the pressed scale and loads again", async (_name, answer, sentence) => {
    await openViewer(answer as { value: unknown });
    await act(() => flush(10));
    const dialog = viewer();
    expect(within(dialog).getByRole("alert").textContent).toBe(sentence);
    expect(dialog.querySelector(".viewer-stage img")).toBeNull();
    native.always("feedback_image", { value: png });
    await act(async () => {
      within(dialog).getByRole("button", { name: imageTexts.retryImage }).click();
      await flush(10);
    });
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: imageTexts.fit }));
    expect(native.callsOf("feedback_image").length).toBe(2);
    expect(within(dialog).getByAltText("Chart")).toBeTruthy();
  });

  it("closes when the feedback moves to another version", async () => {
    await openViewer({ value: png });
    expect(viewer()).toBeTruthy();
    await emitView(native, connectedView({ feedback: [withImages([attachment("i1", { caption: "Chart" })], { version: 3 })] }));
    await frames();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
