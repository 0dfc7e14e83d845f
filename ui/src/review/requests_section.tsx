// The "Review requests and decisions" section at the top of the Code review panel: the task's
// review requests, the selected request with its frozen intent, scope and account decisions,
// the task's saved review actions, and the dialogs that prepare a request and record a
// decision. Drafts live in local storage so that a lost reply never loses what was sent.
import { useEffect, useRef } from "preact/hooks";

import { shortDateTime } from "../core/dates";
import { failureText } from "../core/failures";
import { accountLabel, newOperationId } from "../core/labels";
import type { Native } from "../core/native";
import { usePausedWrite } from "../core/paused_write";
import { profileIdentity } from "../core/profile";
import { useRefState } from "../core/ref_state";
import { useScope } from "../core/scoped";
import { counter, list, type ClientView } from "../core/view";
import type { TaskItem } from "../frame/model";
import { short, summaries } from "./checkpoints";
import { applyPage, emptyList, putFirst, readPage, type OperationList } from "./operation_lists";
import { isSavedOperation, operationSentence, type ReviewRequest, type SavedOperation } from "./operations";
import {
  appendRequestPage, decisionDraftKey, decisionMutation, decisionRecordable, followListed, isDecisionDraft, isPartial,
  isRequestDraft, mergeLoadedRequest, mergeRequestList, newRequestDraft, notePasses, ownDecision, readDecisionPage,
  readRequestPage, readRequestView, readStored, requestDraftKey, requestFlags, requestFormReady, requestMutation, requestSendable,
  successOf, writeStored, coverageToken, type Decision, type DecisionDraft, type DecisionItem, type DraftState,
  type HeadsTask, type Repository, type RequestDraft, type RequestView,
} from "./request_rules";
import { DecisionDialogBody, FrozenIntent, RequestDialogBody, scopeCount } from "./request_dialogs";
import { requestTexts as t } from "./request_texts";
import { ReviewDialog } from "./review_dialog";
import { SavedReviewActions } from "./saved_actions";

export interface RequestsSectionProps {
  native: Native;
  view: ClientView;
  task: TaskItem;
  active: boolean;
  // Absent: nothing chosen yet; null: the latest published changes.
  selection: string | null | undefined;
  onSelect: (id: string | null, automatic: boolean) => void;
  onView: (view: RequestView | null) => void;
  onOpenCheckpoint: (checkpointId: string) => void;
  reading: string | null;
  hasHeads: boolean;
  // Focuses the sharing button and opens the setup; none where the panel does not offer it.
  onShareChanges: (() => void) | null;
  // The panel's own recording of an operation (its reload after a confirmed one).
  onRecorded: (operation: SavedOperation) => void;
  // The panel runs an action whose changes show together when it ends: what this section reads
  // meanwhile waits for that too.
  holding?: boolean;
  // The operation the panel's last action recorded (a publication), listed among the saved
  // actions with the rest of what that action changed rather than with this section's next read.
  recorded?: SavedOperation | null;
}

type ReadKind = "requests" | "request" | "decisions" | "saved";

type DialogState = { kind: "request" } | { kind: "decision"; decision: Decision } | null;

interface SectionState {
  requests: RequestView[];
  requestsBefore: unknown;
  requestsWatermark: unknown;
  loaded: RequestView | null;
  loadedToken: string | null;
  decisions: DecisionItem[];
  decisionsFor: string | null;
  decisionsBefore: unknown;
  decisionsWatermark: unknown;
  decisionsOpen: boolean;
  actions: OperationList;
  errors: Partial<Record<ReadKind, string | undefined>>;
  actionError: string | null;
  success: { text: string; requestId: string | null } | null;
  busy: boolean;
  refresh: number;
  requestDraft: RequestDraft | null;
  decisionDraft: DecisionDraft | null;
  // Operation ids the native side said it does not keep.
  notRetained: string[];
  dialog: DialogState;
  dialogOpen: boolean;
  preparing: boolean;
  dialogError: string | null;
}

interface QueryReply { data?: unknown; stale?: unknown; error?: unknown }
const asReply = (value: unknown): QueryReply | null => (value && typeof value === "object" ? (value as QueryReply) : null);
const errorOf = (reply: QueryReply): string | undefined => (typeof reply.error === "string" ? reply.error : undefined);

const readRepositories = (data: unknown): Repository[] | null => {
  const items = data && typeof data === "object" ? (data as { items?: unknown }).items : undefined;
  if (!Array.isArray(items)) return null;
  return items.filter((r): r is Repository => !!r && typeof r === "object" && typeof (r as Repository).id === "string" &&
    typeof (r as Repository).key === "string").map((r) => ({ id: r.id, key: r.key, name: typeof r.name === "string" ? r.name : r.key }));
};


// A scope entry's words and, after a separator, the reason its author gave.
const withReason = (words: string, reason: string | null | undefined) =>
  reason && reason.trim() !== "" ? `${words} · ${reason}` : words;

export const requestOption = (view: RequestView) =>
  `Task v${view.request.task_version} · Request ${short(view.request.id)} · ${shortDateTime(view.request.created_at) ?? ""}`;

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function RequestsSection(props: RequestsSectionProps) {
  const { native, view, task } = props;
  const identity = profileIdentity(view);
  const connection = view.connection;
  const online = connection === "online";
  const supported = counter(view, "review_decision_version") >= 1;
  const reviewRevision = counter(view, "review_revision");
  const taskVersion = typeof task.version === "number" ? task.version : 0;
  const scope = useScope();
  const [state, update, keep] = useRefState<SectionState>(() => ({
    requests: [], requestsBefore: null, requestsWatermark: null, loaded: null, loadedToken: null,
    decisions: [], decisionsFor: null, decisionsBefore: null, decisionsWatermark: null, decisionsOpen: false,
    actions: emptyList(), errors: {}, actionError: null, success: null, busy: false, refresh: 0,
    requestDraft: identity ? readStored(requestDraftKey(identity, task.id), isRequestDraft) : null,
    decisionDraft: null, notRetained: [], dialog: null, dialogOpen: false, preparing: false, dialogError: null,
  }));
  // What the reads brought while the panel held its changes shows in the render that ends the
  // hold, with the operation the panel recorded.
  const held = useRef<Parameters<typeof update>[0][]>([]);
  const listed = useRef<SavedOperation | null>(null);
  if (!props.holding) {
    for (const change of held.current.splice(0)) keep(change);
    const operation = props.recorded;
    if (operation && operation !== listed.current) {
      listed.current = operation;
      keep((now) => ({ actions: { ...now.actions, items: putFirst(now.actions.items, operation) } }));
    }
  }
  const s = state.current;
  const latest = useRef(props);
  latest.current = props;
  const show: typeof update = (change) => {
    if (latest.current.holding) held.current.push(change);
    else update(change);
  };
  const preparation = useRef(0);
  const openers = useRef<{ request: HTMLElement | null; decision: HTMLElement | null }>({ request: null, decision: null });

  const owner = view.role === "owner";
  const selected = props.selection;
  const token = coverageToken(reviewRevision, taskVersion, s.refresh, selected ?? null, String(connection));
  const shownView = s.loaded && s.loaded.request.id === selected ? s.loaded : null;
  const flags = requestFlags({
    decisionVersion: counter(view, "review_decision_version"), connection: String(connection), userId: view.user_id,
    owner, assigneeId: task.assignee_user_id, taskVersion, view: shownView, loadedToken: s.loadedToken, token,
    readingCheckpoint: props.reading, busy: s.busy,
  });
  const query = (q: Record<string, unknown>) => scope.call<unknown>(native, "review_query", { profile: identity, query: q });
  const setError = (kind: ReadKind, text: string | undefined) => show((now) => ({ errors: { ...now.errors, [kind]: text } }));

  // ---- drafts

  // What is typed in a dialog is stored once typing pauses; any other change of a draft stores
  // that first, so a draft replaced meanwhile keeps its text.
  const requestWrite = usePausedWrite(() => {
    if (identity) writeStored(requestDraftKey(identity, task.id), state.current!.requestDraft);
  });
  const decisionWrite = usePausedWrite(() => {
    const draft = state.current!.decisionDraft;
    if (identity && draft) writeStored(decisionDraftKey(identity, task.id, draft.request.id, draft.decision), draft);
  });
  const storeRequestDraft = (draft: RequestDraft | null) => {
    requestWrite.now();
    if (identity) writeStored(requestDraftKey(identity, task.id), draft);
    update({ requestDraft: draft });
  };
  const storeDecisionDraft = (draft: DecisionDraft, remove = false) => {
    decisionWrite.now();
    if (identity) writeStored(decisionDraftKey(identity, task.id, draft.request.id, draft.decision), remove ? null : draft);
    update({ decisionDraft: remove ? null : draft });
  };
  const readDecision = (requestId: string, decision: Decision) => {
    decisionWrite.now();
    return identity ? readStored(decisionDraftKey(identity, task.id, requestId, decision), isDecisionDraft) : null;
  };
  // A key in a reason or a note keeps the draft here without a render, unless it turns the
  // form ready or not, or the note valid or not, which the dialog shows.
  const keepReason = (kind: "missing" | "unresolved", key: string, reason: string) => {
    const now = state.current!.requestDraft;
    if (!now) return;
    const draft = { ...now, [kind]: { ...now[kind], [key]: reason } };
    keep({ requestDraft: draft });
    requestWrite.soon();
    if (requestFormReady(draft) !== requestFormReady(now)) update({});
  };
  const keepDecisionNote = (note: string) => {
    const now = state.current!.decisionDraft;
    if (!now) return;
    keep({ decisionDraft: { ...now, note } });
    decisionWrite.soon();
    if (notePasses(note) !== notePasses(now.note)) update({});
  };

  // Each stored draft of a listed operation takes its state.
  const followDrafts = (operations: readonly SavedOperation[]) => {
    const now = state.current!;
    const request = followListed(now.requestDraft, operations);
    if (request !== now.requestDraft) storeRequestDraft(request);
    if (identity) {
      for (const o of operations) {
        if (o.request.kind !== "decide_review" || typeof o.request.request_id !== "string") continue;
        const decision = o.request.decision === "changes_requested" ? "changes_requested" : "approve";
        const stored = readDecision(o.request.request_id, decision);
        const followed = followListed(stored, operations);
        if (stored && followed !== stored) writeStored(decisionDraftKey(identity, task.id, stored.request.id, decision), followed);
      }
    }
    const decision = followListed(state.current!.decisionDraft, operations);
    if (decision && decision !== state.current!.decisionDraft) update({ decisionDraft: decision });
  };

  // ---- loading

  const loadActions = async (older: boolean) => {
    if (!identity) return;
    const before = older ? state.current!.actions.nextBefore : null;
    const reply = await scope.call<unknown>(native, "review_operations_page", { profile: identity, taskId: task.id, before });
    if (!reply.current) return;
    const page = "value" in reply ? readPage(reply.value) : null;
    if (!page) return setError("saved", t.savedUnavailable);
    setError("saved", undefined);
    show((now) => ({ actions: applyPage(now.actions, page, older) }));
    followDrafts(page.operations);
  };

  const loads = useRef(0);
  useEffect(() => {
    if (!props.active || !supported || !identity) return;
    const load = ++loads.current;
    void (async () => {
      const reply = await query({ kind: "requests", task_id: task.id, before: null, watermark: null });
      if (!reply.current || loads.current !== load) return;
      if ("failure" in reply) return setError("requests", failureText(reply.failure, "draft"));
      const found = asReply(reply.value);
      const page = found ? readRequestPage(found.data) : null;
      if (found && errorOf(found)) setError("requests", errorOf(found));
      if (!page) {
        if (!found || !errorOf(found)) setError("requests", t.requestsUnavailable);
        return;
      }
      show((now) => ({
        requests: mergeRequestList(now.requests, page.items),
        requestsBefore: page.nextBefore,
        requestsWatermark: page.watermark,
        errors: found!.stale !== true && !errorOf(found!) ? { ...now.errors, requests: undefined } : now.errors,
      }));
      if (latest.current.selection === undefined) {
        latest.current.onSelect(page.items[0]?.request.id ?? null, true);
      }
    })();
    void loadActions(false);
  }, [props.active, supported, reviewRevision, taskVersion, connection, s.refresh]);

  // The selected request, under the token it is loaded with.
  useEffect(() => {
    if (!props.active || !supported || !identity || typeof selected !== "string") return;
    const asked = selected;
    const askedToken = token;
    void (async () => {
      const reply = await query({ kind: "request", request_id: asked });
      if (!reply.current || latest.current.selection !== asked) return;
      if ("failure" in reply) return setError("request", failureText(reply.failure, "draft"));
      const found = asReply(reply.value);
      const loaded = found ? readRequestView(found.data) : null;
      if (found && errorOf(found)) setError("request", errorOf(found));
      if (!loaded || loaded.request.id !== asked || loaded.request.task_id !== task.id) {
        if (!found || !errorOf(found)) setError("request", t.requestUnavailable);
        return;
      }
      const fresh = found!.stale !== true && !errorOf(found!);
      update((now) => ({
        loaded,
        loadedToken: fresh ? askedToken : null,
        requests: mergeLoadedRequest(now.requests, loaded),
        errors: fresh ? { ...now.errors, request: undefined } : now.errors,
      }));
      latest.current.onView(loaded);
    })();
  }, [props.active, supported, token]);

  const loadDecisions = async (older: boolean) => {
    const now = state.current!;
    const asked = latest.current.selection;
    if (!identity || typeof asked !== "string") return;
    const q = older
      ? { kind: "decisions", request_id: asked, before: now.decisionsBefore, watermark: now.decisionsWatermark }
      : { kind: "decisions", request_id: asked, before: null, watermark: null };
    const reply = await query(q);
    if (!reply.current || latest.current.selection !== asked) return;
    if ("failure" in reply) return setError("decisions", failureText(reply.failure, "draft"));
    const found = asReply(reply.value);
    const page = found ? readDecisionPage(found.data) : null;
    if (found && errorOf(found)) setError("decisions", errorOf(found));
    if (!page) {
      if (!found || !errorOf(found)) setError("decisions", t.decisionsUnavailable);
      return;
    }
    update((n) => {
      const shown = n.decisionsFor === asked ? n.decisions : [];
      const ids = new Set(page.items.map((d) => d.id));
      const decisions = older
        ? [...shown, ...page.items.filter((d) => !shown.some((e) => e.id === d.id))]
        : [...page.items, ...shown.filter((d) => !ids.has(d.id))];
      return {
        decisions, decisionsFor: asked, decisionsBefore: page.nextBefore,
        decisionsWatermark: older ? n.decisionsWatermark : page.watermark,
        errors: found!.stale !== true && !errorOf(found!) ? { ...n.errors, decisions: undefined } : n.errors,
      };
    });
  };

  useEffect(() => {
    if (!props.active || !supported || !s.decisionsOpen || typeof selected !== "string") return;
    void loadDecisions(false);
  }, [props.active, supported, s.decisionsOpen, selected, reviewRevision, s.refresh]);

  // Leaving the panel cancels a preparation and closes the dialog.
  useEffect(() => {
    if (props.active) return;
    preparation.current++;
    if (state.current!.dialogOpen) update({ dialogOpen: false, preparing: false });
  }, [props.active]);

  // ---- recording and submitting

  const record = (operation: SavedOperation) => {
    update((now) => ({ actions: { ...now.actions, items: putFirst(now.actions.items, operation) } }));
    latest.current.onRecorded(operation);
    const now = state.current!;
    const draftOf = (d: { operationId: string } | null) => !!d && d.operationId === operation.operation_id;
    if (operation.state === "confirmed") {
      const success = successOf(operation);
      update((n) => ({ refresh: n.refresh + 1, success }));
      if (operation.request.kind === "request_review" && success.requestId && latest.current.active &&
        latest.current.selection === selectedAtSubmit.current) {
        latest.current.onSelect(success.requestId, false);
      }
      const showsDraft = now.dialogOpen && ((now.dialog?.kind === "request" && draftOf(now.requestDraft)) ||
        (now.dialog?.kind === "decision" && draftOf(now.decisionDraft)));
      if (draftOf(now.requestDraft)) storeRequestDraft(null);
      if (operation.request.kind === "decide_review" && typeof operation.request.request_id === "string" && identity) {
        const decision = operation.request.decision === "changes_requested" ? "changes_requested" : "approve";
        writeStored(decisionDraftKey(identity, task.id, operation.request.request_id, decision), null);
        if (draftOf(now.decisionDraft)) update({ decisionDraft: null });
      }
      if (showsDraft) update({ dialogOpen: false });
      return;
    }
    const takes = (o: SavedOperation): DraftState => (o.state === "pending" || o.state === "failed" ? o.state : "pending");
    if (draftOf(now.requestDraft)) storeRequestDraft({ ...now.requestDraft!, state: takes(operation) });
    if (draftOf(now.decisionDraft)) storeDecisionDraft({ ...now.decisionDraft!, state: takes(operation) });
    update({ actionError: operationSentence(operation) });
  };

  const selectedAtSubmit = useRef<string | null | undefined>(undefined);

  const check = async (request: ReviewRequest, operationId: string): Promise<void> => {
    if (!identity) return;
    try {
      const kept = await native.invoke("review_operation", { profile: identity, taskId: task.id, operationId });
      if (!scope.current(scope.token)) return;
      if (isSavedOperation(kept)) {
        update((n) => ({ notRetained: n.notRetained.filter((id) => id !== operationId) }));
        record(kept);
      } else {
        update((n) => ({ notRetained: [...n.notRetained.filter((id) => id !== operationId), operationId], actionError: t.notRetained }));
      }
    } catch {
      update({ actionError: t.checkFailed });
    }
    void request;
  };

  const submit = async (request: ReviewRequest, operationId: string) => {
    if (!identity || state.current!.busy || latest.current.view.connection !== "online") return;
    selectedAtSubmit.current = latest.current.selection;
    update({ busy: true, actionError: null, success: null });
    const at = scope.token;
    try {
      const reply = await native.invoke("mutate_review", { profile: identity, request, operationId });
      if (!scope.current(at)) return;
      record(isSavedOperation(reply) ? reply : { operation_id: operationId, state: "pending", request });
    } catch (failure) {
      if (!scope.current(at)) return;
      update({ actionError: failureText(failure, "draft") });
      await check(request, operationId);
    } finally {
      if (scope.current(at)) update({ busy: false });
    }
  };

  const checkSaved = async (request: ReviewRequest, operationId: string) => {
    if (state.current!.busy) return;
    update({ busy: true, actionError: null });
    try {
      await check(request, operationId);
    } finally {
      update({ busy: false });
    }
  };

  const retrySaved = async (operation: SavedOperation) => {
    if (!identity || state.current!.busy || latest.current.view.connection !== "online") return;
    selectedAtSubmit.current = latest.current.selection;
    update({ busy: true, actionError: null, success: null });
    const at = scope.token;
    try {
      const reply = await native.invoke("retry_review_operation", { profile: identity, operationId: operation.operation_id });
      if (!scope.current(at)) return;
      record(isSavedOperation(reply) ? reply : { ...operation, state: "pending" });
    } catch (failure) {
      if (!scope.current(at)) return;
      update({ actionError: failureText(failure, "draft") });
      void loadActions(false);
    } finally {
      if (scope.current(at)) update({ busy: false });
    }
  };

  // ---- preparing a request draft

  const prepare = async (force: boolean, opener: HTMLElement | null) => {
    if (opener) openers.current.request = opener;
    update({ dialog: { kind: "request" }, dialogOpen: true, dialogError: null, actionError: null });
    const now = state.current!;
    if (!force && now.requestDraft) return;
    if (!online || !flags.mayRequest || !identity) return;
    const run = ++preparation.current;
    update({ preparing: true });
    const [headsReply, reposReply] = await Promise.all([
      query({ kind: "heads", task_id: task.id }), query({ kind: "repositories" }),
    ]);
    if (preparation.current !== run || !headsReply.current || !reposReply.current) return;
    update({ preparing: false });
    const heads = "value" in headsReply ? asReply(headsReply.value) : null;
    const repos = "value" in reposReply ? asReply(reposReply.value) : null;
    const headsData = heads?.data as { items?: unknown; task?: unknown } | undefined;
    const headsTask = headsData?.task as HeadsTask | undefined;
    const repositories = repos ? readRepositories(repos.data) : null;
    if (!heads || !repos || heads.stale === true || repos.stale === true || errorOf(heads) || errorOf(repos) ||
      !headsTask || typeof headsTask !== "object" || typeof headsTask.id !== "string" || headsTask.id !== task.id ||
      typeof headsTask.version !== "number" || !repositories) {
      update({ dialogError: t.unconfirmedScope });
      return;
    }
    const items = summaries(headsData!.items);
    if (items.length === 0) {
      const share = latest.current.onShareChanges;
      if (share) {
        update({ dialogOpen: false });
        share();
        return;
      }
      update({ dialogError: t.noHeads });
      return;
    }
    storeRequestDraft(newRequestDraft(newOperationId(), headsTask, repositories, items));
  };

  const closeDialog = () => {
    requestWrite.now();
    decisionWrite.now();
    preparation.current++;
    update({ dialogOpen: false, preparing: false });
  };

  // ---- decision drafts

  const openDecision = (decision: Decision, opener: HTMLElement | null, reconsider = false) => {
    const loaded = shownView;
    if (!loaded) return;
    if (opener) openers.current.decision = opener;
    const stored = state.current!.decisionDraft?.request.id === loaded.request.id && state.current!.decisionDraft?.decision === decision
      ? state.current!.decisionDraft : readDecision(loaded.request.id, decision);
    let draft = stored;
    if (!draft || reconsider) {
      draft = {
        operationId: newOperationId(), request: loaded.request, decision,
        previous: ownDecision(loaded, view.user_id)?.id ?? null, note: stored?.note ?? "", state: "editing",
      };
      storeDecisionDraft(draft);
    } else {
      update({ decisionDraft: draft });
    }
    update({ dialog: { kind: "decision", decision }, dialogOpen: true, dialogError: null, actionError: null });
  };

  // ---- rendering

  if (!supported) {
    return (
      <section class="review-requests" aria-label="Review requests and decisions">
        <p class="notice">{t.unsupported}</p>
      </section>
    );
  }

  const requestError = s.actionError ?? s.errors.requests ?? (typeof selected === "string" ? s.errors.request : undefined) ??
    (s.decisionsOpen ? s.errors.decisions : undefined) ?? s.errors.saved ?? null;
  const successShown = s.success && (s.success.requestId ?? null) === (typeof selected === "string" ? selected : null)
    ? s.success.text : null;
  const canAsk = flags.mayRequest && (props.hasHeads || !!s.requestDraft);
  const request = shownView?.request ?? null;
  const own = ownDecision(shownView, view.user_id);
  const openThreads = list<{ task_id?: unknown; review_status?: unknown }>(view, "feedback")
    .filter((f) => !!f && f.task_id === task.id && f.review_status !== "resolved").length;
  const approvals = shownView?.effective_decisions.filter((d) => d.decision === "approve").length ?? 0;
  const changes = shownView?.effective_decisions.filter((d) => d.decision === "changes_requested").length ?? 0;
  const assignee = !flags.mayDecide;
  const keyOf = (repositoryId: string) =>
    request?.repository_scope.find((e) => e.repository_id === repositoryId)?.repository_key ?? short(repositoryId);

  const dialog = s.dialog;
  const dialogTitle = dialog?.kind === "decision" ? (dialog.decision === "approve" ? t.approve : t.requestChanges) : t.requestTitle;

  return (
    <section class="review-requests" aria-label="Review requests and decisions">
      <div class="review-requests-nav">
        {s.requests.length > 0 ? (
          <label class="field">
            <span>{t.selector}</span>
            <select value={typeof selected === "string" ? selected : ""} onChange={(event) => {
              const value = (event.currentTarget as HTMLSelectElement).value;
              props.onSelect(value === "" ? null : value, false);
            }}>
              <option value="">{t.latest}</option>
              {s.requests.map((v) => <option key={v.request.id} value={v.request.id}>{requestOption(v)}</option>)}
            </select>
          </label>
        ) : null}
        {canAsk ? (
          <button type="button" class="button primary" aria-haspopup="dialog"
            disabled={s.busy || (!online && !s.requestDraft)}
            onClick={(event) => void prepare(false, event.currentTarget)}>{t.ask}</button>
        ) : null}
        {s.requestsBefore !== null && s.requestsBefore !== undefined ? (
          <button type="button" class="text-button" disabled={s.busy} onClick={async () => {
            const now = state.current!;
            const reply = await query({ kind: "requests", task_id: task.id, before: now.requestsBefore, watermark: now.requestsWatermark });
            if (!reply.current) return;
            if ("failure" in reply) return setError("requests", failureText(reply.failure, "draft"));
            const found = asReply(reply.value);
            const page = found ? readRequestPage(found.data) : null;
            if (!page) return setError("requests", errorOf(found ?? {}) ?? t.requestsUnavailable);
            update((n) => ({ requests: appendRequestPage(n.requests, page.items), requestsBefore: page.nextBefore }));
          }}>{t.loadEarlierRequests}</button>
        ) : null}
      </div>
      <p role="status" class="review-success">{successShown ?? ""}</p>
      {requestError && !s.dialogOpen ? <p class="field-error" role="alert">{requestError}</p> : null}
      {typeof selected === "string" && !shownView ? <p role="status">{t.loadingSelected}</p> : null}
      {typeof selected !== "string" ? (
        s.requests.length > 0 ? <p>{t.showingLatest}</p> : props.hasHeads ? <p>{t.askTeam}</p> : null
      ) : null}
      {shownView && request ? (
        <div class="review-request-view">
          <div class="review-request-summary">
            <p>Task v{request.task_version}</p>
            <p>{scopeCount(request)}</p>
            <p class="pill">{flags.current
              ? flags.outside ? t.outsideCurrent : flags.partial ? t.partialScope : t.declaredScope
              : t.coverageUnavailable}</p>
            {flags.taskVersionChanged ? <p>{t.taskVersionChanged}</p> : null}
            {shownView.coverage.declared_repository_scope_changed ? <p>{t.declaredChanged}</p> : null}
            {(shownView.coverage.affected_repository_ids ?? []).length > 0 ? (
              <p>Changed repositories: {(shownView.coverage.affected_repository_ids ?? []).map(keyOf).join(", ")}.</p>
            ) : null}
            {!flags.current || flags.outside ? <p>{t.attached}{online ? t.refreshFirst : t.reconnect}</p> : null}
            <p class="small">{[
              `${plural(approvals, "approval", "approvals")} recorded`,
              `${plural(changes, "account", "accounts")} requested changes`,
              ...(flags.partial ? [t.partialIncomplete] : []),
            ].join(" · ")}</p>
            <p class="small">{openThreads} open {openThreads === 1 ? "thread" : "threads"}{t.threadSeparate}</p>
          </div>
          <FrozenIntent version={request.task_version} snapshot={request.task_snapshot ?? null} />
          <div class="requested-checkpoints">
            <h3 class="panel-subheading">{t.requestedCheckpoints}</h3>
            <ul>
              {request.repository_scope.map((entry) => entry.disposition === "checkpoint" ? (
                <li key={entry.repository_id}>
                  <button type="button" class="checkpoint-head"
                    aria-pressed={props.reading === entry.checkpoint_id ? "true" : "false"}
                    aria-label={`Open ${entry.repository_key ?? ""} checkpoint ${short(entry.head_revision)}`}
                    onClick={() => entry.checkpoint_id && props.onOpenCheckpoint(entry.checkpoint_id)}>
                    {entry.repository_key ?? ""} {short(entry.base_revision)} → {short(entry.head_revision)} · Requested checkpoint
                  </button>
                </li>
              ) : (
                <li key={entry.repository_id}>{withReason(`${entry.repository_key ?? short(entry.repository_id)} · Missing`, entry.reason)}</li>
              ))}
              {request.unresolved_repository_keys.map((u) => (
                <li key={u.repository_key}>{withReason(`${u.repository_key}${t.unresolved}`, u.reason)}</li>
              ))}
            </ul>
          </div>
          <div class="review-request-actions">
            {flags.mayDecide ? (
              flags.readingOutside ? <p>{t.readingOutside}</p> : (
                <>
                  <button type="button" class="button primary" aria-haspopup="dialog"
                    onClick={(event) => openDecision("approve", event.currentTarget)}>{t.approve}</button>
                  <button type="button" class="button" aria-haspopup="dialog"
                    onClick={(event) => openDecision("changes_requested", event.currentTarget)}>{t.requestChanges}</button>
                </>
              )
            ) : null}
            {assignee ? <p>{t.assignee}</p> : null}
            <button type="button" class="button" onClick={() => props.onSelect(null, false)}>{t.reviewCurrent}</button>
            {!flags.current || flags.outside ? (
              <button type="button" class="button" disabled={!online || s.busy}
                onClick={() => update((n) => ({ refresh: n.refresh + 1 }))}>{t.refreshCoverage}</button>
            ) : null}
          </div>
          {shownView.effective_decisions.length > 0 ? (
            <details class="account-decisions" open={s.decisionsOpen}
              onToggle={(event) => {
                const open = (event.currentTarget as HTMLDetailsElement).open;
                if (open !== state.current!.decisionsOpen) update({ decisionsOpen: open });
              }}>
              <summary>{t.accountDecisions}</summary>
              <ul>
                {shownView.effective_decisions.map((d) => (
                  <li key={d.id}>{accountLabel(d.actor_user_id, view.user_id)} {d.decision === "approve" ? t.approvalRecorded : t.changesRequested}</li>
                ))}
              </ul>
              {s.decisionsFor === request.id ? (
                <ul>
                  {s.decisions.map((d) => (
                    <li key={d.id}>
                      <p>{accountLabel(d.actor_user_id, view.user_id)} · {d.decision === "approve" ? t.approvedScope : t.requestedChanges}</p>
                      {d.note ? <p>{d.note}</p> : null}
                      <p class="small">{shortDateTime(d.created_at) ?? ""} · Decision {short(d.id)}</p>
                    </li>
                  ))}
                </ul>
              ) : null}
              {s.decisionsFor === request.id && s.decisionsBefore !== null && s.decisionsBefore !== undefined ? (
                <button type="button" class="text-button" onClick={() => void loadDecisions(true)}>{t.loadEarlierDecisions}</button>
              ) : null}
            </details>
          ) : null}
          <details class="request-identity">
            <summary>{t.requestIdentity}</summary>
            <p class="mono small">Request {request.id}</p>
            <p class="mono small">Coverage {request.coverage_hash}</p>
            {request.actor_user_id ? <p class="small">Recorded by {accountLabel(request.actor_user_id, view.user_id)}</p> : null}
          </details>
        </div>
      ) : null}
      <SavedReviewActions operations={s.actions.items} hasOlder={s.actions.nextBefore !== null && s.actions.nextBefore !== undefined}
        canRetry={online && !s.busy} busy={s.busy} mayRequest={flags.mayRequest}
        onRetry={(o) => void retrySaved(o)}
        onCreateNew={(opener) => void prepare(true, opener)}
        onInspect={(requestId) => props.onSelect(requestId, false)}
        onOpenCheckpoint={(checkpointId) => { props.onSelect(null, false); props.onOpenCheckpoint(checkpointId); }}
        onLoadOlder={() => void loadActions(true)} />
      {dialog ? (
        <ReviewDialog open={s.dialogOpen} title={dialogTitle} onDismiss={closeDialog}
          opener={dialog.kind === "request" ? openers.current.request : openers.current.decision}>
          {dialog.kind === "request" ? (
            <RequestDialogBody draft={s.requestDraft} preparing={s.preparing} error={s.dialogError ?? s.actionError}
              busy={s.busy} online={online}
              sendable={!!s.requestDraft && requestSendable(s.requestDraft, { busy: s.busy, online, mayRequest: flags.mayRequest, taskVersion })}
              taskVersion={taskVersion}
              notRetained={!!s.requestDraft && s.notRetained.includes(s.requestDraft.operationId)}
              onChange={(draft) => storeRequestDraft(draft)}
              onReason={keepReason} onBlur={requestWrite.now}
              onSend={() => {
                const draft = state.current!.requestDraft;
                if (!draft) return;
                const pending = { ...draft, state: "pending" as const };
                storeRequestDraft(pending);
                void submit(requestMutation(pending), pending.operationId);
              }}
              onCheck={() => { const d = state.current!.requestDraft; if (d) void checkSaved(requestMutation(d), d.operationId); }}
              onRetryOriginal={() => { const d = state.current!.requestDraft; if (d) void submit(requestMutation(d), d.operationId); }}
              onNewDraft={(opener) => void prepare(true, opener)} />
          ) : s.decisionDraft ? (
            <DecisionDialogBody draft={s.decisionDraft} flags={flags} own={own} current={flags.current}
              error={s.actionError} busy={s.busy}
              recordable={decisionRecordable(s.decisionDraft, flags, own, selected)}
              noteValid={notePasses(s.decisionDraft.note)}
              notRetained={s.notRetained.includes(s.decisionDraft.operationId)}
              partial={isPartial(s.decisionDraft.request)}
              onNote={keepDecisionNote} onBlur={decisionWrite.now}
              onRecord={() => {
                const draft = state.current!.decisionDraft;
                if (!draft) return;
                const pending = { ...draft, state: "pending" as const };
                storeDecisionDraft(pending);
                void submit(decisionMutation(pending), pending.operationId);
              }}
              onCheck={() => { const d = state.current!.decisionDraft; if (d) void checkSaved(decisionMutation(d), d.operationId); }}
              onRetryOriginal={() => { const d = state.current!.decisionDraft; if (d) void submit(decisionMutation(d), d.operationId); }}
              onCreateNew={flags.mayRequest ? (opener) => void prepare(true, opener) : null}
              onReconsider={() => openDecision(s.decisionDraft!.decision, null, true)} />
          ) : null}
        </ReviewDialog>
      ) : null}
    </section>
  );
}
