// The New task dialog, its submit arguments and the quick add of a task to a group. The draft is
// the frame's (it survives closing the dialog); a saved, unconfirmed creation replaces it until
// the native side clears it, and is only ever sent again unchanged.
import { useEffect, useRef, useState } from "preact/hooks";

import { Dialog } from "../core/dialog";
import { HeldInput, HeldTextArea } from "../core/held_field";
import { memberLabel, shortId } from "../core/labels";
import { useLocalDraft } from "../core/local_draft";
import { profileIdentity } from "../core/profile";
import type { DesktopRoot, RootState } from "../core/root";
import { useScope } from "../core/scoped";
import { checkText, utf8Length } from "../core/text";
import { counter, record, type ClientView } from "../core/view";
import { emptyDraft, pendingCreation, type GroupRef, type NewTaskDraft, type PendingCreation } from "./model";

export const briefLimit = 4096;
const titleCharacters = 160;

export const newTaskTexts = {
  savedHelp: "This task may already exist. Retry the saved request to confirm it before creating another task.",
  planningHelp: "Shared with your workspace. You can refine the details as the work develops.",
  plainHelp: "This task is shared with your workspace and assigned to you.",
  retained: "Your draft is retained. Reconnect to a service with task planning support to create it with these details.",
  briefTooLong: "Shorten the brief before creating this task. It exceeds the 4 KB text limit.",
  membersStale: "Showing saved members. Assignment is checked when you create the task.",
  membersError: "Members could not be refreshed. You can still assign this task to yourself.",
  membersFailed: "Members could not be loaded. You can still assign this task to yourself.",
  opening: "Opening your task…",
} as const;

export const quickAddTexts = {
  savedFirst: "Finish the saved task creation before adding another task.",
  reconnect: "Reconnect before adding a task to this group.",
  waiting: "This task is waiting for confirmation. Use the saved task action to retry.",
  notAdded: "The task was not added. Your text is saved; refresh the group before trying again.",
  unconfirmed: "Torvi could not confirm this task yet. Check the connection before retrying.",
} as const;

export const planningSupported = (view: ClientView) => counter(view, "task_planning_version") >= 1;

const isOwner = (view: ClientView) => view.role === "owner";

// The draft's details that planning support is needed for.
function hasDetails(draft: NewTaskDraft, userId: string | null): boolean {
  return draft.description !== "" || draft.group !== null ||
    (draft.assignee !== null && draft.assignee !== userId);
}

// The saved creation as the draft shows it.
export function draftFromSaved(saved: PendingCreation, draft: NewTaskDraft, userId: string | null): NewTaskDraft {
  let group: GroupRef | null = null;
  if (saved.group) {
    const same = draft.group?.release_id === saved.group.release_id;
    group = {
      release_id: saved.group.release_id,
      expected_version: saved.group.expected_version,
      name: same ? draft.group!.name : `Group ${shortId(saved.group.release_id)}`,
    };
  }
  return {
    title: saved.title,
    description: saved.description ?? "",
    assignee: saved.assignee_user_id || userId,
    group,
  };
}

// What `create_task` carries for this draft.
export function createArguments(view: ClientView, draft: NewTaskDraft): Record<string, unknown> {
  const saved = pendingCreation(view);
  if (saved) {
    const args: Record<string, unknown> = { title: saved.title };
    // The native side writes an absent description or assignee as the empty text.
    if (saved.description) args.description = saved.description;
    if (saved.assignee_user_id) args.assigneeUserId = saved.assignee_user_id;
    if (saved.group) args.group = { release_id: saved.group.release_id, expected_version: saved.group.expected_version };
    return args;
  }
  const args: Record<string, unknown> = { title: draft.title.trim() };
  if (!planningSupported(view)) return args;
  if (draft.description !== "") args.description = draft.description;
  if (isOwner(view) && draft.assignee && draft.assignee !== view.user_id) args.assigneeUserId = draft.assignee;
  if (draft.group) args.group = { release_id: draft.group.release_id, expected_version: draft.group.expected_version };
  return args;
}

export interface SubmitState {
  blocked: boolean;
  briefTooLong: boolean;
  allowed: boolean;
}

export function submitState(view: ClientView, draft: NewTaskDraft, canCreate: boolean): SubmitState {
  const saved = pendingCreation(view);
  const blocked = !saved && !planningSupported(view) && hasDetails(draft, view.user_id);
  const briefTooLong = !saved && utf8Length(draft.description) > briefLimit;
  const title = saved ? saved.title : draft.title;
  const titleBad = checkText(title, { limit: titleCharacters * 4, refuseBlank: true }) !== null;
  const briefBad = !saved && checkText(draft.description, { limit: briefLimit }) !== null;
  return { blocked, briefTooLong, allowed: canCreate && !blocked && !titleBad && !briefBad };
}

export type QuickAddResult = { state: "confirmed" | "pending" | "failed"; error?: string };

export async function quickAdd(root: DesktopRoot, view: ClientView, canCreate: boolean, title: string,
                               group: { release_id: string; expected_version: number }): Promise<QuickAddResult> {
  if (pendingCreation(view)) return { state: "pending", error: quickAddTexts.savedFirst };
  if (!canCreate || !planningSupported(view) || title.trim() === "") {
    return { state: "failed", error: quickAddTexts.reconnect };
  }
  const result = await root.createTask({
    title: title.trim(),
    group: { release_id: group.release_id, expected_version: group.expected_version },
  });
  if (result.ok) return { state: "confirmed" };
  try {
    // Only read: the view it answers reaches the page through the state event anyway.
    const now = await root.native.invoke<ClientView>("get_state");
    if (now && record(now, "pending_task_creation")) return { state: "pending", error: quickAddTexts.waiting };
    return { state: "failed", error: quickAddTexts.notAdded };
  } catch {
    return { state: "pending", error: quickAddTexts.unconfirmed };
  }
}

interface Members {
  ids: string[];
  notice: string | null;
}

function useMembers(root: DesktopRoot, view: ClientView, wanted: boolean): Members {
  const [members, setMembers] = useState<Members>({ ids: [], notice: null });
  const identity = profileIdentity(view);
  const key = identity ? JSON.stringify(identity) : null;
  const scope = useScope(key ?? undefined);
  useEffect(() => {
    if (!wanted || !identity || !root.native.available) {
      setMembers({ ids: [], notice: null });
      return;
    }
    void scope.call<{ data?: { members?: { user_id?: unknown }[] }; stale?: boolean; error?: unknown }>(
      root.native, "task_query", { profile: identity, query: { kind: "members" } },
    ).then((reply) => {
      if (!reply.current) return;
      if ("failure" in reply) {
        setMembers({ ids: [], notice: newTaskTexts.membersFailed });
        return;
      }
      const listed = Array.isArray(reply.value?.data?.members) ? reply.value.data!.members! : [];
      const ids = listed.map((member) => member?.user_id).filter((id): id is string => typeof id === "string");
      const notice = reply.value?.stale ? newTaskTexts.membersStale
        : reply.value?.error ? newTaskTexts.membersError : null;
      setMembers({ ids, notice });
    });
  }, [key, wanted, root]);
  return members;
}

export interface NewTaskDialogProps {
  root: DesktopRoot;
  state: RootState;
  open: boolean;
  canCreate: boolean;
  draft: NewTaskDraft;
  onDraft: (draft: NewTaskDraft) => void;
  onClose: () => void;
  onClosed: () => void;
  restoreFocus: () => boolean;
  // Called as the creation is sent; its answer, given the new task's id, says whether the frame
  // took the created task (nothing changed meanwhile).
  begin: () => (taskId: string | undefined) => boolean;
}

export function NewTaskDialog(props: NewTaskDialogProps) {
  const { root, state } = props;
  // The dialog holds the draft it shows, and the frame keeps it.
  const [held, setDraft] = useLocalDraft(props.draft, props.onDraft);
  // The draft as typed: a key in the title or brief keeps its text here and in the frame without a
  // render, and a draft the dialog sets again replaces it.
  const typed = useRef(held);
  const givenDraft = useRef(held);
  if (held !== givenDraft.current) {
    givenDraft.current = held;
    typed.current = held;
  }
  const draft = typed.current;
  const { view, busy } = state;
  const saved = pendingCreation(view);
  const planning = planningSupported(view);
  const userId = view.user_id;
  const owner = isOwner(view);
  const members = useMembers(root, view, planning && owner && !saved);

  // The saved creation is what the dialog shows and sends.
  const savedText = saved ? JSON.stringify(saved) : null;
  useEffect(() => {
    if (!saved) return;
    const copied = draftFromSaved(saved, typed.current, userId);
    if (JSON.stringify(copied) !== JSON.stringify(typed.current)) setDraft(copied);
  }, [savedText, userId]);

  const shown = saved ? draftFromSaved(saved, draft, userId) : draft;
  const submit = submitState(view, draft, props.canCreate);
  const savedDetails = !!saved && (!!saved.description || !!saved.group || !!saved.assignee_user_id);
  const showDetails = planning || hasDetails(draft, userId) || savedDetails;
  const change = (part: Partial<NewTaskDraft>) => setDraft({ ...typed.current, ...part });
  // What the dialog shows of a draft beyond its texts: a key renders it only when this changes.
  const verdict = (value: NewTaskDraft) =>
    JSON.stringify([submitState(view, value, props.canCreate), !planning && hasDetails(value, userId)]);
  const keepText = (part: "title" | "description", text: string) => {
    const now = typed.current;
    const next = { ...now, [part]: text };
    typed.current = next;
    if (verdict(next) !== verdict(now)) setDraft(next);
    else props.onDraft(next);
  };

  const onSubmit = async (event: Event) => {
    event.preventDefault();
    if (!submitState(view, typed.current, props.canCreate).allowed) return;
    const finish = props.begin();
    const result = await root.createTask(createArguments(view, typed.current));
    if (!result.ok) return;
    if (!finish(result.taskId)) return;
    setDraft(emptyDraft());
    props.onClose();
  };

  const help = saved && !busy ? newTaskTexts.savedHelp : planning ? newTaskTexts.planningHelp : newTaskTexts.plainHelp;
  const assignee = shown.assignee ?? userId;
  const choices = [...new Set([userId, draft.assignee, ...members.ids].filter((id): id is string => !!id))];
  const groupName = shown.group ? shown.group.name : "";
  const label = busy ? "Creating task…" : saved ? "Retry task creation" : "Create task";

  return (
    <Dialog open={props.open} title="New task" dismissible={!busy} onDismiss={props.onClose}
      onClosed={props.onClosed} restoreFocus={props.restoreFocus} error={state.error ?? view.error}
      initialFocus=".new-task-title" class="new-task-dialog">
      <form class="new-task-form" noValidate aria-busy={busy ? "true" : "false"} onSubmit={onSubmit}>
        <label class="field">
          <span class="field-label">What are you working on?</span>
          <HeldInput type="text" class="new-task-title" placeholder="Give the task a clear title" maxLength={titleCharacters}
            required disabled={busy} readOnly={!!saved} given={shown} part="title" onText={(text) => keepText("title", text)} />
        </label>
        <p class="field-help">{help}</p>
        {showDetails ? (
          <div class="creation-details">
            {!planning && !saved && hasDetails(draft, userId) ? (
              <p class="notice" role="status">{newTaskTexts.retained}</p>
            ) : null}
            {shown.group ? (
              <div class="in-group">
                <span class="section-eyebrow">IN GROUP</span>
                <span>{groupName}</span>
                {!saved ? (
                  <button type="button" class="text-button" disabled={busy} onClick={() => change({ group: null })}>Remove</button>
                ) : null}
              </div>
            ) : null}
            <label class="field">
              <span class="field-label">Brief <span class="optional">Optional</span></span>
              <HeldTextArea rows={4} placeholder="Describe the outcome and any useful context…" readOnly={!!saved}
                disabled={busy} given={shown} part="description" aria-invalid={submit.briefTooLong ? "true" : undefined}
                onText={(text) => keepText("description", text)} />
            </label>
            {submit.briefTooLong ? <p class="error-line" role="alert">{newTaskTexts.briefTooLong}</p> : null}
            {owner && !saved ? (
              <label class="field">
                <span class="field-label">Assignee</span>
                <select value={assignee ?? ""} disabled={busy}
                  onChange={(e) => change({ assignee: e.currentTarget.value })}>
                  {choices.map((id) => <option key={id} value={id}>{memberLabel(id, userId)}</option>)}
                </select>
              </label>
            ) : (
              <p class="field">
                <span class="field-label">Assignee</span>
                <span>{assignee ? memberLabel(assignee, userId) : "Assignment unavailable"}</span>
              </p>
            )}
            {!saved && members.notice ? <p class="notice" role="status">{members.notice}</p> : null}
          </div>
        ) : null}
        <div class="dialog-actions">
          <button type="button" class="button quiet" disabled={busy} onClick={props.onClose}>Cancel</button>
          <button type="submit" class="button primary" disabled={!submit.allowed}>{label}</button>
        </div>
      </form>
    </Dialog>
  );
}
