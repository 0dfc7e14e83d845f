// A saved image comment that the discussion does not show yet: waiting, failed or shared but
// not yet refreshed, with its retry.
import { Icon } from "../frame/icons";
import { imageCountText, imageTexts, type ImageOperation } from "./image_rules";

export interface ImageOperationCardProps {
  operation: ImageOperation;
  retryDisabled: boolean;
  onRetry: (operationId: string, button: HTMLButtonElement) => void;
}

export function operationPill(state: string): string {
  return state === "confirmed" ? imageTexts.shared : state === "failed" ? imageTexts.needsRetry : imageTexts.waiting;
}

export function ImageOperationCard({ operation, retryDisabled, onRetry }: ImageOperationCardProps) {
  const request = operation.request;
  const images = Array.isArray(request.images) ? (request.images as { caption?: unknown }[]) : [];
  const captions = images.map((image) => (typeof image?.caption === "string" ? image.caption : "")).filter((c) => c !== "");
  const confirmed = operation.state === "confirmed";
  const pill = operationPill(operation.state);
  const error = typeof operation.error === "string" && operation.error !== "" ? operation.error : null;
  return (
    <article class="queued-card image-operation-card" data-operation-id={operation.operation_id} tabIndex={-1}
      data-state={operation.state} aria-label={`Your image comment, ${pill.toLowerCase()}`}>
      <header class="card-header">
        <span class="card-author">You</span>
        <span class="pill" data-state={operation.state}>{pill}</span>
      </header>
      <p class="card-body">{typeof request.body === "string" ? request.body : ""}</p>
      <p class="image-operation-facts">
        <Icon name="image" />
        <span>{imageCountText(images.length)}</span>
        <span>Task version {typeof request.task_version === "number" ? request.task_version : 0}</span>
      </p>
      {captions.length > 0 ? (
        <ul class="image-operation-captions">
          {captions.map((caption, index) => <li key={index}>{caption}</li>)}
        </ul>
      ) : null}
      <p class="field-help">{confirmed ? imageTexts.sharedNote : imageTexts.savedNote}</p>
      {error ? <p class="error-text">{error}</p> : null}
      {!confirmed ? (
        <button type="button" class="button" disabled={retryDisabled}
          onClick={(event) => onRetry(operation.operation_id, event.currentTarget)}>{imageTexts.retry}</button>
      ) : null}
    </article>
  );
}
