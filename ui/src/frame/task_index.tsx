// The Tasks screen's index page: collections, search and filters over the view's tasks in the
// order they first appeared, and the rows that open a task. Its state lasts while it is hidden
// and starts over with the profile key (the frame keys it by that). A long list renders only
// the rows near its viewport (row_window.ts). Its first render with tasks draws only what the
// first screen shows; the rest follows once that screen is shown.
import type { VNode } from "preact";
import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type MutableRef } from "preact/hooks";

import { afterPaint, afterShown } from "../core/focus";
import { taskStatusLabel } from "../core/labels";
import { useRefState } from "../core/ref_state";
import { SearchField } from "../core/search_field";
import type { ClientView } from "../core/view";
import {
  appendAppearance, attention, countText, filtersActive, filterTasks, inAppearanceOrder, labelsOf, noFilters,
  ownerChoices, ownerLabel, pendingStates, prepareSearch, repositoryChoices, repositoryKeys, rowName, statusOf,
  statusWords, taskKey, type Attention, type Filters,
} from "./index_model";
import { tasksOf, type TaskItem } from "./model";
import { firstScreen, renderedRuns, rowWindow, type RowMetrics, type RowRange } from "./row_window";

export interface TaskIndexProps {
  view: ClientView;
  shown: boolean;
  // No view has come yet (see `RootState.starting`): no rows is no empty workspace.
  starting: boolean;
  canCreate: boolean;
  returnToken: number;
  onOpen: (id: string, opener: Element) => void;
  onNewTask: (opener: Element) => void;
  onGroups: () => void;
}

interface RowProps {
  task: TaskItem;
  userId: string | null;
  note: Attention | null;
  // The row's place in the list, from 1, and the list's length.
  position: number;
  size: number;
  // The row's shown fields as one text: a row renders again only when it changes.
  signature: string;
  // Where a windowed list places the row, in pixels from its top; null in a list in flow.
  top: number | null;
  onOpen: (id: string, opener: Element) => void;
}

function RowView({ task, userId, note, position, size, top, onOpen }: RowProps) {
  const keys = repositoryKeys(task);
  const labels = labelsOf(task);
  const assignee = typeof task.assignee_user_id === "string" && task.assignee_user_id !== "" ? task.assignee_user_id : null;
  const owner = ownerLabel(task, userId);
  const repositories = keys.length === 0 ? "No repositories"
    : keys.slice(0, 2).join(", ") + (keys.length > 2 ? ` +${keys.length - 2}` : "");
  return (
    <li class="task-row-item" data-task-id={task.id} aria-posinset={position} aria-setsize={size}
      style={top === null ? undefined : { top: `${top}px` }}>
      <button type="button" class="task-row" aria-label={rowName(task, userId, note)}
        onClick={(event) => onOpen(task.id, event.currentTarget)}>
        <span class="task-cell task-main">
          <span class="task-row-title" title={task.title}>{task.title}</span>
          <span class="task-row-meta">
            <span class="mono task-key" title={task.id}>{taskKey(task)}</span>
            {note ? (
              <span class="task-attention" data-urgent={note.urgent ? "true" : undefined} title={note.text}>{note.text}</span>
            ) : labels.length > 0 ? (
              <span class="task-labels" title={labels.join(", ")}>{labels.join(" · ")}</span>
            ) : null}
          </span>
        </span>
        <span class="task-cell task-status" data-status={statusOf(task)}>{taskStatusLabel(statusOf(task))}</span>
        <span class="task-cell task-owner" title={assignee ? `${owner} · ${assignee}` : owner}>{owner}</span>
        <span class="task-cell task-repositories mono" title={keys.length > 0 ? keys.join(", ") : "No repositories linked"}>
          {repositories}
        </span>
      </button>
    </li>
  );
}

const Row = memo(RowView, (before, after) => before.signature === after.signature &&
  before.position === after.position && before.size === after.size && before.top === after.top &&
  before.onOpen === after.onOpen);

function signatureOf(task: TaskItem, userId: string | null, note: Attention | null): string {
  return JSON.stringify([task.title, task.id, task.status ?? null, task.assignee_user_id ?? null,
    task.repository_keys ?? null, task.labels ?? null, task.import_source?.key ?? null, userId, note]);
}

export function TaskIndex(props: TaskIndexProps) {
  const { view } = props;
  const userId = view.user_id;
  const heading = useRef<HTMLHeadingElement>(null);
  const results = useRef<HTMLDivElement>(null);
  // The search is written here as it is typed, and the rows follow once the key has painted.
  const [held, updateHeld, keepHeld] = useRefState<{ filters: Filters }>(() => ({ filters: noFilters() }));
  const filters = held.current.filters;
  const [lastOpened, setLastOpened] = useState<string | null>(null);
  const scrollOffset = useRef(0);
  const appearance = useRef<{ order: string[]; seen: Set<string> }>({ order: [], seen: new Set() });
  const seenToken = useRef(props.returnToken);
  const wasShown = useRef(props.shown);

  // What the rows derive from the view, again only when its tasks, the filters or the user change:
  // a scroll re-renders the rows alone.
  const tasks = useMemo(() => {
    const viewTasks = tasksOf(view);
    appendAppearance(appearance.current.order, appearance.current.seen, viewTasks);
    return inAppearanceOrder(appearance.current.order, viewTasks);
  }, [view.tasks]);
  const matching = useMemo(() => filterTasks(tasks, filters, userId), [tasks, filters, userId]);
  const pending = useMemo(() => pendingStates(view), [view.pending]);
  const mine = useMemo(() => userId ? tasks.filter((task) => task.assignee_user_id === userId).length : 0,
    [tasks, userId]);
  const active = filtersActive(filters);
  // Before the first view the counts are not known: their boxes stay, empty.
  const counted = (count: number) => (props.starting ? null : count);

  // The first render with tasks draws the rows down one screen and the owner and repository
  // choices unsorted; the rows below it, the list's measurement and the choices' order come
  // once that screen has been painted and shown, and every render after that is whole. In a
  // fresh page those were most of the time to the first paint: the render of rows nobody sees
  // yet, the layout they forced, and the start of the page's collator for a sort.
  const [whole, setWhole] = useState(false);
  const hasTasks = tasks.length > 0;
  useLayoutEffect(() => {
    if (whole || !hasTasks) return;
    let live = true;
    afterShown(() => {
      if (live) setWhole(true);
    });
    return () => {
      live = false;
    };
  }, [whole, hasTasks]);
  const lastTask = lastOpened ? tasks.find((task) => task.id === lastOpened) ?? null : null;

  // The callback rows hold: one for the index's life, so rows compare equal.
  const latestOpen = useRef(props.onOpen);
  latestOpen.current = props.onOpen;
  const open = useMemo(() => (id: string, opener: Element) => {
    setLastOpened(id);
    latestOpen.current(id, opener);
  }, []);

  const toTop = () => {
    scrollOffset.current = 0;
    if (results.current) results.current.scrollTop = 0;
  };
  const change = (part: Partial<Filters>) => {
    updateHeld((now) => ({ filters: { ...now.filters, ...part } }));
    toTop();
  };

  // The rows follow the search once its key has painted; a text that matches the rows shown,
  // with the filters as set as before, renders nothing: each such key rendered the whole index.
  const showSearch = () => {
    const now = held.current.filters;
    const next = filterTasks(tasks, now, userId);
    if (filtersActive(now) !== active || next.length !== matching.length || next.some((task, i) => task !== matching[i])) {
      change({});
      return;
    }
    toTop();
  };

  // Shown again: the scroll comes back, and focus goes to the row last opened when the frame
  // asked for it, else to the heading.
  useLayoutEffect(() => {
    const returning = props.shown && !wasShown.current;
    wasShown.current = props.shown;
    if (!returning) return;
    if (results.current) results.current.scrollTop = scrollOffset.current;
    const tokenChanged = seenToken.current !== props.returnToken;
    seenToken.current = props.returnToken;
    const row = tokenChanged && lastOpened
      ? results.current?.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(lastOpened)}"] .task-row`)
      : null;
    (row ?? heading.current)?.focus();
  }, [props.shown, props.returnToken]);

  const owners = useMemo(() => ownerChoices(tasks, filters.owner, userId, whole), [tasks, filters.owner, userId, whole]);
  const repositories = useMemo(() => repositoryChoices(tasks, filters.repository, whole), [tasks, filters.repository, whole]);

  return (
    <section class="task-index" aria-labelledby="tasks-heading">
      <header class="index-header">
        <div>
          <h1 id="tasks-heading" class="screen-heading" tabIndex={-1} ref={heading}>Tasks</h1>
          <p>The work across your workspace.</p>
        </div>
        <button type="button" class="button primary" disabled={!props.canCreate}
          onClick={(e) => props.onNewTask(e.currentTarget)}>New task</button>
      </header>

      <div class="collections" role="group" aria-label="Task collections">
        <button type="button" class="collection" aria-pressed={filters.collection === "all" ? "true" : "false"}
          onClick={() => change({ collection: "all" })}>
          All tasks <span class="collection-count" aria-hidden="true">{counted(tasks.length)}</span>
        </button>
        <button type="button" class="collection" aria-pressed={filters.collection === "mine" ? "true" : "false"}
          disabled={!userId} title={userId ? undefined : "Your account is unavailable"}
          onClick={() => change({ collection: "mine" })}>
          My tasks <span class="collection-count" aria-hidden="true">{counted(mine)}</span>
        </button>
        <button type="button" class="collection" onClick={props.onGroups}>Groups</button>
      </div>

      {lastTask ? (
        <button type="button" class="resume-card" aria-label={`Resume ${lastTask.title}`}
          onClick={(e) => open(lastTask.id, e.currentTarget)}>
          <span class="section-eyebrow">Pick up where you left off</span>
          <span class="resume-title">{lastTask.title}</span>
          <span class="resume-action">Resume</span>
        </button>
      ) : null}

      {tasks.length > 0 ? (
        <div class="index-filters">
          {/* The first view's render adds the search with the rows: measured at once, its box laid
              the whole index out inside that render, 10 ms of the first paint. */}
          <SearchField aria-label="Search tasks" placeholder="Search tasks, labels or repositories" boxInItsFrame
            value={filters.search} keep={(search) => keepHeld((now) => ({ filters: { ...now.filters, search } }))}
            show={showSearch} onFocus={() => afterPaint(() => prepareSearch(tasks, userId))} />
          <select aria-label="Status" value={filters.status} onChange={(e) => change({ status: e.currentTarget.value })}>
            <option value="">All statuses</option>
            {statusWords.map((word) => <option key={word} value={word}>{taskStatusLabel(word)}</option>)}
          </select>
          <select aria-label="Owner" value={filters.owner} onChange={(e) => change({ owner: e.currentTarget.value })}>
            <option value="">Anyone</option>
            {owners.map((choice) => <option key={choice.value} value={choice.value}>{choice.label}</option>)}
          </select>
          <select aria-label="Repository" value={filters.repository}
            onChange={(e) => change({ repository: e.currentTarget.value })}>
            <option value="">All repositories</option>
            {repositories.map((key) => <option key={key} value={key}>{key}</option>)}
          </select>
        </div>
      ) : null}

      <div class="task-results" role="region" aria-label="Task results" ref={results}
        onScroll={(e) => { scrollOffset.current = e.currentTarget.scrollTop; }}>
        {matching.length > 0 ? (
          <>
            <div class="results-bar">
              <p class="results-count" aria-live="polite">
                {countText(matching.length, tasks.length, active || filters.collection === "mine")}
              </p>
              {active ? <button type="button" class="text-button" onClick={() => change({ ...noFilters(), collection: filters.collection })}>Clear filters</button> : null}
            </div>
            <div class="task-columns" aria-hidden="true">
              <span>Task</span><span>Status</span><span>Owner</span><span>Repositories</span>
            </div>
            <TaskRows tasks={matching} pending={pending} userId={userId} lastOpened={lastOpened} onOpen={open}
              scroller={results} offset={scrollOffset} whole={whole} />
          </>
        ) : props.starting ? null : (
          <EmptyState filters={filters} total={tasks.length} userId={userId} canCreate={props.canCreate}
            onNewTask={props.onNewTask} onShowAll={() => change(noFilters())}
            onClear={() => change({ ...noFilters(), collection: filters.collection })} />
        )}
      </div>
    </section>
  );
}

interface TaskRowsProps {
  tasks: TaskItem[];
  pending: Map<string, "failed" | "pending">;
  userId: string | null;
  // Kept rendered wherever the list is scrolled: a return focuses it.
  lastOpened: string | null;
  onOpen: (id: string, opener: Element) => void;
  scroller: MutableRef<HTMLDivElement | null>;
  // The scroller's offset as last seen (kept while the index is hidden).
  offset: MutableRef<number>;
  // False for the first screen's rows alone (see `TaskIndex`).
  whole: boolean;
}

// Until a row is measured: the height the style sheet gives `.task-row`.
const assumedRowHeight = 55;

// The rows to render for an offset: the window, or its first screen's part; and whether the list
// is windowed (its rows placed) rather than in flow.
function rowsAt(count: number, offset: number, metrics: RowMetrics, whole: boolean): { range: RowRange; windowed: boolean } {
  const all = rowWindow(count, offset, metrics);
  const windowed = all.start > 0 || all.end < count;
  if (whole) return { range: all, windowed };
  const screen = typeof innerHeight === "number" && innerHeight > 0 ? innerHeight : metrics.viewport;
  return { range: firstScreen(all, offset, metrics, screen, !windowed), windowed };
}

// The rows of the index. A long list renders the rows near the viewport, the focused row and
// the last opened one, each placed at its own offset in a list that keeps every row's height,
// so the scroll bar, the remembered offset and a row brought into view stay where they were
// with every row rendered. Placed rows, not gaps in the flow: each move of the window changed
// the heights of the gaps above and below it, and so the list's flow from its top, and under
// load most moves were long frames (bench/README.md); adding or dropping a placed row changes
// no other box.
function TaskRows({ tasks, pending, userId, lastOpened, onOpen, scroller, offset, whole }: TaskRowsProps) {
  const list = useRef<HTMLUListElement>(null);
  const metrics = useRef<RowMetrics & { measured: boolean }>({
    rowHeight: assumedRowHeight, listTop: 0, viewport: typeof innerHeight === "number" ? innerHeight : 0, measured: false,
  });
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const [focused, setFocused] = useState<string | null>(null);
  // The row Up or Down moves focus to: rendered wherever the window is, then focused.
  const [moving, setMoving] = useState<string | null>(null);
  const { range, windowed } = rowsAt(tasks.length, offset.current, metrics.current, whole);
  const shown = useRef<RowRange>(range);
  shown.current = range;
  const wholeNow = useRef(whole);
  wholeNow.current = whole;

  // A scroll or a resize re-renders only when the window moves to other rows.
  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const follow = () => {
      offset.current = element.scrollTop;
      const next = rowsAt(tasks.length, offset.current, metrics.current, wholeNow.current).range;
      if (next.start !== shown.current.start || next.end !== shown.current.end) redraw(0);
    };
    element.addEventListener("scroll", follow, { passive: true });
    const resizes = typeof ResizeObserver === "function" ? new ResizeObserver((entries) => {
      const height = entries.at(-1)?.contentRect.height ?? 0;
      // A hidden index measures 0: it keeps the viewport it had.
      if (height <= 0 || height === metrics.current.viewport) return;
      metrics.current.viewport = height;
      follow();
    }) : null;
    resizes?.observe(element);
    return () => {
      element.removeEventListener("scroll", follow);
      resizes?.disconnect();
    };
  }, [tasks.length]);

  // One measurement of a rendered row and of the list's place, once the list is windowed and
  // whole (a measurement lays the page out at once), then a render only if it moved the rows.
  useLayoutEffect(() => {
    const element = list.current;
    const box = scroller.current;
    if (!whole || !windowed || metrics.current.measured || !element || !box) return;
    const row = element.querySelector<HTMLElement>(".task-row-item");
    const height = row?.offsetHeight ?? 0;
    if (height <= 0) return;
    const drawnHeight = metrics.current.rowHeight;
    metrics.current.measured = true;
    metrics.current.rowHeight = height;
    metrics.current.listTop = element.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    if (box.clientHeight > 0) metrics.current.viewport = box.clientHeight;
    const next = rowsAt(tasks.length, offset.current, metrics.current, true).range;
    if (height !== drawnHeight || next.start !== range.start || next.end !== range.end) redraw(0);
  });

  const indexOf = (id: string | null) => (id === null ? -1 : tasks.findIndex((task) => task.id === id));
  const kept = windowed ? [indexOf(focused), indexOf(lastOpened), indexOf(moving)] : [];
  useLayoutEffect(() => {
    if (moving === null) return;
    setMoving(null);
    const row = list.current?.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(moving)}"] .task-row`);
    if (!row) return;
    row.focus({ preventScroll: true });
    // Into view inside the results only, by as little as it takes.
    const box = scroller.current;
    if (!box) return;
    const place = row.getBoundingClientRect();
    const band = box.getBoundingClientRect();
    if (place.top < band.top) box.scrollTop -= band.top - place.top;
    else if (place.bottom > band.bottom) box.scrollTop += place.bottom - band.bottom;
  }, [moving]);

  // Up and Down move focus between the rows (no wrapping), in place of scrolling the results.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const id = (event.target as Element).closest?.(".task-row")?.closest("[data-task-id]")?.getAttribute("data-task-id");
    const at = indexOf(id ?? null);
    if (at < 0) return;
    event.preventDefault();
    const next = tasks[at + (event.key === "ArrowDown" ? 1 : -1)];
    if (next) setMoving(next.id);
  };

  const children: VNode[] = [];
  for (const run of renderedRuns(tasks.length, range, kept)) {
    for (let index = run.start; index < run.end; index++) {
      const task = tasks[index]!;
      const note = attention(task, pending.get(task.id));
      children.push(<Row key={task.id} task={task} userId={userId} note={note} position={index + 1}
        size={tasks.length} signature={signatureOf(task, userId, note)}
        top={windowed ? index * metrics.current.rowHeight : null} onOpen={onOpen} />);
    }
  }

  // A list in flow keeps every row's height while it has only its first screen's rows.
  const listHeight = `${tasks.length * metrics.current.rowHeight}px`;
  return (
    <ul class={windowed ? "task-rows windowed" : "task-rows"} aria-label="Tasks" ref={list}
      style={windowed ? { height: listHeight } : range.end < tasks.length ? { minHeight: listHeight } : undefined}
      onKeyDown={onKeyDown}
      onFocusIn={(event) => {
        const id = (event.target as Element).closest?.("[data-task-id]")?.getAttribute("data-task-id") ?? null;
        if (id !== focused) setFocused(id);
      }}
      onFocusOut={(event) => {
        const next = event.relatedTarget as Node | null;
        if (!next || !list.current?.contains(next)) setFocused(null);
      }}>
      {children}
    </ul>
  );
}

interface EmptyProps {
  filters: Filters;
  total: number;
  userId: string | null;
  canCreate: boolean;
  onNewTask: (opener: Element) => void;
  onShowAll: () => void;
  onClear: () => void;
}

function EmptyState(props: EmptyProps) {
  const mine = props.filters.collection === "mine";
  if (props.total === 0) {
    return (
      <div class="index-empty">
        <h2>Create your first task</h2>
        <p>Give the work a title. Add its brief, repositories and conversation when you need them.</p>
        <button type="button" class="button primary" disabled={!props.canCreate}
          onClick={(e) => props.onNewTask(e.currentTarget)}>Create task</button>
      </div>
    );
  }
  if (mine && (!props.userId || !filtersActive(props.filters))) {
    return (
      <div class="index-empty">
        <h2>{props.userId ? "Nothing assigned to you yet" : "Your account is unavailable"}</h2>
        <p>{props.userId ? "Tasks assigned to your account will appear here." : "Switch to All tasks to browse this workspace."}</p>
        <button type="button" class="button" onClick={props.onShowAll}>Show all tasks</button>
      </div>
    );
  }
  return (
    <div class="index-empty">
      <h2>No matching tasks</h2>
      <p>Try another search or clear your filters to see more of the workspace.</p>
      <button type="button" class="button" onClick={props.onClear}>Clear filters</button>
    </div>
  );
}
