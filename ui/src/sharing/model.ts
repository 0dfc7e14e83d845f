// The records of code sharing as the native side sends them, and the setup's rules: which
// registration may be sent, what a chosen repository fills in, and when sharing may be
// enabled. Pure; any thread.
import { utf8Length } from "../core/text";

export interface RegisteredRepository {
  id: string;
  workspace_id: string;
  key: string;
  name: string;
}

export interface ReviewSource {
  id: string;
  task_id: string;
  repository_id: string;
  repository_key?: string;
  repository_name?: string;
  worktree_id: string;
  worktree_name?: string;
  path?: string;
  base_revision: string;
  identity_fingerprint?: string;
  mode: "commit" | "manual" | string;
  enabled: boolean;
  last_head?: string | null;
  error?: string | null;
}

export interface DiscoveredWorktree {
  worktree_id: string;
  path: string;
  branch: string | null;
  kind: string;
}

export interface SourcesReply {
  sources: ReviewSource[];
  repositories: unknown;
}

export interface Preview {
  base_revision: string;
  head_revision: string;
  identity_fingerprint: string;
  snapshot?: { task?: { files?: PreviewFile[] } };
}

export interface PreviewFile {
  old_path?: string | null;
  new_path?: string | null;
  status: string;
  binary?: boolean;
}

export interface SavedOperation {
  operation_id: string;
  state: "pending" | "confirmed" | "failed" | string;
  request?: unknown;
  receipt?: { repository_id?: string } & Record<string, unknown> | null;
  error?: string | null;
}

export const keyLimit = 96;
export const nameLimit = 160;

// "Register identity" may be pressed: both fields carry text and fit their byte limits.
export function registrationReady(key: string, name: string): boolean {
  return key.trim() !== "" && name.trim() !== "" && utf8Length(key) <= keyLimit && utf8Length(name) <= nameLimit;
}

// The discovered worktrees that can be shared: bare repositories have no working files.
export function offeredWorktrees(reply: SourcesReply | null): DiscoveredWorktree[] {
  const view = reply?.repositories;
  const discovery = view && typeof view === "object" ? (view as { discovery?: unknown }).discovery : null;
  const list = discovery && typeof discovery === "object" ? (discovery as { repositories?: unknown }).repositories : null;
  if (!Array.isArray(list)) return [];
  return list.filter((e): e is DiscoveredWorktree => e !== null && typeof e === "object" &&
    typeof (e as DiscoveredWorktree).worktree_id === "string" && (e as DiscoveredWorktree).kind !== "bare")
    .map((e) => ({ worktree_id: e.worktree_id, path: String(e.path ?? ""), branch: e.branch ?? null, kind: e.kind }));
}

export function sourcesOf(reply: unknown): ReviewSource[] | null {
  if (reply === null || typeof reply !== "object") return null;
  const sources = (reply as { sources?: unknown }).sources;
  return Array.isArray(sources) ? (sources as ReviewSource[]) : null;
}

export interface Choices {
  repositoryId: string;
  worktreeId: string;
  base: string;
  mode: "commit" | "manual";
}

// Choosing a repository: an existing source of it fills base, worktree and mode; otherwise
// the base starts again at "HEAD" and the worktree stays.
export function chooseRepository(choices: Choices, repositoryId: string, sources: readonly ReviewSource[]): Choices {
  const existing = sources.find((s) => s.repository_id === repositoryId);
  if (existing) {
    return { repositoryId, worktreeId: existing.worktree_id, base: existing.base_revision,
             mode: existing.mode === "manual" ? "manual" : "commit" };
  }
  return { ...choices, repositoryId, base: "HEAD" };
}

export const previewFiles = (preview: Preview): PreviewFile[] => preview.snapshot?.task?.files ?? [];
