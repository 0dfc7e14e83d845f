// Task edits as the brief's dialog works with them: the request made from a task, its checks in
// their order, the saved edits of one task with their pages and selection, and the operations
// the user settled on this computer (kept in local storage). Pure apart from the storage calls.
import { shortId } from "../core/labels";
import type { ProfileIdentity } from "../core/profile";
import { checkText, normaliseLineEnds, utf8Length } from "../core/text";
import type { TaskItem } from "../frame/model";

export type TaskStatus = "todo" | "in_progress" | "in_review" | "blocked" | "done";
export const statuses: readonly TaskStatus[] = ["todo", "in_progress", "in_review", "blocked", "done"];

export interface EditRequest {
  expected_version: number;
  title: string;
  description: string;
  acceptance_criteria: string;
  assignee_user_id: string;
  status: string;
  blocked_reason: string | null;
}

export interface SavedEdit {
  operation_id: string;
  task_id: string;
  state: string;
  request: EditRequest;
  receipt?: unknown;
  error?: string | null;
  error_code?: string | null;
}

export interface EditPage {
  operations: SavedEdit[];
  next_before: number | null;
}

export const editTexts = {
  title: "Enter a title of up to 240 bytes without control characters.",
  fieldSuffix: " exceeds its limit or contains unsupported characters.",
  assignee: "Choose an assignee.",
  blockedReason: "A blocked task needs a reason.",
  clearReason: "Clear the blocked reason before changing status.",
  reassign: "The current connection will become stale. A replacement must be prepared separately.",
  reassignRefused: "Confirm the connection replacement before reassigning.",
  confirmedNewer: "The submitted operation was confirmed. Your newer draft is retained.",
  pending: "Save is pending. Your draft is retained.",
  saveFailed: "Save did not complete. Your draft is retained; check the operation below.",
  retryFailed: "Retry did not complete. The original operation is retained.",
  loadFailed: "Saved operations could not be loaded.",
  earlierFailed: "Earlier saves could not be loaded.",
  membersStale: "Member list may be out of date. The server checks assignment when saved.",
  membersFailed: "Members could not be loaded.",
  unsupported: "Task editing requires a service update.",
  intro: "Changes are shared after the server confirms them. Done does not accept review or deploy work.",
  devices: "Device names identify devices, not people. ",
  discardFirst: "Discard the current draft before replacing it with submitted values.",
  reapplyHelp: "Reapply creates a new operation using the current version.",
  rejected: "This operation was rejected. Restore its values to correct them and create a new save.",
} as const;

const text = (value: unknown): string => (typeof value === "string" ? value : "");

// The request a task's own fields make: absent texts empty, an absent status "todo", an absent
// reason none.
export function requestFromTask(task: TaskItem): EditRequest {
  return {
    expected_version: typeof task.version === "number" ? task.version : 0,
    title: text(task.title),
    description: text(task.description),
    acceptance_criteria: text(task.acceptance_criteria),
    assignee_user_id: text(task.assignee_user_id),
    status: typeof task.status === "string" && task.status !== "" ? task.status : "todo",
    blocked_reason: typeof task.blocked_reason === "string" ? task.blocked_reason : null,
  };
}

// The multi-line texts with their line ends as the native reader takes them.
export function normaliseRequest(request: EditRequest): EditRequest {
  return {
    ...request,
    description: normaliseLineEnds(request.description),
    acceptance_criteria: normaliseLineEnds(request.acceptance_criteria),
    blocked_reason: request.blocked_reason === null ? null : normaliseLineEnds(request.blocked_reason),
  };
}

// Every control character, tab and line ends included, is refused in a title.
const titleControl = /[\u0000-\u001f\u007f]/;

// The first broken rule's sentence, or null. Give it the normalised request.
export function validateRequest(request: EditRequest): string | null {
  const title = request.title;
  if (title.trim() === "" || utf8Length(title) > 240 || titleControl.test(title) ||
      checkText(title, { limit: 240 }) !== null) {
    return editTexts.title;
  }
  const fields: [string, string, number][] = [
    ["Brief", request.description, 4096],
    ["Criteria", request.acceptance_criteria, 4096],
    ["Blocked reason", request.blocked_reason ?? "", 1024],
  ];
  for (const [label, value, limit] of fields) {
    if (checkText(value, { limit }) !== null) return label + editTexts.fieldSuffix;
  }
  if (request.assignee_user_id === "") return editTexts.assignee;
  if (request.status === "blocked") {
    if (request.blocked_reason === null || request.blocked_reason.trim() === "") return editTexts.blockedReason;
  } else if (request.blocked_reason !== null) {
    return editTexts.clearReason;
  }
  return null;
}

// Two requests ask for the same values, whatever version they were based on.
// Field by field: the native side writes a request's keys in another order than the page.
export function sameValues(a: EditRequest, b: EditRequest): boolean {
  const left = normaliseRequest(a);
  const right = normaliseRequest(b);
  return left.title === right.title && left.description === right.description &&
    left.acceptance_criteria === right.acceptance_criteria && left.assignee_user_id === right.assignee_user_id &&
    left.status === right.status && (left.blocked_reason ?? null) === (right.blocked_reason ?? null);
}

// The key of a task's draft and of its retired operations.
export function editKey(identity: ProfileIdentity, taskId: string): string {
  return JSON.stringify([identity, taskId]);
}

// Drafts live for the life of the interface, across closing the dialog and switching tasks.
export const editDrafts = new Map<string, EditRequest>();

export const retiredPrefix = "torvi-task-edit-retired:";

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// Unreadable storage reads as none retired.
export function readRetired(key: string): Set<string> {
  try {
    const stored = storage()?.getItem(retiredPrefix + key);
    if (!stored) return new Set();
    const parsed: unknown = JSON.parse(stored);
    return new Set(Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === "string") : []);
  } catch {
    return new Set();
  }
}

// Adds the id; a failed write is ignored (the set in memory still holds it).
export function retire(key: string, retired: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(retired);
  next.add(id);
  try {
    storage()?.setItem(retiredPrefix + key, JSON.stringify([...next]));
  } catch {
    // Nothing to do: the operation stays retired for this session.
  }
  return next;
}

export const isSettled = (operation: SavedEdit, retired: ReadonlySet<string>) =>
  operation.state === "confirmed" || retired.has(operation.operation_id);

export function isConflict(operation: SavedEdit | null | undefined): boolean {
  return !!operation && operation.state === "failed" && operation.error_code === "stale_task_version";
}

export interface EditList {
  operations: SavedEdit[];
  nextBefore: number | null;
  olderLoaded: boolean;
  selected: string | null;
}

export const emptyEditList = (): EditList => ({ operations: [], nextBefore: null, olderLoaded: false, selected: null });

function readPage(page: unknown): EditPage {
  const value = page as Partial<EditPage> | null;
  const operations = Array.isArray(value?.operations) ? value!.operations.filter(
    (op): op is SavedEdit => !!op && typeof op === "object" && typeof op.operation_id === "string") : [];
  const next = typeof value?.next_before === "number" ? value.next_before : null;
  return { operations, next_before: next };
}

// The first page merged in front of what is listed; the cursor kept once older pages loaded.
export function mergeFirstPage(list: EditList, page: unknown, taskId: string, retired: ReadonlySet<string>,
                               preferred: string | null): EditList {
  const read = readPage(page);
  const mine = read.operations.filter((op) => op.task_id === taskId);
  const ids = new Set(mine.map((op) => op.operation_id));
  const operations = [...mine, ...list.operations.filter((op) => !ids.has(op.operation_id))];
  let selected: string | null;
  if (preferred && ids.has(preferred)) selected = preferred;
  else if (list.selected && operations.some((op) => op.operation_id === list.selected)) selected = list.selected;
  else selected = mine.find((op) => !isSettled(op, retired))?.operation_id ?? null;
  return {
    operations,
    nextBefore: list.olderLoaded ? list.nextBefore : read.next_before,
    olderLoaded: list.olderLoaded,
    selected,
  };
}

// An older page appended.
export function mergeOlderPage(list: EditList, page: unknown, taskId: string): EditList {
  const read = readPage(page);
  const operations = [...list.operations];
  for (const op of read.operations) {
    if (op.task_id !== taskId) continue;
    const at = operations.findIndex((listed) => listed.operation_id === op.operation_id);
    if (at >= 0) operations[at] = op;
    else operations.push(op);
  }
  return { ...list, operations, nextBefore: read.next_before, olderLoaded: true };
}

export function replaceOperation(list: EditList, operation: SavedEdit): EditList {
  const at = list.operations.findIndex((op) => op.operation_id === operation.operation_id);
  if (at < 0) return { ...list, operations: [operation, ...list.operations] };
  const operations = [...list.operations];
  operations[at] = operation;
  return { ...list, operations };
}

// A member of the workspace as the members query answers.
export interface Member {
  user_id: string;
  device_names: string[];
}

export function readMembers(reply: unknown): Member[] {
  const listed = (reply as { data?: { members?: unknown } } | null)?.data?.members;
  if (!Array.isArray(listed)) return [];
  return listed.filter((m): m is { user_id: string; device_names?: unknown } => typeof m?.user_id === "string")
    .map((m) => ({
      user_id: m.user_id,
      device_names: Array.isArray(m.device_names) ? m.device_names.filter((n): n is string => typeof n === "string") : [],
    }));
}

// "You"; else the short id with the member's device names; "Unavailable" without one.
export function assigneeLabel(userId: string | null | undefined, currentUser: string | null,
                              members: readonly Member[]): string {
  if (!userId) return "Unavailable";
  if (userId === currentUser) return "You";
  const names = members.find((m) => m.user_id === userId)?.device_names ?? [];
  return names.length > 0 ? `${shortId(userId)} (${names.join(", ")})` : shortId(userId);
}
