// The Repositories screen: the Git repositories, worktrees, submodules and bare repositories
// found in the one chosen project folder, grouped into families, with the selected checkout's
// state, its activity and the tasks related to it on this computer. The frame builds it the first
// time it is shown and keeps it while hidden.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";

import { focusIsNowhere } from "../core/focus";
import { clockTime, relativeTime } from "../core/dates";
import { taskStatusLabel } from "../core/labels";
import type { Native } from "../core/native";
import { profileIdentity, profileKey } from "../core/profile";
import { counter, record, type ClientView } from "../core/view";
import { SearchField } from "../core/search_field";
import { tasksOf } from "../frame/model";
import {
  discoveryOf, familiesShown, filterCounts, lastActivity, plural, relatedTasks, selected,
  type ConnectionRef, type Discovery, type Family, type Filter, type RepositoryEntry,
} from "./model";
import { RepositoriesStore, type MappingStatus } from "./store";
import { kindLabels, repositoryTexts as t } from "./texts";

export interface RepositoriesScreenProps {
  native: Native;
  view: ClientView;
  available: boolean;
  shown: boolean;
  headingRef?: RefObject<HTMLHeadingElement> | undefined;
  onOpenTask: (taskId: string, tab: "overview" | "review" | "connection") => void;
}

function useStore(native: Native): RepositoriesStore {
  const storeRef = useRef<RepositoriesStore | null>(null);
  if (!storeRef.current) storeRef.current = new RepositoriesStore(native);
  const store = storeRef.current;
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  useEffect(() => store.subscribe(() => rerender(0)), [store]);
  useEffect(() => () => store.close(), [store]);
  return store;
}

const detachedOr = (branch: string | null) => branch ?? t.detached;

function RefreshIcon({ turning }: { turning: boolean }) {
  return (
    <svg class={turning ? "icon turning" : "icon"} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d="M20 12a8 8 0 1 1-2.3-5.6M20 4v5h-5" />
    </svg>
  );
}

export function RepositoriesScreen(props: RepositoriesScreenProps) {
  const { native, view, available, shown } = props;
  const store = useStore(native);
  const state = store.state;
  const ownHeading = useRef<HTMLHeadingElement>(null);
  const heading = props.headingRef ?? ownHeading;
  const searchField = useRef<HTMLInputElement>(null);

  const identity = profileIdentity(view);
  const key = profileKey(view);
  const tasks = tasksOf(view);
  const taskIds = tasks.map((task) => task.id);
  const taskSignature = JSON.stringify(taskIds);
  const reviewRevision = counter(view, "review_revision");

  useEffect(() => {
    void store.load();
  }, [store]);

  useEffect(() => {
    if (available && typeof view.workspace_id === "string" && view.workspace_id !== "") void store.loadConnections();
  }, [available, view.workspace_id]);

  useEffect(() => {
    if (shown && available && identity) void store.loadMappings(identity, key, taskIds);
  }, [shown, available, key, taskSignature, reviewRevision, state.refreshCount]);

  // Focus rescue: an element that a view change removed hands focus to the heading.
  useLayoutEffect(() => {
    const remembered = store.rescue;
    if (!remembered) return;
    store.rescue = null;
    if (remembered.isConnected) return;
    if (document.activeElement === remembered || focusIsNowhere()) heading.current?.focus();
  });

  const discovery = discoveryOf(state.view);
  const busy = state.inFlight !== null;
  const scanning = state.inFlight === "refresh_repositories" || state.inFlight === "choose_repository_folder";
  const alert = state.error ?? state.view.error;

  const mappingStatus: MappingStatus | "unavailable" = !identity || !available ? "unavailable"
    : !state.mappings || state.mappings.key !== key ? "loading" : state.mappings.status;

  const clearSearch = () => {
    store.setSearch("");
    searchField.current?.focus();
  };

  return (
    <div class="repositories-screen">
      <header class="repositories-header">
        <div>
          <p class="section-eyebrow">{t.eyebrow}</p>
          <h1 id="repositories-heading" class="screen-heading" tabIndex={-1} ref={heading}>{t.heading}</h1>
          <p class="repositories-intro">{t.intro}</p>
        </div>
        {discovery ? (
          <button type="button" class="button" disabled={busy}
            onClick={() => void store.action("choose_repository_folder")}>{t.chooseAnother}</button>
        ) : null}
      </header>

      {alert ? <p class="repositories-alert" role="alert">{alert}</p> : null}

      {discovery ? (
        <DiscoveryBody store={store} discovery={discovery} busy={busy} scanning={scanning}
          searchField={searchField} onClearSearch={clearSearch} view={view} identity={identity}
          mappingStatus={mappingStatus} onOpenTask={props.onOpenTask} />
      ) : (
        <div class="repositories-empty">
          <h2>{t.emptyTitle}</h2>
          <p>{t.emptyText}</p>
          <button type="button" class="button primary" disabled={!available || busy}
            onClick={() => void store.action("choose_repository_folder")}>{t.openFolder}</button>
          <p class="repositories-note">{available ? t.localScan : t.noNative}</p>
        </div>
      )}

      <p class="repositories-status" role="status" aria-live="polite">
        {scanning ? t.reading
          : state.inFlight === "get_repositories" ? t.loadingSaved
          : discovery && scannedAt(state.view.last_scanned_at) ? `${t.checkedBefore}${scannedAt(state.view.last_scanned_at)}${t.checkedAfter}`
          : t.independent}
      </p>

      {discovery ? (
        <footer class="repositories-footer">
          <span>{t.footer}</span>
          <button type="button" class="text-button" disabled={busy}
            onClick={() => void store.action("forget_repository_folder")}>{t.forget}</button>
        </footer>
      ) : null}
    </div>
  );
}

// The scan time in local hours and two-digit minutes; none when the time cannot be read.
function scannedAt(value: unknown): string | null {
  return typeof value === "string" ? clockTime(value) : null;
}

interface DiscoveryBodyProps {
  store: RepositoriesStore;
  discovery: Discovery;
  busy: boolean;
  scanning: boolean;
  searchField: RefObject<HTMLInputElement>;
  onClearSearch: () => void;
  view: ClientView;
  identity: ReturnType<typeof profileIdentity>;
  mappingStatus: MappingStatus | "unavailable";
  onOpenTask: RepositoriesScreenProps["onOpenTask"];
}

function DiscoveryBody(props: DiscoveryBodyProps) {
  const { store, discovery, busy } = props;
  const state = store.state;
  const entries = discovery.repositories;
  const counts = filterCounts(entries);
  const familyCount = new Set(entries.map((e) => e.repository_id)).size;
  const rootName = discovery.root.split("/").filter((part) => part !== "").pop() ?? discovery.root;
  const order = state.order ?? { root: discovery.root, ids: [] };
  const families = familiesShown(discovery, order, state.filter, state.search);
  const chosen = selected(families, state.choice);
  if (chosen && state.search.trim() === "" && state.filter === "all") {
    store.record(chosen.family.id, chosen.checkout.worktree_id);
  }
  const filters: { filter: Filter; label: string; count: number }[] = [
    { filter: "all", label: t.filterAll, count: counts.all },
    { filter: "changed", label: t.filterChanged, count: counts.changed },
    { filter: "worktree", label: t.filterWorktrees, count: counts.worktree },
  ];

  return (
    <>
      <div class="repository-root-card">
        <div class="repository-root-text">
          <strong>{rootName || discovery.root}</strong>
          <span class="mono" title={discovery.root}>{discovery.root}</span>
          <span>
            {plural(familyCount, " repository", " repositories")}
            {" · "}{counts.worktree} linked worktrees{" · "}{t.localOnly}
          </span>
        </div>
        <button type="button" class="button" aria-label={t.refreshName} disabled={busy}
          onClick={() => void store.action("refresh_repositories")}>
          <RefreshIcon turning={props.scanning} />
          <span>{props.scanning ? t.refreshing : t.refresh}</span>
        </button>
      </div>

      <div class="repositories-toolbar">
        <SearchField fieldRef={props.searchField} aria-label={t.search} placeholder={t.searchPlaceholder}
          spellcheck={false} autocorrect="off" autocapitalize="off" value={state.search}
          keep={(search) => store.keepSearch(search)} show={() => store.showSearch()} />
        {state.search !== "" ? (
          <button type="button" class="text-button" onClick={props.onClearSearch}>{t.clearSearch}</button>
        ) : null}
        <div role="group" aria-label={t.filterGroup} class="repository-filters">
          {filters.map((f) => (
            <button key={f.filter} type="button" class="filter-toggle" aria-pressed={state.filter === f.filter}
              onClick={() => store.setFilter(f.filter)}>{f.label}{f.count}</button>
          ))}
        </div>
      </div>

      <div class="repositories-list-heading">
        <span>{families.length} local repository {families.length === 1 ? "family" : "families"}</span>
        <span title={t.activityTooltip}>{t.activityHeading}</span>
      </div>

      {chosen ? (
        <div class="repositories-body">
          <nav aria-label={t.navigation} class="repository-families">
            {families.map((family) => (
              <FamilyButton key={family.id} family={family} pressed={family.id === chosen.family.id}
                checkoutId={family.id === chosen.family.id ? chosen.checkout.worktree_id
                  : state.choice.checkouts[family.id]}
                onSelect={() => store.choose(family.id)} />
            ))}
          </nav>
          <CheckoutPane {...props} family={chosen.family} checkout={chosen.checkout} />
        </div>
      ) : entries.length > 0 ? (
        <div class="repositories-none">
          <h2>{t.noMatches}</h2>
          <p>{t.noMatchesHelp}</p>
          <button type="button" class="button" onClick={() => {
            store.setSearch("");
            store.setFilter("all");
            props.searchField.current?.focus();
          }}>{t.clearFilters}</button>
        </div>
      ) : (
        <div class="repositories-none">
          <h2>{t.noneFound}</h2>
          <p>{t.noneFoundHelp}</p>
        </div>
      )}

      {discovery.truncated || discovery.warnings.length > 0 ? (
        // Open when nothing was found: the warnings then tell why (Git could not be started).
        <details class="repository-warnings"
                 open={discovery.repositories.length === 0 && discovery.warnings.length > 0}>
          <summary>{discovery.truncated ? t.scanIncomplete : t.needsAttention}</summary>
          <p>{t.foundRemain}</p>
          <ul>{discovery.warnings.map((warning, i) => <li key={i}>{warning}</li>)}</ul>
        </details>
      ) : null}
    </>
  );
}

function FamilyButton({ family, pressed, checkoutId, onSelect }:
  { family: Family; pressed: boolean; checkoutId: string | undefined; onSelect: () => void }) {
  const checkout = family.matching.find((e) => e.worktree_id === checkoutId) ?? family.matching[0]!;
  return (
    <button type="button" class="repository-family" data-repository-family={family.id} aria-pressed={pressed}
      aria-label={t.selectFamily + family.name} onClick={onSelect}>
      <span class="repository-family-name">{family.name}</span>
      <span class="repository-family-branch mono">{detachedOr(checkout.branch)}</span>
      <span class="repository-family-count">
        {family.all.length} discovered {family.all.length === 1 ? "checkout" : "checkouts"}
      </span>
    </button>
  );
}

function ActivityLine({ entry }: { entry: RepositoryEntry }) {
  const time = lastActivity(entry);
  return (
    <p class="repository-activity">
      {t.lastActivity}
      {time !== null
        ? <time dateTime={new Date(time * 1000).toISOString()}>{relativeTime(time)}</time>
        : <span>{t.activityUnavailable}</span>}
      {entry.head ? <span class="mono"> {entry.head.slice(0, 8)}</span> : null}
    </p>
  );
}

const mappingTexts: Record<string, string> = {
  loading: t.mappingsLoading,
  error: t.mappingsError,
  unavailable: t.mappingsUnavailable,
};

function CheckoutPane(props: DiscoveryBodyProps & { family: Family; checkout: RepositoryEntry }) {
  const { store, family, checkout, view, mappingStatus } = props;
  const sources = store.state.mappings?.key === profileKey(view) ? store.state.mappings.sources : {};
  const connections = store.connectionsFor(props.identity) as ConnectionRef[];
  const local = record(view, "local_task_worktrees") ?? {};
  const tasks = tasksOf(view).map((task) => ({ id: task.id, title: task.title, status: String(task.status ?? "") }));
  const related = relatedTasks(tasks, local, sources, connections, checkout.worktree_id);
  const state = checkout.kind === "bare" ? t.bare : checkout.dirty ? t.dirty : t.clean;

  return (
    <section class="repository-pane" aria-label={t.pane}>
      <header class="repository-pane-header">
        <h2>{checkout.name}</h2>
        <span class="pill">{state}</span>
      </header>
      <label class="repository-checkout">
        <span>{t.checkout}</span>
        <select value={checkout.worktree_id} onChange={(e) => store.choose(family.id, e.currentTarget.value)}>
          {family.matching.map((entry) => (
            <option key={entry.worktree_id} value={entry.worktree_id}>
              {detachedOr(entry.branch)} · {entry.name} · {entry.path}
            </option>
          ))}
        </select>
      </label>
      <p class="repository-path mono">{checkout.path}</p>
      <ActivityLine entry={checkout} />

      <div class="repository-work">
        <h3>{t.work}</h3>
        <span>{plural(related.length, " related task", " related tasks")}</span>
      </div>
      <p class="repository-mappings" aria-live="polite">
        {mappingStatus !== "ready" ? mappingTexts[mappingStatus] : null}
      </p>
      {related.length > 0 ? (
        <ul class="repository-tasks">
          {related.map((task) => (
            <li key={task.id} class="repository-task">
              <strong>{task.title}</strong>
              <span class="pill">{taskStatusLabel(task.status)}</span>
              {connections.filter((c) => c.task_id === task.id && (c.worktree_ids ?? []).includes(checkout.worktree_id))
                .map((c, i) => (
                  <span key={c.connection_id ?? i} class="repository-connection">
                    {String(c.provider ?? "")} · {String(c.state ?? "").replace(/_/g, " ")}
                  </span>
                ))}
              <span class="repository-task-actions">
                <button type="button" class="button" onClick={() => props.onOpenTask(task.id, "overview")}>{t.openTask}</button>
                <button type="button" class="button" onClick={() => props.onOpenTask(task.id, "review")}>{t.review}</button>
                <button type="button" class="button quiet" onClick={() => props.onOpenTask(task.id, "connection")}>{t.inspectConnection}</button>
              </span>
            </li>
          ))}
        </ul>
      ) : (
        <div class="repository-no-tasks">
          <p>{mappingStatus === "ready" ? t.noMappedTasks : t.noRelatedYet}</p>
          <p>{t.relatedHelp}</p>
          <p>{t.otherTasks}</p>
        </div>
      )}

      <details class="repository-details">
        <summary>{t.details}</summary>
        <dl>
          <dt>{t.kind}</dt><dd>{kindLabels[checkout.kind] ?? checkout.kind}</dd>
          <dt>{t.branch}</dt><dd>{detachedOr(checkout.branch)}</dd>
          {checkout.remotes.map((remote) => (
            <>
              <dt key={`n-${remote.name}`}>{remote.name}</dt>
              <dd key={`u-${remote.name}`} class="mono">{remote.url}</dd>
            </>
          ))}
        </dl>
        <p>{t.detailsNote}</p>
      </details>
    </section>
  );
}
