// The board's rules apart from rendering: its columns and tasks, the filters, who may move a
// task, which tasks are locked by a saved move, the menu's placement and the board drafts.
import { KeyedDrafts } from "../core/keyed_drafts";
import { shortId, taskStatusLabel } from "../core/labels";
import { checkText } from "../core/text";
import { taskKey } from "../frame/index_model";
import type { TaskItem } from "../frame/model";
import type { Detail } from "../releases/model";
import type { EditOperation, MoveIntent, Status } from "./status_moves";

export const columns: { status: Status; label: string; symbol: string; empty: string }[] = [
  { status: "todo", label: "To do", symbol: "", empty: "Room for the next idea" },
  { status: "in_progress", label: "In progress", symbol: "", empty: "Work moves here when it starts" },
  { status: "in_review", label: "In review", symbol: "", empty: "Ready for a second look" },
  { status: "blocked", label: "Blocked", symbol: "!", empty: "Nothing blocked" },
  { status: "done", label: "Done", symbol: "✓", empty: "Completed work lands here" },
];

export const statusLabel = (status: Status) => taskStatusLabel(status);

export function statusOf(task: TaskItem): Status {
  const status = task.status;
  return status === "in_progress" || status === "in_review" || status === "blocked" || status === "done" ? status : "todo";
}

// The planned links' tasks in plan order, and how many links have no readable task.
export function boardTasks(detail: Detail): { tasks: TaskItem[]; unavailable: number } {
  const byId = new Map(detail.tasks.map((task) => [task.id, task]));
  const tasks: TaskItem[] = [];
  let unavailable = 0;
  for (const link of detail.plan.links) {
    if (link.disposition !== "planned") continue;
    const task = byId.get(link.task_id);
    if (task) tasks.push(task);
    else unavailable += 1;
  }
  return { tasks, unavailable };
}

export function ownerLabel(task: TaskItem, userId: string | null): string {
  const assignee = task.assignee_user_id;
  if (!assignee) return "Unassigned";
  return assignee === userId ? "You" : `Member ${shortId(assignee)}`;
}

export function ownerInitial(task: TaskItem, userId: string | null): string {
  const assignee = task.assignee_user_id;
  if (!assignee) return "·";
  return assignee === userId ? "Y" : assignee.charAt(0).toUpperCase();
}

const textList = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];

export const repositoryKeysOf = (task: TaskItem) => textList(task.repository_keys);
export const labelsOf = (task: TaskItem) => textList(task.labels);

export interface BoardFilters {
  search: string;
  mine: boolean;
}

export function filtered(filters: BoardFilters): boolean {
  return filters.search.trim() !== "" || filters.mine;
}

export function filterBoard(tasks: readonly TaskItem[], filters: BoardFilters, userId: string | null): TaskItem[] {
  const wanted = filters.search.trim().toLowerCase();
  return tasks.filter((task) => {
    if (filters.mine && (!userId || task.assignee_user_id !== userId)) return false;
    if (wanted === "") return true;
    const text = [task.title, taskKey(task), typeof task.description === "string" ? task.description : "",
      ownerLabel(task, userId), ...repositoryKeysOf(task), ...labelsOf(task)].join(" ").toLowerCase();
    return text.includes(wanted);
  });
}

// A column's count: the shown cards, and " / " the total when filtered and different.
export function columnCount(shown: number, total: number, isFiltered: boolean): string {
  return isFiltered && shown !== total ? `${shown} / ${total}` : `${shown}`;
}

export function mayMove(task: TaskItem, role: unknown, userId: string | null): boolean {
  if (!task.assignee_user_id) return false;
  return role === "owner" || task.assignee_user_id === userId;
}

export function foreignPendingEdit(taskId: string, operations: readonly EditOperation[], intents: readonly MoveIntent[]): boolean {
  const own = new Set(intents.map((intent) => intent.operation_id));
  return operations.some((operation) => operation.task_id === taskId && operation.state === "pending" &&
    !own.has(operation.operation_id));
}

export function lockedTask(taskId: string, operations: readonly EditOperation[], intents: readonly MoveIntent[]): boolean {
  const confirmed = new Set(operations.filter((operation) => operation.state === "confirmed")
    .map((operation) => operation.operation_id));
  return intents.some((intent) => intent.task_id === taskId && !confirmed.has(intent.operation_id)) ||
    foreignPendingEdit(taskId, operations, intents);
}

export const quickAddTitleLimit = 240;
export const quickAddError = "Use a title of up to 240 bytes without control characters.";

// The trimmed title, or none when it is blank, too long or holds any control character.
export function quickAddTitle(text: string): string | null {
  const title = text.trim();
  if (title === "" || /[\u0000-\u001f\u007f]/.test(title)) return null;
  return checkText(title, { limit: quickAddTitleLimit }) ? null : title;
}

// Where an action menu opens for its trigger.
export function menuPlacement(trigger: { right: number; bottom: number }, window: { width: number; height: number }):
  { left: number; top: number } {
  const left = Math.min(trigger.right - 216, window.width - 228);
  const top = Math.min(trigger.bottom + 5, window.height - 326);
  return { left: Math.max(12, left), top: Math.max(12, top) };
}

export interface Creation {
  busy: boolean;
  submitted: string;
  result: { state: "confirmed" | "pending" | "failed"; error?: string } | null;
}

export interface BoardDraft {
  search: string;
  mine: boolean;
  quickOpen: boolean;
  quickTitle: string;
  blocked: { taskId: string; reason: string } | null;
  creation: Creation;
  scroll: { left: number; columns: Record<string, number> };
}

export const freshBoardDraft = (): BoardDraft => ({
  search: "",
  mine: false,
  quickOpen: false,
  quickTitle: "",
  blocked: null,
  creation: { busy: false, submitted: "", result: null },
  scroll: { left: 0, columns: {} },
});

// The board drafts by [identity, group id], for the life of the page.
export const boardDrafts = new KeyedDrafts<BoardDraft>(freshBoardDraft);
