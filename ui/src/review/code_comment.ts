// A code comment draft on its way to the service: the request it becomes, whether it may be
// posted, and how a recorded operation settles it.
import { utf8Length } from "../core/text";
import { short, type DiffComparison } from "./checkpoints";
import type { ReviewRequest, SavedOperation } from "./operations";
import { draftKey, type CodeRange, type CommentDraft } from "./diff_selection";

export const commentLimit = 4096;

export const commentTexts = {
  extends: "Shift-click or Shift+Up/Down extends this range. Comments retain this checkpoint.",
  label: "Code review comment",
  placeholder: "What needs attention in this range?",
  saved: "This comment has a saved submission. Reconcile or retry its original operation before editing.",
  contextChanged: "Task context changed. The exact code range is retained.",
  useCurrent: "Use current task version",
  post: "Post code comment",
  hint: "Select an old or new line number to leave precise feedback.",
  reconcile: "Reconcile saved submissions",
} as const;

// The body goes as typed; the command layer normalises its line ends.
export function commentRequest(draft: CommentDraft, taskId: string): ReviewRequest {
  return {
    kind: "comment",
    task_id: taskId,
    task_version: draft.taskVersion,
    checkpoint_id: draft.checkpointId,
    comparison: draft.comparison,
    file_index: draft.fileIndex,
    side: draft.range.side,
    line_start: draft.range.start,
    line_end: draft.range.end,
    body: draft.body,
  };
}

export const byteCount = (body: string) => utf8Length(body);

export const footerText = (body: string) => `Team feedback · ${byteCount(body)} / ${commentLimit} bytes`;

export const bodyPostable = (body: string) => body.trim() !== "" && byteCount(body) <= commentLimit;

export const versionChanged = (draft: CommentDraft, taskVersion: number) => draft.taskVersion !== taskVersion;

export function postable(draft: CommentDraft | undefined, taskVersion: number, mayAct: boolean): boolean {
  return !!draft && mayAct && !draft.submitted && !versionChanged(draft, taskVersion) && bodyPostable(draft.body);
}

export function rangeText(range: CodeRange, comparison: DiffComparison | null | undefined): string {
  const lines = range.end > range.start ? `${range.start}–${range.end}` : `${range.start}`;
  const revision = range.side === "old" ? comparison?.base_revision : comparison?.head_revision;
  return `${range.side === "old" ? "Old" : "New"} lines ${lines} · ${short(revision)}`;
}

export const liveText = (range: CodeRange | undefined) =>
  range ? `Selected ${range.side}-side lines ${range.start} to ${range.end}.` : "No code range selected.";

// A recorded operation settles the draft bound to its id: confirmed empties it, failed reopens
// it, pending keeps it submitted; both settled ones take a new id.
export function settleDrafts(drafts: Readonly<Record<string, CommentDraft>>, operation: SavedOperation,
                             newId: () => string): Readonly<Record<string, CommentDraft>> {
  let changed = false;
  const next: Record<string, CommentDraft> = {};
  for (const [key, draft] of Object.entries(drafts)) {
    if (draft.operationId !== operation.operation_id || operation.state === "pending") {
      next[key] = draft;
      continue;
    }
    changed = true;
    next[key] = operation.state === "confirmed"
      ? { ...draft, body: "", submitted: false, operationId: newId() }
      : { ...draft, submitted: false, operationId: newId() };
  }
  return changed ? next : drafts;
}

// The draft a saved comment operation restores, under its key; null when the request is not a
// comment with a usable range. A failed one is editable under a new id.
export function restoredDraft(operation: SavedOperation, newId: () => string):
  { key: string; draft: CommentDraft } | null {
  const r = operation.request;
  if (r.kind !== "comment" || typeof r.checkpoint_id !== "string") return null;
  if (r.side !== "old" && r.side !== "new") return null;
  if (!Number.isInteger(r.line_start) || !Number.isInteger(r.line_end) || !Number.isInteger(r.file_index)) return null;
  const comparison = r.comparison === "previous" ? "previous" : "task";
  const failed = operation.state === "failed";
  const draft: CommentDraft = {
    body: typeof r.body === "string" ? r.body : "",
    range: { side: r.side, start: r.line_start as number, end: r.line_end as number },
    taskVersion: typeof r.task_version === "number" ? r.task_version : 0,
    operationId: failed ? newId() : operation.operation_id,
    submitted: !failed,
    checkpointId: r.checkpoint_id,
    comparison,
    fileIndex: r.file_index as number,
  };
  return { key: draftKey(r.checkpoint_id, comparison, draft.fileIndex), draft };
}
