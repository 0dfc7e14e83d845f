// The rules of a feedback thread's resolution, apart from rendering: which resolution counts,
// the stored thread draft, when it is out of date or may be sent, and the mutation built from it.
import type { ProfileIdentity } from "../core/profile";
import type { ReviewRequest, SavedOperation } from "../review/operations";
import {
  followListed, noteValue, notePasses, readStored, writeStored, type DraftState, type DraftStorage,
} from "../review/request_rules";
import type { FeedbackItem } from "./inspector";

export const threadTexts = {
  checking: "Checking the current feedback version…",
  notRetained: "This action is not retained locally. Retry its original content unchanged to recover or complete it.",
  checkFailed: "The saved action could not be checked. Your original target and note are retained.",
  recorded: "Thread action recorded. Agent delivery and review decisions are unchanged.",
  savedUnavailable: "Saved thread actions could not be loaded. Your draft is retained.",
  resolvedBy: "Resolved by ",
  resolved: "Thread resolved",
  open: "Thread open",
  resolve: "Resolve",
  reopen: "Reopen",
  history: "Resolution history",
  noHistory: "No resolution actions loaded.",
  resolvedEvent: "Resolved",
  reopenedEvent: "Reopened",
  openOriginal: "Open original code",
  loadEarlier: "Load earlier resolutions",
  resolveTitle: "Resolve thread",
  reopenTitle: "Reopen thread",
  note: "Resolution note",
  placeholder: "Optional context for the team",
  separate: "This updates the thread only. Model acknowledgment and review approval remain separate.",
  feedbackChanged: "Feedback version changed.",
  resolutionChanged: "Thread resolution changed.",
  retained: " Your original target and note are retained.",
  unavailable: "Current thread state is unavailable. Reconnect and refresh before submitting.",
  pending: "Confirmation is pending. Retry the saved action unchanged.",
  confirmed: "This action is confirmed. Its immutable receipt is retained.",
  failed: "This action was rejected. Its original target and note are retained.",
  checkSaved: "Check saved action",
  retryOriginal: "Retry original action unchanged",
  noteInvalid: "The note must be at most 4096 bytes without unsupported control characters.",
  startNew: "Start a new action on current feedback",
  notConfirmed: "Current thread state could not be confirmed.",
  refresh: "Refresh thread",
  savedActions: "Saved thread actions",
  retryUnchanged: "Retry unchanged action",
  loadEarlierActions: "Load earlier actions",
} as const;

export interface CurrentResolution {
  feedback_id: string;
  feedback_version: number;
  resolution_version: number;
  resolved: boolean;
  latest?: { actor_user_id?: string | null } | null;
}

export interface ResolutionEvent {
  id: string;
  feedback_version?: number;
  resolved?: boolean;
  note?: string | null;
  actor_user_id?: string | null;
  created_at?: string | number | null;
  feedback_snapshot?: { body?: string; anchor?: FeedbackItem["anchor"] } | null;
}

export interface ThreadDraft {
  operationId: string;
  feedback: FeedbackItem;
  resolutionVersion: number;
  resolved: boolean;
  note: string;
  state: DraftState;
}

const num = (value: unknown, otherwise = 0) => (typeof value === "number" && Number.isFinite(value) ? value : otherwise);

export function readCurrent(value: unknown): CurrentResolution | null {
  if (!value || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  if (typeof r.feedback_id !== "string" || typeof r.feedback_version !== "number" ||
    typeof r.resolution_version !== "number" || typeof r.resolved !== "boolean") return null;
  return r as unknown as CurrentResolution;
}

// The read resolution counts only for this feedback version and not behind the feedback's own.
export function usableCurrent(feedback: FeedbackItem, current: CurrentResolution | null): CurrentResolution | null {
  if (!current || current.feedback_id !== feedback.id) return null;
  if (current.feedback_version !== num(feedback.version)) return null;
  return current.resolution_version >= num(feedback.resolution_version) ? current : null;
}

export interface ThreadState {
  resolved: boolean;
  actor: string | null;
  resolutionVersion: number;
}

export function threadState(feedback: FeedbackItem, current: CurrentResolution | null): ThreadState {
  const used = usableCurrent(feedback, current);
  if (used) {
    const actor = used.latest?.actor_user_id;
    return { resolved: used.resolved, actor: typeof actor === "string" ? actor : null, resolutionVersion: used.resolution_version };
  }
  const actor = feedback.resolution_actor_user_id;
  return {
    resolved: feedback.review_status === "resolved",
    actor: typeof actor === "string" ? actor : null,
    resolutionVersion: num(feedback.resolution_version),
  };
}

export const draftOutOfDate = (draft: ThreadDraft, feedback: FeedbackItem, current: CurrentResolution | null) =>
  num(draft.feedback.version) !== num(feedback.version) ||
  draft.resolutionVersion !== threadState(feedback, current).resolutionVersion;

export const threadDraftKey = (identity: ProfileIdentity, feedbackId: string) =>
  `torvi-thread-draft:${JSON.stringify([identity, feedbackId])}`;

const states = new Set(["editing", "pending", "confirmed", "failed"]);
export const isThreadDraft = (value: unknown): value is ThreadDraft => {
  if (!value || typeof value !== "object") return false;
  const d = value as Record<string, unknown>;
  return typeof d.operationId === "string" && !!d.feedback && typeof d.feedback === "object" &&
    typeof (d.feedback as FeedbackItem).id === "string" && typeof d.resolutionVersion === "number" &&
    typeof d.resolved === "boolean" && typeof d.note === "string" && typeof d.state === "string" && states.has(d.state);
};

export const readThreadDraft = (identity: ProfileIdentity, feedbackId: string, storage?: DraftStorage | null) =>
  readStored(threadDraftKey(identity, feedbackId), isThreadDraft, storage);
export const writeThreadDraft = (identity: ProfileIdentity, feedbackId: string, draft: ThreadDraft | null,
                                 storage?: DraftStorage | null) =>
  writeStored(threadDraftKey(identity, feedbackId), draft, storage);

export const newThreadDraft = (operationId: string, feedback: FeedbackItem, read: CurrentResolution): ThreadDraft => ({
  operationId, feedback, resolutionVersion: read.resolution_version, resolved: !read.resolved, note: "", state: "editing",
});

export function threadMutation(draft: ThreadDraft): ReviewRequest {
  return {
    kind: "set_thread_resolution",
    feedback_id: draft.feedback.id,
    feedback_version: num(draft.feedback.version),
    expected_resolution_version: draft.resolutionVersion,
    resolved: draft.resolved,
    note: noteValue(draft.note),
  };
}

export interface SubmitContext {
  online: boolean;
  mayAct: boolean;
  busy: boolean;
  fresh: boolean;
  outOfDate: boolean;
  notRetained: boolean;
}

// A first send of an editing draft against a fresh state, or the resend of one not retained.
export const threadSendable = (draft: ThreadDraft | null, c: SubmitContext) =>
  !!draft && c.online && c.mayAct && !c.busy && notePasses(draft.note) &&
  ((c.fresh && !c.outOfDate && draft.state === "editing") || (draft.state === "pending" && c.notRetained));

// This feedback's thread actions among the task's saved operations.
export const threadActions = (operations: readonly SavedOperation[], feedbackId: string) =>
  operations.filter((o) => o.request.kind === "set_thread_resolution" && o.request.feedback_id === feedbackId);

export const followThreadDraft = (draft: ThreadDraft | null, operations: readonly SavedOperation[]) =>
  followListed(draft, operations);
