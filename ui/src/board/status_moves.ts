// The per-profile store of status moves: every move of a task on a board is recorded on this
// computer before it is sent as a task edit, and reconciled with the native side's saved task
// edits, so a move whose reply was lost can be retried unchanged or abandoned. One store per
// profile identity for the life of the page, shared by every board. Main thread only.
import type { Native } from "../core/native";
import type { ProfileIdentity } from "../core/profile";
import { checkText } from "../core/text";
import type { TaskItem } from "../frame/model";

export const statuses = ["todo", "in_progress", "in_review", "blocked", "done"] as const;
export type Status = (typeof statuses)[number];

export const moveTexts = {
  unreadable: "Saved board changes could not be read. Moving tasks is paused to protect pending work.",
  noAssignee: "Open the task and choose an assignee before changing its status.",
  noReason: "Add a reason so your team knows what is blocking this task.",
  badReason: "Keep the blocked reason under 1 KB without control characters.",
  notPage: "Saved task changes could not be read.",
  repeated: "Saved task history did not advance. Refresh before moving tasks.",
  tooLarge: "Task history is too large to reconcile here. Open the task to inspect its saved changes.",
  reconcileFailed: "Saved task changes could not be read. Refresh before moving tasks.",
  notSaved: "The move could not be saved on this computer. No task change was sent.",
  notConfirmed: "The move could not be confirmed. Its original request is retained for retry.",
  notCleared: "This change could not be cleared locally. Its recovery record is retained.",
} as const;

export interface MoveRequest {
  expected_version: number;
  title: string;
  description: string;
  acceptance_criteria: string;
  assignee_user_id: string;
  status: Status;
  blocked_reason: string | null;
}

export interface MoveIntent {
  task_id: string;
  operation_id: string;
  request: MoveRequest;
}

export interface EditOperation {
  operation_id: string;
  task_id: string;
  state: "pending" | "confirmed" | "failed";
  error?: string | null;
  error_code?: string | null;
  [key: string]: unknown;
}

// The local storage the store writes; the page's, or a test's.
export interface IntentStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const storageKey = (profile: ProfileIdentity) => `torvi-status-moves:${JSON.stringify(profile)}`;

const isStatus = (value: unknown): value is Status => statuses.includes(value as Status);

// The stored intents, or none when the text cannot be trusted.
export function readIntents(text: string | null): MoveIntent[] | null {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  for (const entry of value) {
    if (entry === null || typeof entry !== "object") return null;
    const intent = entry as Partial<MoveIntent>;
    if (typeof intent.operation_id !== "string" || typeof intent.task_id !== "string") return null;
    if (!intent.request || typeof intent.request !== "object" || !isStatus(intent.request.status)) return null;
  }
  return value as MoveIntent[];
}

// The edit that moves the task, or the sentence refusing it.
export function buildMoveRequest(task: TaskItem, status: Status, reason: string):
  { ok: true; request: MoveRequest } | { ok: false; error: string } {
  if (!task.assignee_user_id) return { ok: false, error: moveTexts.noAssignee };
  if (status === "blocked") {
    if (reason.trim() === "") return { ok: false, error: moveTexts.noReason };
    const problem = checkText(reason, { limit: 1024 });
    if (problem) return { ok: false, error: moveTexts.badReason };
  }
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return {
    ok: true,
    request: {
      expected_version: task.version ?? 0,
      title: task.title,
      description: text(task.description),
      acceptance_criteria: text(task.acceptance_criteria),
      assignee_user_id: task.assignee_user_id,
      status,
      blocked_reason: status === "blocked" ? reason : null,
    },
  };
}

const settled = (operation: EditOperation) => operation.state !== "pending";
const pageLimit = 100;

export class ReadFailure {
  constructor(readonly sentence: string) {}
}

// The saved task edits that are pending or of interest, read page by page.
export async function readSavedEdits(native: Native, profile: ProfileIdentity, interest: ReadonlySet<string>):
  Promise<EditOperation[]> {
  const kept: EditOperation[] = [];
  const seenIds = new Set<string>();
  const seenCursors = new Set<number>();
  let before: number | null = null;
  for (let pages = 0; ; ++pages) {
    if (pages >= pageLimit) throw new ReadFailure(moveTexts.tooLarge);
    const reply = await native.invoke<unknown>("task_edit_operations", before === null ? { profile } : { profile, before });
    const page = reply as { operations?: unknown; next_before?: unknown } | null;
    if (!page || typeof page !== "object" || !Array.isArray(page.operations)) throw new ReadFailure(moveTexts.notPage);
    for (const operation of page.operations as EditOperation[]) {
      if (!operation || typeof operation.operation_id !== "string" || seenIds.has(operation.operation_id)) continue;
      if (operation.state === "pending" || interest.has(operation.operation_id)) {
        seenIds.add(operation.operation_id);
        kept.push(operation);
      }
    }
    const next = page.next_before;
    if (next === null || next === undefined) return kept;
    if (typeof next !== "number") throw new ReadFailure(moveTexts.notPage);
    if (seenCursors.has(next)) throw new ReadFailure(moveTexts.repeated);
    seenCursors.add(next);
    before = next;
  }
}

// Known operations with the incoming merged in; a settled one is never replaced by a pending one.
export function mergeOperations(known: readonly EditOperation[], incoming: readonly EditOperation[]): EditOperation[] {
  const merged = [...known];
  for (const operation of incoming) {
    const at = merged.findIndex((other) => other.operation_id === operation.operation_id);
    if (at < 0) merged.push(operation);
    else if (!(settled(merged[at]!) && !settled(operation))) merged[at] = operation;
  }
  return merged;
}

export class StatusMoveStore {
  revision = 0;
  intents: MoveIntent[] = [];
  operations: EditOperation[] = [];
  busy = false;
  ready = false;
  loading = false;
  error: string | null = null;
  storageError = false;
  loadGeneration = 0;
  readonly terminalIds = new Set<string>();
  private readonly listeners = new Set<() => void>();
  readonly key: string;

  constructor(private readonly native: Native, readonly profile: ProfileIdentity, private readonly storage: IntentStorage) {
    this.key = storageKey(profile);
    let text: string | null = null;
    try {
      text = storage.getItem(this.key);
    } catch {
      text = "";
    }
    const intents = readIntents(text);
    if (intents === null) {
      this.storageError = true;
      this.error = moveTexts.unreadable;
    } else {
      this.intents = intents;
    }
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    this.revision += 1;
    for (const listener of [...this.listeners]) listener();
  }

  operation(operationId: string): EditOperation | undefined {
    return this.operations.find((operation) => operation.operation_id === operationId);
  }

  async reconcile(): Promise<void> {
    if (this.storageError) return;
    const generation = ++this.loadGeneration;
    this.loading = true;
    this.ready = false;
    this.changed();
    const interest = new Set([
      ...this.intents.map((intent) => intent.operation_id),
      ...this.operations.filter((operation) => !settled(operation)).map((operation) => operation.operation_id),
    ]);
    try {
      const read = await readSavedEdits(this.native, this.profile, interest);
      if (generation !== this.loadGeneration) return;
      for (const operation of read) if (settled(operation)) this.terminalIds.add(operation.operation_id);
      const merged = mergeOperations(this.operations,
        read.filter((operation) => settled(operation) || !this.terminalIds.has(operation.operation_id)));
      const intentIds = new Set(this.intents.map((intent) => intent.operation_id));
      this.operations = merged.filter((operation) => settled(operation)
        ? intentIds.has(operation.operation_id) : !this.terminalIds.has(operation.operation_id));
      this.ready = true;
      this.error = null;
    } catch (failure) {
      if (generation !== this.loadGeneration) return;
      this.ready = false;
      this.error = failure instanceof ReadFailure ? failure.sentence
        : typeof failure === "string" ? failure : moveTexts.reconcileFailed;
    } finally {
      if (generation === this.loadGeneration) {
        this.loading = false;
        this.changed();
      }
    }
  }

  // Records and sends a move, or resends a saved one. The saved operation, or none.
  async move(intent: MoveIntent, retry = false, replaces: string | null = null): Promise<EditOperation | null> {
    if (this.busy || !this.ready || this.storageError) return null;
    if (!retry) {
      const intents = [...this.intents.filter((other) => other.operation_id !== replaces
        && other.operation_id !== intent.operation_id), intent];
      try {
        this.storage.setItem(this.key, JSON.stringify(intents));
      } catch {
        this.error = moveTexts.notSaved;
        this.changed();
        return null;
      }
      this.intents = intents;
      if (replaces) this.operations = this.operations.filter((operation) => operation.operation_id !== replaces);
    }
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      const reply = retry
        ? await this.native.invoke<EditOperation>("retry_task_edit", { profile: this.profile, operationId: intent.operation_id })
        : await this.native.invoke<EditOperation>("update_task", {
          profile: this.profile, taskId: intent.task_id, operationId: intent.operation_id, request: intent.request,
        });
      if (settled(reply)) this.terminalIds.add(reply.operation_id);
      this.operations = mergeOperations(this.operations, [reply]);
      return reply;
    } catch (failure) {
      this.error = moveTexts.notConfirmed;
      this.busy = false;
      this.changed();
      await this.reconcile();
      // A reconcile that went well clears the error; the move still was not confirmed.
      if (this.error === null) this.error = moveTexts.notConfirmed;
      return null;
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  // Forgets a settled move; its recovery record stays when it cannot be written.
  clearIntent(operationId: string): boolean {
    const operation = this.operation(operationId);
    if (!operation || !settled(operation)) return false;
    const intents = this.intents.filter((intent) => intent.operation_id !== operationId);
    try {
      this.storage.setItem(this.key, JSON.stringify(intents));
    } catch {
      this.storageError = true;
      this.ready = false;
      this.error = moveTexts.notCleared;
      this.changed();
      return false;
    }
    this.intents = intents;
    this.operations = this.operations.filter((other) => other.operation_id !== operationId);
    this.changed();
    return true;
  }
}

const registry = new Map<string, StatusMoveStore>();

// The store of this profile, made on first use and kept for the life of the page.
export function statusMoveStore(native: Native, profile: ProfileIdentity,
                                storage: IntentStorage = globalThis.localStorage): StatusMoveStore {
  const key = storageKey(profile);
  let store = registry.get(key);
  if (!store) {
    store = new StatusMoveStore(native, profile, storage);
    registry.set(key, store);
  }
  return store;
}
