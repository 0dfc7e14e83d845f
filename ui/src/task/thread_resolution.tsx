// The "Thread resolution" element of a feedback card: whether the thread is open or resolved and
// by whom, the owner's or author's resolve and reopen with an optional note, the resolution
// history and the saved thread actions. It is rebuilt per profile and feedback (its key), so a
// draft of one never shows under another.
import { useEffect, useRef } from "preact/hooks";

import { useFieldBox } from "../core/field_box";
import { useLocalDraft } from "../core/local_draft";
import { usePausedWrite } from "../core/paused_write";

import { shortDateTime } from "../core/dates";
import { failureText } from "../core/failures";
import { accountLabel, newOperationId, shortId } from "../core/labels";
import type { Native } from "../core/native";
import { profileIdentity } from "../core/profile";
import { useRefState } from "../core/ref_state";
import { useScope } from "../core/scoped";
import { counter, type ClientView } from "../core/view";
import { applyPage, emptyList, putFirst, readPage, type OperationList } from "../review/operation_lists";
import { isSavedOperation, operationSentence, type SavedOperation } from "../review/operations";
import { notePasses, readPageOf, requestLimits } from "../review/request_rules";
import { ReviewDialog } from "../review/review_dialog";
import { OriginalActionDetails } from "../review/saved_operations";
import type { FeedbackItem } from "./inspector";
import {
  draftOutOfDate, followThreadDraft, newThreadDraft, readCurrent, readThreadDraft, threadActions, threadMutation,
  threadSendable, threadState, threadTexts as t, writeThreadDraft, type CurrentResolution, type ResolutionEvent,
  type ThreadDraft,
} from "./thread_rules";

export interface ThreadResolutionProps {
  native: Native;
  view: ClientView;
  feedback: FeedbackItem;
  // The card's tab shows; leaving it closes the dialog.
  shown: boolean;
  // Shows the code of the feedback as it was; absent where the card does not offer it.
  onOpenOriginal?: ((feedback: FeedbackItem, opener: Element) => void) | undefined;
}

interface History {
  open: boolean;
  items: ResolutionEvent[];
  nextBefore: unknown;
  watermark: unknown;
}

interface ElementState {
  current: CurrentResolution | null;
  fresh: boolean;
  checking: boolean;
  busy: boolean;
  draft: ThreadDraft | null;
  notRetained: boolean;
  status: string | null;
  error: string | null;
  history: History;
  actions: OperationList;
  dialogOpen: boolean;
}

interface QueryReply { data?: unknown; stale?: unknown; error?: unknown }
const asReply = (value: unknown): QueryReply | null => (value && typeof value === "object" ? (value as QueryReply) : null);


const readEvents = (value: unknown) => readPageOf<ResolutionEvent>(value, (e) =>
  e && typeof e === "object" && typeof (e as ResolutionEvent).id === "string" ? (e as ResolutionEvent) : null);

const stateWord = (state: string) => state;

export function ThreadResolution(props: ThreadResolutionProps) {
  const { native, view, feedback } = props;
  const identity = profileIdentity(view);
  const connection = String(view.connection);
  const online = connection === "online";
  const available = !!identity && native.available && counter(view, "review_decision_version") >= 1 &&
    connection !== "disconnected" && connection !== "unauthorized";
  const mayAct = view.role === "owner" || (typeof feedback.author_user_id === "string" && feedback.author_user_id === view.user_id);
  const scope = useScope();
  const [state, update, keep] = useRefState<ElementState>(() => ({
    current: null, fresh: false, checking: false, busy: false,
    draft: identity ? readThreadDraft(identity, feedback.id) : null, notRetained: false, status: null, error: null,
    history: { open: false, items: [], nextBefore: null, watermark: null }, actions: emptyList(), dialogOpen: false,
  }));
  const s = state.current;
  const latest = useRef(props);
  latest.current = props;
  const buttonRef = useRef<HTMLButtonElement>(null);
  const query = (q: Record<string, unknown>) => scope.call<unknown>(native, "review_query", { profile: identity, query: q });

  const noteWrite = usePausedWrite(() => {
    const draft = state.current!.draft;
    if (identity && draft) writeThreadDraft(identity, feedback.id, draft);
  });
  const storeDraft = (draft: ThreadDraft | null) => {
    noteWrite.now();
    if (identity) writeThreadDraft(identity, feedback.id, draft);
    update({ draft });
  };

  // A key in the note keeps the draft here without a render, unless it turns the note valid or
  // invalid (the alert and the send button show that); the store takes it once typing pauses.
  const keepNote = (note: string) => {
    const now = state.current!.draft;
    if (!now) return;
    keep({ draft: { ...now, note } });
    noteWrite.soon();
    if (notePasses(note) !== notePasses(now.note)) update({});
  };
  const closeDialog = () => {
    noteWrite.now();
    update({ dialogOpen: false });
  };

  // Reads the current resolution; true when the read was fresh.
  const readCurrentResolution = async (): Promise<CurrentResolution | null> => {
    const reply = await query({ kind: "thread_resolution", feedback_id: feedback.id });
    if (!reply.current) return null;
    if ("failure" in reply) {
      update({ fresh: false, error: failureText(reply.failure, "draft") });
      return null;
    }
    const found = asReply(reply.value);
    const read = found ? readCurrent(found.data) : null;
    const error = found && typeof found.error === "string" ? found.error : null;
    if (read && read.feedback_id === feedback.id) update({ current: read });
    if (error) update({ error });
    const fresh = !!read && read.feedback_id === feedback.id && found!.stale !== true && !error;
    update({ fresh });
    return fresh ? read : null;
  };

  const loadHistory = async (older: boolean) => {
    const h = state.current!.history;
    const reply = await query(older
      ? { kind: "thread_resolutions", feedback_id: feedback.id, before: h.nextBefore, watermark: h.watermark }
      : { kind: "thread_resolutions", feedback_id: feedback.id, before: null, watermark: null });
    if (!reply.current) return;
    if ("failure" in reply) return update({ error: failureText(reply.failure, "draft") });
    const found = asReply(reply.value);
    const page = found ? readEvents(found.data) : null;
    if (found && typeof found.error === "string") update({ error: found.error });
    if (!page) return;
    update((n) => {
      const ids = new Set(page.items.map((e) => e.id));
      const items = older
        ? [...n.history.items, ...page.items.filter((e) => !n.history.items.some((x) => x.id === e.id))]
        : [...page.items, ...n.history.items.filter((e) => !ids.has(e.id))];
      return { history: { ...n.history, items, nextBefore: page.nextBefore, watermark: older ? n.history.watermark : page.watermark } };
    });
  };

  const loadActions = async (older: boolean) => {
    if (!identity) return;
    const before = older ? state.current!.actions.nextBefore : null;
    const reply = await scope.call<unknown>(native, "review_operations_page", { profile: identity, taskId: feedback.task_id, before });
    if (!reply.current) return;
    const page = "value" in reply ? readPage(reply.value) : null;
    if (!page) return update({ error: t.savedUnavailable });
    const mine = threadActions(page.operations, feedback.id);
    update((n) => ({ actions: applyPage(n.actions, { ...page, operations: mine }, older) }));
    const followed = followThreadDraft(state.current!.draft, mine);
    if (followed !== state.current!.draft) storeDraft(followed);
  };

  // Read again when the feedback, the review revision or the connection moves.
  const reviewRevision = counter(view, "review_revision");
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (!available) return;
    const now = state.current!;
    if (now.dialogOpen || now.current) void readCurrentResolution();
    if (now.history.open) void loadHistory(false);
  }, [feedback.version, feedback.resolution_version, reviewRevision, connection]);

  // Leaving the tab closes the dialog.
  useEffect(() => {
    if (!props.shown && state.current!.dialogOpen) closeDialog();
  }, [props.shown]);

  const start = async (force: boolean) => {
    if (!available || !mayAct) return;
    update({ dialogOpen: true, error: null, checking: true });
    const read = await readCurrentResolution();
    if (!scope.current(scope.token)) return;
    const fb = latest.current.feedback;
    if ((force || !state.current!.draft) && read && read.feedback_version === (fb.version ?? 0)) {
      storeDraft(newThreadDraft(newOperationId(), fb, read));
      update({ notRetained: false });
    }
    update({ checking: false });
    void loadActions(false);
  };

  const record = (operation: SavedOperation) => {
    update((n) => ({ actions: { ...n.actions, items: putFirst(n.actions.items, operation) } }));
    const now = state.current!;
    const mine = !!now.draft && now.draft.operationId === operation.operation_id;
    if (operation.state === "confirmed") {
      if (mine) storeDraft(null);
      update({ status: t.recorded, notRetained: false });
      void readCurrentResolution();
      if (now.history.open) void loadHistory(false);
      if (mine && now.dialogOpen) update({ dialogOpen: false });
      return;
    }
    if (mine) storeDraft({ ...now.draft!, state: operation.state === "failed" ? "failed" : "pending" });
    update({ error: operationSentence(operation) });
  };

  const submit = async () => {
    const draft = state.current!.draft;
    if (!identity || !draft) return;
    update({ busy: true, status: null, error: null });
    const pending: ThreadDraft = { ...draft, state: "pending" };
    storeDraft(pending);
    const request = threadMutation(pending);
    try {
      const reply = await native.invoke("mutate_review", { profile: identity, request, operationId: pending.operationId });
      record(isSavedOperation(reply) ? reply : { operation_id: pending.operationId, state: "pending", request });
    } catch (failure) {
      update({ error: failureText(failure, "draft") });
      await check();
    } finally {
      update({ busy: false });
    }
  };

  const check = async () => {
    const draft = state.current!.draft;
    if (!identity || !draft) return;
    try {
      const kept = await native.invoke("review_operation", { profile: identity, taskId: feedback.task_id, operationId: draft.operationId });
      if (isSavedOperation(kept)) {
        update({ notRetained: false });
        record(kept);
      } else {
        update({ notRetained: true, error: t.notRetained });
      }
    } catch {
      update({ error: t.checkFailed });
    }
  };

  const retrySaved = async (operation: SavedOperation) => {
    if (!identity || !online || state.current!.busy) return;
    update({ busy: true, error: null, status: null });
    try {
      const reply = await native.invoke("retry_review_operation", { profile: identity, operationId: operation.operation_id });
      record(isSavedOperation(reply) ? reply : { ...operation, state: "pending" });
    } catch (failure) {
      update({ error: failureText(failure, "draft") });
      void loadActions(false);
    } finally {
      update({ busy: false });
    }
  };

  const thread = threadState(feedback, s.current);
  const draft = s.draft;
  const outOfDate = !!draft && draftOutOfDate(draft, feedback, s.current);
  const sendable = threadSendable(draft, { online, mayAct, busy: s.busy, fresh: s.fresh, outOfDate, notRetained: s.notRetained });
  const title = (draft ? draft.resolved : !thread.resolved) ? t.resolveTitle : t.reopenTitle;
  const feedbackChanged = !!draft && (draft.feedback.version ?? 0) !== (feedback.version ?? 0);

  return (
    <div class="thread-resolution" aria-label="Thread resolution">
      <div class="thread-bar">
        <span>{thread.resolved ? thread.actor ? `${t.resolvedBy}${accountLabel(thread.actor, view.user_id)}` : t.resolved : t.open}</span>
        {available && mayAct ? (
          <button type="button" class="text-button" ref={buttonRef} aria-haspopup="dialog"
            disabled={s.busy || s.checking || (!online && !draft)}
            onClick={() => void start(false)}>{thread.resolved ? t.reopen : t.resolve}</button>
        ) : null}
      </div>
      <p role="status" class="thread-status">{s.status ?? ""}</p>
      {available ? (
        <details class="resolution-history" open={s.history.open} onToggle={(event) => {
          const open = (event.currentTarget as HTMLDetailsElement).open;
          if (open === state.current!.history.open) return;
          update((n) => ({ history: { ...n.history, open } }));
          if (open) void loadHistory(false);
        }}>
          <summary>{t.history}</summary>
          {s.history.items.length === 0 ? <p>{t.noHistory}</p> : null}
          <ul>
            {s.history.items.map((event) => {
              const snapshot = event.feedback_snapshot ?? null;
              const code = snapshot?.anchor?.kind === "code";
              return (
                <li key={event.id}>
                  <p>{event.resolved ? t.resolvedEvent : t.reopenedEvent}
                    {typeof event.actor_user_id === "string" ? ` by ${accountLabel(event.actor_user_id, view.user_id)}` : ""}</p>
                  <p class="small">Feedback v{event.feedback_version ?? ""} · {shortDateTime(event.created_at) ?? ""}</p>
                  {event.note ? <p>{event.note}</p> : null}
                  {snapshot ? (
                    <details>
                      <summary>Feedback v{event.feedback_version ?? ""} addressed by this action</summary>
                      <p>{snapshot.body ?? ""}</p>
                      {code && props.onOpenOriginal ? (
                        <button type="button" class="text-button" onClick={(e) => props.onOpenOriginal!({
                          ...feedback, body: snapshot.body ?? "", anchor: snapshot.anchor ?? null,
                          version: event.feedback_version ?? feedback.version ?? 0,
                        }, e.currentTarget)}>{t.openOriginal}</button>
                      ) : null}
                    </details>
                  ) : null}
                </li>
              );
            })}
          </ul>
          {s.history.nextBefore !== null && s.history.nextBefore !== undefined ? (
            <button type="button" class="text-button" onClick={() => void loadHistory(true)}>{t.loadEarlier}</button>
          ) : null}
        </details>
      ) : null}
      {s.error && !s.dialogOpen ? <p role="alert" class="field-error">{s.error}</p> : null}
      {available && mayAct ? (
        <ReviewDialog open={s.dialogOpen} title={title} opener={buttonRef.current}
          onDismiss={closeDialog}>
          {s.checking ? <p role="status">{t.checking}</p> : draft ? (
            <>
              <p class="dialog-lead">Feedback v{draft.feedback.version ?? 0} · Resolution v{draft.resolutionVersion}</p>
              <p class="card-body">{typeof draft.feedback.body === "string" ? draft.feedback.body : ""}</p>
              <label class="field">
                <span>{t.note}</span>
                <ThreadNote draft={draft} disabled={draft.state !== "editing" || s.busy} onNote={keepNote}
                  onBlur={noteWrite.now} />
              </label>
              <p class="small">{t.separate}</p>
              {outOfDate ? <p class="notice">{feedbackChanged ? t.feedbackChanged : t.resolutionChanged}{t.retained}</p> : null}
              {!online || !s.fresh ? <p class="notice">{t.unavailable}</p> : null}
              {draft.state === "pending" ? <p class="notice">{t.pending}</p> : null}
              {draft.state === "confirmed" ? <p class="notice">{t.confirmed}</p> : null}
              {draft.state === "failed" ? <p class="notice">{t.failed}</p> : null}
              {draft.state === "pending" ? (
                <button type="button" class="text-button" disabled={s.busy} onClick={() => {
                  update({ busy: true });
                  void check().finally(() => update({ busy: false }));
                }}>{t.checkSaved}</button>
              ) : null}
              {draft.state === "pending" && s.notRetained ? (
                <button type="button" class="text-button" disabled={!sendable} onClick={() => void submit()}>{t.retryOriginal}</button>
              ) : null}
              {!notePasses(draft.note) ? <p role="alert" class="field-error">{t.noteInvalid}</p> : null}
              {s.error ? <p role="alert" class="field-error">{s.error}</p> : null}
              <div class="dialog-actions">
                <button type="button" class="button" disabled={s.busy || s.checking} onClick={() => void start(true)}>{t.startNew}</button>
                <button type="button" class="button primary" disabled={!sendable || draft.state !== "editing"}
                  onClick={() => void submit()}>{draft.resolved ? t.resolveTitle : t.reopenTitle}</button>
              </div>
            </>
          ) : (
            <>
              <p role="alert" class="field-error">{s.error ?? t.notConfirmed}</p>
              <div class="dialog-actions">
                <button type="button" class="button" disabled={s.busy || s.checking} onClick={() => void start(true)}>{t.refresh}</button>
              </div>
            </>
          )}
          {s.actions.items.length > 0 || (s.actions.nextBefore !== null && s.actions.nextBefore !== undefined) ? (
            <section class="saved-thread-actions" aria-label={t.savedActions}>
              <h3 class="panel-subheading">{t.savedActions}</h3>
              <ul>
                {s.actions.items.map((operation) => (
                  <li key={operation.operation_id} class="saved-operation">
                    <p class="saved-title">{operation.request.resolved === false ? t.reopen : t.resolve} · {stateWord(operation.state)}</p>
                    <p class="mono small">Feedback v{String(operation.request.feedback_version ?? "")} · Action {shortId(operation.operation_id)}</p>
                    {operation.state !== "confirmed" ? <p>{operationSentence(operation)}</p> : null}
                    {operation.state === "pending" ? (
                      <button type="button" class="text-button" disabled={!online || s.busy}
                        onClick={() => void retrySaved(operation)}>{t.retryUnchanged}</button>
                    ) : null}
                    <OriginalActionDetails operation={operation} />
                  </li>
                ))}
              </ul>
              {s.actions.nextBefore !== null && s.actions.nextBefore !== undefined ? (
                <button type="button" class="text-button" disabled={s.busy} onClick={() => void loadActions(true)}>
                  {t.loadEarlierActions}
                </button>
              ) : null}
            </section>
          ) : null}
        </ReviewDialog>
      ) : null}
    </div>
  );
}

// The note's text area, which holds what is typed so that a key renders it alone.
function ThreadNote(props: {
  draft: ThreadDraft; disabled: boolean; onNote: (note: string) => void; onBlur: () => void;
}) {
  const [draft, setDraft] = useLocalDraft(props.draft, (typed) => props.onNote(typed.note));
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <span class="field-box" ref={box}>
      <textarea maxLength={requestLimits.note} placeholder={t.placeholder} value={draft.note} disabled={props.disabled}
        onBlur={props.onBlur}
        onInput={(event) => setDraft({ ...draft, note: (event.currentTarget as HTMLTextAreaElement).value })} />
    </span>
  );
}
