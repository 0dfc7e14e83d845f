// The Repositories screen's pure rules: reading the repository view, the filters, the activity
// order, the family order kept per discovery root, the selection with its fallbacks and the
// tasks related to a checkout. Pure; any thread.
import type { RepositoryView } from "../core/view";

export interface Remote {
  name: string;
  url: string;
}

export interface RepositoryEntry {
  repository_id: string;
  worktree_id: string;
  name: string;
  path: string;
  kind: string;
  branch: string | null;
  head: string | null;
  last_activity_at?: number | null;
  dirty: boolean;
  remotes: Remote[];
}

export interface Discovery {
  root: string;
  repositories: RepositoryEntry[];
  warnings: string[];
  truncated: boolean;
}

export type Filter = "all" | "changed" | "worktree";

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

function entryOf(raw: unknown): RepositoryEntry | null {
  if (raw === null || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.repository_id !== "string" || typeof r.worktree_id !== "string") return null;
  const remotes = Array.isArray(r.remotes)
    ? r.remotes.filter((m): m is Remote => m !== null && typeof m === "object" &&
        typeof (m as Remote).name === "string" && typeof (m as Remote).url === "string")
    : [];
  return {
    repository_id: r.repository_id,
    worktree_id: r.worktree_id,
    name: text(r.name),
    path: text(r.path),
    kind: text(r.kind),
    branch: textOrNull(r.branch),
    head: textOrNull(r.head),
    last_activity_at: typeof r.last_activity_at === "number" ? r.last_activity_at : null,
    dirty: r.dirty === true,
    remotes,
  };
}

// The view's discovery, none until a folder was chosen.
export function discoveryOf(view: RepositoryView): Discovery | null {
  const d = view.discovery;
  if (d === null || typeof d !== "object") return null;
  const raw = d as Record<string, unknown>;
  return {
    root: text(raw.root),
    repositories: Array.isArray(raw.repositories)
      ? raw.repositories.map(entryOf).filter((e): e is RepositoryEntry => e !== null) : [],
    warnings: Array.isArray(raw.warnings) ? raw.warnings.filter((w): w is string => typeof w === "string") : [],
    truncated: raw.truncated === true,
  };
}

// The entry's last activity in seconds, when it makes a valid date.
export function lastActivity(entry: RepositoryEntry): number | null {
  const value = entry.last_activity_at;
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Number.isNaN(new Date(value * 1000).getTime()) ? null : value;
}

const locale = (a: string, b: string) => a.localeCompare(b);

// Newest first, entries without activity last, then path and worktree id under locale rules.
export function activityOrder(a: RepositoryEntry, b: RepositoryEntry): number {
  const ta = lastActivity(a);
  const tb = lastActivity(b);
  if (ta !== null && tb === null) return -1;
  if (ta === null && tb !== null) return 1;
  if (ta !== null && tb !== null && ta !== tb) return tb - ta;
  return locale(a.path, b.path) || locale(a.worktree_id, b.worktree_id);
}

export function sortedByActivity(entries: readonly RepositoryEntry[]): RepositoryEntry[] {
  return [...entries].sort(activityOrder);
}

// A dirty bare repository has no working files to change, so it never counts as changed.
export const isChanged = (entry: RepositoryEntry) => entry.dirty && entry.kind !== "bare";

export function matches(entry: RepositoryEntry, filter: Filter, search: string): boolean {
  if (filter === "changed" && !isChanged(entry)) return false;
  if (filter === "worktree" && entry.kind !== "worktree") return false;
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  return [entry.name, entry.path, entry.branch ?? ""].some((field) => field.toLowerCase().includes(needle));
}

export function filterCounts(entries: readonly RepositoryEntry[]): Record<Filter, number> {
  return {
    all: entries.length,
    changed: entries.filter(isChanged).length,
    worktree: entries.filter((e) => e.kind === "worktree").length,
  };
}

export interface FamilyOrder {
  root: string;
  ids: string[];
}

// Families already listed for this root keep their places; new ones are appended in the
// activity order of their newest entry; another root starts the list over.
export function nextFamilyOrder(held: FamilyOrder | null, discovery: Discovery): FamilyOrder {
  const newest = new Map<string, RepositoryEntry>();
  for (const entry of sortedByActivity(discovery.repositories)) {
    if (!newest.has(entry.repository_id)) newest.set(entry.repository_id, entry);
  }
  const kept = held && held.root === discovery.root ? held.ids.filter((id) => newest.has(id)) : [];
  const placed = new Set(kept);
  const added = [...newest.keys()].filter((id) => !placed.has(id));
  return { root: discovery.root, ids: [...kept, ...added] };
}

export interface Family {
  id: string;
  name: string;
  matching: RepositoryEntry[];
  all: RepositoryEntry[];
}

// The representative names the family: its "repository" entry first, then by path, name and
// worktree id in text order.
export function representative(entries: readonly RepositoryEntry[]): RepositoryEntry | null {
  const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  const sorted = [...entries].sort((a, b) =>
    Number(b.kind === "repository") - Number(a.kind === "repository") ||
    byText(a.path, b.path) || byText(a.name, b.name) || byText(a.worktree_id, b.worktree_id));
  return sorted[0] ?? null;
}

export function familiesShown(discovery: Discovery, order: FamilyOrder, filter: Filter, search: string): Family[] {
  const byFamily = new Map<string, RepositoryEntry[]>();
  for (const entry of discovery.repositories) {
    const list = byFamily.get(entry.repository_id) ?? [];
    list.push(entry);
    byFamily.set(entry.repository_id, list);
  }
  const shown: Family[] = [];
  for (const id of order.ids) {
    const entries = byFamily.get(id);
    if (!entries) continue;
    const matching = sortedByActivity(entries.filter((e) => matches(e, filter, search)));
    if (matching.length === 0) continue;
    shown.push({ id, name: representative(entries)?.name ?? "", matching, all: sortedByActivity(entries) });
  }
  return shown;
}

export interface Selection {
  family: string | null;
  checkouts: Record<string, string>;
}

// The chosen family when shown, else the first; its chosen checkout among the matching
// entries, else the first matching one.
export function selected(families: readonly Family[], choice: Selection):
  { family: Family; checkout: RepositoryEntry } | null {
  const family = families.find((f) => f.id === choice.family) ?? families[0];
  if (!family) return null;
  const wanted = choice.checkouts[family.id];
  const checkout = family.matching.find((e) => e.worktree_id === wanted) ?? family.matching[0]!;
  return { family, checkout };
}

export interface SourceRef {
  task_id: string;
  worktree_id: string;
}

export interface ConnectionRef {
  connection_id?: string;
  task_id?: string | null;
  provider?: string;
  state?: string;
  worktree_ids?: string[];
}

export interface TaskRef {
  id: string;
  title: string;
  status: string;
}

// Bindings of imported tasks name their worktrees as records or, in older views, as ids.
function boundWorktrees(raw: unknown): string[] {
  if (!Array.isArray(raw)) return [];
  return raw.map((b) => (typeof b === "string" ? b
    : b !== null && typeof b === "object" ? text((b as { worktree_id?: unknown }).worktree_id) : ""));
}

export function relatedTasks(tasks: readonly TaskRef[], localWorktrees: Record<string, unknown>,
                             sources: Record<string, readonly SourceRef[]>, connections: readonly ConnectionRef[],
                             worktreeId: string): TaskRef[] {
  return tasks.filter((task) =>
    boundWorktrees(localWorktrees[task.id]).includes(worktreeId) ||
    (sources[task.id] ?? []).some((s) => s.worktree_id === worktreeId) ||
    connections.some((c) => c.task_id === task.id && (c.worktree_ids ?? []).includes(worktreeId)));
}

export const plural = (count: number, one: string, many: string) => `${count}${count === 1 ? one : many}`;
