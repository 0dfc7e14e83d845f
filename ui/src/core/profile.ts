// Which workspace connection the page shows, and the per-workspace stores that must never show
// one connection's data under another.
import type { ClientView } from "./view";

export interface ProfileIdentity {
  server_url: string;
  workspace_id: string;
  user_id: string;
  device_id: string;
}

const keys = ["server_url", "workspace_id", "user_id", "device_id"] as const;

const present = (value: unknown): value is string => typeof value === "string" && value !== "";

// The identity every workspace-scoped command carries as `profile`; none when a part is missing.
export function profileIdentity(view: Pick<ClientView, (typeof keys)[number]>): ProfileIdentity | null {
  if (!keys.every((k) => present(view[k]))) return null;
  return {
    server_url: view.server_url!,
    workspace_id: view.workspace_id!,
    user_id: view.user_id!,
    device_id: view.device_id!,
  };
}

// The JSON text of the four values in order, null where missing.
export function profileKey(view: Pick<ClientView, (typeof keys)[number]>): string {
  return JSON.stringify(keys.map((k) => (present(view[k]) ? view[k] : null)));
}

// A per-workspace store: emptied whenever the profile key changes.
export interface Store {
  clear(): void;
}

export class StoreRegistry {
  private readonly stores = new Set<Store>();
  private key: string | null = null;

  register<S extends Store>(store: S): S {
    this.stores.add(store);
    return store;
  }

  // A map that empties itself with the others.
  map<K, V>(): Map<K, V> {
    return this.register(new Map<K, V>());
  }

  // Notes the current key; when it differs from the last one every store is emptied. True when
  // they were.
  follow(key: string): boolean {
    if (this.key === key) return false;
    const changed = this.key !== null;
    this.key = key;
    if (changed) for (const store of this.stores) store.clear();
    return changed;
  }

  get currentKey(): string | null {
    return this.key;
  }
}

// The page's one registry.
export const stores = new StoreRegistry();

// A page of a list that grows by pages, merged into what is shown: a record already there is
// replaced in place, new ones are added at the end.
export function mergeById<T>(shown: readonly T[], page: readonly T[], id: (item: T) => string): T[] {
  const merged = [...shown];
  const at = new Map(merged.map((item, index) => [id(item), index]));
  for (const item of page) {
    const index = at.get(id(item));
    if (index === undefined) {
      at.set(id(item), merged.length);
      merged.push(item);
    } else {
      merged[index] = item;
    }
  }
  return merged;
}
