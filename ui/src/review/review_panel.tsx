// The Review tab's "Code review" panel of one task and profile: it reads the task's published
// checkpoints, lets the reader open one immutable checkpoint (kept in a small cache), jumps to
// the code of a stored comment, and lists the saved review operations. It is rebuilt whenever
// the profile or the task changes, so nothing of one shows under the other.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { shortDateTime } from "../core/dates";
import { failureText } from "../core/failures";
import { bringIntoView, focusIsNowhere } from "../core/focus";
import { accountLabel, newOperationId } from "../core/labels";
import { entrance, motion } from "../core/motion";
import type { Native } from "../core/native";
import { profileIdentity, type ProfileIdentity } from "../core/profile";
import { useRefState } from "../core/ref_state";
import { useScope } from "../core/scoped";
import { counter, type ClientView } from "../core/view";
import type { TaskItem } from "../frame/model";
import { CodeSharingDialog } from "../sharing/code_sharing";
import type { ReviewSource, SavedOperation as SharingOperation } from "../sharing/model";
import { runSharingAction, SharingSources, type SharingPanel } from "../sharing/sharing_sources";
import {
  applyFirstHistoryPage, appendHistoryPage, cached, comparisonOf, dropCheckpoint, emptyHistory, isSummary,
  originalMatches, readHistoryPage, readSelection, selectionKey, short, storeCheckpoint, summaries,
  writeSelection, type CheckpointCache, type CheckpointSummary, type CodeAnchor, type History, type LoadedCheckpoint,
  type Snapshot,
} from "./checkpoints";
import { commentRequest, commentTexts, restoredDraft, settleDrafts } from "./code_comment";
import type { CommentDraft, LinePoint, SelectionState } from "./diff_selection";
import { DiffView, type CodeScroll, type OriginalRange } from "./diff_view";
import { applyPage, emptyList, listTexts, putFirst, readPage, type OperationList } from "./operation_lists";
import { isSavedOperation, operationTexts, type SavedOperation } from "./operations";
import { retryOperation, submitOperation, type PanelActions } from "./panel_actions";
import { readIntents, writeIntent } from "./registration_intents";
import type { RequestView } from "./request_rules";
import { RequestsSection } from "./requests_section";
import { panelSaved, SavedRegistrations, SavedReviewOperations } from "./saved_operations";
import { panelTexts } from "./texts";

export interface OriginalRequest {
  id: string;
  anchor: CodeAnchor;
}

export interface Evidence {
  checkpointId: string;
  repositoryId: string;
  fileIndex: number | null;
  comparison: string;
}

export interface ReviewPanelProps {
  native: Native;
  view: ClientView;
  task: TaskItem;
  // The Review tab of this task shows.
  active: boolean;
  original: OriginalRequest | null;
  onReturnToComment: () => void;
  onEvidence: (evidence: Evidence | null) => void;
  codeScroll?: CodeScroll | undefined;
}

type ReadKind = "heads" | "history" | "sources" | "registrations" | "checkpoint" | "operations";
type StaleKind = "heads" | "history" | "checkpoint";

export interface PanelState {
  selection: string | null | undefined;
  heads: CheckpointSummary[];
  history: History;
  sources: ReviewSource[];
  operations: OperationList;
  registrations: OperationList;
  readingId: string | null;
  comparison: string;
  fileIndex: number;
  cache: CheckpointCache;
  errors: Partial<Record<ReadKind, string | undefined>>;
  stale: Partial<Record<StaleKind, boolean>>;
  failedId: string | null;
  actionError: string | null;
  status: string | null;
  busy: boolean;
  // A sharing action runs: what changes meanwhile is kept, and shows together when it ends.
  holding: boolean;
  // The operation the last sharing action recorded, for the requests section's saved actions.
  shared: SavedOperation | null;
  loading: boolean;
  reload: number;
  arriving: string | null;
  // The original-code request last handled, and whether its code is still to be focused.
  handledRequest: string | null;
  focusOriginal: boolean;
  // The sharing setup: shown, playing its closing, or not mounted.
  sharing: "open" | "closing" | null;
  // Code comment drafts by checkpoint, comparison and file, the fixed end of a range being
  // extended, and the line-number button in the tab order.
  drafts: Readonly<Record<string, CommentDraft>>;
  anchor: LinePoint | null;
  focused: LinePoint | null;
}

const errorOrder: readonly ReadKind[] = ["heads", "history", "sources", "registrations", "checkpoint", "operations"];

interface QueryReply { data?: unknown; stale?: unknown; error?: unknown }

const readReply = (reply: unknown): QueryReply | null =>
  reply && typeof reply === "object" && (reply as QueryReply).data !== undefined && (reply as QueryReply).data !== null
    ? (reply as QueryReply) : null;

const replyError = (reply: QueryReply): string | undefined => (typeof reply.error === "string" ? reply.error : undefined);

function readLoaded(data: unknown): LoadedCheckpoint | null {
  if (!data || typeof data !== "object") return null;
  const d = data as { checkpoint?: unknown; snapshot?: unknown };
  if (!isSummary(d.checkpoint) || !d.snapshot || typeof d.snapshot !== "object") return null;
  return { checkpoint: d.checkpoint, snapshot: d.snapshot as Snapshot };
}

// One option of the history selector.
export function historyOption(item: CheckpointSummary, userId: string | null): string {
  let label = `${short(item.head_revision)} · ${item.file_count ?? 0} files · +${item.additions ?? 0} −${item.deletions ?? 0}`;
  const time = shortDateTime(item.created_at);
  if (time) label += ` · ${time}`;
  if (typeof item.publisher_user_id === "string") label += ` · ${accountLabel(item.publisher_user_id, userId)}`;
  return label;
}

function initialState(identity: ProfileIdentity | null, taskId: string): PanelState {
  return {
    selection: identity ? readSelection(selectionKey(identity, taskId)) : undefined,
    heads: [],
    history: emptyHistory(),
    sources: [],
    operations: emptyList(),
    registrations: { items: identity ? readIntents(identity) : [], nextBefore: null },
    readingId: null,
    comparison: "task",
    fileIndex: 0,
    cache: [],
    errors: {},
    stale: {},
    failedId: null,
    actionError: null,
    status: null,
    busy: false,
    holding: false,
    shared: null,
    loading: false,
    reload: 0,
    arriving: null,
    handledRequest: null,
    focusOriginal: false,
    sharing: null,
    drafts: {},
    anchor: null,
    focused: null,
  };
}

export function ReviewPanel(props: ReviewPanelProps) {
  const { native, view, task } = props;
  const identity = profileIdentity(view);
  const connection = view.connection;
  const readable = !!identity && native.available && connection !== "unauthorized" && connection !== "disconnected";
  const scope = useScope();
  const [state, update, keep] = useRefState<PanelState>(() => initialState(identity, task.id));
  const s = state.current;
  const latest = useRef({ props, readable, identity });
  latest.current = { props, readable, identity };
  const mayAct = () => latest.current.readable && latest.current.props.view.connection === "online" && !state.current!.busy;
  const owner = view.role === "owner";
  const assignee = !!task.assignee_user_id && task.assignee_user_id === view.user_id;
  const mayShare = mayAct() && (owner || assignee);

  const loads = useRef(0);
  const checkpointLoads = useRef(0);
  const groupRef = useRef<HTMLDivElement>(null);
  const originalRef = useRef<HTMLDivElement>(null);
  const detailRef = useRef<HTMLDivElement>(null);
  const newerFocus = useRef<{ id: string; from: Element | null } | null>(null);
  const sharingRef = useRef<HTMLButtonElement>(null);
  const [requestView, setRequestView] = useState<RequestView | null>(null);

  // While a sharing action runs, what changes the panel is held back and shown with the action's
  // end, in one render: each read, and the requests section's, would otherwise move the list of
  // sources in turn, under the pointer of whoever just pressed one of its buttons. (Held apart
  // from the state, as any render meanwhile, a new view for one, would show a kept change.)
  const held = useRef<Parameters<typeof update>[0][]>([]);
  const show: typeof update = (change) => {
    if (state.current!.holding) held.current.push(change);
    else update(change);
  };
  const endHold = () => {
    for (const change of held.current.splice(0)) keep(change);
    update({ busy: false, holding: false });
  };
  const setError = (kind: ReadKind, text: string | undefined) =>
    show((now) => ({ errors: { ...now.errors, [kind]: text } }));

  const select = (selection: string | null | undefined) => {
    if (identity) writeSelection(selectionKey(identity, task.id), selection);
    update({ selection });
  };

  // Recording an operation: registrations into the stored intents and their list, every one
  // first in the operation list; a confirmed one reloads what it changed (`reload`: through the
  // reload counter, else the caller reads again itself).
  const record = (operation: SavedOperation, reload = true) => {
    const who = latest.current.identity;
    if (operation.request.kind === "register_repository") {
      if (who) writeIntent(who, operation);
      show((now) => ({ registrations: { ...now.registrations, items: putFirst(now.registrations.items, operation) } }));
    }
    show((now) => ({
      operations: { ...now.operations, items: putFirst(now.operations.items, operation) },
      reload: operation.state === "confirmed" && reload ? now.reload + 1 : now.reload,
      drafts: settleDrafts(now.drafts, operation, newOperationId),
    }));
  };

  const actions = (): PanelActions => {
    const token = scope.token;
    return {
      native,
      identity: latest.current.identity,
      taskId: task.id,
      mayAct,
      setBusy: (busy) => update({ busy }),
      setError: (text) => update({ actionError: text }),
      record,
      current: () => scope.current(token),
    };
  };

  // `fresh` tells whether the load that asked is still the newest.
  const loadOperations = async (older: boolean, fresh: () => boolean = () => true) => {
    const who = latest.current.identity;
    if (!who) return;
    const before = older ? state.current!.operations.nextBefore : null;
    const reply = await scope.call<unknown>(native, "review_operations_page", { profile: who, taskId: task.id, before });
    if (!reply.current || !fresh()) return;
    const page = "value" in reply ? readPage(reply.value) : null;
    if (!page) {
      setError("operations", "failure" in reply ? failureText(reply.failure, "draft") : listTexts.operations);
      return;
    }
    setError("operations", undefined);
    show((now) => ({ operations: applyPage(now.operations, page, older) }));
  };

  const loadRegistrations = async (older: boolean, fresh: () => boolean = () => true) => {
    const who = latest.current.identity;
    if (!who) return;
    const before = older ? state.current!.registrations.nextBefore : null;
    const reply = await scope.call<unknown>(native, "review_registration_operations_page", { profile: who, before });
    if (!reply.current || !fresh()) return;
    const page = "value" in reply ? readPage(reply.value) : null;
    if (!page) {
      setError("registrations", "failure" in reply ? failureText(reply.failure, "draft") : listTexts.registrations);
      return;
    }
    const registrations = page.operations.filter((o) => o.request.kind === "register_repository");
    for (const operation of registrations) writeIntent(who, operation);
    setError("registrations", undefined);
    show((now) => ({ registrations: applyPage(now.registrations, { ...page, operations: registrations }, older) }));
  };

  // The five reads; `newestLoad` settles once each read of the newest load has answered.
  const newestLoad = useRef<Promise<unknown>>(Promise.resolve());
  const readAll = (who: ProfileIdentity) => {
    const load = ++loads.current;
    const fresh = () => loads.current === load;
    const query = (q: Record<string, unknown>) => scope.call<unknown>(native, "review_query", { profile: who, query: q });
    newestLoad.current = Promise.all([(async () => {
      const reply = await query({ kind: "heads", task_id: task.id });
      if (!reply.current || !fresh()) return;
      if ("failure" in reply) return setError("heads", failureText(reply.failure, "draft"));
      const heads = readReply(reply.value);
      if (!heads) return setError("heads", panelTexts.headsUnavailable);
      show((now) => ({
        heads: summaries((heads.data as { items?: unknown }).items),
        stale: { ...now.stale, heads: heads.stale === true },
        errors: { ...now.errors, heads: replyError(heads) },
      }));
    })(), (async () => {
      const reply = await query({ kind: "task", task_id: task.id });
      if (!reply.current || !fresh()) return;
      if ("failure" in reply) return setError("history", failureText(reply.failure, "draft"));
      const found = readReply(reply.value);
      const page = found ? readHistoryPage(found.data) : null;
      if (!found || !page) return setError("history", panelTexts.historyUnavailable);
      show((now) => ({
        history: applyFirstHistoryPage(now.history, page),
        stale: { ...now.stale, history: found.stale === true },
        errors: { ...now.errors, history: replyError(found) },
      }));
    })(), (async () => {
      const reply = await scope.call<{ sources?: unknown }>(native, "review_sources", { profile: who, taskId: task.id });
      if (!reply.current || !fresh()) return;
      if ("failure" in reply) return setError("sources", failureText(reply.failure, "draft"));
      const sources = reply.value?.sources;
      show((now) => ({
        sources: Array.isArray(sources) ? (sources as ReviewSource[]) : [], errors: { ...now.errors, sources: undefined },
      }));
    })(), loadOperations(false, fresh), loadRegistrations(false, fresh)]);
  };

  // Again on every review change, connection change and reload.
  const reviewRevision = counter(view, "review_revision");
  useEffect(() => {
    if (!readable || !props.active || !identity) return;
    readAll(identity);
  }, [readable, props.active, reviewRevision, connection, s.reload]);

  // Reading a checkpoint not yet cached, or again after a failed read.
  const reading = s.readingId;
  const inCache = !!cached(s.cache, reading);
  useEffect(() => {
    if (!readable || !props.active || !identity || !reading) return;
    if (inCache && state.current!.failedId !== reading) return;
    const load = ++checkpointLoads.current;
    update({ loading: true });
    void (async () => {
      const reply = await scope.call<unknown>(native, "review_query",
        { profile: identity, query: { kind: "checkpoint", checkpoint_id: reading } });
      if (!reply.current || checkpointLoads.current !== load) return;
      const failed = (text: string) => update((now) => ({
        loading: false, failedId: reading, errors: { ...now.errors, checkpoint: text },
      }));
      if ("failure" in reply) return failed(failureText(reply.failure, "draft"));
      const found = readReply(reply.value);
      const loaded = found ? readLoaded(found.data) : null;
      if (!found || !loaded) return failed(panelTexts.checkpointUnavailable);
      update((now) => ({
        loading: false,
        failedId: null,
        cache: storeCheckpoint(now.cache, reading, loaded),
        stale: { ...now.stale, checkpoint: found.stale === true },
        errors: { ...now.errors, checkpoint: replyError(found) },
      }));
    })();
  }, [readable, props.active, reading, inCache, connection, s.reload]);

  const open = (checkpointId: string, comparison = "task", fileIndex = 0) => {
    update({ readingId: checkpointId, comparison, fileIndex, arriving: checkpointId });
  };

  // A new original-code request opens its anchor's checkpoint, comparison and file.
  const original = props.original;
  useEffect(() => {
    if (!props.active || !original || original.id === state.current!.handledRequest) return;
    const anchor = original.anchor;
    if (typeof anchor.checkpoint_id !== "string") {
      update({ handledRequest: original.id, focusOriginal: true });
      return;
    }
    update({
      handledRequest: original.id,
      focusOriginal: true,
      readingId: anchor.checkpoint_id,
      comparison: comparisonOf(anchor),
      fileIndex: Number.isInteger(anchor.file_index) ? (anchor.file_index as number) : -1,
      arriving: anchor.checkpoint_id,
    });
  }, [props.active, original?.id]);

  const originalShown = !!original && original.anchor.checkpoint_id === reading && s.handledRequest === original.id;
  const loadedEntry = cached(s.cache, reading);
  const matches = originalShown && !!loadedEntry && originalMatches(original!.anchor, loadedEntry, task.id);
  const showsLoading = !!reading && (!loadedEntry || s.failedId === reading) && s.loading;
  const originalUnavailable = originalShown && !showsLoading && (s.failedId === reading || (!!loadedEntry && !matches));
  const shown: LoadedCheckpoint | null = loadedEntry && (!originalShown || matches) ? loadedEntry : null;

  // The code of the original comment, or the block that says it cannot be shown, takes focus.
  useLayoutEffect(() => {
    if (!s.focusOriginal || !props.active) return;
    if (originalUnavailable && originalRef.current) {
      update({ focusOriginal: false });
      originalRef.current.focus({ preventScroll: true });
      bringIntoView(originalRef.current);
      return;
    }
    if (matches && s.comparison === comparisonOf(original!.anchor) && s.fileIndex === original!.anchor.file_index) {
      const side = original!.anchor.side === "old" ? "old" : "new";
      const line = detailRef.current?.querySelector<HTMLElement>(
        `[data-line-side="${side}"][data-line-number="${String(original!.anchor.line_start)}"]`);
      if (line) {
        update({ focusOriginal: false });
        line.focus({ preventScroll: true });
        bringIntoView(line, { horizontal: true });
      }
    }
  });

  // A newly opened checkpoint rises into place once, unless motion is reduced.
  const shownId = shown?.checkpoint.id ?? null;
  useLayoutEffect(() => {
    if (!shownId || s.arriving !== shownId || !detailRef.current) return;
    update({ arriving: null });
    motion().animate(detailRef.current, [
      { opacity: 0.65, transform: "translateY(3px)" },
      { opacity: 1, transform: "none" },
    ], { duration: 180, easing: entrance });
  }, [shownId, s.arriving]);

  // The newer head, once shown, takes focus unless the reader moved it meanwhile.
  useLayoutEffect(() => {
    const wanted = newerFocus.current;
    if (!wanted || wanted.id !== shownId || !groupRef.current) return;
    newerFocus.current = null;
    const active = document.activeElement;
    if (active === wanted.from || focusIsNowhere() || (wanted.from && !wanted.from.isConnected)) {
      groupRef.current.focus({ preventScroll: true });
      bringIntoView(groupRef.current);
    }
  }, [shownId]);

  // The frame learns what is being read, for its inspector.
  const evidenceKey = shown ? JSON.stringify([shown.checkpoint.id, shown.checkpoint.repository_id, s.fileIndex, s.comparison]) : null;
  const reported = useRef<string | null>(null);
  useEffect(() => {
    if (reported.current === evidenceKey) return;
    reported.current = evidenceKey;
    if (!shown) {
      props.onEvidence(null);
      return;
    }
    props.onEvidence({
      checkpointId: shown.checkpoint.id,
      repositoryId: String(shown.checkpoint.repository_id ?? ""),
      fileIndex: s.fileIndex >= 0 ? s.fileIndex : null,
      comparison: s.comparison,
    });
  }, [evidenceKey]);

  const retryOriginal = () => {
    if (!reading) return;
    update((now) => ({ cache: dropCheckpoint(now.cache, reading), failedId: null, focusOriginal: true, reload: now.reload + 1 }));
  };

  const loadOlder = async () => {
    const who = latest.current.identity;
    const asked = state.current!.history;
    if (!who || state.current!.busy || asked.nextBefore === null || asked.nextBefore === undefined) return;
    update({ busy: true });
    const reply = await scope.call<unknown>(native, "review_query", {
      profile: who, query: { kind: "task", task_id: task.id, before: asked.nextBefore, watermark: asked.watermark },
    });
    if (!reply.current) return;
    update({ busy: false });
    if ("failure" in reply) return setError("history", failureText(reply.failure, "draft"));
    const found = readReply(reply.value);
    const page = found ? readHistoryPage(found.data) : null;
    if (!found || !page) return setError("history", panelTexts.historyUnavailable);
    update((now) => ({
      history: appendHistoryPage(now.history, asked, page),
      stale: { ...now.stale, history: found.stale === true },
      errors: { ...now.errors, history: replyError(found) },
    }));
  };

  const retrySaved = (operation: SavedOperation) => void retryOperation(actions(), operation);
  // Opens a saved comment's range with its draft restored.
  const openRange = (operation: SavedOperation) => {
    const restored = restoredDraft(operation, newOperationId);
    if (!restored) return;
    const { key, draft } = restored;
    update((now) => ({ drafts: { ...now.drafts, [key]: draft } }));
    open(draft.checkpointId, draft.comparison, draft.fileIndex);
  };

  const taskVersion = typeof task.version === "number" ? task.version : 0;
  const editDraft = (key: string, change: Partial<CommentDraft>) => update((now) => {
    const draft = now.drafts[key];
    return draft ? { drafts: { ...now.drafts, [key]: { ...draft, ...change } } } : {};
  });

  // The composer shows the body it holds: typing renders the composer alone.
  const keepBody = (key: string, body: string) => keep((now) => {
    const draft = now.drafts[key];
    return draft ? { drafts: { ...now.drafts, [key]: { ...draft, body } } } : {};
  });

  const postComment = async (key: string): Promise<SavedOperation | null> => {
    const now = state.current!;
    const draft = now.drafts[key];
    const version = typeof latest.current.props.task.version === "number" ? latest.current.props.task.version : 0;
    if (!draft || !now.readingId || draft.submitted || !mayAct() || draft.taskVersion !== version) return null;
    editDraft(key, { submitted: true });
    return submitOperation(actions(), commentRequest(draft, task.id), draft.operationId);
  };

  // Asks the native side about every submitted draft; one it does not keep is recorded as a
  // pending operation, so its retry replays the draft's request under the same id.
  const reconcile = async () => {
    const who = latest.current.identity;
    if (!who || state.current!.busy) return;
    const token = scope.token;
    update({ busy: true, actionError: null });
    try {
      for (const draft of Object.values(state.current!.drafts).filter((d) => d.submitted)) {
        try {
          const reply = await native.invoke("review_operation", { profile: who, taskId: task.id, operationId: draft.operationId });
          if (!scope.current(token)) return;
          record(isSavedOperation(reply) ? reply : {
            operation_id: draft.operationId, state: "pending", request: commentRequest(draft, task.id),
            error: operationTexts.notKept,
          });
        } catch (failure) {
          if (!scope.current(token)) return;
          update({ actionError: failureText(failure, "draft") });
        }
      }
    } finally {
      if (scope.current(token)) update({ busy: false });
    }
  };

  // Publishing or stopping a source, with the panel's busy, status and error lines; a reply
  // after the panel was rebuilt is dropped.
  const share = (action: "publish" | "stop", sourceId: string) => {
    const who = latest.current.identity;
    if (!who || !mayAct()) return;
    const token = scope.token;
    const live = () => scope.current(token);
    let reread = false;
    const panel: SharingPanel = {
      native,
      profile: who,
      taskId: task.id,
      setBusy: (busy) => {
        if (!live()) return;
        if (busy) update({ busy, holding: true });
        else endHold();
      },
      setError: (actionError) => { if (live()) show({ actionError }); },
      setStatus: (status) => { if (live()) show({ status }); },
      record: (operation) => {
        if (!live()) return;
        reread ||= operation.state === "confirmed";
        record(operation as SavedOperation, false);
        show({ shared: operation as SavedOperation });
      },
      setSources: (sources) => { if (live()) show({ sources }); },
      reloadOperations: () => { if (live()) void loadOperations(false); },
      // What a confirmed publication changed is read here, and a load that a review change
      // started meanwhile is waited for: the newest, should another start while it runs.
      settle: async () => {
        if (reread && live() && latest.current.identity) readAll(latest.current.identity);
        for (let seen = null as Promise<unknown> | null; live() && seen !== newestLoad.current;) {
          seen = newestLoad.current;
          await seen;
        }
      },
    };
    void runSharingAction(panel, action, sourceId);
  };

  if (!readable) {
    return (
      <section class="code-review" aria-labelledby="code-review-heading">
        <h2 id="code-review-heading" class="panel-heading">{panelTexts.heading}</h2>
        <p class="notice">{connection === "unauthorized" ? panelTexts.unauthorized : panelTexts.notConnected}</p>
      </section>
    );
  }

  const offline = connection === "offline";
  const noRequest = s.selection === undefined || s.selection === null || counter(view, "review_decision_version") < 1;
  const anyStale = !!(s.stale.heads || s.stale.history || s.stale.checkpoint);
  const headsTrouble = !!s.errors.heads || !!s.stale.heads || offline;
  const firstError = s.actionError ?? errorOrder.map((kind) => s.errors[kind]).find((text) => !!text) ?? null;
  const sameRepository = (item: CheckpointSummary) => !!shown && item.repository_id === shown.checkpoint.repository_id;
  const newerHead = shown ? s.heads.find((head) => sameRepository(head) && head.id !== shown.checkpoint.id) ?? null : null;
  const requested = !!shown && typeof s.selection === "string" && requestView?.request.id === s.selection &&
    requestView.request.repository_scope.some((e) => e.disposition === "checkpoint" && e.checkpoint_id === shown.checkpoint.id);
  const eyebrow = originalShown ? "Original checkpoint" : requested ? "Requested checkpoint"
    : newerHead ? "Original checkpoint" : "Checkpoint";
  const choices: CheckpointSummary[] = [];
  if (shown) {
    for (const item of [shown.checkpoint, ...s.history.items, ...s.heads]) {
      if (sameRepository(item) && !choices.some((c) => c.id === item.id)) choices.push(item);
    }
  }
  const saved = panelSaved(s.operations.items, task.id);
  const anchor = original?.anchor;
  const originalRange: OriginalRange | null = matches && anchor && s.comparison === comparisonOf(anchor) &&
    s.fileIndex === anchor.file_index
    ? { side: anchor.side === "old" ? "old" : "new", start: anchor.line_start as number, end: anchor.line_end as number }
    : null;

  return (
    <section class="code-review" aria-labelledby="code-review-heading">
      {originalShown && anchor ? (
        <div class="original-checkpoint" tabIndex={-1} ref={originalRef} aria-label="Original checkpoint">
          <p>Original checkpoint · <span title={`Checkpoint ${String(anchor.checkpoint_id)}`}>{short(anchor.checkpoint_id)}</span></p>
          <p class="mono small">
            {String((anchor.side === "old" ? anchor.old_path : anchor.new_path) ?? "")} · {String(anchor.side ?? "")} lines{" "}
            {String(anchor.line_start ?? "")}–{String(anchor.line_end ?? "")}
          </p>
          <button type="button" class="text-button" onClick={props.onReturnToComment}>{panelTexts.returnToComment}</button>
          {originalUnavailable ? (
            <div role="alert">
              <p>{panelTexts.originalUnavailable}</p>
              <button type="button" class="button" onClick={retryOriginal}>{panelTexts.retryOriginal}</button>
            </div>
          ) : null}
        </div>
      ) : null}
      <p role="status" class="review-status">{s.status}</p>
      <div class="review-heading">
        <h2 id="code-review-heading" class="panel-heading">{panelTexts.heading}</h2>
        {owner || assignee ? (
          <button type="button" class="button" disabled={!mayShare} aria-haspopup="dialog" ref={sharingRef}
            onClick={() => { if (mayShare) update({ sharing: "open" }); }}>
            {s.heads.length > 0 || s.sources.length > 0 ? panelTexts.sharingSettings : panelTexts.setUp}
          </button>
        ) : null}
      </div>
      <div class="review-requests-slot" data-task-id={task.id}>
        <RequestsSection native={native} view={view} task={task} active={props.active} selection={s.selection}
          onSelect={(id, automatic) => {
            select(id);
            if (!automatic) {
              update({ readingId: null });
              setRequestView(null);
            }
          }}
          onView={setRequestView} onOpenCheckpoint={(id) => open(id)} reading={s.readingId} hasHeads={s.heads.length > 0}
          onShareChanges={owner || assignee ? () => {
            sharingRef.current?.focus();
            if (mayAct()) update({ sharing: "open" });
          } : null}
          onRecorded={record} holding={s.holding} recorded={s.shared} />
      </div>
      {noRequest && s.heads.length === 0 ? (
        <div class="review-empty">
          <h3 class="panel-subheading">{headsTrouble ? panelTexts.emptyFailed : panelTexts.emptyNone}</h3>
          <p>{owner || assignee
            ? headsTrouble ? panelTexts.unconfirmed : s.sources.length > 0 ? panelTexts.configured : panelTexts.choose
            : panelTexts.nobodyShared}</p>
        </div>
      ) : null}
      {anyStale || offline ? <p class="notice">{offline ? panelTexts.offline : panelTexts.cached}</p> : null}
      {firstError ? <p class="field-error" role="alert">{firstError}</p> : null}
      {noRequest && s.heads.length > 0 ? (
        <section class="repository-checkpoints" aria-labelledby="repository-checkpoints-heading">
          <h3 id="repository-checkpoints-heading" class="panel-subheading">{panelTexts.repositoryCheckpoints}</h3>
          <ul>
            {s.heads.map((head) => (
              <li key={head.id}>
                <button type="button" class="checkpoint-head" aria-pressed={sameRepository(head) ? "true" : "false"}
                  aria-label={`Open ${head.repository_name ?? ""} checkpoint ${short(head.head_revision)}`}
                  onClick={() => open(head.id)}>
                  <span class="checkpoint-name">{head.repository_name ?? ""}</span>
                  <span class="mono small">{head.repository_key ?? ""} · {short(head.head_revision)}</span>
                  <span class="small">+{head.additions ?? 0} −{head.deletions ?? 0}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {showsLoading ? <p role="status">{panelTexts.loading}</p> : null}
      {shown ? (
        <div class="checkpoint-detail" ref={detailRef}>
          <div class="selected-checkpoint" role="group" aria-label={panelTexts.selected} tabIndex={-1} ref={groupRef}>
            <p class="section-eyebrow">{eyebrow}</p>
            <p class="mono" title={`${shown.checkpoint.base_revision ?? ""} → ${shown.checkpoint.head_revision ?? ""}`}>
              {short(shown.checkpoint.base_revision)} → {short(shown.checkpoint.head_revision)}
            </p>
          </div>
          <label class="field">
            <span>{panelTexts.history}</span>
            <select aria-label={panelTexts.historyName} value={shown.checkpoint.id}
              onChange={(event) => {
                const id = (event.currentTarget as HTMLSelectElement).value;
                select(null);
                if (id !== shown.checkpoint.id) open(id);
              }}>
              {choices.map((item) => <option key={item.id} value={item.id}>{historyOption(item, view.user_id)}</option>)}
            </select>
          </label>
          {newerHead ? (
            <div class="notice newer-checkpoint">
              <p>{panelTexts.newer}</p>
              <button type="button" class="button" onClick={(event) => {
                newerFocus.current = { id: newerHead.id, from: event.currentTarget };
                select(null);
                open(newerHead.id);
              }}>{panelTexts.openNewer}</button>
            </div>
          ) : null}
          <DiffView snapshot={shown.snapshot} checkpointId={shown.checkpoint.id}
            comparison={s.comparison === "previous" ? "previous" : "task"} fileIndex={s.fileIndex}
            onOpen={(comparison, fileIndex) => update({ comparison, fileIndex })}
            selection={(): SelectionState => ({ drafts: state.current!.drafts, anchor: state.current!.anchor })}
            onSelection={(next) => keep({ drafts: next.drafts, anchor: next.anchor })}
            focused={s.focused} onFocused={(focused) => keep({ focused })}
            setError={(actionError) => { if (actionError !== state.current!.actionError) update({ actionError }); }}
            createDraft={(_key, range) => ({
              body: "", range, taskVersion, operationId: newOperationId(), submitted: false,
              checkpointId: shown.checkpoint.id, comparison: s.comparison === "previous" ? "previous" : "task",
              fileIndex: s.fileIndex,
            })}
            keepBody={keepBody}
            useCurrentVersion={(key) => editDraft(key, { taskVersion, operationId: newOperationId() })}
            post={postComment} taskVersion={taskVersion} mayAct={mayAct()} busy={s.busy} active={props.active}
            original={originalRange} codeScroll={props.codeScroll} />
          {s.history.nextBefore !== null && s.history.nextBefore !== undefined ? (
            <button type="button" class="text-button" disabled={s.busy} onClick={() => void loadOlder()}>
              {panelTexts.loadOlder}
            </button>
          ) : null}
        </div>
      ) : null}
      <div class="review-sources-slot" data-task-id={task.id}>
        <SharingSources sources={s.sources} canAct={mayShare} onPublish={(id) => share("publish", id)}
          onStop={(id) => share("stop", id)} />
      </div>
      {Object.values(s.drafts).some((d) => d.submitted) ? (
        <button type="button" class="button" disabled={s.busy || !readable}
          onClick={() => void reconcile()}>{commentTexts.reconcile}</button>
      ) : null}
      <SavedReviewOperations operations={saved} mayAct={mayAct()} onRetry={retrySaved} onOpenRange={openRange} />
      {counter(view, "review_decision_version") < 1 && s.operations.nextBefore !== null && s.operations.nextBefore !== undefined ? (
        <button type="button" class="text-button" disabled={s.busy} onClick={() => void loadOperations(true)}>
          {panelTexts.loadEarlier}
        </button>
      ) : null}
      <SavedRegistrations registrations={s.registrations.items}
        hasOlder={s.registrations.nextBefore !== null && s.registrations.nextBefore !== undefined}
        error={null} mayWrite={mayAct()} busy={s.busy}
        onRetry={(operation) => void retryOperation(actions(), operation)}
        onLoadOlder={() => void loadRegistrations(true)} />
      {s.sharing && identity ? (
        <CodeSharingDialog native={native} open={s.sharing === "open"} profile={identity} taskId={task.id}
          canWrite={mayAct() && (owner || assignee)}
          submit={async (request, operationId) =>
            (await submitOperation(actions(), { ...request }, operationId)) as SharingOperation | null}
          savedRegistrations={(use, busy) => (
            <SavedRegistrations registrations={s.registrations.items}
              hasOlder={s.registrations.nextBefore !== null && s.registrations.nextBefore !== undefined}
              error={s.errors.registrations ?? null} mayWrite={mayAct()} busy={busy || s.busy}
              onRetry={(operation) => void retryOperation(actions(), operation)}
              onLoadOlder={() => void loadRegistrations(true)}
              onUse={(repositoryId) => {
                const chosen = state.current!.registrations.items.find((o) =>
                  o.state === "confirmed" && o.receipt?.repository_id === repositoryId);
                if (chosen) use(chosen as SharingOperation);
              }} />
          )}
          onEnabled={() => update((now) => ({ reload: now.reload + 1 }))}
          onClose={() => update({ sharing: "closing" })}
          onClosed={() => update({ sharing: null })} />
      ) : null}
    </section>
  );
}
