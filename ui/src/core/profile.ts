// Which workspace connection the page shows: the identity its commands carry and the key that
// tells one connection's data from another's.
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
