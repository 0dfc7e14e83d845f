// The viewer of one published feedback image: the shared modal dialog loading the whole image,
// fitted or at its actual size, with its size in KiB and a retry; Tab and Shift+Tab stay among
// its buttons.
import { useEffect, useRef, useState } from "preact/hooks";

import { Dialog, dialogMotions } from "../core/dialog";
import { failureText } from "../core/failures";
import type { ProfileIdentity } from "../core/profile";
import type { DesktopRoot } from "../core/root";
import { useScope } from "../core/scoped";
import { imageTexts, isPngDataUrl, kibText, sizeText, type PublishedImage } from "./image_rules";

export interface ViewedImage {
  taskId: string;
  feedbackId: string;
  feedbackVersion: number;
  image: PublishedImage;
}

export interface ImageViewerProps {
  root: DesktopRoot;
  identity: ProfileIdentity | null;
  viewed: ViewedImage;
  open: boolean;
  onDismiss: () => void;
  onClosed: () => void;
  // Whether focus may go back to the tile that opened the viewer.
  restoreFocus: () => boolean;
}

// The dialog's enabled buttons in order, for the Tab cycle.
function buttonsOf(dialog: HTMLDialogElement): HTMLButtonElement[] {
  return [...dialog.querySelectorAll<HTMLButtonElement>("button:not([disabled])")]
    .filter((button) => !button.closest("[hidden]"));
}

export function cycleFocus(dialog: HTMLDialogElement, backwards: boolean): void {
  const buttons = buttonsOf(dialog);
  if (buttons.length === 0) return;
  const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
  const next = at < 0 ? (backwards ? buttons.length - 1 : 0) : (at + (backwards ? -1 : 1) + buttons.length) % buttons.length;
  buttons[next]!.focus();
}

export function ImageViewer({ root, identity, viewed, open, onDismiss, onClosed, restoreFocus }: ImageViewerProps) {
  const { image } = viewed;
  const scope = useScope();
  const [scale, setScale] = useState<"fit" | "actual">("fit");
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const loads = useRef(0);
  const toolbar = useRef<HTMLDivElement>(null);

  const load = async () => {
    const id = ++loads.current;
    setUrl(null);
    setError(null);
    const reply = await scope.call<unknown>(root.native, "feedback_image", {
      profile: identity, taskId: viewed.taskId, feedbackId: viewed.feedbackId,
      feedbackVersion: viewed.feedbackVersion, imageId: image.id,
    });
    if (!reply.current || id !== loads.current) return;
    if ("failure" in reply) setError(failureText(reply.failure, "images"));
    else if (isPngDataUrl(reply.value)) setUrl(reply.value);
    else setError(imageTexts.undisplayable);
  };

  useEffect(() => {
    if (open) void load();
  }, [open]);

  useEffect(() => {
    const dialog = toolbar.current?.closest("dialog");
    if (!dialog) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Tab") return;
      event.preventDefault();
      cycleFocus(dialog, event.shiftKey);
    };
    dialog.addEventListener("keydown", onKey);
    return () => dialog.removeEventListener("keydown", onKey);
  }, []);

  const retry = () => {
    toolbar.current?.querySelector<HTMLButtonElement>("[aria-pressed=true]")?.focus();
    void load();
  };

  const title = image.caption || imageTexts.viewer;
  return (
    <Dialog open={open} title={title} label={imageTexts.viewer} closeLabel={imageTexts.closeImage}
      motion={dialogMotions.imageViewer} class="image-viewer" initialFocus="[aria-pressed=true]"
      onDismiss={onDismiss} onClosed={onClosed} restoreFocus={restoreFocus}>
      <div class="viewer-toolbar" ref={toolbar}>
        <span class="viewer-facts">{sizeText(image.width, image.height)} · {kibText(image.byte_length)}</span>
        <div role="group" aria-label={imageTexts.scale} class="viewer-scale">
          <button type="button" class="button quiet" aria-pressed={scale === "fit" ? "true" : "false"}
            onClick={() => setScale("fit")}>{imageTexts.fit}</button>
          <button type="button" class="button quiet" aria-pressed={scale === "actual" ? "true" : "false"}
            onClick={() => setScale("actual")}>{imageTexts.actual}</button>
        </div>
      </div>
      <div class="viewer-stage" data-scale={scale}>
        {url ? (
          <img src={url} alt={image.caption || imageTexts.alternative}
            width={image.width ?? undefined} height={image.height ?? undefined} />
        ) : error ? (
          <div class="viewer-failure">
            <p class="error-text" role="alert">{error}</p>
            <button type="button" class="button" onClick={retry}>{imageTexts.retryImage}</button>
          </div>
        ) : (
          <p class="viewer-loading" role="status">{imageTexts.loading}</p>
        )}
      </div>
      <p class="field-help">{imageTexts.viewerNote}</p>
    </Dialog>
  );
}
