// The Features & releases screen's state and its calls to the release commands: the saved
// operations, the list, the open group's detail with its comments, the mutation step shared by
// the dialogs and the discussion, and the comment drafts. One per screen (and so per profile);
// results that arrive after the screen left are dropped. Main thread only.
import { failureText } from "../core/failures";
import { newOperationId } from "../core/labels";
import type { Native } from "../core/native";
import type { ProfileIdentity } from "../core/profile";
import {
  appendList, emptyPage, mergeComments, mergeList, type Cached, type CommentDraft, type Detail, type GroupComment,
  type GroupItem, type GroupMutation, type Page, type SavedOperation,
} from "./model";
import { releaseTexts } from "./texts";

// What the store reads of the frame at each call.
export interface Environment {
  profile: ProfileIdentity | null;
  available: boolean;
  connection: string;
}

export type DialogMode = "create" | "edit" | "add" | "task";

export interface DialogRequest {
  mode: DialogMode;
  // For "task": the task and its wanted disposition.
  taskId?: string;
  disposition?: "planned" | "deferred" | "removed";
  recovered?: GroupMutation | null;
  opener: Element | null;
  token: number;
}

export interface ScreenState {
  list: Page<GroupItem>;
  listLoading: boolean;
  newGroups: boolean;
  replaceNext: boolean;
  search: string;
  selected: string | null;
  detail: Detail | null;
  detailLoading: boolean;
  comments: Page<GroupComment>;
  stale: boolean;
  queryError: string | null;
  error: string | null;
  busy: boolean;
  operations: SavedOperation[];
  operationsNext: number | null;
  drafts: Record<string, CommentDraft>;
  refreshCount: number;
  detailCaughtUp: number;
  dialog: DialogRequest | null;
}

export const freshScreenState = (): ScreenState => ({
  list: emptyPage(),
  listLoading: false,
  newGroups: false,
  replaceNext: true,
  search: "",
  selected: null,
  detail: null,
  detailLoading: false,
  comments: emptyPage(),
  stale: false,
  queryError: null,
  error: null,
  busy: false,
  operations: [],
  operationsNext: null,
  drafts: {},
  refreshCount: 0,
  detailCaughtUp: -1,
  dialog: null,
});

export function canRead(env: Environment): boolean {
  return env.available && env.profile !== null && env.connection !== "unauthorized" && env.connection !== "disconnected";
}

export function canWrite(env: Environment, busy: boolean): boolean {
  return env.available && env.profile !== null && env.connection === "online" && !busy;
}

interface OperationPage {
  operations: SavedOperation[];
  next_before: number | null;
}

function pageOf(reply: unknown): OperationPage {
  if (Array.isArray(reply)) return { operations: reply as SavedOperation[], next_before: null };
  const page = (reply ?? {}) as Partial<OperationPage>;
  return { operations: Array.isArray(page.operations) ? page.operations : [], next_before: page.next_before ?? null };
}

// The result of loading saved operations: whether the page loaded, and the looked-up one.
export interface OperationsLoad {
  loaded: boolean;
  found: SavedOperation | null;
}

export class ReleasesStore {
  private current: ScreenState = freshScreenState();
  private readonly listeners = new Set<() => void>();
  private closed = false;
  private detailRequest = 0;
  private dialogToken = 0;

  constructor(private readonly native: Native, private readonly env: () => Environment) {}

  get state(): ScreenState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  close(): void {
    this.closed = true;
  }

  set(change: Partial<ScreenState>): void {
    if (this.closed) return;
    this.current = { ...this.current, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  // A change only the component showing it needs yet (a search as it is typed): no one is told.
  keep(change: Partial<ScreenState>): void {
    if (!this.closed) this.current = { ...this.current, ...change };
  }

  canRead(): boolean {
    return canRead(this.env());
  }

  canWrite(): boolean {
    return canWrite(this.env(), this.current.busy);
  }

  private profile(): ProfileIdentity | null {
    return this.env().profile;
  }

  // The saved operations: the page first, then the ones held before that it lacks. A looked-up
  // id missing from the page is asked for on its own.
  async loadOperations(lookup: string | null = null, before: number | null = null): Promise<OperationsLoad> {
    const profile = this.profile();
    if (!profile || !this.canRead()) return { loaded: false, found: null };
    try {
      const page = pageOf(await this.native.invoke("release_operations_page",
        before === null ? { profile } : { profile, before }));
      if (this.closed) return { loaded: false, found: null };
      const operations = [...page.operations];
      let found = lookup ? operations.find((operation) => operation.operation_id === lookup) ?? null : null;
      if (lookup && !found) {
        const one = await this.native.invoke<SavedOperation | null>("release_operation", { profile, operationId: lookup });
        if (this.closed) return { loaded: false, found: null };
        if (one) {
          operations.push(one);
          found = one;
        }
      }
      const inPage = new Set(operations.map((operation) => operation.operation_id));
      this.set({
        operations: [...operations, ...this.current.operations.filter((operation) => !inPage.has(operation.operation_id))],
        operationsNext: page.next_before,
      });
      return { loaded: true, found };
    } catch (failure) {
      this.set({ error: failureText(failure, "releases") });
      return { loaded: false, found: null };
    }
  }

  async loadList(): Promise<void> {
    const profile = this.profile();
    if (!profile || !this.canRead()) return;
    this.set({ listLoading: true });
    try {
      const reply = await this.native.invoke<Cached<Page<GroupItem>>>("release_query", {
        profile, query: { kind: "list", before: null, watermark: null },
      });
      if (this.closed) return;
      const change: Partial<ScreenState> = { stale: reply.stale, queryError: reply.error, listLoading: false };
      if (reply.data) {
        const merged = mergeList(this.current.list, reply.data, this.current.replaceNext);
        change.list = merged.list;
        change.newGroups = this.current.replaceNext ? false : this.current.newGroups || merged.newGroups;
      }
      change.replaceNext = false;
      this.set(change);
    } catch (failure) {
      this.set({ error: failureText(failure, "releases"), listLoading: false, replaceNext: false });
    }
    await this.loadOperations();
  }

  async loadMore(): Promise<void> {
    const profile = this.profile();
    if (!profile || !this.canRead() || this.current.listLoading) return;
    this.set({ listLoading: true });
    try {
      const held = this.current.list;
      const reply = await this.native.invoke<Cached<Page<GroupItem>>>("release_query", {
        profile, query: { kind: "list", before: held.next_before, watermark: held.watermark },
      });
      if (this.closed) return;
      this.set({
        listLoading: false,
        stale: reply.stale,
        queryError: reply.error,
        ...(reply.data ? { list: appendList(this.current.list, reply.data) } : {}),
      });
    } catch (failure) {
      this.set({ error: failureText(failure, "releases"), listLoading: false });
    }
  }

  // "Show new groups" and "Refresh": the next load replaces the held list.
  refreshList(): void {
    this.set({ newGroups: false, replaceNext: true });
    void this.loadList();
  }

  open(groupId: string): void {
    const other = this.current.detail && this.current.detail.release.id !== groupId;
    this.set({
      selected: groupId,
      error: null,
      ...(other ? { detail: null, comments: emptyPage() } : {}),
    });
  }

  back(): void {
    this.set({ selected: null, error: null });
  }

  async loadDetail(): Promise<void> {
    const profile = this.profile();
    const groupId = this.current.selected;
    if (!profile || !groupId || !this.canRead()) return;
    const request = ++this.detailRequest;
    const refresh = this.current.refreshCount;
    this.set({ detailLoading: true });
    try {
      const reply = await this.native.invoke<Cached<Detail>>("release_query", {
        profile, query: { kind: "detail", release_id: groupId, plan_version: null },
      });
      if (this.closed || request !== this.detailRequest) return;
      const change: Partial<ScreenState> = { stale: reply.stale, queryError: reply.error, detailLoading: false };
      const detail = reply.data;
      if (detail) {
        const heldComments = this.current.comments;
        const sameGroup = this.current.detail?.release.id === groupId;
        const comments = sameGroup
          ? await this.backfill(profile, groupId, detail, heldComments.items)
          : { items: detail.comments, next_before: detail.next_comments_before, stale: false, error: null };
        if (this.closed || request !== this.detailRequest) return;
        if (comments.stale) change.stale = true;
        if (comments.error) change.queryError = comments.error;
        change.detail = detail;
        change.comments = {
          items: mergeComments(sameGroup ? heldComments.items : [], comments.items),
          next_before: comments.next_before,
          watermark: detail.watermark,
        };
        change.detailCaughtUp = refresh;
      }
      this.set(change);
    } catch (failure) {
      if (request === this.detailRequest) this.set({ error: failureText(failure, "releases"), detailLoading: false });
    }
  }

  // The reply's first comment page, then older pages until the oldest held comment is reached,
  // there are no more, or a page's cursor does not advance.
  private async backfill(profile: ProfileIdentity, groupId: string, detail: Detail, held: readonly GroupComment[]) {
    let items = [...detail.comments];
    let next = detail.next_comments_before;
    let stale = false;
    let error: string | null = null;
    const oldestHeld = held.length > 0 ? Math.min(...held.map((comment) => comment.sequence)) : null;
    const oldest = () => (items.length > 0 ? Math.min(...items.map((comment) => comment.sequence)) : Infinity);
    while (oldestHeld !== null && next !== null && oldestHeld < oldest()) {
      const reply = await this.native.invoke<Cached<Page<GroupComment>>>("release_query", {
        profile, query: { kind: "comments", release_id: groupId, before: next, watermark: detail.watermark },
      });
      if (this.closed) break;
      stale ||= reply.stale;
      if (reply.error) error = reply.error;
      if (!reply.data) break;
      items = mergeComments(items, reply.data.items);
      const advanced = reply.data.next_before !== null && reply.data.next_before < next;
      next = reply.data.next_before;
      if (!advanced) break;
    }
    return { items, next_before: next, stale, error };
  }

  async loadOlderComments(): Promise<number> {
    const profile = this.profile();
    const groupId = this.current.selected;
    const held = this.current.comments;
    if (!profile || !groupId || held.next_before === null || this.current.busy) return 0;
    this.set({ busy: true });
    try {
      const reply = await this.native.invoke<Cached<Page<GroupComment>>>("release_query", {
        profile, query: { kind: "comments", release_id: groupId, before: held.next_before, watermark: held.watermark },
      });
      if (this.closed || this.current.selected !== groupId) return 0;
      const change: Partial<ScreenState> = { stale: reply.stale, queryError: reply.error };
      let added = 0;
      if (reply.data) {
        const before = this.current.comments.items.length;
        const items = mergeComments(this.current.comments.items, reply.data.items);
        added = items.length - before;
        change.comments = { items, next_before: reply.data.next_before, watermark: reply.data.watermark ?? held.watermark };
      }
      this.set(change);
      return added;
    } catch (failure) {
      this.set({ error: failureText(failure, "releases") });
      return 0;
    } finally {
      this.set({ busy: false });
    }
  }

  // The mutation step of the dialogs and the discussion: the saved operation as answered, or
  // nothing when the outcome is unknown.
  async mutate(request: GroupMutation, operationId: string): Promise<SavedOperation | null> {
    const profile = this.profile();
    if (!profile || !this.canWrite()) return null;
    this.set({ busy: true, error: null });
    try {
      const reply = await this.native.invoke<SavedOperation>("mutate_release", { profile, request, operationId });
      if (this.closed) return null;
      await this.loadOperations();
      if (reply.state !== "confirmed") {
        this.set({ error: reply.error || releaseTexts.outcomeNeedsConfirmation });
      } else {
        this.set({ refreshCount: this.current.refreshCount + 1 });
      }
      return reply;
    } catch (failure) {
      if (this.closed) return null;
      const sentence = failureText(failure, "releases");
      this.set({ error: sentence });
      const loaded = await this.loadOperations(operationId);
      if (this.closed) return null;
      if (loaded.found) {
        if (loaded.found.state === "confirmed") this.set({ refreshCount: this.current.refreshCount + 1 });
        return loaded.found;
      }
      if (loaded.loaded) return { operation_id: operationId, state: "failed", request, error: sentence };
      return null;
    } finally {
      this.set({ busy: false });
    }
  }

  async retry(operationId: string): Promise<void> {
    const profile = this.profile();
    if (!profile || !this.canWrite()) return;
    this.set({ busy: true, error: null });
    try {
      const reply = await this.native.invoke<SavedOperation>("retry_release_operation", { profile, operationId });
      if (this.closed) return;
      await this.loadOperations();
      if (reply.state === "confirmed") {
        this.clearDraftOf(operationId);
        this.set({ refreshCount: this.current.refreshCount + 1 });
      } else {
        this.set({ error: reply.error || releaseTexts.stillNeedsConfirmation });
      }
    } catch (failure) {
      this.set({ error: failureText(failure, "releases") });
    } finally {
      this.set({ busy: false });
    }
  }

  draft(groupId: string): CommentDraft | undefined {
    return this.current.drafts[groupId];
  }

  setDraft(groupId: string, draft: CommentDraft): void {
    this.set({ drafts: { ...this.current.drafts, [groupId]: draft } });
  }

  // A draft as it is typed: only the composer shows it, so no one is told.
  keepDraft(groupId: string, draft: CommentDraft): void {
    this.current = { ...this.current, drafts: { ...this.current.drafts, [groupId]: draft } };
  }

  // The draft that carried a confirmed operation is emptied and takes a new operation id.
  clearDraftOf(operationId: string): void {
    const entry = Object.entries(this.current.drafts).find(([, draft]) => draft.operationId === operationId);
    if (!entry) return;
    this.setDraft(entry[0], { ...entry[1], body: "", submitted: false, operationId: newOperationId() });
  }

  // A saved failed operation brought back into its draft or dialog.
  editSaved(operation: SavedOperation, opener: Element | null): void {
    const request = operation.request;
    if (request.kind === "comment") {
      this.open(request.release_id);
      this.setDraft(request.release_id, {
        body: request.body,
        plan: request.plan_version,
        taskId: request.task_id,
        taskVersion: request.task_version,
        operationId: newOperationId(),
        submitted: false,
      });
      return;
    }
    if (request.kind === "update_plan") this.open(request.release_id);
    this.openDialog({ mode: request.kind === "import_plan" ? "create" : "edit", recovered: request, opener });
  }

  openDialog(request: Omit<DialogRequest, "token">): void {
    this.set({ dialog: { ...request, token: ++this.dialogToken } });
  }

  closeDialog(): void {
    this.set({ dialog: null });
  }
}

