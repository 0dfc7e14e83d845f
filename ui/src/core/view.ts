// The views the native side sends, as far as this layer reads them, and the views the page
// starts from before the first arrives. Keys a view lacks read as absent: a counter as 0, a
// list as empty, a record as none (`counter`, `list`).

export type Connection = "disconnected" | "connecting" | "online" | "offline" | "unauthorized" | "error";

export interface ClientView {
  connection: Connection | string;
  server_url: string | null;
  workspace_id: string | null;
  user_id: string | null;
  device_id: string | null;
  error: string | null;
  cursor: number;
  tasks: unknown[];
  sessions: unknown[];
  bindings: unknown[];
  feedback: unknown[];
  deliveries: unknown[];
  pending: unknown[];
  [key: string]: unknown;
}

export function initialView(): ClientView {
  return {
    connection: "disconnected",
    server_url: null,
    workspace_id: null,
    user_id: null,
    device_id: null,
    error: null,
    cursor: 0,
    tasks: [],
    sessions: [],
    bindings: [],
    feedback: [],
    deliveries: [],
    pending: [],
  };
}

export interface RepositoryView {
  discovery: unknown;
  last_scanned_at: string | null;  // RFC 3339
  error: string | null;
}

export function initialRepositoryView(): RepositoryView {
  return { discovery: null, last_scanned_at: null, error: null };
}

export interface ConnectionsView {
  profile: unknown;
  connections: unknown[];
  launch: unknown;
  error: string | null;
  [key: string]: unknown;
}

export function initialConnectionsView(): ConnectionsView {
  return { profile: null, connections: [], launch: null, error: null };
}

// A counter of the view (`release_revision`, `review_revision`, …); absent or not a number
// reads as 0.
export function counter(view: Record<string, unknown>, key: string): number {
  const value = view[key];
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// A list of the view; absent or not a list reads as empty.
export function list<T = unknown>(view: Record<string, unknown>, key: string): T[] {
  const value = view[key];
  return Array.isArray(value) ? (value as T[]) : [];
}

// A record of the view; absent, null or not an object reads as none.
export function record<T extends object = Record<string, unknown>>(
  view: Record<string, unknown>, key: string): T | null {
  const value = view[key];
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as T) : null;
}

// The shapes the native side's views must have where they enter the page. A reply or event of
// another shape is refused here, so that no screen draws from it: the caller shows the
// command's failure sentence instead. Keys a view lacks still read as absent.
const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

const textOrNull = (value: unknown) => value === undefined || value === null || typeof value === "string";
const recordOrNull = (value: unknown) => value === undefined || value === null || isRecord(value);
const listOrAbsent = (value: unknown) => value === undefined || Array.isArray(value);

const viewTexts = ["server_url", "workspace_id", "user_id", "device_id", "error"] as const;
const viewLists = ["tasks", "sessions", "bindings", "feedback", "deliveries", "pending"] as const;

// A `ClientView` names its connection; its identity, error, cursor and lists, where present,
// have their types.
export function clientViewOf(value: unknown): ClientView | null {
  if (!isRecord(value) || typeof value.connection !== "string") return null;
  if (!viewTexts.every((key) => textOrNull(value[key])) || !viewLists.every((key) => listOrAbsent(value[key]))) return null;
  if (value.cursor !== undefined && (typeof value.cursor !== "number" || !Number.isFinite(value.cursor))) return null;
  return { ...initialView(), ...value } as ClientView;
}

export function repositoryViewOf(value: unknown): RepositoryView | null {
  if (!isRecord(value) || !recordOrNull(value.discovery) || !textOrNull(value.error) || !textOrNull(value.last_scanned_at)) {
    return null;
  }
  return { ...initialRepositoryView(), ...value } as RepositoryView;
}

export function connectionsViewOf(value: unknown): ConnectionsView | null {
  if (!isRecord(value) || !Array.isArray(value.connections) || !recordOrNull(value.profile) ||
      !recordOrNull(value.launch) || !listOrAbsent(value.launches) || !textOrNull(value.error) ||
      !textOrNull(value.setup_instructions)) {
    return null;
  }
  return { ...initialConnectionsView(), ...value } as ConnectionsView;
}
