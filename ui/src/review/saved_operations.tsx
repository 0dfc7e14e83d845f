// The blocks that list saved review operations: the panel's unconfirmed comments and
// publications, the workspace registrations, and the collapsed original action details that
// the review screens show under a saved action.
import { shortId } from "../core/labels";
import { short } from "./checkpoints";
import { detailLines, operationTexts, type SavedOperation } from "./operations";
import { panelTexts } from "./texts";

export function OriginalActionDetails(props: { operation: SavedOperation }) {
  return (
    <details class="action-details">
      <summary>{operationTexts.details}</summary>
      {detailLines(props.operation).map((line, index) => <p key={index} class="mono small">{line}</p>)}
    </details>
  );
}

// The panel's comment and publication operations of this task that are not confirmed.
export function panelSaved(operations: readonly SavedOperation[], taskId: string): SavedOperation[] {
  return operations.filter((o) => (o.request.kind === "comment" || o.request.kind === "publish") &&
    o.request.task_id === taskId && o.state !== "confirmed");
}

function savedLine(operation: SavedOperation): string {
  const r = operation.request;
  const where = r.kind === "publish"
    ? `Repository ${short(r.repository_id)} · `
    : `${String(r.side ?? "")} ${String(r.line_start ?? "")}–${String(r.line_end ?? "")} · checkpoint ${short(r.checkpoint_id)} · `;
  return where + shortId(operation.operation_id);
}

export interface SavedReviewOperationsProps {
  operations: SavedOperation[];
  mayAct: boolean;
  onRetry: (operation: SavedOperation) => void;
  onOpenRange: (operation: SavedOperation) => void;
}

export function SavedReviewOperations(props: SavedReviewOperationsProps) {
  if (props.operations.length === 0) return null;
  return (
    <section class="saved-review-operations" aria-label={panelTexts.savedOperations}>
      <h3 class="panel-subheading">{panelTexts.savedOperations}</h3>
      <ul>
        {props.operations.map((operation) => (
          <li key={operation.operation_id} class="saved-operation">
            <p class="saved-title">
              {operation.request.kind === "publish" ? "Checkpoint publication" : "Code comment"}
              {" · "}{operation.state === "pending" ? "Needs confirmation" : "Failed"}
            </p>
            <p>{operation.error ?? panelTexts.retained}</p>
            <p class="mono small">{savedLine(operation)}</p>
            {operation.state === "pending" ? (
              <button type="button" class="text-button" disabled={!props.mayAct}
                onClick={() => props.onRetry(operation)}>{panelTexts.retrySaved}</button>
            ) : null}
            {operation.request.kind === "comment" ? (
              <button type="button" class="text-button" onClick={() => props.onOpenRange(operation)}>
                {panelTexts.openRange}
              </button>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

export interface SavedRegistrationsProps {
  registrations: SavedOperation[];
  hasOlder: boolean;
  error: string | null;
  mayWrite: boolean;
  busy: boolean;
  onRetry: (operation: SavedOperation) => void;
  onLoadOlder: () => void;
  // Offered by a holder that can take the registered repository (the setup dialog).
  onUse?: (repositoryId: string) => void;
}

const registrationState = (state: string) =>
  state === "pending" ? "Needs confirmation" : state === "confirmed" ? "Registered" : "Rejected";

export function SavedRegistrations(props: SavedRegistrationsProps) {
  if (props.registrations.length === 0 && !props.hasOlder) return null;
  return (
    <details class="saved-registrations">
      <summary>{panelTexts.registrations}</summary>
      <p>{panelTexts.registrationsText}</p>
      {props.error ? <p class="field-error" role="alert">{props.error}</p> : null}
      <ul>
        {props.registrations.map((operation) => {
          const receipt = operation.receipt ?? null;
          const repositoryId = typeof receipt?.repository_id === "string" ? receipt.repository_id : null;
          return (
            <li key={operation.operation_id} class="saved-operation">
              <p class="saved-title">{String(operation.request.name ?? "")} · {String(operation.request.key ?? "")}</p>
              <p class="small">{registrationState(operation.state)} · Action {shortId(operation.operation_id)}</p>
              {operation.state !== "confirmed" ? <p>{operation.error ?? panelTexts.registrationRetained}</p> : null}
              {operation.state === "pending" ? (
                <button type="button" class="text-button" disabled={!props.mayWrite}
                  onClick={() => props.onRetry(operation)}>{panelTexts.retryRegistration}</button>
              ) : null}
              {operation.state === "confirmed" && repositoryId && props.onUse ? (
                <button type="button" class="text-button" onClick={() => props.onUse!(repositoryId)}>
                  {panelTexts.useRegistered}
                </button>
              ) : null}
              <details class="registration-identity">
                <summary>{panelTexts.registrationIdentity}</summary>
                <p class="mono small">Action {operation.operation_id}</p>
                {repositoryId ? <p class="mono small">Repository {repositoryId}</p> : null}
              </details>
            </li>
          );
        })}
      </ul>
      {props.hasOlder ? (
        <button type="button" class="text-button" disabled={props.busy} onClick={props.onLoadOlder}>
          {panelTexts.loadEarlierRegistrations}
        </button>
      ) : null}
    </details>
  );
}
