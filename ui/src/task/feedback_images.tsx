// The images published with a feedback entry: tiles that load their preview only when they
// come near the visible part of their list, and the viewer they open.
import { useEffect, useRef, useState } from "preact/hooks";

import { profileIdentity, profileKey, type ProfileIdentity } from "../core/profile";
import type { DesktopRoot } from "../core/root";
import { useScope } from "../core/scoped";
import type { ClientView } from "../core/view";
import { Icon } from "../frame/icons";
import type { FeedbackItem } from "./inspector";
import { imagePermission, imageTexts, isPngDataUrl, publishedImages, sizeText } from "./image_rules";
import { ImageViewer, type ViewedImage } from "./image_viewer";

// How near the visible area a tile starts loading.
export const previewMargin = "80px";

// The nearest ancestor that scrolls its content, whose visible part the tile is measured against.
function scrollingAncestor(element: Element): Element | null {
  for (let ancestor = element.parentElement; ancestor; ancestor = ancestor.parentElement) {
    const overflow = getComputedStyle(ancestor).overflowY;
    if (overflow === "auto" || overflow === "scroll") return ancestor;
  }
  return null;
}

export const reconnectText = (count: number) => `Reconnect to view ${count} attached ${count === 1 ? "image" : "images"}.`;

interface TileProps {
  root: DesktopRoot;
  identity: ProfileIdentity;
  viewed: ViewedImage;
  onOpen: (viewed: ViewedImage, tile: HTMLButtonElement) => void;
}

function ImageTile({ root, identity, viewed, onOpen }: TileProps) {
  const { image } = viewed;
  const key = JSON.stringify([profileKey(identity), viewed.feedbackId, viewed.feedbackVersion, image.id]);
  const scope = useScope(key);
  const [preview, setPreview] = useState<{ key: string; url: string } | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const tile = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const element = tile.current;
    if (!element) return;
    let started = false;
    const start = () => {
      if (started) return;
      started = true;
      void scope.call<unknown>(root.native, "feedback_image_preview", {
        profile: identity, taskId: viewed.taskId, feedbackId: viewed.feedbackId,
        feedbackVersion: viewed.feedbackVersion, imageId: image.id,
      }).then((reply) => {
        if (!reply.current) return;
        if ("failure" in reply) setFailed(key);
        else if (isPngDataUrl(reply.value)) setPreview({ key, url: reply.value });
      });
    };
    if (typeof IntersectionObserver !== "function") {
      start();
      return;
    }
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((entry) => entry.isIntersecting)) return;
      observer.disconnect();
      start();
    }, { root: scrollingAncestor(element), rootMargin: previewMargin });
    observer.observe(element);
    return () => observer.disconnect();
  }, [key]);

  const shown = preview && preview.key === key ? preview.url : null;
  return (
    <button type="button" class="image-tile" ref={tile} data-image-id={image.id}
      aria-label={image.caption ? `${imageTexts.openImage}: ${image.caption}` : imageTexts.openImage}
      onClick={(event) => onOpen(viewed, event.currentTarget)}>
      {shown ? (
        <img class="image-tile-preview" src={shown} alt="" />
      ) : (
        <span class="image-tile-preview image-tile-empty">
          <Icon name="image" />
          <span>{failed === key ? imageTexts.openRetry : imageTexts.openImage}</span>
        </span>
      )}
      <span class="image-tile-caption">{image.caption || "Image"}</span>
      <span class="image-tile-size">{sizeText(image.width, image.height)}</span>
    </button>
  );
}

function visible(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && element.isConnected && element.getClientRects().length > 0 &&
    !element.closest("[hidden],[inert]");
}

export function FeedbackImages({ root, view, feedback }: { root: DesktopRoot; view: ClientView; feedback: FeedbackItem }) {
  const images = publishedImages(feedback.attachments);
  const identity = profileIdentity(view);
  const permission = imagePermission(root.native.available, view, !!identity);
  const version = typeof feedback.version === "number" ? feedback.version : 0;
  // The viewer stays open only while the profile, the permission and the feedback version do.
  const viewerKey = JSON.stringify([profileKey(view), permission, feedback.id, version]);
  const [viewing, setViewing] = useState<{ key: string; viewed: ViewedImage; open: boolean } | null>(null);
  const opener = useRef<HTMLButtonElement | null>(null);

  useEffect(() => {
    if (viewing && viewing.key !== viewerKey && viewing.open) setViewing({ ...viewing, open: false });
  }, [viewerKey]);

  if (images.length === 0) return null;
  if (!permission || !identity) return <p class="card-images-offline">{reconnectText(images.length)}</p>;
  const origin = (feedback.image_origin as { kind?: unknown } | null | undefined)?.kind;
  return (
    <div class="card-images">
      <div class="image-grid">
        {images.map((image) => (
          <ImageTile key={image.id} root={root} identity={identity}
            viewed={{ taskId: feedback.task_id, feedbackId: feedback.id, feedbackVersion: version, image }}
            onOpen={(viewed, tile) => {
              // The viewer gives focus back to what had it when it opened: the tile.
              tile.focus();
              opener.current = tile;
              setViewing({ key: viewerKey, viewed, open: true });
            }} />
        ))}
      </div>
      <p class="card-images-note">{origin === "agent" ? imageTexts.agentImages : imageTexts.taskImages}</p>
      {viewing ? (
        <ImageViewer key={`${viewing.viewed.image.id}`} root={root} identity={identity} viewed={viewing.viewed}
          open={viewing.open && viewing.key === viewerKey}
          onDismiss={() => setViewing({ ...viewing, open: false })}
          onClosed={() => setViewing(null)}
          restoreFocus={() => visible(opener.current)} />
      ) : null}
    </div>
  );
}
