// What every review screen shows of a saved review operation: the sentence for one that did not
// confirm, the action label by kind and the lines of its "Original action details".

export type OperationState = "pending" | "confirmed" | "failed";

export interface ReviewRequest {
  kind?: string;
  [key: string]: unknown;
}

export interface SavedOperation {
  operation_id: string;
  state: OperationState | string;
  request: ReviewRequest;
  receipt?: Record<string, unknown> | null;
  error?: string | null;
  error_code?: string | null;
  task_id?: string | null;
}

export const operationTexts = {
  taskVersion: "Task version changed. Create a new request after reviewing the current task.",
  target: "The review target changed. The original request and draft are retained.",
  decision: "Your account has a newer decision. Review it before creating a new decision draft.",
  thread: "This thread changed. Review its current version before starting a new action.",
  unsupported: "This service needs an update to support review decisions. Your draft is retained.",
  forbidden: "Your account cannot perform this action. The original draft is retained.",
  capacity: "This record reached the service limit. The original action is retained; retrying it will not increase capacity.",
  pending: "Confirmation is pending. Retry replays the original action unchanged.",
  rejected: "This action was rejected. Its original draft is retained.",
  unconfirmed: "Outcome needs confirmation. Retry the saved operation.",
  notKept: "No retained local action was found. Retry replays the original submission unchanged.",
  details: "Original action details",
} as const;

const codeSentences: readonly [readonly string[], string][] = [
  [["stale_task_version", "task_version_changed"], operationTexts.taskVersion],
  [["stale_review_heads", "review_target_changed", "stale_review_coverage"], operationTexts.target],
  [["stale_review_decision", "review_decision_conflict"], operationTexts.decision],
  [["stale_thread_resolution", "stale_feedback_version"], operationTexts.thread],
  [["review_decisions_unsupported", "unsupported_review_decisions"], operationTexts.unsupported],
  [["forbidden", "not_authorized"], operationTexts.forbidden],
  [["review_request_capacity_exceeded", "review_decision_capacity_exceeded", "thread_resolution_capacity_exceeded"],
    operationTexts.capacity],
];

// The sentence of an operation that is not confirmed: its code's group first, so a service text
// never hides what the code says about the draft.
export function operationSentence(operation: { error_code?: string | null; error?: string | null; state?: string | null }): string {
  const code = operation.error_code;
  if (typeof code === "string") {
    const group = codeSentences.find(([codes]) => codes.includes(code));
    if (group) return group[1];
  }
  if (typeof operation.error === "string" && operation.error !== "") return operation.error;
  return operation.state === "pending" ? operationTexts.pending : operationTexts.rejected;
}

const actionLabels: Record<string, string> = {
  request_review: "Review request",
  decide_review: "Account decision",
  set_thread_resolution: "Thread resolution",
  publish: "Checkpoint publication",
  comment: "Code comment",
  register_repository: "Repository registration",
};

export function actionLabel(kind: unknown): string {
  return typeof kind === "string" ? actionLabels[kind] ?? kind : "Review action";
}

const text = (value: unknown): string =>
  value === null || value === undefined ? "" : typeof value === "string" ? value : JSON.stringify(value);

const entries = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((e): e is Record<string, unknown> => !!e && typeof e === "object") : [];

// The lines of the collapsed "Original action details" block, in order.
export function detailLines(operation: Pick<SavedOperation, "operation_id" | "request">): string[] {
  const r = operation.request ?? {};
  const lines = [`Action ${operation.operation_id}`];
  const note = typeof r.note === "string" && r.note !== "" ? [r.note] : [];
  switch (r.kind) {
    case "request_review":
      lines.push(`Task ${text(r.task_id)} · version ${text(r.task_version)}`);
      for (const scope of entries(r.repository_scope)) {
        const where = typeof scope.checkpoint_id === "string"
          ? `checkpoint ${scope.checkpoint_id}` : `missing, ${text(scope.reason)}`;
        lines.push(`Repository ${text(scope.repository_id)}: ${where}`);
      }
      for (const key of entries(r.unresolved_repository_keys)) {
        lines.push(`${text(key.repository_key)}: ${text(key.reason)}`);
      }
      break;
    case "decide_review":
      lines.push(`Request ${text(r.request_id)}`);
      lines.push(`${r.decision === "approve" ? "Approval" : "Changes requested"} · Previous account decision ${
        typeof r.expected_previous_decision === "string" ? r.expected_previous_decision : "none"}`);
      lines.push(...note);
      break;
    case "set_thread_resolution":
      lines.push(`Feedback ${text(r.feedback_id)} · version ${text(r.feedback_version)} · resolution version ${
        text(r.expected_resolution_version)}`);
      lines.push(...note);
      break;
    case "comment":
      lines.push(`Checkpoint ${text(r.checkpoint_id)} · ${text(r.side)} lines ${text(r.line_start)}–${text(r.line_end)}`);
      lines.push(text(r.body));
      break;
    case "publish":
      lines.push(`Repository ${text(r.repository_id)}`);
      break;
    case "register_repository":
      lines.push(`${text(r.name)} · ${text(r.key)}`);
      break;
  }
  return lines;
}

// A reply is a saved operation when it names its id and carries its request.
export function isSavedOperation(value: unknown): value is SavedOperation {
  if (!value || typeof value !== "object") return false;
  const o = value as Record<string, unknown>;
  return typeof o.operation_id === "string" && typeof o.state === "string" && !!o.request && typeof o.request === "object";
}
