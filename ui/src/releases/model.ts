// The records the group screen reads from the release commands, and its rules apart from
// rendering: the list merge, progress, the shown detail, the target labels and the drafts.
import { shortDateTime } from "../core/dates";
import { shortId } from "../core/labels";
import { mergeById } from "../core/profile";
import { taskKey } from "../frame/index_model";
import type { TaskItem } from "../frame/model";
import { discussionTexts } from "./texts";

export interface Progress {
  planned: number;
  done: number;
  blocked: number;
  in_review: number;
  [key: string]: unknown;
}

export interface ImportSource {
  namespace: string;
  key: string;
}

export interface GroupItem {
  id: string;
  name: string;
  purpose: string;
  import_source?: ImportSource | null;
  progress?: Progress | null;
  [key: string]: unknown;
}

export interface Page<T> {
  items: T[];
  next_before: number | null;
  watermark: number | null;
}

export interface Cached<T> {
  data: T | null;
  stale: boolean;
  error: string | null;
}

export type Disposition = "planned" | "deferred" | "removed";

export interface PlanLink {
  task_id: string;
  disposition: Disposition;
  reason: string;
  task_version?: number;
}

export interface Plan {
  name: string;
  purpose: string;
  version: number;
  links: PlanLink[];
}

export interface GroupComment {
  id: string;
  release_id: string;
  plan_version: number;
  task_id: string | null;
  task_version: number | null;
  author_user_id: string;
  body: string;
  created_at: string;
  sequence: number;
}

export interface Detail {
  release: { id: string; creator_user_id: string; import_source: ImportSource | null; [key: string]: unknown };
  plan: Plan;
  tasks: TaskItem[];
  comments: GroupComment[];
  next_comments_before: number | null;
  watermark: number;
}

export interface PlanChange {
  task_id: string;
  disposition: Disposition;
  reason: string;
}

export type GroupMutation =
  | { kind: "import_plan"; source_namespace: string; source_key: string; name: string; purpose: string; task_ids: string[] }
  | { kind: "update_plan"; release_id: string; expected_version: number; name: string; purpose: string; changes: PlanChange[] }
  | { kind: "comment"; release_id: string; plan_version: number; task_id: string | null; task_version: number | null; body: string };

export type OperationState = "pending" | "confirmed" | "failed";

export interface SavedOperation {
  operation_id: string;
  state: OperationState;
  request: GroupMutation;
  error?: string | null;
  receipt?: { release_id?: string; [key: string]: unknown } | null;
}

export const emptyPage = <T>(): Page<T> => ({ items: [], next_before: null, watermark: null });

// The reply's list merged into the held one. A first load or a replace takes the reply; else
// the held order stays, held items are updated, and new groups wait behind "Show new groups".
export function mergeList(held: Page<GroupItem>, reply: Page<GroupItem>, replace: boolean):
  { list: Page<GroupItem>; newGroups: boolean } {
  if (replace || held.items.length === 0) return { list: reply, newGroups: false };
  const fresh = new Map(reply.items.map((item) => [item.id, item]));
  const heldIds = new Set(held.items.map((item) => item.id));
  return {
    list: { ...held, items: held.items.map((item) => fresh.get(item.id) ?? item) },
    newGroups: reply.items.some((item) => !heldIds.has(item.id)),
  };
}

// A further page appended: only the items not yet held, with the page's cursors.
export function appendList(held: Page<GroupItem>, reply: Page<GroupItem>): Page<GroupItem> {
  const heldIds = new Set(held.items.map((item) => item.id));
  return {
    items: [...held.items, ...reply.items.filter((item) => !heldIds.has(item.id))],
    next_before: reply.next_before,
    watermark: reply.watermark,
  };
}

export function searchGroups(items: readonly GroupItem[], search: string): GroupItem[] {
  const wanted = search.trim().toLowerCase();
  if (wanted === "") return [...items];
  return items.filter((item) =>
    [item.name, item.purpose, item.import_source?.namespace ?? "", item.import_source?.key ?? ""]
      .join(" ").toLowerCase().includes(wanted));
}

export interface ProgressParts {
  text: string;
  percent: number | null;
  extras: string[];
}

export function progressParts(progress: Progress | null | undefined): ProgressParts {
  if (!progress || typeof progress.planned !== "number") {
    return { text: "Progress unavailable", percent: null, extras: [] };
  }
  if (progress.planned === 0) return { text: "No tasks yet", percent: null, extras: [] };
  const extras: string[] = [];
  if (progress.blocked > 0) extras.push(`${progress.blocked} blocked`);
  if (progress.in_review > 0) extras.push(`${progress.in_review} in review`);
  return {
    text: `${progress.done} of ${progress.planned} done`,
    percent: Math.min(100, (progress.done / progress.planned) * 100),
    extras,
  };
}

// The detail with each task replaced by the view's when the view's is at least as new, so task
// changes show before the group reloads.
export function shownDetail(detail: Detail | null, selected: string | null, viewTasks: readonly TaskItem[]): Detail | null {
  if (!detail || detail.release.id !== selected) return null;
  const byId = new Map(viewTasks.map((task) => [task.id, task]));
  return {
    ...detail,
    tasks: detail.tasks.map((task) => {
      const current = byId.get(task.id);
      return current && (current.version ?? 0) >= (task.version ?? 0) ? current : task;
    }),
  };
}

export function plannedLinks(plan: Plan): PlanLink[] {
  return plan.links.filter((link) => link.disposition === "planned");
}

// Counts of the planned tasks, for the List view's progress line.
export function planProgress(detail: Detail): Progress {
  const byId = new Map(detail.tasks.map((task) => [task.id, task]));
  const counts = { planned: 0, done: 0, blocked: 0, in_review: 0 };
  for (const link of plannedLinks(detail.plan)) {
    counts.planned += 1;
    const status = byId.get(link.task_id)?.status;
    if (status === "done") counts.done += 1;
    if (status === "blocked") counts.blocked += 1;
    if (status === "in_review") counts.in_review += 1;
  }
  return counts;
}

export function isManager(role: unknown, userId: string | null, detail: Detail | null): boolean {
  return role === "owner" || (detail !== null && userId !== null && detail.release.creator_user_id === userId);
}

export function sortComments(comments: readonly GroupComment[]): GroupComment[] {
  return [...comments].sort((a, b) => a.sequence - b.sequence);
}

export function mergeComments(held: readonly GroupComment[], page: readonly GroupComment[]): GroupComment[] {
  return sortComments(mergeById(held, page, (comment) => comment.id));
}

// The comment draft of one group.
export interface CommentDraft {
  body: string;
  plan: number;
  taskId: string | null;
  taskVersion: number | null;
  operationId: string;
  submitted: boolean;
}

// A draft is outdated once the plan it targets is no longer the group's current one.
export function draftOutdated(draft: CommentDraft | undefined, detail: Detail | null): boolean {
  return !!draft && !!detail && draft.plan !== detail.plan.version;
}

// The draft moved onto the current plan: its task stays only while it still has a plan link.
export function retargetToCurrent(draft: CommentDraft, detail: Detail, operationId: string): CommentDraft {
  const linked = draft.taskId !== null && detail.plan.links.some((link) => link.task_id === draft.taskId);
  const task = linked ? detail.tasks.find((t) => t.id === draft.taskId) : undefined;
  const link = detail.plan.links.find((l) => l.task_id === draft.taskId);
  return {
    ...draft,
    plan: detail.plan.version,
    taskId: linked ? draft.taskId : null,
    taskVersion: linked ? task?.version ?? link?.task_version ?? draft.taskVersion : null,
    operationId,
    submitted: false,
  };
}

export interface Target {
  taskId: string | null;
  label: string;
  context: string;
}

// A task's place as the picker names it: its key, its repositories, and whether it left the
// plan, so feedback aimed at a deferred or removed task says so.
export function taskContext(task: TaskItem, link?: PlanLink): string {
  const keys = Array.isArray(task.repository_keys) ? task.repository_keys : [];
  const parts = [taskKey(task)];
  if (keys.length > 0) parts.push(keys.join(", "));
  if (link && link.disposition !== "planned") parts.push(`${link.disposition} from group`);
  return parts.join(" · ");
}

// The options of the target picker: the group, then the group's tasks that have a plan link.
export function targetOptions(detail: Detail): Target[] {
  const links = new Map(detail.plan.links.map((link) => [link.task_id, link]));
  return [
    { taskId: null, label: discussionTexts.groupTarget, context: discussionTexts.wholeGroup },
    ...detail.tasks.filter((task) => links.has(task.id))
      .map((task) => ({ taskId: task.id, label: task.title, context: taskContext(task, links.get(task.id)) })),
  ];
}

export function currentTarget(taskId: string | null, detail: Detail): Target {
  if (taskId === null) return { taskId: null, label: discussionTexts.groupTarget, context: discussionTexts.entireGroup };
  const task = detail.tasks.find((t) => t.id === taskId);
  const link = detail.plan.links.find((l) => l.task_id === taskId);
  if (task) return { taskId, label: task.title, context: taskContext(task, link) };
  return { taskId, label: `Task ${shortId(taskId)}`, context: discussionTexts.originalTarget };
}

export function filterTargets(options: readonly Target[], search: string): Target[] {
  const wanted = search.trim().toLowerCase();
  if (wanted === "") return [...options];
  return options.filter((option) =>
    option.label.toLowerCase().includes(wanted) || option.context.toLowerCase().includes(wanted));
}

// The picker's active option after Down or Up: no wrapping, Up from none goes to the first.
export function moveActive(active: number | null, count: number, key: "ArrowDown" | "ArrowUp"): number | null {
  if (count === 0) return null;
  if (active === null) return 0;
  return key === "ArrowDown" ? Math.min(count - 1, active + 1) : Math.max(0, active - 1);
}

// What a comment shows as its context.
export function commentContext(comment: GroupComment, detail: Detail): string {
  if (!comment.task_id) return "Group discussion";
  return detail.tasks.find((task) => task.id === comment.task_id)?.title ?? shortId(comment.task_id);
}

// A message's or comment's time; its text as it came when it does not parse.
export function localTime(text: string): string {
  return shortDateTime(text) ?? text;
}
