// Which feedback the Review panel's inspector shows: the pinned original when one is pinned,
// else the first of the task's code comments on the file the review evidence names, in the
// view's feedback order (the coordinator's; never sorted again here).
import { list, type ClientView } from "../core/view";

export interface Anchor {
  kind?: string;
  task_id?: string;
  task_version?: number;
  checkpoint_id?: string;
  repository_id?: string;
  comparison?: unknown;
  file_index?: number;
  [key: string]: unknown;
}

export interface FeedbackItem {
  id: string;
  task_id: string;
  version?: number;
  body?: string;
  author_user_id?: string | null;
  created_at?: string | number | null;
  anchor?: Anchor | null;
  [key: string]: unknown;
}

// What the code review panel reports it is reading.
export interface ReviewEvidence {
  checkpoint_id: string;
  repository_id: string;
  comparison: unknown;
  // None while no file is open.
  file_index: number | null;
}

export interface OriginalPin {
  request: { id: string; anchor: Anchor };
  feedbackId: string;
}

export function feedbackOf(view: ClientView, taskId: string): FeedbackItem[] {
  return list<FeedbackItem>(view, "feedback").filter(
    (f) => !!f && typeof f === "object" && typeof f.id === "string" && f.task_id === taskId);
}

export const isCode = (feedback: FeedbackItem) => feedback.anchor?.kind === "code";

export function onEvidence(anchor: Anchor | null | undefined, evidence: ReviewEvidence | null): boolean {
  if (!anchor || !evidence) return false;
  return anchor.checkpoint_id === evidence.checkpoint_id && anchor.repository_id === evidence.repository_id &&
    JSON.stringify(anchor.comparison ?? null) === JSON.stringify(evidence.comparison ?? null) &&
    anchor.file_index === evidence.file_index;
}

export interface Inspection {
  feedback: FeedbackItem;
  pinned: boolean;
  // The pinned comment's code is not what the reader is reading.
  elsewhere: boolean;
  onFile: FeedbackItem[];
}

export function inspection(feedback: readonly FeedbackItem[], pin: OriginalPin | null,
                           evidence: ReviewEvidence | null): Inspection | null {
  const code = feedback.filter(isCode);
  const onFile = code.filter((f) => onEvidence(f.anchor, evidence));
  const pinned = pin ? code.find((f) => f.id === pin.feedbackId) ?? null : null;
  if (pinned) {
    return { feedback: pinned, pinned: true, elsewhere: !!evidence && !onEvidence(pin!.request.anchor, evidence), onFile };
  }
  const first = onFile[0];
  return first ? { feedback: first, pinned: false, elsewhere: false, onFile } : null;
}
