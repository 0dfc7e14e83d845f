// The one group dialog: New group, Edit details, Add tasks and a task's restore, defer or
// remove. Each submits one group mutation through the screen's mutation step with an operation
// id made at opening, and refuses while the group moved on from the snapshot it took then.
import { useEffect, useRef, useState } from "preact/hooks";

import { Dialog, dialogMotions } from "../core/dialog";
import { HeldInput, HeldTextArea } from "../core/held_field";
import { SearchField } from "../core/search_field";
import { newOperationId, shortId, taskStatusLabel } from "../core/labels";
import { utf8Length } from "../core/text";
import { taskKey } from "../frame/index_model";
import type { TaskItem } from "../frame/model";
import type { Detail, Disposition, GroupMutation, SavedOperation } from "./model";
import type { DialogMode, DialogRequest, ReleasesStore } from "./store";
import { dialogTexts as t } from "./texts";

export const selectionLimit = 10;
const limits = { name: 160, purpose: 4096, note: 240 } as const;

export interface DialogForm {
  mode: DialogMode;
  snapshot: Detail | null;
  expected: number | null;
  name: string;
  purpose: string;
  selected: string[];
  note: string;
  taskId: string | null;
  disposition: Disposition;
  operationId: string;
  sourceKey: string;
  recovered: GroupMutation | null;
}

// The form as the dialog opens.
export function openForm(request: DialogRequest, detail: Detail | null): DialogForm {
  const recovered = request.recovered ?? null;
  const snapshot = request.mode === "create" ? null : detail;
  const fromRecovery = recovered && recovered.kind !== "comment" ? recovered : null;
  return {
    mode: request.mode,
    snapshot,
    expected: recovered?.kind === "update_plan" ? recovered.expected_version : snapshot?.plan.version ?? null,
    name: fromRecovery?.name ?? snapshot?.plan.name ?? "",
    purpose: fromRecovery?.purpose ?? snapshot?.plan.purpose ?? "",
    selected: [],
    note: "",
    taskId: request.taskId ?? null,
    disposition: request.disposition ?? "planned",
    operationId: newOperationId(),
    sourceKey: recovered?.kind === "import_plan" ? recovered.source_key : newOperationId(),
    recovered,
  };
}

export function formChanged(form: DialogForm, detail: Detail | null): boolean {
  return form.mode !== "create" && (detail?.plan.version ?? null) !== form.expected;
}

export function formTooLong(form: DialogForm): boolean {
  return utf8Length(form.name) > limits.name || utf8Length(form.purpose) > limits.purpose ||
    utf8Length(form.note) > limits.note;
}

// Whether the form may be sent now.
export function formSendable(form: DialogForm, detail: Detail | null, writable: boolean, submitting: boolean): boolean {
  return writable && !submitting && form.name.trim() !== "" && !formTooLong(form) && !formChanged(form, detail) &&
    (form.mode !== "add" || form.selected.length > 0);
}

export function formRequest(form: DialogForm): GroupMutation {
  if (form.mode === "create") {
    const recovered = form.recovered?.kind === "import_plan" ? form.recovered : null;
    return {
      kind: "import_plan",
      source_namespace: recovered?.source_namespace ?? "torvi/manual",
      source_key: form.sourceKey,
      name: form.name,
      purpose: form.purpose,
      task_ids: recovered?.task_ids ?? [],
    };
  }
  const plan = form.snapshot!.plan;
  const changes = form.mode === "add"
    ? form.selected.map((task_id) => ({ task_id, disposition: "planned" as const, reason: "" }))
    : form.mode === "task"
      ? [{ task_id: form.taskId!, disposition: form.disposition, reason: form.note }]
      : form.recovered?.kind === "update_plan" ? form.recovered.changes : [];
  return {
    kind: "update_plan",
    release_id: form.snapshot!.release.id,
    expected_version: form.expected!,
    name: form.mode === "edit" ? form.name : plan.name,
    purpose: form.mode === "edit" ? form.purpose : plan.purpose,
    changes,
  };
}

const actionTitles: Record<Disposition, string> = {
  planned: "Restore task",
  deferred: "Defer task",
  removed: "Remove task",
};

export function dialogHeading(form: DialogForm): string {
  switch (form.mode) {
    case "create": return "New group";
    case "edit": return "Edit details";
    case "add": return "Add tasks";
    case "task": return actionTitles[form.disposition];
  }
}

export function submitLabel(form: DialogForm, submitting: boolean): string {
  if (submitting) return t.awaiting;
  switch (form.mode) {
    case "create": return "Create group";
    case "edit": return "Save changes";
    case "task": return actionTitles[form.disposition];
    case "add": {
      const count = form.selected.length;
      return count === 0 ? "Add tasks" : `Add ${count} ${count === 1 ? "task" : "tasks"}`;
    }
  }
}

export function taskLabel(task: TaskItem): string {
  const keys = Array.isArray(task.repository_keys) ? task.repository_keys : [];
  return [task.title, taskKey(task), ...(keys.length > 0 ? [keys.join(", ")] : [])].join(" · ");
}

// The view's tasks not planned in the snapshot's plan, matching the search.
export function availableTasks(form: DialogForm, viewTasks: readonly TaskItem[], search: string): TaskItem[] {
  const planned = new Set((form.snapshot?.plan.links ?? [])
    .filter((link) => link.disposition === "planned").map((link) => link.task_id));
  const wanted = search.trim().toLowerCase();
  return viewTasks.filter((task) => !planned.has(task.id) &&
    (wanted === "" || taskLabel(task).toLowerCase().includes(wanted)));
}

export interface GroupDialogProps {
  store: ReleasesStore;
  request: DialogRequest | null;
  detail: Detail | null;
  viewTasks: readonly TaskItem[];
  busy: boolean;
  writable: boolean;
  onConfirmed: (operation: SavedOperation, mode: DialogMode) => void;
}

const usable = (element: Element | null): element is HTMLElement =>
  element instanceof HTMLElement && element.isConnected && !element.closest("[hidden],[inert]");

export function GroupDialog(props: GroupDialogProps) {
  const { request, detail, store } = props;
  const [form, setForm] = useState<DialogForm | null>(null);
  // The task search as typed, kept without a render; the choices render once its key has painted.
  const searchText = useRef("");
  const [, showSearch] = useState(0);
  const search = searchText.current;
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const opener = useRef<Element | null>(null);
  // The form as typed: a key in a text field keeps its text here without a render, and a form the
  // dialog sets again replaces it.
  const formRef = useRef(form);
  const givenForm = useRef(form);
  if (form !== givenForm.current) {
    givenForm.current = form;
    formRef.current = form;
  }

  // A new request takes its snapshot once its group is shown (at once for a new group).
  const taken = useRef<number | null>(null);
  useEffect(() => {
    if (!request || taken.current === request.token) return;
    if (request.mode !== "create" && !detail) return;
    taken.current = request.token;
    opener.current = request.opener;
    setForm(openForm(request, detail));
    searchText.current = "";
    setSubmitting(false);
    setError(null);
    setPending(false);
  }, [request?.token, detail !== null]);

  const open = request !== null && form !== null && taken.current === request.token;
  const change = (part: Partial<DialogForm>) => {
    const now = formRef.current;
    if (!now) return;
    formRef.current = { ...now, ...part };
    setForm(formRef.current);
  };
  // A key renders the dialog only when it turns the form sendable or not, or too long or not.
  const keepText = (part: "name" | "purpose" | "note", text: string) => {
    const now = formRef.current;
    if (!now) return;
    const next = { ...now, [part]: text };
    formRef.current = next;
    if (formTooLong(next) !== formTooLong(now) ||
        formSendable(next, detail, props.writable, submitting) !== formSendable(now, detail, props.writable, submitting)) {
      setForm(next);
    }
  };
  const fieldsDisabled = props.busy || submitting;
  const sendable = formRef.current ? formSendable(formRef.current, detail, props.writable, submitting) : false;

  const submit = async (event: Event) => {
    event.preventDefault();
    const current = formRef.current;
    if (!current || !formSendable(current, detail, props.writable, submitting)) return;
    setSubmitting(true);
    setError(null);
    setPending(false);
    const answer = await store.mutate(formRequest(current), current.operationId);
    if (answer?.state === "confirmed") {
      setSubmitting(false);
      store.closeDialog();
      props.onConfirmed(answer, current.mode);
      return;
    }
    if (answer?.state === "failed") {
      setSubmitting(false);
      change({ operationId: newOperationId() });
      setError(answer.error || t.groupChanged);
      return;
    }
    setPending(true);
  };

  const review = () => {
    if (!detail) return;
    change({ snapshot: detail, expected: detail.plan.version, operationId: newOperationId() });
  };

  const close = () => {
    if (!props.busy) store.closeDialog();
  };

  const shown = formRef.current;
  const changed = shown ? formChanged(shown, detail) : false;
  const available = shown?.mode === "add" ? availableTasks(shown, props.viewTasks, search) : [];
  const allAvailable = shown?.mode === "add" ? availableTasks(shown, props.viewTasks, "") : [];
  const linked = new Set((shown?.snapshot?.plan.links ?? []).map((link) => link.task_id));
  const task = shown?.taskId ? props.viewTasks.find((item) => item.id === shown.taskId)
    ?? shown.snapshot?.tasks.find((item) => item.id === shown.taskId) : undefined;
  const recoveredChanges = shown?.mode === "edit" && shown.recovered?.kind === "update_plan" ? shown.recovered.changes : [];

  return (
    <Dialog open={open} title={shown ? dialogHeading(shown) : ""} dismissible={!props.busy} onDismiss={close}
      motion={dialogMotions.group} closeLabel={t.close} class="group-dialog"
      initialFocus=".group-form input:not([disabled]), .group-form textarea:not([disabled]), .group-form button"
      eyebrow={shown ? (shown.mode === "create" ? t.eyebrow : shown.snapshot?.plan.name ?? "") : ""}
      error={error}
      restoreFocus={() => {
        const back = opener.current;
        if (usable(back)) back.focus();
        return false;
      }}>
      {shown ? (
        <form class="group-form" onSubmit={submit}>
          {shown.mode === "create" || shown.mode === "edit" ? (
            <>
              <label class="field">
                <span class="field-label">Name</span>
                <HeldInput type="text" class="group-name" given={shown} part="name" placeholder={t.namePlaceholder}
                  disabled={fieldsDisabled} onText={(text) => keepText("name", text)} />
              </label>
              <label class="field">
                <span class="field-label">Description (optional)</span>
                <HeldTextArea rows={3} given={shown} part="purpose" placeholder={t.purposePlaceholder}
                  disabled={fieldsDisabled} onText={(text) => keepText("purpose", text)} />
              </label>
            </>
          ) : null}
          {shown.mode === "add" ? (
            <>
              <label class="field">
                <span class="field-label">Find tasks</span>
                <SearchField type="text" aria-label={t.findTasks} placeholder={t.findPlaceholder} value={search}
                  keep={(text) => { searchText.current = text; }} show={() => showSearch((n) => n + 1)} />
              </label>
              <p class="field-help">
                {shown.selected.length} selected · up to 10 at a time · {allAvailable.length} available
              </p>
              {available.length > 0 ? (
                <ul class="group-choices">
                  {available.map((item) => {
                    const checked = shown.selected.includes(item.id);
                    const keys = Array.isArray(item.repository_keys) ? item.repository_keys : [];
                    return (
                      <li key={item.id}>
                        <label class="group-choice">
                          <input type="checkbox" checked={checked}
                            disabled={!checked && (fieldsDisabled || shown.selected.length >= selectionLimit)}
                            onChange={() => change({
                              selected: checked ? shown.selected.filter((id) => id !== item.id) : [...shown.selected, item.id],
                            })} />
                          <span>{item.title}</span>
                          <span class="field-help">
                            {taskStatusLabel(item.status ?? "todo")}
                            {keys.length > 0 ? ` · ${keys.join(", ")}` : ""}
                            {linked.has(item.id) ? " · Restore to group" : ""}
                          </span>
                        </label>
                      </li>
                    );
                  })}
                </ul>
              ) : (
                <p class="field-help">{search.trim() !== "" ? t.noMatchingTasks : t.everyTaskIn}</p>
              )}
            </>
          ) : null}
          {shown.mode === "task" ? (
            <>
              <p class="group-dialog-task">{task?.title ?? shortId(shown.taskId)}</p>
              <label class="field">
                <span class="field-label">Note (optional)</span>
                <HeldInput type="text" given={shown} part="note" disabled={fieldsDisabled}
                  placeholder={shown.disposition === "planned" ? t.notePlaceholderRestore : t.notePlaceholderMove}
                  onText={(text) => keepText("note", text)} />
              </label>
            </>
          ) : null}
          {recoveredChanges.length > 0 ? (
            <details>
              <summary>{recoveredChanges.length} saved task changes</summary>
              <ul>
                {recoveredChanges.map((item) => {
                  const title = props.viewTasks.find((other) => other.id === item.task_id)?.title ?? shortId(item.task_id);
                  return <li key={item.task_id}>{title} · {item.disposition}{item.reason ? ` · ${item.reason}` : ""}</li>;
                })}
              </ul>
            </details>
          ) : null}
          {changed ? (
            <div class="notice" role="status">
              <p>{t.changed}</p>
              <button type="button" class="button" disabled={fieldsDisabled} onClick={review}>{t.review}</button>
            </div>
          ) : null}
          {formTooLong(shown) ? <p class="field-error" role="alert">{t.tooLong}</p> : null}
          {pending ? <p class="notice" role="status">{t.pending}</p> : null}
          <div class="dialog-actions">
            <button type="button" class="button quiet" disabled={props.busy} onClick={close}>Cancel</button>
            <button type="submit" class="button primary" disabled={!sendable}>{submitLabel(shown, submitting)}</button>
          </div>
        </form>
      ) : null}
    </Dialog>
  );
}
