// Choosing a code range with the pointer: the fixed end, the Shift extension, and the comment
// draft that the first selection of a file creates.
import { validLines, type NumberedLine, type Side } from "./diff_numbering";

export interface CodeRange { side: Side; start: number; end: number }

export interface CommentDraft {
  body: string;
  range: CodeRange;
  taskVersion: number;
  operationId: string;
  // A submission is saved and not settled.
  submitted: boolean;
  checkpointId: string;
  comparison: "task" | "previous";
  fileIndex: number;
}

// A point of one file's lines: the fixed end of an extended range, or the focused line.
export interface LinePoint { key: string; side: Side; number: number }

export const draftKey = (checkpointId: string, comparison: string, fileIndex: number) =>
  `${checkpointId}:${comparison}:${fileIndex}`;

export const selectionTexts = {
  invalidRange: "Choose up to 200 contiguous published lines on the same side.",
} as const;

export interface SelectionState {
  drafts: Readonly<Record<string, CommentDraft>>;
  anchor: LinePoint | null;
}

export interface Selection {
  key: string;
  side: Side;
  number: number;
  shift: boolean;
  lines: readonly NumberedLine[];
  // A new draft for this key, used only when none exists.
  create: (range: CodeRange) => CommentDraft;
}

export type SelectionOutcome = { ignored: true } | { invalid: true } | { state: SelectionState };

// The end that stays put: the anchor of this key and side, else the draft's start on that side,
// else the line itself.
export function fixedEnd(state: SelectionState, key: string, side: Side, number: number): number {
  const anchor = state.anchor;
  if (anchor && anchor.key === key && anchor.side === side) return anchor.number;
  const range = state.drafts[key]?.range;
  if (range && range.side === side) return range.start;
  return number;
}

export function selectLine(state: SelectionState, selection: Selection): SelectionOutcome {
  const { key, side, number, shift } = selection;
  const draft = state.drafts[key];
  if (draft?.submitted) return { ignored: true };
  const fixed = fixedEnd(state, key, side, number);
  const range: CodeRange = shift
    ? { side, start: Math.min(fixed, number), end: Math.max(fixed, number) }
    : { side, start: number, end: number };
  if (!validLines(selection.lines, range.side, range.start, range.end)) return { invalid: true };
  const anchor: LinePoint = { key, side, number: shift ? fixed : number };
  const next = draft ? { ...draft, range } : selection.create(range);
  return { state: { drafts: { ...state.drafts, [key]: next }, anchor } };
}
