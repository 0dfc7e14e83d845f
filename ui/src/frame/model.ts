// The frame's state rules, apart from rendering: what is reset with the profile key, the
// recently opened list, the selection and the values derived from the view.
import { AgentDrafts } from "../agents/drafts";
import { KeyedDrafts } from "../core/keyed_drafts";
import { list, record, type ClientView } from "../core/view";
import { CaptionDrafts } from "../task/image_actions";
import { ReadingStore } from "../task/reading";

// A task of the view, as far as the frame and the index read it.
export interface TaskItem {
  id: string;
  title: string;
  status?: string | null;
  version?: number;
  assignee_user_id?: string | null;
  repository_keys?: string[];
  labels?: string[];
  blocked_reason?: string | null;
  import_source?: { key?: string | null; namespace?: string | null } | null;
  [key: string]: unknown;
}

export type Screen = "tasks" | "repositories" | "releases";
export type TasksPage = "index" | "detail";

export interface GroupRef {
  release_id: string;
  expected_version: number;
  name: string;
}

export interface NewTaskDraft {
  title: string;
  description: string;
  assignee: string | null;
  group: GroupRef | null;
}

export const emptyDraft = (): NewTaskDraft => ({ title: "", description: "", assignee: null, group: null });

// The state held for one profile key and started over when it changes.
export interface ProfileState {
  page: TasksPage;
  recent: string[];
  headerExpanded: boolean;
  tabs: Record<string, string>;
  pins: Record<string, unknown>;
  evidence: Record<string, unknown>;
  scroll: Record<string, number>;
  groupReturn: { groupName: string; taskId: string; groupId: string } | null;
  openGroup: { groupId: string | null; token: number } | null;
  draft: NewTaskDraft;
  // The unsent comment of each task's discussion, written as it is typed without a render.
  discussionDrafts: KeyedDrafts<{ body: string }>;
  // Where the reader of each task's discussion was.
  reading: ReadingStore;
  // The image captions being typed, per task and image.
  captionDrafts: CaptionDrafts;
  worktreeChoices: Record<string, string[]>;
  // The agent setup dialogs' drafts, per task.
  agentDrafts: AgentDrafts;
}

export function freshProfileState(): ProfileState {
  return {
    page: "index",
    recent: [],
    headerExpanded: false,
    tabs: {},
    pins: {},
    evidence: {},
    scroll: {},
    groupReturn: null,
    openGroup: null,
    draft: emptyDraft(),
    discussionDrafts: new KeyedDrafts(() => ({ body: "" })),
    reading: new ReadingStore(),
    captionDrafts: new CaptionDrafts(),
    worktreeChoices: {},
    agentDrafts: new AgentDrafts(),
  };
}

export const recentLimit = 6;

// The task first, without duplicates, at most six.
export function pushRecent(recent: readonly string[], id: string): string[] {
  return [id, ...recent.filter((other) => other !== id)].slice(0, recentLimit);
}

export function tasksOf(view: ClientView): TaskItem[] {
  return list<TaskItem>(view, "tasks").filter(
    (task) => task !== null && typeof task === "object" && typeof task.id === "string");
}

// The recently opened tasks still in the view, most recent first.
export function recentShown(recent: readonly string[], tasks: readonly TaskItem[]): TaskItem[] {
  const byId = new Map(tasks.map((task) => [task.id, task]));
  return recent.map((id) => byId.get(id)).filter((task): task is TaskItem => task !== undefined);
}

export interface Marker {
  key: string;
  taskId: string;
}

// The task the detail shows: the selection's when it is still in the view, none while a just
// created task is awaited, else the first task.
export function selectedTask(tasks: readonly TaskItem[], key: string, selection: Marker | null,
                             created: Marker | null): TaskItem | null {
  if (selection && selection.key === key) {
    const found = tasks.find((task) => task.id === selection.taskId);
    if (found) return found;
    if (created && created.key === key && created.taskId === selection.taskId) return null;
  }
  return tasks[0] ?? null;
}

export interface Derived {
  connected: boolean;
  welcome: boolean;
  canCreate: boolean;
}

export function derive(view: ClientView, available: boolean, busy: boolean): Derived {
  const connected = typeof view.workspace_id === "string" && view.workspace_id !== "";
  return {
    connected,
    welcome: !connected && tasksOf(view).length === 0,
    canCreate: available && view.connection === "online" && !busy,
  };
}

export function pendingCount(view: ClientView, taskId: string | null | undefined): number {
  if (!taskId) return 0;
  return list<{ task_id?: unknown }>(view, "pending").filter((entry) => entry?.task_id === taskId).length;
}

export interface PendingCreation {
  title: string;
  description?: string | null;
  assignee_user_id?: string | null;
  group?: { release_id: string; expected_version: number } | null;
}

export function pendingCreation(view: ClientView): PendingCreation | null {
  const saved = record<PendingCreation>(view, "pending_task_creation");
  return saved && typeof saved.title === "string" ? saved : null;
}

export type BannerKind = "unavailable" | "offline" | "unauthorized" | "error" | "creation";

// The banners to show, in their order. `offline` is whether an offline spell lasts (through
// the retries' "connecting", see `OfflineSpell`); its banner carries the view's error, which
// then has no banner of its own: one banner and one announcement for one change. Refused
// access is the same: the access banner says what the view's error says (the connection
// dialog it opens shows that sentence in its error line).
export function bannerKinds(view: ClientView, available: boolean, busy: boolean,
                            operationError: string | null, dialogOpen: boolean,
                            offline: boolean = view.connection === "offline"): BannerKind[] {
  const kinds: BannerKind[] = [];
  if (!available) kinds.push("unavailable");
  if (offline) kinds.push("offline");
  if (view.connection === "unauthorized") kinds.push("unauthorized");
  const errorShown = view.error && !offline && view.connection !== "unauthorized";
  if (!dialogOpen && (operationError || errorShown)) kinds.push("error");
  if (pendingCreation(view) && !busy) kinds.push("creation");
  return kinds;
}

// The connection is offline, or retrying after being offline: the coordinator passes through
// "connecting" at every attempt, and the banner (a live region) would otherwise leave and come
// back each time, announced again. It keeps the last reason the view gave for the spell.
export interface OfflineSpell {
  reason: string | null;
}

export function nextOfflineSpell(view: ClientView, spell: OfflineSpell | null): OfflineSpell | null {
  if (view.connection === "offline") {
    return { reason: typeof view.error === "string" && view.error !== "" ? view.error : spell?.reason ?? null };
  }
  return view.connection === "connecting" ? spell : null;
}
