// The group workspace's rules apart from rendering: the group sessions and their labels, the
// recipient's validity, the saved session messages and how a confirmed one settles the draft,
// whether a message can be sent, the group messages with their delivery states, and Flow's
// linked tasks with their local connections. Pure; any thread.
import { shortId } from "../core/labels";
import { checkText, normaliseLineEnds } from "../core/text";
import { list, type ClientView } from "../core/view";
import type { Connection } from "../agents/model";
import type { TaskItem } from "../frame/model";
import type { Detail } from "./model";

export const messageLimit = 4096;

export type WorkspaceMode = "board" | "list" | "flow";

export interface Recipient {
  bindingId: string;
  generation: number;
}

export interface GroupSession {
  id: string;
  generation: number;
  session_id: string;
  worktree_ids: string[];
}

export interface MessageRequest {
  group_id: string;
  plan_version: number;
  binding_id: string;
  binding_generation: number;
  body: string;
}

export interface SavedMessage {
  operation_id: string;
  state: "pending" | "confirmed" | "failed";
  request: MessageRequest;
  error?: string | null;
  [key: string]: unknown;
}

export interface GroupMessage {
  id: string;
  author_user_id: string;
  body: string;
  binding_id: string;
  plan_version: number | null;
  created_at: string;
}

export interface Delivery {
  state: string;
  binding_generation: number | null;
  session_id: string | null;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);
const integer = (value: unknown): number | null => (typeof value === "number" && Number.isInteger(value) ? value : null);

// The active group bindings of this group, as the view holds them.
export function groupSessions(view: ClientView, groupId: string): GroupSession[] {
  return list<unknown>(view, "group_bindings").flatMap((row) => {
    if (!isRecord(row) || row.group_id !== groupId || row.active !== true || typeof row.id !== "string") return [];
    return [{
      id: row.id,
      generation: integer(row.generation) ?? 0,
      session_id: text(row.session_id),
      worktree_ids: Array.isArray(row.worktree_ids) ? row.worktree_ids.filter((w): w is string => typeof w === "string") : [],
    }];
  });
}

// A recipient counts only while an active binding has its id and generation.
export const recipientValid = (recipient: Recipient | null, sessions: readonly GroupSession[]): boolean =>
  recipient !== null && sessions.some((s) => s.id === recipient.bindingId && s.generation === recipient.generation);

export function clientOfSession(view: ClientView, sessionId: string): string {
  const session = list<unknown>(view, "sessions").find((row) => isRecord(row) && row.id === sessionId);
  const provider = isRecord(session) ? session.provider : null;
  if (provider === "codex") return "Codex";
  if (provider === "claude_code" || provider === "claude") return "Claude Code";
  return "Agent session";
}

export const sessionLabel = (view: ClientView, sessionId: string) =>
  `${clientOfSession(view, sessionId)} · ${sessionId.slice(0, 8)}`;

export const monogram = (label: string) => (label.startsWith("Codex") ? "Cx" : "Cl");

export const countWord = (count: number, one: string, many: string) => `${count}${count === 1 ? one : many}`;

// The saved messages of the reply, each with the request read as far as the workspace uses it.
export function savedMessagesOf(reply: unknown): SavedMessage[] {
  if (!Array.isArray(reply)) return [];
  return reply.flatMap((raw) => {
    if (!isRecord(raw) || typeof raw.operation_id !== "string" || !isRecord(raw.request)) return [];
    const state = raw.state === "confirmed" || raw.state === "failed" ? raw.state : "pending";
    const request = raw.request;
    return [{
      ...raw,
      operation_id: raw.operation_id,
      state,
      request: {
        group_id: text(request.group_id),
        plan_version: integer(request.plan_version) ?? 0,
        binding_id: text(request.binding_id),
        binding_generation: integer(request.binding_generation) ?? 0,
        body: text(request.body),
      },
      error: typeof raw.error === "string" ? raw.error : null,
    } satisfies SavedMessage];
  });
}

export const replaceOrAdd = (held: readonly SavedMessage[], operation: SavedMessage): SavedMessage[] =>
  held.some((m) => m.operation_id === operation.operation_id)
    ? held.map((m) => (m.operation_id === operation.operation_id ? operation : m))
    : [...held, operation];

export interface MessageDraft {
  recipient: Recipient | null;
  body: string;
  operationId: string;
}

// A confirmed draft operation moves the draft to a new operation id, and clears the body only
// while body, recipient and generation are still the ones it sent.
export function settleDraft(draft: MessageDraft, operation: SavedMessage, newId: () => string): MessageDraft {
  if (operation.state !== "confirmed" || operation.operation_id !== draft.operationId) return draft;
  const request = operation.request;
  const unchanged = draft.body === request.body && draft.recipient?.bindingId === request.binding_id &&
    draft.recipient?.generation === request.binding_generation;
  return { ...draft, operationId: newId(), body: unchanged ? "" : draft.body };
}

// The message body as it will be sent, or why it cannot be.
export function messageBody(body: string): { ok: true; text: string } | { ok: false; tooLong: boolean } {
  const normalised = normaliseLineEnds(body);
  const problem = checkText(normalised, { limit: messageLimit, refuseBlank: true });
  return problem ? { ok: false, tooLong: problem === "too_long" } : { ok: true, text: normalised };
}

export const unconfirmed = (saved: readonly SavedMessage[], groupId: string) =>
  saved.filter((m) => m.state !== "confirmed" && m.request.group_id === groupId);

export type LoadStatus = "loading" | "ready" | "error";

export interface SendGate {
  profile: boolean;
  busy: boolean;
  online: boolean;
  available: boolean;
  status: LoadStatus;
}

// Step 1 of sending, for a retry and for a new message alike.
export const sendOpen = (g: SendGate) => g.profile && !g.busy && g.online && g.available && g.status === "ready";

// A new message needs also a valid recipient, a sendable body and an operation id of its own.
export function newMessageReady(gate: SendGate, draft: MessageDraft, sessions: readonly GroupSession[],
                                saved: readonly SavedMessage[]): boolean {
  return sendOpen(gate) && recipientValid(draft.recipient, sessions) && messageBody(draft.body).ok &&
    !saved.some((m) => m.state !== "confirmed" && m.operation_id === draft.operationId);
}

export function groupMessages(view: ClientView, groupId: string): GroupMessage[] {
  const rows = list<unknown>(view, "group_feedback").flatMap((row) => {
    if (!isRecord(row) || row.group_id !== groupId || typeof row.id !== "string") return [];
    const anchor = isRecord(row.anchor) ? row.anchor : {};
    return [{
      id: row.id,
      author_user_id: text(row.author_user_id),
      body: text(row.body),
      binding_id: text(row.binding_id),
      plan_version: integer(anchor.plan_version),
      created_at: text(row.created_at),
    }];
  });
  const order = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  return rows.sort((a, b) => order(a.created_at, b.created_at) || order(a.id, b.id));
}

export function deliveriesOf(view: ClientView, feedbackId: string): Delivery[] {
  return list<unknown>(view, "group_deliveries").flatMap((row) => {
    if (!isRecord(row) || row.feedback_id !== feedbackId) return [];
    return [{ state: text(row.state), binding_generation: integer(row.binding_generation),
      session_id: typeof row.session_id === "string" ? row.session_id : null }];
  });
}

// The latest delivery: the highest generation (absent counts as 0), the first such one.
export function latestDelivery(deliveries: readonly Delivery[]): Delivery | null {
  let latest: Delivery | null = null;
  for (const d of deliveries) {
    if (!latest || (d.binding_generation ?? 0) > (latest.binding_generation ?? 0)) latest = d;
  }
  return latest;
}

export function deliveryState(deliveries: readonly Delivery[]): string {
  if (deliveries.some((d) => d.state === "acknowledged")) return "Agent acknowledged";
  const latest = latestDelivery(deliveries);
  if (latest?.state === "provided") return "Context provided";
  if (latest?.state === "queued") return "Queued for session";
  return "Recorded";
}

// The message's session: its latest delivery's, else its binding's.
export function messageSession(deliveries: readonly Delivery[], bindingSession: string | null): string | null {
  return latestDelivery(deliveries)?.session_id ?? bindingSession;
}

// The bindings of the view by id, active or not, for a message's session.
export function bindingSession(view: ClientView, bindingId: string): string | null {
  const row = list<unknown>(view, "group_bindings").find((b) => isRecord(b) && b.id === bindingId);
  return isRecord(row) && typeof row.session_id === "string" ? row.session_id : null;
}

// Flow's linked tasks: the group's tasks in their order that have a planned link.
export function linkedTasks(detail: Detail): TaskItem[] {
  const planned = new Set(detail.plan.links.filter((l) => l.disposition === "planned").map((l) => l.task_id));
  return detail.tasks.filter((task) => planned.has(task.id));
}

const endedStates = ["revoked", "expired", "stale"];

// A task's own local connections, not a group's, and not ended.
export const localTaskConnections = (connections: readonly Connection[], taskId: string) =>
  connections.filter((c) => c.group_id === null && c.task_id === taskId && !endedStates.includes(c.state));

export const connectionLine = (c: Connection) =>
  `${c.provider === "codex" ? "Codex" : "Claude Code"} · ${c.state.replace(/_/g, " ")}`;

export const shortSession = (sessionId: string | null) => (sessionId ? shortId(sessionId) : null);
