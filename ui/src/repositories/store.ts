// The Repositories screen's state and its calls: the repository view under the
// event-versus-fetch rule, the three folder actions (one at a time), the review-source mappings
// of the view's tasks and the agent-connections view. One per screen, kept while the screen is
// hidden; results that arrive after the screen left are dropped. Main thread only.
import { failureText } from "../core/failures";
import { focusIsNowhere } from "../core/focus";
import { events, type Native } from "../core/native";
import type { ProfileIdentity } from "../core/profile";
import { Scope, subscribeThenFetch } from "../core/scoped";
import {
  connectionsViewOf, initialConnectionsView, initialRepositoryView, repositoryViewOf, type ConnectionsView,
  type RepositoryView,
} from "../core/view";
import { discoveryOf, nextFamilyOrder, type FamilyOrder, type Filter, type Selection, type SourceRef } from "./model";
import { repositoryTexts as t } from "./texts";

export type RepositoryCommand =
  | "get_repositories" | "refresh_repositories" | "choose_repository_folder" | "forget_repository_folder";

export type MappingStatus = "loading" | "ready" | "error";

export interface Mappings {
  key: string;
  sources: Record<string, SourceRef[]>;
  status: MappingStatus;
}

export interface RepositoriesState {
  view: RepositoryView;
  inFlight: RepositoryCommand | null;
  error: string | null;
  search: string;
  filter: Filter;
  choice: Selection;
  order: FamilyOrder | null;
  refreshCount: number;
  mappings: Mappings | null;
  connections: ConnectionsView;
}

// At most this many `review_sources` calls wait on the shell at once: every command takes the
// shell's one operation lock, and hundreds queued there would hold back whatever the user
// starts next.
export const mappingCallLimit = 4;

// Runs `work` for every item with at most `limit` running at a time; resolves when all ended.
export async function eachLimited<T>(items: readonly T[], limit: number, work: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const item = items[next++]!;
      await work(item);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
}

const sameIdentity = (a: unknown, b: ProfileIdentity | null): boolean => {
  if (!b || a === null || typeof a !== "object") return false;
  const p = a as Record<string, unknown>;
  return p.server_url === b.server_url && p.workspace_id === b.workspace_id &&
    p.user_id === b.user_id && p.device_id === b.device_id;
};

export class RepositoriesStore {
  state: RepositoriesState;
  private readonly scope = new Scope();
  private readonly listeners = new Set<() => void>();
  private eventCount = 0;
  private mappingToken = 0;
  private connectionsStarted = false;
  // The element that had focus when a view change may have removed it.
  rescue: Element | null = null;
  // The element that started the folder action in flight, until the user moves focus.
  private starter: Element | null = null;

  constructor(private readonly native: Native) {
    this.state = {
      view: initialRepositoryView(),
      inFlight: native.available ? "get_repositories" : null,
      error: null,
      search: "",
      filter: "all",
      choice: { family: null, checkouts: {} },
      order: null,
      refreshCount: 0,
      mappings: null,
      connections: initialConnectionsView(),
    };
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  close(): void {
    this.scope.close();
  }

  private change(patch: Partial<RepositoriesState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  // A new view: the family order follows it; another root, whether an event or a reply brought
  // it, starts the order over and clears the search and the filter.
  private withView(view: RepositoryView): Partial<RepositoriesState> {
    const discovery = discoveryOf(view);
    const patch: Partial<RepositoriesState> = { view, order: discovery ? nextFamilyOrder(this.state.order, discovery) : null };
    if ((discoveryOf(this.state.view)?.root ?? null) !== (discovery?.root ?? null)) {
      patch.search = "";
      patch.filter = "all";
    }
    return patch;
  }

  private inScreen(element: Element | null): Element | null {
    return element && element.closest(".repositories-screen") ? element : null;
  }

  async load(): Promise<void> {
    if (!this.native.available) return;
    const outcome = await subscribeThenFetch<RepositoryView>(this.scope, this.native, {
      event: events.repositories,
      fetch: "get_repositories",
      accept: repositoryViewOf,
      onEvent: () => {
        ++this.eventCount;
        // The action's button is disabled while it runs, and the browser may have moved focus
        // from it to the page before its event comes.
        const starter = focusIsNowhere() ? this.inScreen(this.starter) : null;
        this.rescue = this.inScreen(document.activeElement) ?? starter ?? this.rescue;
      },
      apply: (view) => {
        const patch: Partial<RepositoriesState> = { ...this.withView(view), error: null };
        if (this.state.inFlight === "get_repositories") patch.inFlight = null;
        this.change(patch);
      },
    });
    if (outcome.kind === "failed" && outcome.stage === "fetch") this.change({ error: t.loadFailed });
    if (outcome.kind === "failed" && outcome.stage === "subscribe") {
      // No event will come; the saved view is still read once.
      this.change({ error: t.liveUnavailable });
      const reply = await this.scope.call<unknown>(this.native, "get_repositories");
      if (!reply.current) return;
      const view = "value" in reply ? repositoryViewOf(reply.value) : null;
      if (view) this.change(this.withView(view));
      else this.change({ error: t.loadFailed });
    }
    if (!this.scope.isClosed && this.state.inFlight === "get_repositories") this.change({ inFlight: null });
  }

  // One folder action at a time; an event that arrives meanwhile is newer than its reply.
  async action(name: Exclude<RepositoryCommand, "get_repositories">): Promise<void> {
    if (!this.native.available || this.state.inFlight !== null) return;
    const start = document.activeElement;
    this.starter = start;
    const onFocus = (event: FocusEvent) => {
      if (event.target !== start) this.starter = null;
    };
    document.addEventListener("focusin", onFocus, true);
    this.change({
      inFlight: name,
      refreshCount: this.state.refreshCount + (name === "refresh_repositories" ? 1 : 0),
      error: null,
    });
    const noted = this.eventCount;
    try {
      const reply = await this.scope.call<unknown>(this.native, name);
      if (!reply.current) return;
      const view = "value" in reply ? repositoryViewOf(reply.value) : null;
      if (view) {
        if (this.eventCount !== noted) return;
        const before = discoveryOf(this.state.view);
        const after = discoveryOf(view);
        if ((before === null) !== (after === null) && this.starter) this.rescue = this.starter;
        this.change(this.withView(view));
      } else {
        this.change({ error: failureText("failure" in reply ? reply.failure : null, "repositories") });
      }
    } finally {
      document.removeEventListener("focusin", onFocus, true);
      this.starter = null;
      if (!this.scope.isClosed) this.change({ inFlight: null });
    }
  }

  setSearch(search: string): void {
    this.change({ search });
  }

  // The search as it is typed, without telling the screen; shown once the key has been painted.
  keepSearch(search: string): void {
    this.state = { ...this.state, search };
  }

  showSearch(): void {
    this.change({});
  }

  setFilter(filter: Filter): void {
    this.change({ filter });
  }

  choose(family: string, checkout?: string): void {
    const checkouts = checkout === undefined ? this.state.choice.checkouts
      : { ...this.state.choice.checkouts, [family]: checkout };
    this.change({ choice: { family, checkouts } });
  }

  // The fallbacks shown become the choices, without a render of their own.
  record(family: string, checkout: string): void {
    const choice = this.state.choice;
    if (choice.family === family && choice.checkouts[family] === checkout) return;
    this.state = { ...this.state, choice: { family, checkouts: { ...choice.checkouts, [family]: checkout } } };
  }

  // The review sources of every task, at most `mappingCallLimit` calls at a time. A reply
  // with a list replaces that task's sources; a failure keeps what was held for this profile.
  async loadMappings(profile: ProfileIdentity, key: string, taskIds: readonly string[]): Promise<void> {
    const token = ++this.mappingToken;
    const held = this.state.mappings?.key === key ? this.state.mappings.sources : {};
    this.change({ mappings: { key, sources: held, status: "loading" } });
    const sources: Record<string, SourceRef[]> = {};
    let failed = false;
    await eachLimited(taskIds, mappingCallLimit, async (taskId) => {
      const reply = await this.scope.call<{ sources?: unknown }>(this.native, "review_sources", { profile, taskId });
      if (!reply.current) return;
      const list = "value" in reply && reply.value !== null && typeof reply.value === "object" &&
        Array.isArray(reply.value.sources) ? (reply.value.sources as SourceRef[]) : null;
      if (list) sources[taskId] = list;
      else {
        failed = true;
        if (held[taskId]) sources[taskId] = held[taskId]!;
      }
    });
    if (this.scope.isClosed || token !== this.mappingToken) return;
    this.change({ mappings: { key, sources, status: failed ? "error" : "ready" } });
  }

  // The agent-connections view, once a workspace is known; failures leave it empty.
  async loadConnections(): Promise<void> {
    if (!this.native.available || this.connectionsStarted) return;
    this.connectionsStarted = true;
    await subscribeThenFetch<ConnectionsView>(this.scope, this.native, {
      event: events.connections,
      fetch: "get_agent_connections",
      accept: connectionsViewOf,
      apply: (connections) => this.change({ connections }),
    });
  }

  // Connections of a view whose profile is the current identity.
  connectionsFor(identity: ProfileIdentity | null): unknown[] {
    const view = this.state.connections;
    return sameIdentity(view.profile, identity) && Array.isArray(view.connections) ? view.connections : [];
  }
}
