// The rules of review requests and account decisions, apart from rendering: the records as the
// section reads them, the stored drafts, the flags of a loaded request view, the readiness of a
// request draft and the mutations built from drafts.
import type { ProfileIdentity } from "../core/profile";
import { checkText, normaliseLineEnds } from "../core/text";
import type { CheckpointSummary } from "./checkpoints";
import type { ReviewRequest, SavedOperation } from "./operations";

export type DraftState = "editing" | "pending" | "confirmed" | "failed";
export type Decision = "approve" | "changes_requested";

export interface ScopeEntry {
  disposition: "checkpoint" | "missing" | string;
  repository_id: string;
  repository_key?: string;
  checkpoint_id?: string;
  base_revision?: string;
  head_revision?: string;
  reason?: string;
}

export interface UnresolvedKey {
  repository_key: string;
  reason: string;
}

export interface TaskSnapshot {
  title?: string | undefined;
  description?: string | null | undefined;
  acceptance_criteria?: string | null | undefined;
  status?: string | null | undefined;
  blocked_reason?: string | null | undefined;
}

export interface RequestRecord {
  id: string;
  task_id: string;
  task_version: number;
  task_snapshot?: TaskSnapshot | null;
  repository_scope: ScopeEntry[];
  unresolved_repository_keys: UnresolvedKey[];
  coverage_hash: string;
  actor_user_id?: string;
  created_sequence?: number;
  created_at?: string | number | null;
}

export interface EffectiveDecision {
  id: string;
  actor_user_id: string;
  decision: Decision | string;
}

export interface Coverage {
  state?: string;
  task_version_changed?: boolean;
  declared_repository_scope_changed?: boolean;
  affected_repository_ids?: string[];
}

export interface RequestView {
  request: RequestRecord;
  coverage: Coverage;
  effective_decisions: EffectiveDecision[];
}

export interface DecisionItem {
  id: string;
  actor_user_id: string;
  decision: Decision | string;
  note?: string | null;
  created_at?: string | number | null;
}

export interface Page<T> {
  items: T[];
  nextBefore: unknown;
  watermark: unknown;
}

export interface Repository {
  id: string;
  key: string;
  name: string;
}

// The task as the heads query returns it.
export interface HeadsTask {
  id: string;
  version: number;
  title?: string;
  repository_keys?: string[];
  [key: string]: unknown;
}

export interface RequestDraft {
  operationId: string;
  task: HeadsTask;
  repositories: Repository[];
  heads: CheckpointSummary[];
  selected: string[];
  missing: Record<string, string>;
  unresolved: Record<string, string>;
  asserted: boolean;
  state: DraftState;
}

export interface DecisionDraft {
  operationId: string;
  request: RequestRecord;
  decision: Decision;
  previous: string | null;
  note: string;
  state: DraftState;
}

// ---- reading replies

const isObject = (value: unknown): value is Record<string, unknown> => !!value && typeof value === "object" && !Array.isArray(value);

export function isRequestRecord(value: unknown): value is RequestRecord {
  return isObject(value) && typeof value.id === "string" && typeof value.task_id === "string" &&
    typeof value.task_version === "number" && Array.isArray(value.repository_scope) &&
    typeof value.coverage_hash === "string";
}

// A request view of a reply; `unresolved_repository_keys` and the lists read as empty when absent.
export function readRequestView(value: unknown): RequestView | null {
  if (!isObject(value) || !isRequestRecord(value.request)) return null;
  const request = {
    ...value.request,
    unresolved_repository_keys: Array.isArray(value.request.unresolved_repository_keys)
      ? value.request.unresolved_repository_keys : [],
  };
  return {
    request,
    coverage: isObject(value.coverage) ? (value.coverage as Coverage) : {},
    effective_decisions: Array.isArray(value.effective_decisions)
      ? (value.effective_decisions as unknown[]).filter((d): d is EffectiveDecision =>
        isObject(d) && typeof d.id === "string" && typeof d.actor_user_id === "string") : [],
  };
}

export function readPageOf<T>(value: unknown, item: (entry: unknown) => T | null): Page<T> | null {
  if (!isObject(value) || !Array.isArray(value.items)) return null;
  const items: T[] = [];
  for (const entry of value.items) {
    const read = item(entry);
    if (read) items.push(read);
  }
  return { items, nextBefore: value.next_before ?? null, watermark: value.watermark ?? null };
}

export const readRequestPage = (value: unknown) => readPageOf(value, readRequestView);
export const readDecisionPage = (value: unknown) => readPageOf<DecisionItem>(value, (d) =>
  isObject(d) && typeof d.id === "string" && typeof d.actor_user_id === "string" ? (d as unknown as DecisionItem) : null);

// ---- the request list

// Reply items first, then the earlier ones the reply does not hold.
export function mergeRequestList(shown: readonly RequestView[], reply: readonly RequestView[]): RequestView[] {
  const ids = new Set(reply.map((v) => v.request.id));
  return [...reply, ...shown.filter((v) => !ids.has(v.request.id))];
}

export function appendRequestPage(shown: readonly RequestView[], page: readonly RequestView[]): RequestView[] {
  const ids = new Set(shown.map((v) => v.request.id));
  return [...shown, ...page.filter((v) => !ids.has(v.request.id))];
}

// A loaded request taken into the list, newest `created_sequence` first.
export function mergeLoadedRequest(shown: readonly RequestView[], loaded: RequestView): RequestView[] {
  const merged = [loaded, ...shown.filter((v) => v.request.id !== loaded.request.id)];
  return merged.sort((a, b) => (b.request.created_sequence ?? 0) - (a.request.created_sequence ?? 0));
}

// ---- flags

export const coverageToken = (reviewRevision: number, taskVersion: number, refresh: number,
                              selected: string | null | undefined, connection: string): string =>
  [reviewRevision, taskVersion, refresh, selected ?? "", connection].join(":");

export interface FlagInputs {
  decisionVersion: number;
  connection: string;
  userId: string | null;
  owner: boolean;
  assigneeId: string | null | undefined;
  taskVersion: number;
  view: RequestView | null;
  // The token the view was loaded under (null when not current), and the token now.
  loadedToken: string | null;
  token: string;
  readingCheckpoint: string | null;
  busy: boolean;
}

export interface Flags {
  supported: boolean;
  current: boolean;
  taskVersionChanged: boolean;
  outside: boolean;
  readingOutside: boolean;
  partial: boolean;
  mayRequest: boolean;
  mayDecide: boolean;
  canRecord: boolean;
}

export const isPartial = (request: Pick<RequestRecord, "repository_scope" | "unresolved_repository_keys">) =>
  request.unresolved_repository_keys.length > 0 || request.repository_scope.some((e) => e.disposition === "missing");

export function requestFlags(input: FlagInputs): Flags {
  const supported = input.decisionVersion >= 1;
  const online = input.connection === "online";
  const view = input.view;
  const current = !!view && input.loadedToken !== null && input.loadedToken === input.token && online;
  const taskVersionChanged = !!view && (view.coverage.task_version_changed === true || view.request.task_version !== input.taskVersion);
  const outside = !!view && (taskVersionChanged || view.coverage.state !== "current");
  const readingOutside = !!view && input.readingCheckpoint !== null &&
    !view.request.repository_scope.some((e) => e.disposition === "checkpoint" && e.checkpoint_id === input.readingCheckpoint);
  const partial = !!view && isPartial(view.request);
  const assignee = !!input.assigneeId && input.assigneeId === input.userId;
  const mayRequest = input.owner || assignee;
  const mayDecide = !assignee;
  const canRecord = supported && online && mayDecide && current && !outside && !readingOutside && !input.busy;
  return { supported, current, taskVersionChanged, outside, readingOutside, partial, mayRequest, mayDecide, canRecord };
}

export const ownDecision = (view: RequestView | null, userId: string | null): EffectiveDecision | null =>
  view?.effective_decisions.find((d) => d.actor_user_id === userId) ?? null;

// ---- drafts in storage

export const draftPrefix = "torvi-review-draft:";
export const requestDraftKey = (identity: ProfileIdentity, taskId: string) =>
  `${draftPrefix}${JSON.stringify([identity, taskId])}:request`;
export const decisionDraftKey = (identity: ProfileIdentity, taskId: string, requestId: string, decision: Decision) =>
  `${draftPrefix}${JSON.stringify([identity, taskId])}:${requestId}:${decision}`;

export type DraftStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function pageStorage(): DraftStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// Storage that cannot be read or written leaves the draft in memory only.
export function readStored<T>(key: string, valid: (value: unknown) => value is T,
                              storage: DraftStorage | null = pageStorage()): T | null {
  try {
    const text = storage?.getItem(key);
    if (typeof text !== "string") return null;
    const value: unknown = JSON.parse(text);
    return valid(value) ? value : null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: unknown, storage: DraftStorage | null = pageStorage()): void {
  try {
    if (value === null) storage?.removeItem(key);
    else storage?.setItem(key, JSON.stringify(value));
  } catch {
    // Kept in memory only.
  }
}

const states = new Set(["editing", "pending", "confirmed", "failed"]);

export const isRequestDraft = (value: unknown): value is RequestDraft =>
  isObject(value) && typeof value.operationId === "string" && isObject(value.task) && typeof value.task.id === "string" &&
  Array.isArray(value.repositories) && Array.isArray(value.heads) && Array.isArray(value.selected) &&
  isObject(value.missing) && isObject(value.unresolved) && typeof value.asserted === "boolean" &&
  typeof value.state === "string" && states.has(value.state);

export const isDecisionDraft = (value: unknown): value is DecisionDraft =>
  isObject(value) && typeof value.operationId === "string" && isRequestRecord(value.request) &&
  (value.decision === "approve" || value.decision === "changes_requested") &&
  (value.previous === null || typeof value.previous === "string") && typeof value.note === "string" &&
  typeof value.state === "string" && states.has(value.state);

// A stored draft whose operation is listed with another state takes that state.
export function followListed<D extends { operationId: string; state: DraftState }>(draft: D | null,
  operations: readonly SavedOperation[]): D | null {
  if (!draft) return null;
  const listed = operations.find((o) => o.operation_id === draft.operationId);
  if (!listed || listed.state === draft.state || !states.has(listed.state)) return draft;
  return { ...draft, state: listed.state as DraftState };
}

// ---- the request draft

export const requestLimits = { repositories: 32, reason: 1024, note: 4096 } as const;

// The new draft from confirmed heads and registered repositories: the repositories the task
// declares, else those with a head; selected ones without a head marked missing, declared keys
// no registered repository has left unresolved, every reason empty.
export function newRequestDraft(operationId: string, task: HeadsTask, repositories: Repository[],
                                heads: CheckpointSummary[]): RequestDraft {
  const declared = Array.isArray(task.repository_keys) ? task.repository_keys : [];
  const hasHead = (r: Repository) => heads.some((h) => h.repository_id === r.id);
  const selected = (declared.length > 0 ? repositories.filter((r) => declared.includes(r.key)) : repositories.filter(hasHead))
    .map((r) => r.id);
  const missing: Record<string, string> = {};
  for (const id of selected) {
    const repository = repositories.find((r) => r.id === id)!;
    if (!hasHead(repository)) missing[id] = "";
  }
  const unresolved: Record<string, string> = {};
  for (const key of declared) if (!repositories.some((r) => r.key === key)) unresolved[key] = "";
  return { operationId, task, repositories, heads, selected, missing, unresolved, asserted: false, state: "editing" };
}

export const headOf = (draft: Pick<RequestDraft, "heads">, repositoryId: string) =>
  draft.heads.find((h) => h.repository_id === repositoryId) ?? null;

export const declaredBy = (draft: Pick<RequestDraft, "task">, repository: Repository) =>
  (draft.task.repository_keys ?? []).includes(repository.key);

const reasonPasses = (reason: string | undefined) =>
  checkText(normaliseLineEnds(reason ?? ""), { limit: requestLimits.reason, refuseBlank: true }) === null;

// The form's own rules; the caller adds busy, online, may request, state and task version.
export function requestFormReady(draft: RequestDraft): boolean {
  const unresolved = Object.keys(draft.unresolved);
  if (draft.selected.length < 1) return false;
  if (draft.selected.length + unresolved.length > requestLimits.repositories) return false;
  if (!draft.asserted) return false;
  for (const id of draft.selected) if (id in draft.missing && !reasonPasses(draft.missing[id])) return false;
  for (const key of unresolved) if (!reasonPasses(draft.unresolved[key])) return false;
  return true;
}

export interface SendContext {
  busy: boolean;
  online: boolean;
  mayRequest: boolean;
  taskVersion: number;
}

export const requestSendable = (draft: RequestDraft, context: SendContext) =>
  requestFormReady(draft) && !context.busy && context.online && context.mayRequest && draft.state === "editing" &&
  draft.task.version >= context.taskVersion;

export const draftPartial = (draft: RequestDraft) =>
  Object.keys(draft.unresolved).length > 0 || draft.selected.some((id) => id in draft.missing);

export function requestMutation(draft: RequestDraft): ReviewRequest {
  const scope = draft.selected.map((id) => id in draft.missing
    ? { disposition: "missing", repository_id: id, reason: normaliseLineEnds(draft.missing[id] ?? "") }
    : { disposition: "checkpoint", repository_id: id, checkpoint_id: headOf(draft, id)?.id ?? null });
  return {
    kind: "request_review",
    task_id: draft.task.id,
    task_version: draft.task.version,
    repository_scope: scope,
    unresolved_repository_keys: Object.entries(draft.unresolved)
      .map(([key, reason]) => ({ repository_key: key, reason: normaliseLineEnds(reason) })),
    expected_heads: draft.selected.map((id) => ({ repository_id: id, checkpoint_id: headOf(draft, id)?.id ?? null })),
  };
}

// ---- the decision draft

export const notePasses = (note: string) =>
  checkText(normaliseLineEnds(note), { limit: requestLimits.note }) === null;

// A note of blanks goes as null.
export const noteValue = (note: string): string | null => (note.trim() === "" ? null : normaliseLineEnds(note));

export function decisionMutation(draft: DecisionDraft): ReviewRequest {
  return {
    kind: "decide_review",
    request_id: draft.request.id,
    coverage_hash: draft.request.coverage_hash,
    expected_previous_decision: draft.previous,
    decision: draft.decision,
    note: noteValue(draft.note),
  };
}

export const decisionRecordable = (draft: DecisionDraft, flags: Flags, own: EffectiveDecision | null,
                                   selected: string | null | undefined) =>
  flags.canRecord && (own?.id ?? null) === draft.previous && notePasses(draft.note) && draft.state === "editing" &&
  draft.request.id === selected;

// ---- recording

export const recordedTexts = {
  request: "Review request recorded.",
  decision: "Decision recorded by your account.",
  thread: "Thread action recorded.",
} as const;

// The success line of a confirmed operation and the request it belongs to.
export function successOf(operation: SavedOperation): { text: string; requestId: string | null } {
  const r = operation.request;
  if (r.kind === "request_review") {
    const id = operation.receipt?.request_id;
    return { text: recordedTexts.request, requestId: typeof id === "string" ? id : null };
  }
  if (r.kind === "decide_review") {
    return { text: recordedTexts.decision, requestId: typeof r.request_id === "string" ? r.request_id : null };
  }
  return { text: recordedTexts.thread, requestId: null };
}
