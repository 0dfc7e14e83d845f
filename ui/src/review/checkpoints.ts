// The panel's record of published checkpoints: summaries, the bounded cache of loaded ones, the
// checkpoint history with its watermark, and whether a loaded checkpoint is still the code a
// stored comment anchor names.
import { validRange } from "./diff_numbering";

export { validRange };

export interface CheckpointSummary {
  id: string;
  task_id?: string;
  repository_id?: string;
  repository_key?: string;
  repository_name?: string;
  base_revision?: string;
  head_revision?: string;
  file_count?: number;
  additions?: number;
  deletions?: number;
  created_at?: string | number | null;
  publisher_user_id?: string | null;
  [key: string]: unknown;
}

export interface DiffLine { kind?: string; text?: string }
export interface DiffHunk { old_start?: number; old_count?: number; new_start?: number; new_count?: number; lines?: DiffLine[] }
export interface FileDiff {
  old_path?: string | null;
  new_path?: string | null;
  old_mode?: string | null;
  new_mode?: string | null;
  status?: string;
  binary?: boolean;
  hunks?: DiffHunk[];
  old_no_newline?: boolean;
  new_no_newline?: boolean;
  [key: string]: unknown;
}
export interface DiffComparison { base_revision?: string; head_revision?: string; files?: FileDiff[] }
export interface Snapshot { task?: DiffComparison | null; previous?: DiffComparison | null }

export interface LoadedCheckpoint {
  checkpoint: CheckpointSummary;
  snapshot: Snapshot;
}

export const isSummary = (value: unknown): value is CheckpointSummary =>
  !!value && typeof value === "object" && typeof (value as { id?: unknown }).id === "string";

export const summaries = (value: unknown): CheckpointSummary[] => (Array.isArray(value) ? value.filter(isSummary) : []);

export const short = (text: unknown): string => (typeof text === "string" ? text.slice(0, 8) : "");

// Loaded checkpoints in the order they were stored, oldest first.
export type CheckpointCache = readonly (LoadedCheckpoint & { id: string })[];

export const cacheLimit = 4;

// Storing one keeps the three most recently stored others.
export function storeCheckpoint(cache: CheckpointCache, id: string, loaded: LoadedCheckpoint): CheckpointCache {
  const others = cache.filter((entry) => entry.id !== id);
  return [...others.slice(Math.max(0, others.length - (cacheLimit - 1))), { id, ...loaded }];
}

export const cached = (cache: CheckpointCache, id: string | null): LoadedCheckpoint | null =>
  (id ? cache.find((entry) => entry.id === id) ?? null : null);

export const dropCheckpoint = (cache: CheckpointCache, id: string): CheckpointCache => cache.filter((e) => e.id !== id);

export interface History {
  items: CheckpointSummary[];
  nextBefore: unknown;
  watermark: number;
}

export const emptyHistory = (): History => ({ items: [], nextBefore: null, watermark: 0 });

export function readHistoryPage(data: unknown): History | null {
  if (!data || typeof data !== "object") return null;
  const page = data as { items?: unknown; next_before?: unknown; watermark?: unknown };
  return {
    items: summaries(page.items),
    nextBefore: page.next_before ?? null,
    watermark: typeof page.watermark === "number" ? page.watermark : 0,
  };
}

// The first page of a reload: a lower watermark is an older answer and changes nothing; the
// page replaces the history only when it knows something the history lacks, so the older pages
// already appended stay.
export function applyFirstHistoryPage(history: History, page: History): History {
  if (page.watermark < history.watermark) return history;
  const known = new Set(history.items.map((item) => item.id));
  if (history.items.length === 0 || page.items.some((item) => !known.has(item.id))) return page;
  return { ...history, watermark: page.watermark };
}

// An older page is appended only onto the page it was asked from.
export function appendHistoryPage(history: History, askedFrom: History, page: History): History {
  if (history !== askedFrom) return history;
  const known = new Set(history.items.map((item) => item.id));
  return { ...history, items: [...history.items, ...page.items.filter((item) => !known.has(item.id))], nextBefore: page.nextBefore };
}

export interface CodeAnchor {
  checkpoint_id?: unknown;
  repository_id?: unknown;
  task_id?: unknown;
  comparison?: unknown;
  base_revision?: unknown;
  head_revision?: unknown;
  file_index?: unknown;
  old_path?: unknown;
  new_path?: unknown;
  side?: unknown;
  line_start?: unknown;
  line_end?: unknown;
  [key: string]: unknown;
}

export const comparisonOf = (anchor: CodeAnchor): "task" | "previous" =>
  anchor.comparison === "previous" ? "previous" : "task";

// The loaded checkpoint is the anchor's code in every point, or it is not shown for it.
export function originalMatches(anchor: CodeAnchor, loaded: LoadedCheckpoint, taskId: string): boolean {
  const { checkpoint, snapshot } = loaded;
  if (anchor.checkpoint_id !== checkpoint.id) return false;
  if (checkpoint.task_id !== taskId || anchor.task_id !== taskId) return false;
  if (anchor.repository_id !== checkpoint.repository_id) return false;
  const comparison = snapshot?.[comparisonOf(anchor)];
  if (!comparison || comparison.base_revision !== anchor.base_revision ||
      comparison.head_revision !== anchor.head_revision) return false;
  const index = anchor.file_index;
  if (!Number.isInteger(index) || (index as number) < 0) return false;
  const file = comparison.files?.[index as number];
  if (!file) return false;
  if ((file.old_path ?? null) !== (anchor.old_path ?? null) || (file.new_path ?? null) !== (anchor.new_path ?? null)) return false;
  return validRange(file, anchor.side, anchor.line_start, anchor.line_end);
}

export const selectionPrefix = "torvi-review-selection:";

export const selectionKey = (identity: unknown, taskId: string) => selectionPrefix + JSON.stringify([identity, taskId]);

// Absent: nothing chosen yet; null: the latest published changes.
export function readSelection(key: string): string | null | undefined {
  try {
    const stored = globalThis.sessionStorage?.getItem(key);
    if (stored === null || stored === undefined) return undefined;
    const value: unknown = JSON.parse(stored);
    return typeof value === "string" || value === null ? value : undefined;
  } catch {
    return undefined;
  }
}

export function writeSelection(key: string, value: string | null | undefined): void {
  try {
    if (value === undefined) globalThis.sessionStorage?.removeItem(key);
    else globalThis.sessionStorage?.setItem(key, JSON.stringify(value));
  } catch {
    // A selection that cannot be kept is chosen again next time.
  }
}
