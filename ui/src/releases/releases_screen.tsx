// The Features & releases screen: the group list, one group's detail with its workspace and
// discussion, the saved group actions that need attention and the group dialog. The frame
// builds it once, keeps it while hidden and keys it by the profile key, so a profile change
// starts it over empty.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";

import { focusIsNowhere, nextFrame } from "../core/focus";
import { taskStatusLabel } from "../core/labels";
import { motion, entrance } from "../core/motion";
import type { Native } from "../core/native";
import { opensAbove, visibleBand } from "../core/popup_side";
import { profileIdentity } from "../core/profile";
import { counter, type ClientView } from "../core/view";
import { SearchField } from "../core/search_field";
import { ownerLabel } from "../board/board_model";
import { TaskBoard } from "../board/task_board";
import type { GroupRef, TaskItem } from "../frame/model";
import type { QuickAddResult } from "../frame/new_task";
import { tasksOf } from "../frame/model";
import { GroupDialog } from "./group_dialog";
import { GroupDiscussion } from "./group_discussion";
import { GroupWorkspace } from "./group_workspace";
import {
  isManager, planProgress, plannedLinks, progressParts, searchGroups, shownDetail, type Detail,
  type PlanLink, type SavedOperation,
} from "./model";
import { canRead, canWrite, ReleasesStore, type Environment } from "./store";
import { releaseTexts as t } from "./texts";

export interface ReleasesScreenProps {
  native: Native;
  view: ClientView;
  available: boolean;
  shown: boolean;
  // The frame's open-group request: a group, or the list when none.
  openGroup: { groupId: string | null; token: number } | null;
  fromIndex: boolean;
  canCreateTask: boolean;
  onOpenTask: (taskId: string, groupName: string, groupId: string) => void;
  onNewTask: (opener: Element, group: GroupRef) => void;
  onQuickAdd?: ((title: string, group: GroupRef) => Promise<QuickAddResult>) | undefined;
  onBackToIndex: () => void;
  onOpenRepositories?: ((opener: Element | null) => void) | undefined;
}

// The ids, versions and statuses of the view's tasks: a change reloads the list and detail.
function taskSignature(tasks: readonly TaskItem[]): string {
  return JSON.stringify(tasks.map((task) => [task.id, task.version ?? null, task.status ?? null]));
}

export function useStoreState(store: ReleasesStore) {
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  useEffect(() => store.subscribe(() => rerender(0)), [store]);
  return store.state;
}

export function ReleasesScreen(props: ReleasesScreenProps) {
  const { view, available } = props;
  const env: Environment = { profile: profileIdentity(view), available, connection: String(view.connection) };
  const envRef = useRef(env);
  envRef.current = env;
  const storeRef = useRef<ReleasesStore | null>(null);
  if (!storeRef.current) storeRef.current = new ReleasesStore(props.native, () => envRef.current);
  const store = storeRef.current;
  const state = useStoreState(store);
  useEffect(() => () => store.close(), []);

  const readable = canRead(env);
  const writable = canWrite(env, state.busy);
  const groupWritable = writable && !state.stale;
  const viewTasks = tasksOf(view);
  const signature = taskSignature(viewTasks);
  const revision = counter(view, "release_revision");
  const detail = shownDetail(state.detail, state.selected, viewTasks);
  const manager = isManager(view.role, view.user_id, detail);

  const headingRef = useRef<HTMLHeadingElement>(null);
  const groupHeadingRef = useRef<HTMLHeadingElement>(null);
  const detailRef = useRef<HTMLDivElement>(null);
  const scrolls = useRef(new Map<string, number>());
  // The group whose heading takes focus once its detail shows, and whose scroll is restored.
  const arriving = useRef<{ groupId: string; focus: boolean } | null>(null);
  const listFocus = useRef<{ groupId: string; heading: boolean; active: Element | null } | null>(null);
  const afterMembership = useRef<number | null>(null);

  useEffect(() => {
    if (readable) void store.loadList();
  }, [readable, revision, signature, state.refreshCount]);

  useEffect(() => {
    if (readable && state.selected) void store.loadDetail();
  }, [readable, state.selected, revision, signature, state.refreshCount]);

  const openGroup = (groupId: string, focus: boolean) => {
    store.open(groupId);
    arriving.current = { groupId, focus };
    const element = detailRef.current;
    if (element) {
      motion().animate(element, [
        { opacity: 0.5, transform: "translateY(4px)" },
        { opacity: 1, transform: "none" },
      ], { duration: 220, easing: entrance });
    }
  };

  const backToList = (heading: boolean) => {
    const groupId = state.selected;
    store.back();
    if (!groupId) return;
    listFocus.current = { groupId, heading, active: document.activeElement };
    nextFrame(() => {
      const wanted = listFocus.current;
      listFocus.current = null;
      const current = store.state;
      if (!wanted || current.selected !== null || current.dialog !== null) return;
      if (!focusIsNowhere() && document.activeElement !== wanted.active) return;
      const row = wanted.heading ? null
        : document.querySelector<HTMLElement>(`.group-row[data-group-id="${CSS.escape(wanted.groupId)}"]`);
      (row ?? headingRef.current)?.focus();
    });
  };

  // The frame's requests: the list with its heading focused, or a group without moving focus.
  const seenToken = useRef<number | null>(null);
  useEffect(() => {
    const request = props.openGroup;
    if (!request || !readable || request.token === seenToken.current) return;
    seenToken.current = request.token;
    if (request.groupId) {
      openGroup(request.groupId, false);
    } else if (state.selected) {
      backToList(true);
    } else {
      nextFrame(() => headingRef.current?.focus());
    }
  }, [props.openGroup?.token, readable]);

  // Once the opened group's detail shows: its scroll offset back, and its heading focused when asked.
  useLayoutEffect(() => {
    const wanted = arriving.current;
    if (!wanted || !detail || detail.release.id !== wanted.groupId) return;
    arriving.current = null;
    if (detailRef.current) detailRef.current.scrollTop = scrolls.current.get(wanted.groupId) ?? 0;
    if (wanted.focus) groupHeadingRef.current?.focus();
  });

  // After a confirmed membership change: once the group reloaded, the list's "Tasks" heading.
  useLayoutEffect(() => {
    const wanted = afterMembership.current;
    if (wanted === null || state.busy || state.detailCaughtUp < wanted) return;
    afterMembership.current = null;
    if (!focusIsNowhere()) return;
    const columns = document.querySelector<HTMLElement>(".board-columns");
    const target = columns && columns.offsetParent !== null ? columns : document.querySelector<HTMLElement>(".group-tasks-heading");
    target?.focus();
  });

  if (!available || !env.profile) {
    return (
      <div class="releases-closed">
        <h1 id="releases-heading" class="screen-heading" tabIndex={-1}>{t.heading}</h1>
        <p>{t.noNative}</p>
      </div>
    );
  }
  if (!readable) {
    return (
      <div class="releases-closed">
        <h1 id="releases-heading" class="screen-heading" tabIndex={-1}>{t.heading}</h1>
        <p>{t.cannotRead}</p>
      </div>
    );
  }

  const rows = searchGroups(state.list.items, state.search);
  const selected = state.selected;
  const dialog = state.dialog;

  return (
    <section class="releases" aria-label={t.heading}>
      {state.stale ? (
        <p class="notice" role="status">{t.cached} {state.queryError ?? t.reconnect}</p>
      ) : null}
      {state.error ? <p class="error-line" role="alert">{state.error}</p> : null}
      <SavedActions store={store} operations={state.operations} more={state.operationsNext !== null}
        busy={state.busy} writable={writable} />

      <div class="group-list" hidden={selected !== null}>
        {props.fromIndex ? (
          <button type="button" class="text-button" onClick={props.onBackToIndex}>
            <span aria-hidden="true">←</span>{t.allTasks}
          </button>
        ) : null}
        <header class="group-list-header">
          <div>
            <p class="section-eyebrow">{t.eyebrow}</p>
            <h1 id="releases-heading" class="screen-heading" tabIndex={-1} ref={headingRef}>{t.heading}</h1>
            <p class="field-help">{t.intro}</p>
          </div>
          <button type="button" class="button primary" disabled={!writable}
            onClick={(event) => store.openDialog({ mode: "create", opener: event.currentTarget })}>{t.newGroup}</button>
        </header>
        <div class="group-list-tools">
          <SearchField aria-label={t.search} placeholder={t.search} value={state.search}
            keep={(search) => store.keep({ search })} show={() => store.set({})} />
          {state.newGroups ? (
            <button type="button" class="button" onClick={() => store.refreshList()}>{t.showNew}</button>
          ) : (
            <button type="button" class="button" disabled={state.listLoading || view.connection !== "online"}
              onClick={() => store.refreshList()}>{t.refresh}</button>
          )}
        </div>
        {rows.length > 0 ? (
          <ul class="group-rows" aria-label="Task groups">
            {rows.map((item) => {
              const progress = progressParts(item.progress);
              return (
                <li key={item.id}>
                  <button type="button" class="group-row" data-group-id={item.id}
                    onClick={() => openGroup(item.id, true)}>
                    <span class="group-row-name">{item.name}</span>
                    <span class="group-row-purpose">{item.purpose || t.noPurpose}</span>
                    <span class="group-row-progress">
                      <span class="group-progress-text">{progress.text}</span>
                      {progress.percent !== null ? (
                        <span class="progress-bar" aria-hidden="true">
                          <span style={{ width: `${progress.percent}%` }} />
                        </span>
                      ) : null}
                      {progress.extras.map((extra) => <span key={extra} class="group-progress-extra">{extra}</span>)}
                    </span>
                    <span aria-hidden="true">›</span>
                  </button>
                </li>
              );
            })}
          </ul>
        ) : (
          <p class="group-empty">
            {state.listLoading && state.list.items.length === 0 ? t.loadingGroups
              : state.list.items.length > 0 ? t.noMatches : t.emptyList}
          </p>
        )}
        {state.list.next_before !== null ? (
          <div class="group-more">
            <p class="field-help">{state.search.trim() !== "" ? t.searchCoversLoaded : t.moreAvailable}</p>
            <button type="button" class="button" disabled={state.listLoading} onClick={() => void store.loadMore()}>
              {t.loadMore}
            </button>
          </div>
        ) : null}
      </div>

      <div class="group-detail" ref={detailRef} hidden={selected === null}
        onScroll={(event) => {
          if (selected) scrolls.current.set(selected, event.currentTarget.scrollTop);
        }}>
        {selected ? (
          <>
            <button type="button" class="text-button" onClick={() => backToList(false)}>{t.allGroups}</button>
            {!detail ? <p role="status">{t.loadingGroup}</p> : (
              <GroupDetailBody detail={detail} view={view} store={store} manager={manager} writable={writable}
                groupWritable={groupWritable} stale={state.stale} headingRef={groupHeadingRef} detailRef={detailRef}
                canCreateTask={props.canCreateTask} native={props.native} available={available} shown={props.shown}
                onOpenRepositories={props.onOpenRepositories}
                onOpenTask={props.onOpenTask} onNewTask={props.onNewTask} onQuickAdd={props.onQuickAdd} />
            )}
          </>
        ) : null}
      </div>

      <GroupDialog store={store} request={dialog} detail={detail} viewTasks={viewTasks} busy={state.busy}
        writable={writable}
        onConfirmed={(operation, mode) => {
          const releaseId = operation.receipt?.release_id;
          if (mode === "create" && releaseId) openGroup(releaseId, true);
          if (mode === "task") afterMembership.current = store.state.refreshCount;
        }} />
    </section>
  );
}

interface SavedActionsProps {
  store: ReleasesStore;
  operations: SavedOperation[];
  more: boolean;
  busy: boolean;
  writable: boolean;
}

function SavedActions({ store, operations, more, busy, writable }: SavedActionsProps) {
  const attention = operations.filter((operation) => operation.state !== "confirmed");
  if (attention.length === 0 && !more) return null;
  return (
    <details class="saved-actions">
      <summary>Saved group actions · {attention.length} need attention</summary>
      <ul>
        {attention.map((operation) => (
          <li key={operation.operation_id} class="saved-action">
            <span>{operation.request.kind === "comment" ? "Comment" : "Group update"} · {operation.state}</span>
            <span>{operation.error || t.confirmationPending}</span>
            {operation.state === "failed" ? (
              <button type="button" class="button" disabled={!writable}
                onClick={(event) => store.editSaved(operation, event.currentTarget)}>{t.editSavedDraft}</button>
            ) : (
              <button type="button" class="button" disabled={!writable}
                onClick={() => void store.retry(operation.operation_id)}>{t.retrySaved}</button>
            )}
          </li>
        ))}
      </ul>
      {more ? (
        <button type="button" class="button quiet" disabled={busy}
          onClick={() => void store.loadOperations(null, store.state.operationsNext)}>{t.loadOlderSaved}</button>
      ) : null}
    </details>
  );
}

interface DetailBodyProps {
  detail: Detail;
  view: ClientView;
  store: ReleasesStore;
  manager: boolean;
  writable: boolean;
  groupWritable: boolean;
  stale: boolean;
  canCreateTask: boolean;
  headingRef: RefObject<HTMLHeadingElement>;
  detailRef: RefObject<HTMLDivElement>;
  onOpenTask: (taskId: string, groupName: string, groupId: string) => void;
  onNewTask: (opener: Element, group: GroupRef) => void;
  onQuickAdd?: ((title: string, group: GroupRef) => Promise<QuickAddResult>) | undefined;
  native: Native;
  available: boolean;
  shown: boolean;
  onOpenRepositories?: ((opener: Element | null) => void) | undefined;
}

function GroupDetailBody(props: DetailBodyProps) {
  const { detail, store, manager } = props;
  const source = detail.release.import_source;
  const profile = profileIdentity(props.view);
  const draftKey = JSON.stringify([profile?.server_url ?? null, profile?.workspace_id ?? null, profile?.user_id ?? null,
    profile?.device_id ?? null, detail.release.id]);
  const openTask = (taskId: string) => props.onOpenTask(taskId, detail.plan.name, detail.release.id);
  return (
    <article class="group-detail-body">
      <header class="group-header">
        <p class="section-eyebrow">{t.groupEyebrow}</p>
        <h1 class="screen-heading group-title" tabIndex={-1} ref={props.headingRef}>{detail.plan.name}</h1>
        {manager ? (
          <button type="button" class="button" disabled={!props.writable || props.stale}
            onClick={(event) => store.openDialog({ mode: "edit", opener: event.currentTarget })}>{t.editDetails}</button>
        ) : null}
        {detail.plan.purpose ? <p class="group-purpose">{detail.plan.purpose}</p> : null}
      </header>
      <GroupWorkspace key={draftKey} draftKey={draftKey} native={props.native} view={props.view} detail={detail}
        available={props.available} shown={props.shown} onOpenTask={openTask}
        onOpenRepositories={props.onOpenRepositories}
        board={
          <TaskBoard native={props.native} detail={detail} view={props.view} available={props.available}
            writable={props.groupWritable} onOpenTask={openTask}
            onNewTask={props.canCreateTask ? props.onNewTask : undefined} onQuickAdd={props.onQuickAdd}
            onAddTasks={(opener) => store.openDialog({ mode: "add", opener })}
            onMembership={(taskId, disposition, opener) => store.openDialog({ mode: "task", taskId, disposition, opener })} />
        }
        list={<GroupTasks {...props} />} />
      <details class="group-identity">
        <summary>{t.groupDetails}</summary>
        <dl>
          <dt>Revision</dt><dd>{detail.plan.version}</dd>
          <dt>Source</dt><dd>{source ? `${source.namespace} / ${source.key}` : ""}</dd>
          <dt>Group ID</dt><dd class="mono">{detail.release.id}</dd>
        </dl>
      </details>
      <GroupDiscussion store={store} detail={detail} view={props.view} writable={props.groupWritable}
        scrollRef={props.detailRef} />
    </article>
  );
}

// The List view: the planned tasks in plan order, and the ones deferred or removed.
function GroupTasks(props: DetailBodyProps) {
  const { detail, view, store, manager, groupWritable } = props;
  const planned = plannedLinks(detail.plan);
  const others = detail.plan.links.filter((link) => link.disposition !== "planned");
  const progress = planProgress(detail);
  const parts = progressParts(progress);
  const group: GroupRef = { release_id: detail.release.id, name: detail.plan.name, expected_version: detail.plan.version };
  const planning = counter(view, "task_planning_version") >= 1;
  return (
    <section class="group-tasks" aria-label={t.groupedTasks}>
      {planned.length > 0 ? (
        <p class="group-tasks-progress">
          <span>{[parts.text, ...parts.extras].join(" · ")}</span>
          <span class="progress-bar" aria-hidden="true"><span style={{ width: `${parts.percent ?? 0}%` }} /></span>
        </p>
      ) : null}
      <div class="group-tasks-header">
        <h2 class="group-tasks-heading" tabIndex={-1}>Tasks <span>{planned.length}</span></h2>
        {manager && planning ? (
          <button type="button" class="button" disabled={!groupWritable || !props.canCreateTask}
            onClick={(event) => props.onNewTask(event.currentTarget, group)}>{t.createTaskHere}</button>
        ) : null}
        {manager ? (
          <button type="button" class="button" disabled={!groupWritable}
            onClick={(event) => store.openDialog({ mode: "add", opener: event.currentTarget })}>{t.addExisting}</button>
        ) : null}
      </div>
      {planned.length > 0 ? (
        <ul class="group-task-rows">
          {planned.map((link) => <TaskRow key={link.task_id} link={link} {...props} />)}
        </ul>
      ) : (
        <div class="group-empty">
          <p>{t.noGroupTasks}</p>
          <p class="field-help">{t.noGroupTasksHelp}</p>
        </div>
      )}
      <details class="group-outside">
        <summary>Outside this group · {others.length}</summary>
        <ul class="group-task-rows">
          {others.map((link) => <TaskRow key={link.task_id} link={link} {...props} />)}
        </ul>
      </details>
    </section>
  );
}

function TaskRow(props: DetailBodyProps & { link: PlanLink }) {
  const { link, detail, view, manager, groupWritable, store } = props;
  const task = detail.tasks.find((item) => item.id === link.task_id);
  const inView = tasksOf(view).some((item) => item.id === link.task_id);
  const title = task?.title ?? t.taskUnavailable;
  const status = task?.status ?? null;
  const keys = Array.isArray(task?.repository_keys) ? task!.repository_keys! : [];
  const owner = task ? ownerLabel(task, view.user_id) : "Unassigned";
  const reason = status === "blocked" && task?.blocked_reason ? task.blocked_reason : null;
  return (
    <li class="group-task-row" data-task-id={link.task_id}>
      <span class="status-mark" data-status={status ?? "unavailable"} aria-hidden="true">{status === "done" ? "✓" : ""}</span>
      <button type="button" class="text-button group-task-title" data-task-id={link.task_id} disabled={!inView}
        title={title} onClick={() => props.onOpenTask(link.task_id, detail.plan.name, detail.release.id)}>{title}</button>
      <span class="group-task-status">{status ? taskStatusLabel(status) : "Unavailable"}</span>
      <span class="group-task-owner" title={owner}>{owner}</span>
      {keys.length > 0 ? <span class="mono group-task-keys" title={keys.join(", ")}>{keys.join(", ")}</span> : null}
      {reason || link.disposition !== "planned" ? (
        <span class="group-task-notes">
          {reason ? <span class="group-task-reason">{reason}</span> : null}
          {link.disposition !== "planned" ? (
            <span class="group-task-disposition">
              {link.disposition === "deferred" ? "Deferred" : "Removed"}{link.reason ? ` · ${link.reason}` : ""}
            </span>
          ) : null}
        </span>
      ) : null}
      {manager ? (
        <TaskMenu title={title} disposition={link.disposition} disabled={!groupWritable}
          onChoose={(disposition, opener) =>
            store.openDialog({ mode: "task", taskId: link.task_id, disposition, opener })} />
      ) : null}
    </li>
  );
}

interface TaskMenuProps {
  title: string;
  disposition: PlanLink["disposition"];
  disabled: boolean;
  onChoose: (disposition: PlanLink["disposition"], opener: Element | null) => void;
}

function TaskMenu({ title, disposition, disabled, onChoose }: TaskMenuProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [above, setAbove] = useState(false);
  const items = useMemo(() => [
    disposition !== "planned" ? { label: t.restore, value: "planned" as const } : null,
    disposition === "planned" ? { label: t.defer, value: "deferred" as const } : null,
    disposition !== "removed" ? { label: t.remove, value: "removed" as const } : null,
  ].filter((item) => item !== null), [disposition]);

  // A row low in the list opens its menu upwards, inside what the list shows.
  useLayoutEffect(() => {
    if (!open || !menu.current || !button.current) return;
    const height = menu.current.getBoundingClientRect().height;
    setAbove(opensAbove(button.current.getBoundingClientRect(), height, visibleBand(button.current)));
  }, [open]);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
    const outside = (event: PointerEvent) => {
      if (!menu.current?.contains(event.target as Node) && event.target !== button.current) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);

  return (
    <span class="task-menu">
      <button type="button" class="icon-button" ref={button} aria-label={`Actions for ${title}`} aria-haspopup="menu"
        aria-expanded={open} onClick={() => setOpen(!open)}>⋯</button>
      {open ? (
        <div class="menu" role="menu" ref={menu} aria-label={`Actions for ${title}`}
          data-above={above ? "true" : undefined}
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.preventDefault();
              event.stopPropagation();
              setOpen(false);
              button.current?.focus();
            }
          }}>
          {items.map((item) => (
            <button key={item.value} type="button" role="menuitem" disabled={disabled}
              onClick={() => {
                setOpen(false);
                onChoose(item.value, button.current);
              }}>{item.label}</button>
          ))}
        </div>
      ) : null}
    </span>
  );
}
