// The panel's lists of saved operations, grown by pages: the first page goes in front (an id
// already listed takes the reply's entry), an older page is appended without ids already there.
import { isSavedOperation, type SavedOperation } from "./operations";

export interface OperationList {
  items: SavedOperation[];
  nextBefore: unknown;
}

export const emptyList = (): OperationList => ({ items: [], nextBefore: null });

export const listTexts = {
  operations: "Saved operations unavailable",
  registrations: "Saved repository registrations unavailable",
} as const;

export interface OperationPage {
  operations: SavedOperation[];
  next_before: unknown;
}

// The page of a reply, or null when its `operations` is not a list.
export function readPage(reply: unknown): OperationPage | null {
  if (!reply || typeof reply !== "object") return null;
  const page = reply as { operations?: unknown; next_before?: unknown };
  if (!Array.isArray(page.operations)) return null;
  return { operations: page.operations.filter(isSavedOperation), next_before: page.next_before ?? null };
}

export function mergeFirstPage(shown: readonly SavedOperation[], page: readonly SavedOperation[]): SavedOperation[] {
  const ids = new Set(page.map((o) => o.operation_id));
  return [...page, ...shown.filter((o) => !ids.has(o.operation_id))];
}

export function appendOlderPage(shown: readonly SavedOperation[], page: readonly SavedOperation[]): SavedOperation[] {
  const ids = new Set(shown.map((o) => o.operation_id));
  const added: SavedOperation[] = [];
  for (const o of page) {
    if (ids.has(o.operation_id)) continue;
    ids.add(o.operation_id);
    added.push(o);
  }
  return [...shown, ...added];
}

// An operation recorded by the panel goes first, replacing its earlier entry.
export function putFirst(shown: readonly SavedOperation[], operation: SavedOperation): SavedOperation[] {
  return [operation, ...shown.filter((o) => o.operation_id !== operation.operation_id)];
}

export function applyPage(list: OperationList, page: OperationPage, older: boolean): OperationList {
  return {
    items: older ? appendOlderPage(list.items, page.operations) : mergeFirstPage(list.items, page.operations),
    nextBefore: page.next_before,
  };
}
