// A group's task board: the planned tasks in five status columns, moved by dragging a card's
// grip or through its menu, each move a saved task edit of the profile's status-move store;
// quick add of a to-do for managers; the blocked dialog. Its inputs and drafts are kept by
// [identity, group id] so the board comes back as it was left.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";

import { Dialog } from "../core/dialog";
import { afterClosingDialog, focusIsNowhere, nextFrame } from "../core/focus";
import { newOperationId } from "../core/labels";
import { useFieldBox } from "../core/field_box";
import { useLocalDraft } from "../core/local_draft";
import { SearchField } from "../core/search_field";
import type { Native } from "../core/native";
import { profileIdentity } from "../core/profile";
import { counter, type ClientView } from "../core/view";
import { taskKey } from "../frame/index_model";
import { pendingCreation, tasksOf, type GroupRef, type TaskItem } from "../frame/model";
import type { QuickAddResult } from "../frame/new_task";
import type { Detail } from "../releases/model";
import {
  boardDrafts, boardTasks, columnCount, columns, filterBoard, filtered, foreignPendingEdit, labelsOf, lockedTask,
  mayMove, menuPlacement, ownerInitial, ownerLabel, quickAddError, quickAddTitle, repositoryKeysOf, statusLabel,
  statusOf, type BoardDraft,
} from "./board_model";
import { buildMoveRequest, statusMoveStore, type MoveIntent, type Status, type StatusMoveStore } from "./status_moves";

export const dragType = "application/x-torvi-task";

export const boardTexts = {
  offline: "Offline. Your board is available; status changes resume when the connection returns.",
  refresh: "Refresh saved changes",
  notMoved: "The task could not be moved.",
  onlyAssignee: "Only the assignee or an owner can change status.",
  creationUnconfirmed: "Creation could not be confirmed. Check the saved task action before trying again.",
  creationWaiting: "Creation is waiting for confirmation. Use the saved task action to retry.",
  notAdded: "The task was not added. Your title is retained.",
  blockedTitle: "What is blocking this task?",
} as const;

export interface TaskBoardProps {
  native: Native;
  detail: Detail;
  view: ClientView;
  available: boolean;
  // The group may be written now: the screen can write and its last query was not stale.
  writable: boolean;
  onOpenTask: (taskId: string) => void;
  onNewTask?: ((opener: Element, group: GroupRef) => void) | undefined;
  onQuickAdd?: ((title: string, group: GroupRef) => Promise<QuickAddResult>) | undefined;
  onAddTasks: (opener: Element) => void;
  onMembership: (taskId: string, disposition: "deferred" | "removed", opener: Element | null) => void;
  // Tests give their own storage; the page's local storage otherwise.
  store?: StatusMoveStore | undefined;
}

function useStore(store: StatusMoveStore | null) {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => (store ? store.subscribe(() => rerender(0)) : undefined), [store]);
}

function useDraft(key: string): [BoardDraft, (change: Partial<BoardDraft>) => void] {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => boardDrafts.subscribe(key, () => rerender(0)), [key]);
  return [boardDrafts.get(key), (change) => boardDrafts.update(key, change)];
}

export function TaskBoard(props: TaskBoardProps) {
  const { detail, view } = props;
  const profile = profileIdentity(view);
  const store = props.store ?? (profile && props.available ? statusMoveStore(props.native, profile) : null);
  useStore(store);
  const box = useFieldBox<HTMLSpanElement>();
  const draftKey = JSON.stringify([profile?.server_url ?? null, profile?.workspace_id ?? null, profile?.user_id ?? null,
    profile?.device_id ?? null, detail.release.id]);
  const [draft, setDraft] = useDraft(draftKey);
  const [announcement, setAnnouncement] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [dragging, setDraggingShown] = useState<string | null>(null);
  // Drag events can follow each other before a render: the handlers read the ref.
  const draggingRef = useRef<string | null>(null);
  const setDragging = (id: string | null) => {
    draggingRef.current = id;
    setDraggingShown(id);
  };
  const [dropTarget, setDropTarget] = useState<Status | null>(null);
  const [menu, setMenu] = useState<{ taskId: string; left: number; top: number; trigger: HTMLElement } | null>(null);
  const focusAfterMove = useRef<{ taskId: string; status: Status } | null>(null);
  const blockedOpener = useRef<Element | null>(null);
  const columnsRef = useRef<HTMLDivElement>(null);
  const quickField = useRef<HTMLInputElement>(null);
  const addTodo = useRef<HTMLButtonElement>(null);
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);

  const userId = view.user_id;
  const online = view.connection === "online";
  const lifecycle = counter(view, "task_lifecycle_version") >= 1;
  const canMove = !!store && props.available && props.writable && online && lifecycle && store.ready && !store.busy &&
    !store.storageError;
  const manager = view.role === "owner" || detail.release.creator_user_id === userId;
  const quickAllowed = manager && counter(view, "task_planning_version") >= 1;
  const savedCreation = pendingCreation(view) !== null;
  const { tasks, unavailable } = boardTasks(detail);
  const viewIds = new Set(tasksOf(view).map((task) => task.id));
  const filters = { search: draft.search, mine: draft.mine };
  const isFiltered = filtered(filters);
  const shown = filterBoard(tasks, filters, userId);
  const intents = store?.intents ?? [];
  const operations = store?.operations ?? [];
  const group: GroupRef = { release_id: detail.release.id, name: detail.plan.name, expected_version: detail.plan.version };

  // The columns come back scrolled as they were left.
  useLayoutEffect(() => {
    if (columnsRef.current) columnsRef.current.scrollLeft = boardDrafts.get(draftKey).scroll.left;
  }, [draftKey]);

  // Store upkeep: reconcile again whenever a board task's id, version or status changes.
  const signature = JSON.stringify(tasks.map((task) => [task.id, task.version ?? null, task.status ?? null]));
  const readable = view.connection !== "disconnected" && view.connection !== "unauthorized";
  useEffect(() => {
    if (store && props.available && lifecycle && readable) void store.reconcile();
  }, [store, props.available, lifecycle, readable, signature]);

  // A confirmed move is cleared once the task's version passed the move's expected version.
  useEffect(() => {
    if (!store) return;
    for (const intent of [...store.intents]) {
      const operation = store.operation(intent.operation_id);
      const task = tasks.find((item) => item.id === intent.task_id);
      if (operation?.state === "confirmed" && task && (task.version ?? 0) > intent.request.expected_version) {
        store.clearIntent(intent.operation_id);
      }
    }
  }, [store, store?.revision, signature]);

  const moveTask = async (task: TaskItem, status: Status, reason: string, reapply: MoveIntent | null = null) => {
    if (!store || !tasks.some((item) => item.id === task.id) || !canMove || !mayMove(task, view.role, userId)) return;
    if (!reapply && lockedTask(task.id, operations, intents)) return;
    const label = statusLabel(status);
    if (statusOf(task) === status && (status !== "blocked" || (task.blocked_reason ?? "") === reason)) {
      if (reapply) store.clearIntent(reapply.operation_id);
      setAnnouncement(`${task.title} is already ${label.toLowerCase()}.`);
      return;
    }
    const built = buildMoveRequest(task, status, reason);
    if (!built.ok) {
      setError(built.error);
      return;
    }
    const intent: MoveIntent = { task_id: task.id, operation_id: newOperationId(), request: built.request };
    setError(null);
    focusAfterMove.current = { taskId: task.id, status };
    setDraft({ blocked: null });
    setAnnouncement(`Moving ${task.title} to ${label}.`);
    const answer = await store.move(intent, false, reapply?.operation_id ?? null);
    if (!alive.current) return;
    if (answer) {
      setAnnouncement(answer.state === "confirmed" ? `${task.title} moved to ${label}.` : `Move for ${task.title} needs confirmation.`);
    } else if (store.error) {
      setError(store.error);
    } else {
      setError(boardTexts.notMoved);
    }
  };

  // Focus follows a moved card once it shows its new status, when focus is on the body.
  useLayoutEffect(() => {
    const wanted = focusAfterMove.current;
    if (!wanted) return;
    const task = tasks.find((item) => item.id === wanted.taskId);
    if (!task || statusOf(task) !== wanted.status) return;
    focusAfterMove.current = null;
    // A move from the blocked dialog may show before the dialog has finished closing.
    afterClosingDialog(() => {
      if (!focusIsNowhere()) return;
      columnsRef.current?.querySelector<HTMLElement>(`.card-title[data-task-id="${CSS.escape(task.id)}"]`)?.focus();
    });
  });

  const choose = (task: TaskItem, status: Status, opener: Element | null) => {
    setMenu(null);
    if (status === "blocked") {
      blockedOpener.current = opener;
      setDraft({ blocked: { taskId: task.id, reason: task.blocked_reason ?? "" } });
      return;
    }
    void moveTask(task, status, "");
  };

  // Menus close on a resize and on scrolling the columns.
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const outside = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!document.querySelector(".board-menu")?.contains(target) && !menu.trigger.contains(target)) close();
    };
    window.addEventListener("resize", close);
    document.addEventListener("pointerdown", outside, true);
    document.querySelector(".board-menu")?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
    return () => {
      window.removeEventListener("resize", close);
      document.removeEventListener("pointerdown", outside, true);
    };
  }, [menu?.taskId]);

  const openMenu = (task: TaskItem, trigger: HTMLElement) => {
    if (menu?.taskId === task.id) {
      setMenu(null);
      return;
    }
    const box = trigger.getBoundingClientRect();
    setMenu({ taskId: task.id, trigger, ...menuPlacement(box, { width: window.innerWidth, height: window.innerHeight }) });
  };

  const submitQuickAdd = async () => {
    if (!props.onQuickAdd || draft.creation.busy || savedCreation || !props.writable || !quickAllowed || !online) return;
    // The field keeps its title as it is typed, without a render of the board.
    const submitted = boardDrafts.get(draftKey).quickTitle;
    const title = quickAddTitle(submitted);
    if (title === null) {
      setError(quickAddError);
      return;
    }
    const key = draftKey;
    boardDrafts.update(key, { creation: { busy: true, submitted, result: null } });
    let result: QuickAddResult;
    try {
      result = await props.onQuickAdd(title, group);
    } catch {
      result = { state: "pending", error: boardTexts.creationUnconfirmed };
    }
    const now = boardDrafts.get(key);
    boardDrafts.update(key, {
      creation: { busy: false, submitted, result },
      ...(result.state === "confirmed" && now.quickTitle === submitted ? { quickTitle: "" } : {}),
    });
  };

  // The creation's end is applied by whichever board shows it.
  const appliedCreation = useRef<unknown>(null);
  useEffect(() => {
    const { creation } = draft;
    if (creation.busy || !creation.result || appliedCreation.current === creation.result) return;
    appliedCreation.current = creation.result;
    if (creation.result.state === "confirmed") {
      setError(null);
      setAnnouncement(`${creation.submitted.trim()} added to To do.`);
    } else {
      setError(creation.result.error ?? (creation.result.state === "pending" ? boardTexts.creationWaiting : boardTexts.notAdded));
    }
  }, [draft.creation]);

  const doneCount = tasks.filter((task) => statusOf(task) === "done").length;
  const blockedTask = draft.blocked ? tasks.find((task) => task.id === draft.blocked!.taskId) : undefined;
  const menuTask = menu ? tasks.find((task) => task.id === menu.taskId) : undefined;
  const someOutside = detail.plan.links.some((link) => link.disposition !== "planned");

  return (
    <section class="task-board" aria-label="Task board">
      <div class="board-toolbar">
        <div class="board-search">
          <SearchField aria-label="Search group tasks" placeholder="Find a task…" value={draft.search}
            keep={(search) => boardDrafts.keep(draftKey, { search })} show={() => setDraft({})} />
          {draft.search !== "" ? (
            <button type="button" class="icon-button" aria-label="Clear task search" onClick={() => setDraft({ search: "" })}>×</button>
          ) : null}
        </div>
        <button type="button" class="button" aria-pressed={draft.mine} onClick={() => setDraft({ mine: !draft.mine })}>
          Assigned to me
        </button>
        <span class="board-summary">{doneCount} of {tasks.length} done</span>
        {manager && quickAllowed && props.onNewTask ? (
          <button type="button" class="button" disabled={!props.writable}
            onClick={(event) => props.onNewTask!(event.currentTarget, group)}>Create task here</button>
        ) : null}
        {manager ? (
          <button type="button" class="button" disabled={!props.writable}
            onClick={(event) => props.onAddTasks(event.currentTarget)}>Add existing tasks</button>
        ) : null}
      </div>
      {isFiltered ? (
        <p class="board-filters">
          {shown.length} of {tasks.length} tasks
          <button type="button" class="text-button" onClick={() => setDraft({ search: "", mine: false })}>Clear filters</button>
        </p>
      ) : null}
      {!online ? <p class="notice">{boardTexts.offline}</p> : null}
      {store?.error ? (
        <div class="notice" role="status">
          <span>{store.error}</span>
          {!store.storageError ? (
            <button type="button" class="button" disabled={store.loading || store.busy}
              onClick={() => void store.reconcile()}>{boardTexts.refresh}</button>
          ) : null}
        </div>
      ) : null}
      {unavailable > 0 ? (
        <p class="field-help">{unavailable} linked tasks are unavailable. Counts include only tasks that can be read.</p>
      ) : null}
      <div class="board-columns" ref={columnsRef} tabIndex={0}
        aria-label="Task columns. Scroll horizontally to see all statuses."
        onScroll={(event) => {
          setMenu(null);
          setDraft({ scroll: { ...draft.scroll, left: event.currentTarget.scrollLeft } });
        }}>
        {columns.map((column) => {
          const all = tasks.filter((task) => statusOf(task) === column.status);
          const cards = shown.filter((task) => statusOf(task) === column.status);
          const accepts = () => {
            const dragged = tasks.find((task) => task.id === draggingRef.current);
            return canMove && !!dragged && statusOf(dragged) !== column.status;
          };
          return (
            <section key={column.status} class="board-column" aria-label={`${column.label} tasks`}
              data-status={column.status} data-drop-target={dropTarget === column.status ? "true" : undefined}
              onDragOver={(event) => {
                if (!accepts()) return;
                event.preventDefault();
                setDropTarget(column.status);
              }}
              onDragLeave={() => setDropTarget((current) => (current === column.status ? null : current))}
              onDrop={(event) => {
                event.preventDefault();
                setDropTarget(null);
                const id = event.dataTransfer?.getData(dragType) || draggingRef.current;
                setDragging(null);
                const task = tasks.find((item) => item.id === id);
                if (!task || statusOf(task) === column.status) return;
                if (!mayMove(task, view.role, userId) || lockedTask(task.id, operations, intents)) return;
                choose(task, column.status, event.currentTarget);
              }}>
              <header class="board-column-header">
                {column.symbol ? <span aria-hidden="true">{column.symbol}</span> : null}
                <h3>{column.label}</h3>
                <span class="board-count" title={`${cards.length} shown of ${all.length}`}>
                  {columnCount(cards.length, all.length, isFiltered)}
                </span>
                {column.status === "todo" && manager && quickAllowed ? (
                  <button type="button" class="icon-button" ref={addTodo} aria-label="Add a to-do" title="Add a to-do"
                    disabled={!props.writable || savedCreation}
                    onClick={(event) => {
                      if (!props.onQuickAdd) {
                        props.onNewTask?.(event.currentTarget, group);
                        return;
                      }
                      setDraft({ quickOpen: true });
                      nextFrame(() => afterClosingDialog(() => quickField.current?.focus()));
                    }}>+</button>
                ) : null}
              </header>
              <ul class="board-cards">
                {cards.map((task) => (
                  <Card key={task.id} task={task} view={view} store={store} canMove={canMove}
                    inView={viewIds.has(task.id)} dragging={dragging === task.id}
                    menuOpen={menu?.taskId === task.id}
                    onOpen={() => props.onOpenTask(task.id)}
                    onMenu={(trigger) => openMenu(task, trigger)}
                    onDragStart={() => setDragging(task.id)}
                    onDragEnd={() => {
                      setDragging(null);
                      setDropTarget(null);
                    }}
                    onRetry={(intent) => void store?.move(intent, true)}
                    onReapply={(intent) => void moveTask(task, intent.request.status, intent.request.blocked_reason ?? "", intent)}
                    onKeep={(intent) => store?.clearIntent(intent.operation_id)} />
                ))}
              </ul>
              {cards.length === 0 ? (
                <p class="field-help board-empty">
                  {isFiltered ? "No matching tasks" : column.empty}
                  {column.status === "todo" && tasks.length === 0 ? " Tasks work with or without a repository or agent." : ""}
                </p>
              ) : null}
              {column.status === "todo" && draft.quickOpen ? (
                <QuickAdd draft={draft} draftKey={draftKey} fieldRef={quickField} error={error}
                  locked={savedCreation} writable={props.writable}
                  onTyped={() => {
                    if (error !== null) setError(null);
                  }}
                  onSubmit={() => void submitQuickAdd()}
                  onClose={() => setDraft({ quickOpen: false })}
                  onEscape={() => {
                    setError(null);
                    setDraft({ quickOpen: false });
                    nextFrame(() => afterClosingDialog(() => addTodo.current?.focus()));
                  }} />
              ) : null}
            </section>
          );
        })}
      </div>
      <p class="field-help board-footnote">
        {someOutside ? "Deferred and removed tasks are in List." : "Drag between columns or use a task’s action menu."}
        {" "}Done tracks progress
      </p>
      <p class="visually-hidden" aria-live="polite">{announcement}</p>
      {error && !draft.blocked && !draft.quickOpen ? <p class="error-line" role="alert">{error}</p> : null}

      {menu && menuTask ? (
        <BoardMenu task={menuTask} left={menu.left} top={menu.top} canMove={canMove}
          mayMove={mayMove(menuTask, view.role, userId)} locked={lockedTask(menuTask.id, operations, intents)}
          manager={manager} writable={props.writable}
          onClose={(refocus) => {
            const trigger = menu.trigger;
            setMenu(null);
            if (refocus) trigger.focus();
          }}
          onChoose={(status) => choose(menuTask, status, menu.trigger)}
          onMembership={(disposition) => {
            setMenu(null);
            props.onMembership(menuTask.id, disposition, menu.trigger);
          }} />
      ) : null}

      <Dialog open={draft.blocked !== null} title={boardTexts.blockedTitle} dismissible={true}
        onDismiss={() => {
          setError(null);
          setDraft({ blocked: null });
        }}
        initialFocus="textarea" error={draft.blocked ? error : null}
        restoreFocus={() => {
          const back = blockedOpener.current;
          if (focusIsNowhere() && back instanceof HTMLElement && back.isConnected) back.focus();
          return false;
        }}>
        {draft.blocked ? (
          <form class="blocked-form" onSubmit={(event) => {
            event.preventDefault();
            if (blockedTask && draft.blocked && draft.blocked.reason.trim() !== "") {
              void moveTask(blockedTask, "blocked", draft.blocked.reason);
            }
          }}>
            <p><span aria-hidden="true">! </span>{blockedTask?.title ?? "This task"}</p>
            <label class="field">
              <span class="field-label">Blocked reason</span>
              <span class="field-box" ref={box}>
                <textarea rows={3} placeholder="Describe what is needed to move forward…" value={draft.blocked.reason}
                  onInput={(event) => setDraft({ blocked: { ...draft.blocked!, reason: event.currentTarget.value } })} />
              </span>
            </label>
            <p class="field-help">Your team will see this on the card.</p>
            <div class="dialog-actions">
              <button type="button" class="button quiet" onClick={() => {
                setError(null);
                setDraft({ blocked: null });
              }}>Cancel</button>
              <button type="submit" class="button primary" disabled={!canMove || draft.blocked.reason.trim() === ""}>
                Mark blocked
              </button>
            </div>
          </form>
        ) : null}
      </Dialog>
    </section>
  );
}

interface CardProps {
  task: TaskItem;
  view: ClientView;
  store: StatusMoveStore | null;
  canMove: boolean;
  inView: boolean;
  dragging: boolean;
  menuOpen: boolean;
  onOpen: () => void;
  onMenu: (trigger: HTMLElement) => void;
  onDragStart: () => void;
  onDragEnd: () => void;
  onRetry: (intent: MoveIntent) => void;
  onReapply: (intent: MoveIntent) => void;
  onKeep: (intent: MoveIntent) => void;
}

function Card(props: CardProps) {
  const { task, view, store } = props;
  const userId = view.user_id;
  const intents = store?.intents ?? [];
  const operations = store?.operations ?? [];
  const movable = mayMove(task, view.role, userId);
  const locked = lockedTask(task.id, operations, intents);
  const foreign = foreignPendingEdit(task.id, operations, intents);
  const keys = repositoryKeysOf(task);
  const labels = labelsOf(task);
  const mine = intents.filter((intent) => intent.task_id === task.id);
  return (
    <li>
      <article class="board-card" aria-label={task.title} data-task-id={task.id}
        data-dragging={props.dragging ? "true" : undefined}>
        <div class="card-top">
          <span class="mono card-key">{taskKey(task)}</span>
          {movable ? (
            <span class="card-grip" aria-hidden="true" title="Drag to change status, or use the task actions"
              draggable={props.canMove && !locked}
              onDragStart={(event) => {
                event.dataTransfer?.setData(dragType, task.id);
                props.onDragStart();
              }}
              onDragEnd={props.onDragEnd}>⠿</span>
          ) : null}
          <button type="button" class="icon-button card-menu-button" aria-label={`Actions for ${task.title}`}
            aria-haspopup="menu" aria-expanded={props.menuOpen}
            onClick={(event) => props.onMenu(event.currentTarget)}>⋯</button>
        </div>
        <button type="button" class="text-button card-title" data-task-id={task.id} disabled={!props.inView}
          onClick={props.onOpen}>{task.title}</button>
        {statusOf(task) === "blocked" && task.blocked_reason ? (
          <p class="card-reason" title={task.blocked_reason}>{task.blocked_reason}</p>
        ) : null}
        <Chips name="Repositories" values={keys} />
        <Chips name="Labels" values={labels} />
        <p class="card-owner">
          <span class="avatar" aria-hidden="true">{ownerInitial(task, userId)}</span>
          {ownerLabel(task, userId)}
        </p>
        {foreign ? (
          <p class="card-recovery">
            A saved task edit needs confirmation.
            <button type="button" class="text-button" onClick={props.onOpen}>Open saved edit</button>
          </p>
        ) : null}
        {mine.map((intent) => {
          const operation = store?.operation(intent.operation_id);
          const label = statusLabel(intent.request.status);
          const stale = operation?.state === "failed" && operation.error_code === "stale_task_version";
          const failed = operation?.state === "failed";
          const state = operation?.state === "confirmed" ? "Updating board…" : stale ? "Task changed elsewhere"
            : failed ? "Move not applied" : store?.busy ? "Saving" : "Pending";
          return (
            <div class="card-recovery" key={intent.operation_id}>
              <p>{state} · {label}</p>
              {failed ? (
                <p class="field-help">
                  {stale ? `Your move to ${label} is saved. Reapply keeps the latest title, brief and assignee.`
                    : operation?.error || "Open the task to review this change."}
                </p>
              ) : null}
              {!operation || operation.state === "pending" ? (
                <button type="button" class="button" disabled={!props.canMove || !movable}
                  onClick={() => props.onRetry(intent)}>Retry move</button>
              ) : null}
              {stale ? (
                <button type="button" class="button"
                  disabled={!props.canMove || !movable || foreign || (task.version ?? 0) <= intent.request.expected_version}
                  onClick={() => props.onReapply(intent)}>Reapply move</button>
              ) : null}
              {failed ? (
                <button type="button" class="button quiet" disabled={store?.busy ?? true}
                  onClick={() => props.onKeep(intent)}>Keep current status</button>
              ) : null}
            </div>
          );
        })}
      </article>
    </li>
  );
}

function Chips({ name, values }: { name: string; values: string[] }) {
  if (values.length === 0) return null;
  const rest = values.slice(2);
  return (
    <div class="card-chips" role="group" aria-label={name}>
      {values.slice(0, 2).map((value) => <span key={value} class="chip">{value}</span>)}
      {rest.length > 0 ? <span class="chip" title={rest.join(", ")}>+{rest.length}</span> : null}
    </div>
  );
}

interface BoardMenuProps {
  task: TaskItem;
  left: number;
  top: number;
  canMove: boolean;
  mayMove: boolean;
  locked: boolean;
  manager: boolean;
  writable: boolean;
  onClose: (refocus: boolean) => void;
  onChoose: (status: Status) => void;
  onMembership: (disposition: "deferred" | "removed") => void;
}

function BoardMenu(props: BoardMenuProps) {
  const { task } = props;
  const current = statusOf(task);
  const ref = useRef<HTMLDivElement>(null);
  const items = () => [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
  return (
    <div class="board-menu menu" role="menu" ref={ref} aria-label={`Actions for ${task.title}`}
      style={{ position: "fixed", left: `${props.left}px`, top: `${props.top}px` }}
      onKeyDown={(event) => {
        const enabled = items();
        const at = enabled.indexOf(document.activeElement as HTMLElement);
        const go = (index: number) => {
          event.preventDefault();
          enabled[(index + enabled.length) % enabled.length]?.focus();
        };
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          props.onClose(true);
        } else if (event.key === "ArrowDown") go(at + 1);
        else if (event.key === "ArrowUp") go(at < 0 ? enabled.length - 1 : at - 1);
        else if (event.key === "Home") go(0);
        else if (event.key === "End") go(enabled.length - 1);
        else if (event.key === "Tab") props.onClose(false);
      }}>
      <p class="section-eyebrow">Move to</p>
      {columns.map((column) => (
        <button key={column.status} type="button" role="menuitem"
          disabled={!props.canMove || !props.mayMove || props.locked || column.status === current}
          onClick={() => props.onChoose(column.status)}>
          {column.symbol ? <span aria-hidden="true">{column.symbol} </span> : null}
          {column.label}
          {column.status === current ? <span class="field-help"> Current</span> : null}
        </button>
      ))}
      {!props.mayMove ? <p class="field-help">{boardTexts.onlyAssignee}</p> : null}
      {props.manager ? (
        <>
          <button type="button" role="menuitem" disabled={!props.writable} onClick={() => props.onMembership("deferred")}>
            Defer task
          </button>
          <button type="button" role="menuitem" disabled={!props.writable} onClick={() => props.onMembership("removed")}>
            Remove from group
          </button>
        </>
      ) : null}
    </div>
  );
}

interface QuickAddProps {
  draft: BoardDraft;
  draftKey: string;
  fieldRef: RefObject<HTMLInputElement>;
  error: string | null;
  // A saved task creation waits.
  locked: boolean;
  writable: boolean;
  onTyped: () => void;
  onSubmit: () => void;
  onClose: () => void;
  onEscape: () => void;
}

// The inline New to-do form holds the title it shows, so a key renders the form alone and never
// the board's columns; the board's draft keeps the title as it is typed.
function QuickAdd(props: QuickAddProps) {
  const { draftKey } = props;
  const [draft, setDraft] = useLocalDraft(props.draft, (next) => boardDrafts.keep(draftKey, { quickTitle: next.quickTitle }));
  const busy = draft.creation.busy;
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <form class="quick-add" onSubmit={(event) => {
      event.preventDefault();
      props.onSubmit();
    }}>
      <label class="field">
        <span class="field-label">New to-do</span>
        <span class="field-box" ref={box}>
          <input ref={props.fieldRef} type="text" placeholder="What needs doing?" value={draft.quickTitle}
            disabled={busy || props.locked}
            onInput={(event) => {
              setDraft({ ...draft, quickTitle: event.currentTarget.value });
              props.onTyped();
            }}
            onKeyDown={(event) => {
              if (event.key !== "Escape") return;
              event.preventDefault();
              event.stopPropagation();
              props.onEscape();
            }} />
        </span>
      </label>
      <span class="field-help">Enter to add</span>
      <button type="button" class="button quiet" disabled={busy} onClick={props.onClose}>Close</button>
      <button type="submit" class="button primary"
        disabled={busy || props.locked || !props.writable || draft.quickTitle.trim() === ""}>
        Add task
      </button>
      {props.error ? <p class="field-error" role="status">{props.error}</p> : null}
    </form>
  );
}
