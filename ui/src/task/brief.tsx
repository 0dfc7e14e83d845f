// The Overview's task brief and its "Edit task brief" dialog. A save is a saved task edit: it
// carries the version it was based on, keeps its operation id across retries, and ends
// confirmed, stays pending or fails; the draft outlives the dialog, and a save that lost a race
// with another edit can be reapplied on the current version.
import { useEffect, useRef, useState } from "preact/hooks";

import { Dialog } from "../core/dialog";
import { newOperationId, taskStatusLabel } from "../core/labels";
import { useLocalDraft } from "../core/local_draft";
import { profileIdentity } from "../core/profile";
import type { DesktopRoot } from "../core/root";
import { useScope } from "../core/scoped";
import { counter, type ClientView } from "../core/view";
import type { TaskItem } from "../frame/model";
import {
  assigneeLabel, editDrafts, editKey, editTexts, emptyEditList, isConflict, isSettled, mergeFirstPage,
  mergeOlderPage, normaliseRequest, readMembers, readRetired, replaceOperation, requestFromTask, retire,
  sameValues, statuses, validateRequest, type EditList, type EditRequest, type Member,
  type SavedEdit,
} from "./edits";

export interface TaskBriefProps {
  root: DesktopRoot;
  view: ClientView;
  task: TaskItem;
  // The Overview tab of this task shows; leaving it closes the dialog.
  shown: boolean;
}

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];

function RequestBlock({ prefix, request, userId, members }: {
  prefix: string; request: EditRequest; userId: string | null; members: readonly Member[];
}) {
  return (
    <>
      <p class="operation-line">
        {prefix}{request.expected_version}: {request.title} · {taskStatusLabel(request.status)} ·{" "}
        {assigneeLabel(request.assignee_user_id, userId, members)}
      </p>
      <pre class="operation-block">{blockText(prefix.startsWith("Current") ? "Current " : "", request)}</pre>
    </>
  );
}

function blockText(lead: string, request: EditRequest): string {
  const brief = lead ? "Current brief: " : "Brief: ";
  const criteria = lead ? "Current criteria: " : "Criteria: ";
  let block = `${brief}${request.description}\n\n${criteria}${request.acceptance_criteria}`;
  if (request.blocked_reason !== null && (lead === "" || request.status === "blocked")) {
    block += `\n\nBlocked: ${request.blocked_reason}`;
  }
  return block;
}

export function TaskBrief({ root, view, task, shown }: TaskBriefProps) {
  const identity = profileIdentity(view);
  const key = identity ? editKey(identity, task.id) : null;
  const scope = useScope(key ?? undefined);
  const available = root.native.available;
  const supported = counter(view, "task_lifecycle_version") >= 1;
  const usable = !!identity && available && view.connection !== "unauthorized" && view.connection !== "disconnected";
  const userId = view.user_id;
  const owner = view.role === "owner";
  const mayEdit = owner || (!!task.assignee_user_id && task.assignee_user_id === userId);

  const [open, setOpen] = useState(false);
  const [, setDraftTick] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [reassignTick, setReassignTick] = useState(false);
  const [reapplyTick, setReapplyTick] = useState(false);
  const [list, setList] = useState<EditList>(emptyEditList);
  const [retired, setRetired] = useState<Set<string>>(() => (key ? readRetired(key) : new Set()));
  const [members, setMembers] = useState<Member[]>([]);
  const [memberNotice, setMemberNotice] = useState<string | null>(null);
  const [loadNotice, setLoadNotice] = useState<string | null>(null);
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const loads = useRef(0);
  const listRef = useRef(list);
  listRef.current = list;
  const retiredRef = useRef(retired);
  retiredRef.current = retired;
  const savingRef = useRef(false);
  const latest = useRef({ task, view, identity, key });
  latest.current = { task, view, identity, key };

  // Another profile or task starts the lists over.
  const seenKey = useRef(key);
  if (seenKey.current !== key) {
    seenKey.current = key;
    loads.current += 1;
  }
  useEffect(() => {
    setList(emptyEditList());
    setRetired(key ? readRetired(key) : new Set());
    setMembers([]);
    setMemberNotice(null);
    setLoadNotice(null);
  }, [key]);

  const draft = key ? editDrafts.get(key) ?? null : null;
  const setDraft = (next: EditRequest | null) => {
    const k = latest.current.key;
    if (!k) return;
    if (next) editDrafts.set(k, next);
    else editDrafts.delete(k);
    setDraftTick((tick) => tick + 1);
  };
  const currentDraft = () => (latest.current.key ? editDrafts.get(latest.current.key) ?? null : null);

  // The first page of saved edits; a newer load, or another task or profile, drops the reply.
  const loadFirst = async (preferred: string | null = null) => {
    const ident = latest.current.identity;
    if (!ident || !available) return;
    const load = ++loads.current;
    const taskId = latest.current.task.id;
    const reply = await scope.call<unknown>(root.native, "task_edit_operations", { profile: ident });
    if (!reply.current || load !== loads.current) return;
    if ("failure" in reply) {
      setLoadNotice(editTexts.loadFailed);
      return;
    }
    setLoadNotice(null);
    setList(mergeFirstPage(listRef.current, reply.value, taskId, retiredRef.current, preferred));
  };

  const loadEarlier = async () => {
    const ident = latest.current.identity;
    const before = listRef.current.nextBefore;
    if (!ident || before === null) return;
    const load = ++loads.current;
    const taskId = latest.current.task.id;
    setLoadingEarlier(true);
    const reply = await scope.call<unknown>(root.native, "task_edit_operations", { profile: ident, before });
    if (!reply.current || load !== loads.current) return;
    setLoadingEarlier(false);
    if ("failure" in reply) {
      setLoadNotice(editTexts.earlierFailed);
      return;
    }
    setLoadNotice(null);
    setList(mergeOlderPage(listRef.current, reply.value, taskId));
  };

  const loadMembers = async () => {
    const ident = latest.current.identity;
    if (!ident) return;
    const reply = await scope.call<{ stale?: boolean; error?: unknown }>(root.native, "task_query",
      { profile: ident, query: { kind: "members" } });
    if (!reply.current) return;
    if ("failure" in reply) {
      setMemberNotice(editTexts.membersFailed);
      return;
    }
    setMembers(readMembers(reply.value));
    setMemberNotice(reply.value?.stale ? editTexts.membersStale
      : typeof reply.value?.error === "string" ? reply.value.error : null);
  };

  // While the dialog is open and usable: the members and the first page of saved edits.
  useEffect(() => {
    if (!open || !usable) return;
    void loadMembers();
    void loadFirst();
  }, [open, usable, key]);

  // Leaving the Overview closes the dialog.
  useEffect(() => {
    if (!shown) setOpen(false);
  }, [shown]);

  const openDialog = () => {
    if (!draft) setDraft(requestFromTask(task));
    setError(null);
    setOpen(true);
  };

  const selected = list.operations.find((op) => op.operation_id === list.selected) ?? null;
  const conflict = isConflict(selected);
  const taskVersion = typeof task.version === "number" ? task.version : 0;
  const taskAssignee = typeof task.assignee_user_id === "string" ? task.assignee_user_id : "";

  // Step 7 of a confirmed save or retry: settle, keep a newer draft or close.
  const settleConfirmed = (settled: EditRequest, retiredId: string | null) => {
    if (retiredId && latest.current.key) setRetired(retire(latest.current.key, retiredRef.current, retiredId));
    setList((was) => ({ ...was, selected: null }));
    setReassignTick(false);
    setReapplyTick(false);
    const now = currentDraft();
    if (now && !sameValues(now, settled)) {
      setStatus(editTexts.confirmedNewer);
      void loadFirst();
      return;
    }
    setDraft(null);
    void loadFirst();
    setOpen(false);
  };

  const save = async (reapply: boolean) => {
    const ident = latest.current.identity;
    if (!ident || savingRef.current) return;
    const base = reapply ? selected : null;
    const source = reapply ? base?.request : currentDraft();
    if (!source) return;
    const request = normaliseRequest(reapply ? { ...source, expected_version: taskVersion } : source);
    const invalid = validateRequest(request);
    if (invalid) {
      setError(invalid);
      return;
    }
    if (request.assignee_user_id !== taskAssignee && !(reapply ? reapplyTick : reassignTick)) {
      setError(editTexts.reassignRefused);
      return;
    }
    const operationId = newOperationId();
    const settles = reapply ? base!.operation_id
      : selected && sameValues(selected.request, request) ? selected.operation_id : null;
    savingRef.current = true;
    setSaving(true);
    setError(null);
    setStatus(null);
    const reply = await scope.call<SavedEdit>(root.native, "update_task",
      { profile: ident, taskId: latest.current.task.id, request, operationId });
    savingRef.current = false;
    if (!reply.current) return;
    setSaving(false);
    if ("failure" in reply) {
      setError(editTexts.saveFailed);
      setReapplyTick(false);
      void loadFirst(operationId);
      return;
    }
    const operation = reply.value;
    if (operation?.state === "confirmed") {
      settleConfirmed(request, settles);
      return;
    }
    void loadFirst(operation?.operation_id ?? operationId);
    setReapplyTick(false);
    setError(typeof operation?.error === "string" && operation.error !== "" ? operation.error : editTexts.pending);
  };

  const retry = async (operation: SavedEdit) => {
    const ident = latest.current.identity;
    if (!ident || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setError(null);
    setStatus(null);
    const reply = await scope.call<SavedEdit>(root.native, "retry_task_edit",
      { profile: ident, operationId: operation.operation_id });
    savingRef.current = false;
    if (!reply.current) return;
    setSaving(false);
    if ("failure" in reply) {
      setError(editTexts.retryFailed);
      void loadFirst(operation.operation_id);
      return;
    }
    const answered = reply.value;
    if (answered && typeof answered.operation_id === "string") setList((was) => replaceOperation(was, answered));
    if (answered?.state === "confirmed") {
      settleConfirmed(answered.request ?? operation.request, null);
      return;
    }
    setError(typeof answered?.error === "string" && answered.error !== "" ? answered.error : editTexts.pending);
  };

  // Typing after a discard starts a new draft from the task.
  const change = (part: Partial<EditRequest>) => {
    setDraft({ ...(currentDraft() ?? requestFromTask(latest.current.task)), ...part });
  };

  // A key in a field of the dialog keeps the draft without a render of the brief, which renders
  // again only when what it shows beside the fields changes: whether a draft exists, and whether
  // it differs from the selected save.
  const keepTyped = (next: EditRequest) => {
    const k = latest.current.key;
    if (!k) return;
    const before = editDrafts.get(k);
    editDrafts.set(k, next);
    const chosen = listRef.current.operations.find((op) => op.operation_id === listRef.current.selected);
    if (!before || (chosen && sameValues(before, chosen.request) !== sameValues(next, chosen.request))) {
      setDraftTick((tick) => tick + 1);
    }
  };

  const discard = () => {
    setDraft(null);
    setError(null);
    setStatus(null);
    setReassignTick(false);
  };

  const source = typeof task.import_source === "object" && task.import_source ? task.import_source : null;
  const labels = texts(task.labels);
  const keys = texts(task.repository_keys);
  const description = typeof task.description === "string" ? task.description : "";
  const criteria = typeof task.acceptance_criteria === "string" ? task.acceptance_criteria : "";
  const reason = typeof task.blocked_reason === "string" && task.blocked_reason !== "" ? task.blocked_reason : null;
  const shownDraft = draft ?? requestFromTask(task);
  const differentDraft = (op: SavedEdit) => !!draft && !sameValues(draft, op.request);
  const unsettled = list.operations.filter((op) => !isSettled(op, retired));
  const history = list.operations.filter((op) => isSettled(op, retired));

  return (
    <section class="task-brief" aria-labelledby={`brief-${task.id}`}>
      <header class="brief-header">
        <h2 id={`brief-${task.id}`} class="panel-heading">Task brief</h2>
        {source && (source.namespace || source.key) ? (
          <span class="mono brief-source">{source.namespace ?? ""} / {source.key ?? ""}</span>
        ) : null}
        {mayEdit ? (
          <button type="button" class="text-button edit-brief" disabled={!supported || !usable} onClick={openDialog}>
            Edit brief{draft ? " (draft)" : ""}
          </button>
        ) : null}
      </header>
      {!supported ? <p class="notice">{editTexts.unsupported}</p> : null}
      <dl class="brief-facts">
        <div><dt>Status</dt><dd>{taskStatusLabel(typeof task.status === "string" && task.status ? task.status : "todo")}</dd></div>
        <div><dt>Assignee</dt><dd>{assigneeLabel(task.assignee_user_id, userId, members)}</dd></div>
        {reason ? <div><dt>Blocked by</dt><dd>{reason}</dd></div> : null}
      </dl>
      <p class="brief-text">{description !== "" ? description : "No brief yet."}</p>
      {criteria !== "" ? (
        <>
          <h3 class="brief-subheading">Acceptance criteria</h3>
          <p class="brief-text">{criteria}</p>
        </>
      ) : null}
      <dl class="brief-facts">
        {typeof task.source_status === "string" && task.source_status ? (
          <div><dt>Source status</dt><dd>{task.source_status}</dd></div>
        ) : null}
        {labels.length > 0 ? <div><dt>Labels</dt><dd>{labels.join(", ")}</dd></div> : null}
        {keys.length > 0 ? <div><dt>Repository keys</dt><dd class="mono">{keys.join(", ")}</dd></div> : null}
      </dl>

      <Dialog open={open} title="Edit task brief" onDismiss={() => setOpen(false)} error={error}
        initialFocus=".brief-title" class="brief-dialog">
        <p class="dialog-text">{editTexts.intro}</p>
        {status ? <p class="notice" role="status">{status}</p> : null}
        <form class="brief-form" noValidate onSubmit={(e) => {
          e.preventDefault();
          void save(false);
        }}>
          <BriefFields draft={shownDraft} onDraft={keepTyped} saving={saving} owner={owner} userId={userId}
            task={task} members={members} memberNotice={memberNotice} reassignTick={reassignTick}
            onReassignTick={setReassignTick} onChange={change} />
          <div class="dialog-actions">
            <button type="button" class="text-button" onClick={() => setOpen(false)}>Close</button>
            <button type="button" class="button quiet" disabled={saving} onClick={discard}>Discard draft</button>
            <button type="submit" class="button primary" disabled={saving}>{saving ? "Saving…" : "Save changes"}</button>
          </div>
        </form>

        {list.operations.length > 0 || list.nextBefore !== null ? (
          <section class="save-operations" aria-labelledby={`saves-${task.id}`}>
            <h3 id={`saves-${task.id}`} class="panel-subheading">Save operations</h3>
            {loadNotice ? <p class="notice" role="status">{loadNotice}</p> : null}
            <ul class="operation-rows">
              {unsettled.map((op) => (
                <li key={op.operation_id} class="operation-row">
                  <span>{op.state}{op.error ? ` · ${op.error}` : ""}</span>
                  <button type="button" class="text-button" aria-label="Inspect operation" aria-pressed={op.operation_id === list.selected}
                    onClick={() => setList((was) => ({ ...was, selected: op.operation_id }))}>Inspect operation</button>
                </li>
              ))}
            </ul>
            {history.length > 0 ? (
              <details class="operation-history">
                <summary>Operation history</summary>
                <ul class="operation-rows">
                  {history.map((op) => (
                    <li key={op.operation_id} class="operation-row">
                      <span>
                        {op.state}{retired.has(op.operation_id) ? " (resolved locally)" : ""} · <span class="mono">{op.operation_id}</span>
                      </span>
                      <button type="button" class="text-button" aria-label="Inspect operation" aria-pressed={op.operation_id === list.selected}
                        onClick={() => setList((was) => ({ ...was, selected: op.operation_id }))}>Inspect operation</button>
                    </li>
                  ))}
                </ul>
              </details>
            ) : null}
            {list.nextBefore !== null ? (
              <button type="button" class="text-button" disabled={loadingEarlier} onClick={() => void loadEarlier()}>
                {loadingEarlier ? "Loading earlier saves…" : "Load earlier saves"}
              </button>
            ) : null}
          </section>
        ) : loadNotice ? <p class="notice" role="status">{loadNotice}</p> : null}

        {selected ? (
          <section class="selected-operation" aria-label="Selected save operation">
            <h3 class="panel-subheading">{conflict ? "Task changed elsewhere" : "Submitted operation"}</h3>
            {conflict ? (
              <RequestBlock prefix="Current version " request={requestFromTask(task)} userId={userId} members={members} />
            ) : null}
            <RequestBlock prefix="Submitted version " request={selected.request} userId={userId} members={members} />
            {!isSettled(selected, retired) ? (
              <div class="operation-actions">
                {differentDraft(selected) ? <p class="notice">{editTexts.discardFirst}</p> : null}
                <button type="button" class="button" disabled={saving || differentDraft(selected)}
                  onClick={() => setDraft({ ...selected.request })}>Use submitted values as draft</button>
                {conflict ? (
                  <>
                    <p class="field-help">{editTexts.reapplyHelp}</p>
                    {selected.request.assignee_user_id !== taskAssignee ? (
                      <label class="tick">
                        <input type="checkbox" checked={reapplyTick} onChange={(e) => setReapplyTick(e.currentTarget.checked)} />
                        <span>{editTexts.reassign}</span>
                      </label>
                    ) : null}
                    <button type="button" class="button primary"
                      disabled={saving || !(taskVersion > selected.request.expected_version)}
                      onClick={() => void save(true)}>Reapply submitted changes</button>
                  </>
                ) : selected.state === "pending" ? (
                  <button type="button" class="button" disabled={saving} onClick={() => void retry(selected)}>
                    Retry original operation
                  </button>
                ) : selected.state === "failed" ? (
                  <p class="notice">{editTexts.rejected}</p>
                ) : null}
              </div>
            ) : null}
          </section>
        ) : null}
      </Dialog>
    </section>
  );
}

interface BriefFieldsProps {
  draft: EditRequest;
  onDraft: (next: EditRequest) => void;
  saving: boolean;
  owner: boolean;
  userId: string | null;
  task: TaskItem;
  members: readonly Member[];
  memberNotice: string | null;
  reassignTick: boolean;
  onReassignTick: (ticked: boolean) => void;
  // A change the brief shows beside the fields (a status, an assignee, a cleared reason).
  onChange: (part: Partial<EditRequest>) => void;
}

// The dialog's fields hold the draft they show, so a key renders the fields alone.
function BriefFields(props: BriefFieldsProps) {
  const { owner, userId, members } = props;
  const [draft, setDraft] = useLocalDraft(props.draft, props.onDraft);
  const type = (part: Partial<EditRequest>) => setDraft({ ...draft, ...part });
  const taskAssignee = typeof props.task.assignee_user_id === "string" ? props.task.assignee_user_id : "";
  const choices = [...new Set([draft.assignee_user_id, ...members.map((m) => m.user_id)].filter((id) => id !== ""))];
  const reasonShown = draft.status === "blocked" || draft.blocked_reason !== null;
  return (
    <fieldset class="brief-fields" disabled={props.saving}>
      <label class="field">
        <span class="field-label">Title</span>
        <input type="text" class="brief-title" value={draft.title}
          onInput={(e) => type({ title: e.currentTarget.value })} />
      </label>
      <label class="field">
        <span class="field-label">Brief</span>
        <textarea rows={4} value={draft.description}
          onInput={(e) => type({ description: e.currentTarget.value })} />
      </label>
      <label class="field">
        <span class="field-label">Acceptance criteria</span>
        <textarea rows={3} value={draft.acceptance_criteria}
          onInput={(e) => type({ acceptance_criteria: e.currentTarget.value })} />
      </label>
      <label class="field">
        <span class="field-label">Status</span>
        <select value={draft.status} onChange={(e) => props.onChange({ status: e.currentTarget.value })}>
          {statuses.map((s) => <option key={s} value={s}>{taskStatusLabel(s)}</option>)}
        </select>
      </label>
      {reasonShown ? (
        <div class="field">
          <label class="field">
            <span class="field-label">Blocked reason</span>
            <textarea rows={2} value={draft.blocked_reason ?? ""}
              onInput={(e) => type({ blocked_reason: e.currentTarget.value })} />
          </label>
          {draft.status !== "blocked" ? (
            <button type="button" class="text-button" onClick={() => props.onChange({ blocked_reason: null })}>
              Clear reason to change status
            </button>
          ) : null}
        </div>
      ) : null}
      {owner ? (
        <div class="field">
          <label class="field">
            <span class="field-label">Assignee</span>
            <select value={draft.assignee_user_id} onChange={(e) => {
              props.onReassignTick(false);
              props.onChange({ assignee_user_id: e.currentTarget.value });
            }}>
              {draft.assignee_user_id === "" ? <option value="">Unavailable</option> : null}
              {choices.map((id) => <option key={id} value={id}>{assigneeLabel(id, userId, members)}</option>)}
            </select>
          </label>
          <span class="field-help">{editTexts.devices}{props.memberNotice ?? ""}</span>
        </div>
      ) : (
        <p class="field">
          <span class="field-label">Assignee</span>
          <span>{assigneeLabel(props.task.assignee_user_id, userId, members)}</span>
        </p>
      )}
      {draft.assignee_user_id !== taskAssignee ? (
        <label class="tick">
          <input type="checkbox" checked={props.reassignTick} onChange={(e) => props.onReassignTick(e.currentTarget.checked)} />
          <span>{editTexts.reassign}</span>
        </label>
      ) : null}
    </fieldset>
  );
}
