// The rules of feedback images as the page applies them before the native side does: the
// sentences, the file checks of a paste or drop, the caption limit, the records read from the
// native replies, which saved image comments still show as their own cards, and the reading
// of a file as the Base64 text the staging command takes.
import { normaliseLineEnds, utf8Length } from "../core/text";
import { list, type ClientView } from "../core/view";

export const imageTexts = {
  unsupported: "Image attachments are unavailable in this app version.",
  tooMany: "Attach up to four images to one comment.",
  wrongType: "Choose PNG or JPEG images. Other file types are not supported.",
  wrongSize: "Each image must be nonempty and no larger than 5 MiB.",
  captionTooLong: "Each caption must be no more than 512 UTF-8 bytes.",
  mismatch: "The image response did not match this task. Reload its images before continuing.",
  attachFull: "Four images attached",
  attachHint: "Choose PNG or JPEG images. You can also paste or drop images here.",
  dropHint: "Drop PNG or JPEG images",
  captionPlaceholder: "Caption (optional)",
  draftRegion: "Images ready to send",
  localDraft: "Local draft",
  reload: "Reload images",
  shared: "Shared",
  needsRetry: "Needs retry",
  waiting: "Waiting to share",
  sharedNote: "Comment and images are shared. Waiting for the discussion to refresh.",
  savedNote: "Saved on this computer. Retry shares this exact comment and its images. Later draft edits stay separate.",
  retry: "Retry image comment",
  agentImages: "Agent-published images.",
  taskImages: "Images shared with task.",
  openRetry: "Open to retry",
  openImage: "Open image",
  viewer: "Feedback image",
  loading: "Loading private image…",
  undisplayable: "This image could not be displayed.",
  retryImage: "Retry image",
  scale: "Image scale",
  fit: "Fit",
  actual: "Actual size",
  closeImage: "Close image",
  alternative: "Image attached to feedback",
  viewerNote: "Shared with this task. Image availability does not establish agent inspection or reviewer acceptance.",
} as const;

export const maxImages = 4;
export const maxImageBytes = 5_242_880;
export const captionLimit = 512;
export const pngDataPrefix = "data:image/png;base64,";
const imageTypes = ["image/png", "image/jpeg"];

export interface ImageMetadata {
  id: string;
  caption?: string;
  width?: number;
  height?: number;
  byte_length?: number;
  [key: string]: unknown;
}

export interface ImageStage {
  id: string;
  task_id: string;
  image: ImageMetadata;
  preview_data_url?: string;
}

export interface ImageOperation {
  operation_id: string;
  state: string;
  request: {
    task_id?: unknown;
    task_version?: unknown;
    body?: unknown;
    images?: unknown;
    origin?: { kind?: unknown } | null;
  };
  receipt?: { feedback_id?: unknown } | null;
  error?: unknown;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

export function isStage(value: unknown): value is ImageStage {
  return isObject(value) && typeof value.id === "string" && typeof value.task_id === "string" &&
    isObject(value.image) && typeof value.image.id === "string";
}

export function isOperation(value: unknown): value is ImageOperation {
  return isObject(value) && typeof value.operation_id === "string" && typeof value.state === "string" &&
    isObject(value.request);
}

// The task's own manual comments; an agent's are retried through its agent.
export function manualOperationsOf(reply: readonly unknown[], taskId: string): ImageOperation[] {
  return reply.filter(isOperation).filter((op) => op.request.task_id === taskId && op.request.origin?.kind === "manual");
}

export function isPngDataUrl(value: unknown): value is string {
  return typeof value === "string" && value.startsWith(pngDataPrefix) && value.length > pngDataPrefix.length;
}

// A caption as it is checked and saved: the native reader refuses the carriage returns the
// field admits.
export function captionText(caption: string): string {
  return normaliseLineEnds(caption);
}

export function captionTooLong(caption: string): boolean {
  return utf8Length(captionText(caption)) > captionLimit;
}

// The first problem of a paste or drop, checked before any file is read.
export function filesProblem(files: readonly Pick<File, "type" | "size">[], staged: number): string | null {
  if (files.length + staged > maxImages) return imageTexts.tooMany;
  if (files.some((file) => !imageTypes.includes(file.type))) return imageTexts.wrongType;
  if (files.some((file) => file.size === 0 || file.size > maxImageBytes)) return imageTexts.wrongSize;
  return null;
}

// The size of the viewer's toolbar, in whole KiB and never under 1.
export function kibText(bytes: unknown): string {
  const length = typeof bytes === "number" && Number.isFinite(bytes) ? bytes : 0;
  return `${Math.max(1, Math.round(length / 1024))} KiB`;
}

export const imageCountText = (count: number) => `${count} ${count === 1 ? "image" : "images"}`;

// The saved comments shown as cards: all but those confirmed whose feedback the discussion
// already shows.
export function shownOperations(operations: readonly ImageOperation[], feedbackIds: readonly string[]): ImageOperation[] {
  return operations.filter((op) => op.state !== "confirmed" ||
    typeof op.receipt?.feedback_id !== "string" || !feedbackIds.includes(op.receipt.feedback_id));
}

// The image comment a post made: the same task, version, body and images in order.
export function postedOperation(operations: readonly ImageOperation[], taskId: string, taskVersion: number,
                                body: string, imageIds: readonly string[]): ImageOperation | null {
  return operations.find((op) => {
    const images = Array.isArray(op.request.images) ? op.request.images as { id?: unknown }[] : [];
    return op.request.task_id === taskId && op.request.task_version === taskVersion && op.request.body === body &&
      images.length === imageIds.length && images.every((image, i) => image?.id === imageIds[i]);
  }) ?? null;
}

// A published image of a feedback entry.
export interface PublishedImage {
  id: string;
  caption: string;
  width: number | null;
  height: number | null;
  byte_length: number | null;
}

export function publishedImages(attachments: unknown): PublishedImage[] {
  if (!Array.isArray(attachments)) return [];
  const num = (value: unknown) => (typeof value === "number" ? value : null);
  return attachments.filter((a): a is Record<string, unknown> => isObject(a) && typeof a.id === "string")
    .map((a) => ({
      id: a.id as string,
      caption: typeof a.caption === "string" ? a.caption : "",
      width: num(a.width),
      height: num(a.height),
      byte_length: num(a.byte_length),
    }));
}

export const sizeText = (width: unknown, height: unknown) => `${typeof width === "number" ? width : "?"} × ${typeof height === "number" ? height : "?"}`;

// Images may be used: in the desktop application, with a profile, while the connection is one
// that keeps working on this computer.
export function imagePermission(available: boolean, view: ClientView, hasProfile: boolean): boolean {
  return available && hasProfile && ["online", "offline", "connecting"].includes(String(view.connection));
}

export function feedbackIdsOf(view: ClientView, taskId: string): string[] {
  return list<{ id?: unknown; task_id?: unknown }>(view, "feedback")
    .filter((f) => f?.task_id === taskId && typeof f.id === "string").map((f) => f.id as string);
}
