// The agent panel's pure rules: reading the agent-connections view, the scope's connections, the
// current connection and its launch, the setup prompt and copy key, the session folder and its
// containing worktree, the connection to move, the gate message and whether a connection can be
// prepared. Pure; any thread.
import { list, type ClientView, type ConnectionsView } from "../core/view";
import { sortedByActivity, type RepositoryEntry } from "../repositories/model";
import { agentTexts as t } from "./texts";

export interface Connection {
  id: string;
  task_id: string | null;
  group_id: string | null;
  provider: string;
  worktree_ids: string[];
  state: string;
  provider_session_id: string | null;
  session_cwd: string | null;
  pending_receipts: number;
  error: string | null;
  binding_id: string | null;
  binding_generation: number | null;
}

export interface Launch {
  connection_id: string;
  command: string;
  notes: string[];
  resumes_session: boolean | null;
  agent_instructions: string;
}

export type Scope = { kind: "task"; id: string } | { kind: "group"; id: string };
export type Provider = "claude" | "codex";

export const liveStates: readonly string[] = ["awaiting_session", "connecting", "linked", "offline"];
export const isLive = (state: string) => liveStates.includes(state);
export const worktreeLimit = 32;
export const resumeIdLimit = 256;

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

export function connectionOf(raw: unknown): Connection | null {
  if (!isRecord(raw) || typeof raw.id !== "string") return null;
  return {
    id: raw.id,
    task_id: textOrNull(raw.task_id),
    group_id: textOrNull(raw.group_id),
    provider: text(raw.provider),
    worktree_ids: Array.isArray(raw.worktree_ids) ? raw.worktree_ids.filter((w): w is string => typeof w === "string") : [],
    state: text(raw.state),
    provider_session_id: textOrNull(raw.provider_session_id),
    session_cwd: textOrNull(raw.session_cwd),
    pending_receipts: typeof raw.pending_receipts === "number" ? raw.pending_receipts : 0,
    error: textOrNull(raw.error),
    binding_id: textOrNull(raw.binding_id),
    binding_generation: typeof raw.binding_generation === "number" ? raw.binding_generation : null,
  };
}

export function launchOf(raw: unknown): Launch | null {
  if (!isRecord(raw) || typeof raw.connection_id !== "string") return null;
  return {
    connection_id: raw.connection_id,
    command: text(raw.command),
    notes: Array.isArray(raw.notes) ? raw.notes.filter((n): n is string => typeof n === "string") : [],
    resumes_session: typeof raw.resumes_session === "boolean" ? raw.resumes_session : null,
    agent_instructions: text(raw.agent_instructions),
  };
}

export const connectionsOf = (view: ConnectionsView): Connection[] =>
  (Array.isArray(view.connections) ? view.connections : []).map(connectionOf).filter((c): c is Connection => c !== null);

export const providerWord = (provider: string): Provider => (provider === "codex" ? "codex" : "claude");

export function scopeConnections(all: readonly Connection[], scope: Scope, addingAnother: boolean): Connection[] {
  if (addingAnother) return [];
  return all.filter((c) => scope.kind === "group"
    ? c.group_id === scope.id
    : c.group_id === null && c.task_id === scope.id);
}

// The live connection (the last in a live state), the current one (the live one, else the last),
// the current one shown as "stale" when its "linked" binding was marked inactive.
export function currentConnection(scoped: readonly Connection[], inactiveBinding: boolean):
  { live: Connection | null; current: Connection | null } {
  const live = [...scoped].reverse().find((c) => isLive(c.state)) ?? null;
  const found = live ?? scoped[scoped.length - 1] ?? null;
  const current = found && inactiveBinding && found.state === "linked" ? { ...found, state: "stale" } : found;
  return { live, current };
}

export function launchFor(view: ConnectionsView, current: Connection | null): Launch | null {
  if (!current) return null;
  const launches = Array.isArray(view.launches) ? view.launches.map(launchOf) : [];
  const listed = launches.find((l) => l?.connection_id === current.id);
  if (listed) return listed;
  const last = launchOf(view.launch);
  return last?.connection_id === current.id ? last : null;
}

export const trimSlashes = (path: string) => {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" && path.startsWith("/") ? "/" : trimmed;
};

function contains(parent: string, folder: string): boolean {
  const p = trimSlashes(parent);
  const f = trimSlashes(folder);
  if (p === f) return true;
  return f.startsWith(p === "/" ? "/" : `${p}/`);
}

// The worktree whose path is the folder or a parent of it: the longest path wins, ties by id.
export function containingWorktree(worktrees: readonly RepositoryEntry[], folder: string): RepositoryEntry | null {
  let best: RepositoryEntry | null = null;
  for (const w of worktrees) {
    if (w.kind === "bare" || !contains(w.path, folder)) continue;
    const length = trimSlashes(w.path).length;
    const bestLength = best ? trimSlashes(best.path).length : -1;
    if (length > bestLength || (length === bestLength && best && w.worktree_id < best.worktree_id)) best = w;
  }
  return best;
}

// Whether the selection misses the session folder: "none", "inside" (no worktree holds the folder
// but some lie inside it, none of them selected) or "other".
export type Mismatch = "none" | "inside" | "other";

export function folderMismatch(worktrees: readonly RepositoryEntry[], selected: readonly string[],
                               folder: string | null): Mismatch {
  if (!folder) return "none";
  const holder = containingWorktree(worktrees, folder);
  if (holder) return selected.includes(holder.worktree_id) ? "none" : "other";
  const inside = worktrees.filter((w) => w.kind !== "bare" && contains(folder, w.path));
  if (inside.some((w) => selected.includes(w.worktree_id))) return "none";
  return inside.length > 0 ? "inside" : "other";
}

export const worktreesOf = (entries: readonly RepositoryEntry[]) => sortedByActivity(entries.filter((e) => e.kind !== "bare"));

export const unavailableSelections = (worktrees: readonly RepositoryEntry[], selected: readonly string[]) =>
  selected.filter((id) => !worktrees.some((w) => w.worktree_id === id));

// The conversation this preparation would take over from elsewhere, newest first: the one bound
// to an active binding, else a live one, else one bound to another destination.
export function connectionToMove(all: readonly Connection[], scope: Scope, live: Connection | null,
                                 provider: Provider, resumeId: string, activeBindings: readonly string[]): Connection | null {
  const id = resumeId.trim();
  if (id === "") return null;
  const candidates = [...all].reverse().filter((c) => c.id !== live?.id &&
    providerWord(c.provider) === provider && c.provider_session_id === id);
  const elsewhere = (c: Connection) => scope.kind === "group"
    ? c.group_id !== scope.id
    : c.group_id !== null || c.task_id !== scope.id;
  return candidates.find((c) => c.binding_id !== null && activeBindings.includes(c.binding_id))
    ?? candidates.find((c) => isLive(c.state))
    ?? candidates.find(elsewhere)
    ?? null;
}

export const moveKey = (c: Connection) => `${c.id}:${c.binding_generation ?? ""}`;

export function gateMessage(input: { available: boolean; view: ClientView; scope: Scope; assignedToSelf: boolean;
                                     profile: unknown }): string | null {
  if (!input.available) return t.gateNoNative;
  if (input.view.connection === "disconnected") return t.gateDisconnected;
  if (input.view.connection !== "online") return t.gateOffline;
  if (input.scope.kind === "task" && !input.assignedToSelf) return t.gateNotAssigned;
  if (!isRecord(input.profile)) return t.gateNoProfile;
  return null;
}

export interface PrepareCheck {
  intentChosen: boolean;
  move: Connection | null;
  moveConfirmed: string | null;
  gate: string | null;
  connectionsLoading: boolean;
  connectionsError: string | null;
  inFlight: boolean;
  worktreesLoading: boolean;
  refreshing: boolean;
  worktreeError: string | null;
  selected: readonly string[];
  unavailable: readonly string[];
  mismatch: Mismatch;
  resumeOpen: boolean;
  resumeId: string;
}

export function canPrepare(c: PrepareCheck): boolean {
  return c.intentChosen &&
    (c.move === null || c.moveConfirmed === moveKey(c.move)) &&
    c.gate === null && !c.connectionsLoading && c.connectionsError === null && !c.inFlight &&
    !c.worktreesLoading && !c.refreshing && c.worktreeError === null &&
    c.selected.length >= 1 && c.selected.length <= worktreeLimit &&
    c.unavailable.length === 0 && c.mismatch === "none" &&
    !(c.resumeOpen && c.resumeId.trim() === "");
}

// The texts whose copy outcome counts together: a change of any clears it.
export function copyKey(scopeId: string, profile: unknown, connectionId: string | null, launch: Launch | null,
                        prompt: string | null, offered: boolean): string | null {
  if (!offered) return null;
  const p = isRecord(profile) ? profile : {};
  return JSON.stringify([scopeId, p.server_url ?? null, p.workspace_id ?? null, p.user_id ?? null, p.device_id ?? null,
    connectionId, launch?.connection_id ?? null, prompt, launch?.command ?? null]);
}

// The worktree list: matches and selected ones, in activity order.
export function listedWorktrees(worktrees: readonly RepositoryEntry[], selected: readonly string[], search: string) {
  const needle = search.trim().toLowerCase();
  const matching = (w: RepositoryEntry) => needle === "" ||
    [w.name, w.path, w.branch ?? ""].some((field) => field.toLowerCase().includes(needle));
  return {
    shown: worktrees.filter((w) => matching(w) || selected.includes(w.worktree_id)),
    anyMatch: worktrees.some(matching),
  };
}

export function toggleWorktree(selected: readonly string[], id: string): string[] {
  if (selected.includes(id)) return selected.filter((other) => other !== id);
  return selected.length >= worktreeLimit ? [...selected] : [...selected, id];
}

// A selected worktree moves to the front; one not selected stays out.
export function moveToFront(selected: readonly string[], id: string | null): string[] {
  if (!id || !selected.includes(id)) return [...selected];
  return [id, ...selected.filter((other) => other !== id)];
}

// The ids of the active bindings a panel is given: task bindings not marked inactive and
// active group bindings.
export function activeBindingIds(view: ClientView): string[] {
  const bindings = list<unknown>(view, "bindings").filter((b) => isRecord(b) && b.active !== false);
  const groups = list<unknown>(view, "group_bindings").filter((b) => isRecord(b) && b.active === true);
  return [...bindings, ...groups].map((b) => (b as { id?: unknown }).id).filter((id): id is string => typeof id === "string");
}
