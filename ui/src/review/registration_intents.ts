// The registrations of one profile kept in local storage, so that a registration whose outcome
// is not known yet is listed again after the interface restarts.
import type { ProfileIdentity } from "../core/profile";
import type { SavedOperation } from "./operations";

export const intentsPrefix = "torvi-registration-intents:";

export type IntentStorage = Pick<Storage, "getItem" | "setItem">;

export const intentsKey = (identity: ProfileIdentity) => intentsPrefix + JSON.stringify(identity);

const isRegistration = (entry: unknown): entry is SavedOperation => {
  if (!entry || typeof entry !== "object") return false;
  const o = entry as { operation_id?: unknown; request?: { kind?: unknown } | null };
  return typeof o.operation_id === "string" && !!o.request && typeof o.request === "object" &&
    o.request.kind === "register_repository";
};

function pageStorage(): IntentStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// Only registration entries with an id count; storage that cannot be read reads as empty.
export function readIntents(identity: ProfileIdentity, storage: IntentStorage | null = pageStorage()): SavedOperation[] {
  try {
    const stored = storage?.getItem(intentsKey(identity));
    if (!stored) return [];
    const parsed: unknown = JSON.parse(stored);
    return Array.isArray(parsed) ? parsed.filter(isRegistration) : [];
  } catch {
    return [];
  }
}

// A pending registration goes first; a settled one leaves the list. A failed write is ignored:
// the service's own registration list still lists it.
export function writeIntent(identity: ProfileIdentity, operation: SavedOperation,
                            storage: IntentStorage | null = pageStorage()): void {
  if (!isRegistration(operation)) return;
  const rest = readIntents(identity, storage).filter((entry) => entry.operation_id !== operation.operation_id);
  const next = operation.state === "pending" ? [operation, ...rest] : rest;
  try {
    storage?.setItem(intentsKey(identity), JSON.stringify(next));
  } catch {
    // Ignored on purpose.
  }
}
