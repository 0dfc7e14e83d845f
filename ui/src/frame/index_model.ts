// The task index's rules apart from rendering: the order of first appearance, the filters, the
// owner and repository choices, the attention text and each row's accessible name.
import { memberLabel, taskStatusLabel } from "../core/labels";
import { list, type ClientView } from "../core/view";
import type { TaskItem } from "./model";

export type Collection = "all" | "mine";

export interface Filters {
  collection: Collection;
  search: string;
  status: string;
  owner: string;
  repository: string;
}

export const noFilters = (): Filters => ({ collection: "all", search: "", status: "", owner: "", repository: "" });

export const statusWords = ["todo", "in_progress", "in_review", "blocked", "done"] as const;

// Appends the ids not yet seen, in the view's order; earlier ones keep their place.
export function appendAppearance(order: string[], seen: Set<string>, tasks: readonly TaskItem[]): void {
  for (const task of tasks) {
    if (seen.has(task.id)) continue;
    seen.add(task.id);
    order.push(task.id);
  }
}

// The view's tasks in first-appearance order; ids no longer in the view are skipped.
export function inAppearanceOrder(order: readonly string[], tasks: readonly TaskItem[]): TaskItem[] {
  const byId = new Map(tasks.map((task) => [task.id, task]));
  const ordered: TaskItem[] = [];
  for (const id of order) {
    const task = byId.get(id);
    if (task) ordered.push(task);
  }
  return ordered;
}

const strings = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];

export const repositoryKeys = (task: TaskItem) => strings(task.repository_keys);
export const labelsOf = (task: TaskItem) => strings(task.labels);
export const statusOf = (task: TaskItem) => (typeof task.status === "string" && task.status !== "" ? task.status : "todo");
const assigneeOf = (task: TaskItem) =>
  typeof task.assignee_user_id === "string" && task.assignee_user_id !== "" ? task.assignee_user_id : null;

export function ownerLabel(task: TaskItem, userId: string | null): string {
  const assignee = assigneeOf(task);
  return assignee ? memberLabel(assignee, userId) : "Assignment unavailable";
}

export function filtersActive(filters: Filters): boolean {
  return filters.search.trim() !== "" || filters.status !== "" || filters.owner !== "" || filters.repository !== "";
}

// Each task's searched text, lower-cased, for its record and the user: built once, not at each
// key of the search, where building the texts of 2,000 tasks took several milliseconds a key
// (and their garbage brought the engine's collections onto the keys).
const searchedTexts = new WeakMap<TaskItem, { userId: string | null; text: string }>();

function searchedText(task: TaskItem, userId: string | null): string {
  const known = searchedTexts.get(task);
  if (known && known.userId === userId) return known.text;
  const text = [
    task.title, task.id, task.import_source?.key ?? "", task.import_source?.namespace ?? "",
    assigneeOf(task) ?? "", ownerLabel(task, userId), ...repositoryKeys(task), ...labelsOf(task),
  ].join(" ").toLocaleLowerCase();
  searchedTexts.set(task, { userId, text });
  return text;
}

// Builds the searched texts the search will need, ahead of its first key.
export function prepareSearch(tasks: readonly TaskItem[], userId: string | null): void {
  for (const task of tasks) searchedText(task, userId);
}

export function filterTasks(tasks: readonly TaskItem[], filters: Filters, userId: string | null): TaskItem[] {
  const needle = filters.search.trim().toLocaleLowerCase();
  return tasks.filter((task) => {
    if (filters.collection === "mine" && (!userId || assigneeOf(task) !== userId)) return false;
    if (needle !== "" && !searchedText(task, userId).includes(needle)) return false;
    if (filters.status !== "" && statusOf(task) !== filters.status) return false;
    if (filters.owner === "missing" && assigneeOf(task) !== null) return false;
    if (filters.owner.startsWith("owner:") && assigneeOf(task) !== filters.owner.slice("owner:".length)) return false;
    if (filters.repository !== "" && !repositoryKeys(task).includes(filters.repository)) return false;
    return true;
  });
}

export interface Choice {
  value: string;
  label: string;
}

// The distinct assignees (and the selected one), by owner label; "missing" last when offered.
// Unsorted (`sorted` false) they come in the tasks' order: the first comparison under locale
// rules in a page starts its collator, which costs a first paint more than the options it sorts
// (options a closed select does not show).
export function ownerChoices(tasks: readonly TaskItem[], selected: string, userId: string | null,
                             sorted = true): Choice[] {
  const ids = new Set<string>();
  let missing = selected === "missing";
  for (const task of tasks) {
    const assignee = assigneeOf(task);
    if (assignee) ids.add(assignee);
    else missing = true;
  }
  if (selected.startsWith("owner:")) ids.add(selected.slice("owner:".length));
  const choices = [...ids].map((id) => ({ value: `owner:${id}`, label: memberLabel(id, userId) }));
  if (sorted) choices.sort((a, b) => a.label.localeCompare(b.label));
  if (missing) choices.push({ value: "missing", label: "Assignment unavailable" });
  return choices;
}

export function repositoryChoices(tasks: readonly TaskItem[], selected: string, sorted = true): string[] {
  const keys = new Set<string>();
  for (const task of tasks) for (const key of repositoryKeys(task)) keys.add(key);
  if (selected !== "") keys.add(selected);
  return sorted ? [...keys].sort((a, b) => a.localeCompare(b)) : [...keys];
}

export interface Attention {
  text: string;
  urgent: boolean;
}

// Per task: whether any queued comment failed, or waits.
export function pendingStates(view: ClientView): Map<string, "failed" | "pending"> {
  const states = new Map<string, "failed" | "pending">();
  for (const entry of list<{ task_id?: unknown; state?: unknown }>(view, "pending")) {
    if (typeof entry?.task_id !== "string") continue;
    if (entry.state === "failed") states.set(entry.task_id, "failed");
    else if (entry.state === "pending" && !states.has(entry.task_id)) states.set(entry.task_id, "pending");
  }
  return states;
}

export function attention(task: TaskItem, pending: "failed" | "pending" | undefined): Attention | null {
  if (pending === "failed") return { text: "Feedback needs retry", urgent: true };
  if (pending === "pending") return { text: "Feedback waiting to sync", urgent: false };
  const reason = typeof task.blocked_reason === "string" ? task.blocked_reason.trim() : "";
  if (statusOf(task) === "blocked" && reason !== "") return { text: reason, urgent: true };
  return null;
}

export function rowName(task: TaskItem, userId: string | null, note: Attention | null): string {
  const keys = repositoryKeys(task);
  const name = `Open task: ${task.title}. ${taskStatusLabel(statusOf(task))}. ${ownerLabel(task, userId)}. ` +
    `${keys.length > 0 ? keys.join(", ") : "No repositories linked"}.`;
  return note ? `${name} ${note.text}.` : name;
}

export function taskKey(task: TaskItem): string {
  const key = task.import_source?.key;
  return typeof key === "string" && key !== "" ? key : task.id.slice(0, 8);
}

export function countText(shown: number, total: number, filtered: boolean): string {
  const base = `${shown} ${shown === 1 ? "task" : "tasks"}`;
  return filtered ? `${base} of ${total}` : base;
}
