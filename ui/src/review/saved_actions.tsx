// "Saved review actions" of the requests section: every saved review action of the task, with
// the sentence of one that did not confirm and the way back to what it acted on.
import { shortId } from "../core/labels";
import { short } from "./checkpoints";
import { actionLabel, operationSentence, type SavedOperation } from "./operations";
import { requestTexts as t } from "./request_texts";
import { OriginalActionDetails } from "./saved_operations";

const stateWord = (state: string) =>
  state === "pending" ? t.needsConfirmation : state === "confirmed" ? t.confirmed : t.rejected;

export function savedActionLine(operation: SavedOperation): string {
  const r = operation.request;
  const what = r.kind === "request_review" ? `Task v${String(r.task_version ?? "")}`
    : r.kind === "decide_review" ? `Request ${short(r.request_id)}`
    : r.kind === "set_thread_resolution" ? `Feedback ${short(r.feedback_id)} · v${String(r.feedback_version ?? "")}`
    : "";
  return `${what ? `${what} · ` : ""}Action ${shortId(operation.operation_id)}`;
}

export interface SavedReviewActionsProps {
  operations: SavedOperation[];
  hasOlder: boolean;
  canRetry: boolean;
  busy: boolean;
  mayRequest: boolean;
  onRetry: (operation: SavedOperation) => void;
  onCreateNew: (opener: HTMLElement) => void;
  onInspect: (requestId: string) => void;
  onOpenCheckpoint: (checkpointId: string) => void;
  onLoadOlder: () => void;
}

export function SavedReviewActions(props: SavedReviewActionsProps) {
  if (props.operations.length === 0 && !props.hasOlder) return null;
  return (
    <section class="saved-review-actions" aria-label={t.savedActions}>
      <h3 class="panel-subheading">{t.savedActions}</h3>
      <ul>
        {props.operations.map((operation) => {
          const r = operation.request;
          return (
            <li key={operation.operation_id} class="saved-operation">
              <p class="saved-title">{actionLabel(r.kind)} · {stateWord(operation.state)}</p>
              <p class="mono small">{savedActionLine(operation)}</p>
              {operation.state !== "confirmed" ? <p>{operationSentence(operation)}</p> : null}
              {operation.state === "pending" ? (
                <button type="button" class="text-button" disabled={!props.canRetry}
                  onClick={() => props.onRetry(operation)}>{t.retryUnchanged}</button>
              ) : null}
              {operation.state === "failed" && r.kind === "request_review" && props.mayRequest ? (
                <button type="button" class="text-button" aria-haspopup="dialog"
                  onClick={(event) => props.onCreateNew(event.currentTarget)}>{t.createNew}</button>
              ) : null}
              {operation.state === "failed" && r.kind === "decide_review" && typeof r.request_id === "string" ? (
                <button type="button" class="text-button" onClick={() => props.onInspect(r.request_id as string)}>
                  {t.inspectOriginal}
                </button>
              ) : null}
              {r.kind === "comment" && typeof r.checkpoint_id === "string" ? (
                <button type="button" class="text-button" onClick={() => props.onOpenCheckpoint(r.checkpoint_id as string)}>
                  {t.openOriginalCheckpoint}
                </button>
              ) : null}
              <OriginalActionDetails operation={operation} />
            </li>
          );
        })}
      </ul>
      {props.hasOlder ? (
        <button type="button" class="text-button" disabled={props.busy} onClick={props.onLoadOlder}>{t.loadEarlierActions}</button>
      ) : null}
    </section>
  );
}
