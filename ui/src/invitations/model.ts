// The records of the invitation screens as the native side sends them, read defensively, and
// the rules the invitation dialog derives from the view and the preview.
import type { ClientView } from "../core/view";

export interface InviteRecord {
  invite_id: string;
  state: string;
  expires_at: string;
  created_at: string;
}

// The reply of `create_workspace_invite`: held only in the panel's memory.
export interface SharedInvite {
  invite_id: string;
  code: string;
  share_url: string | null;
  expires_at: string;
}

export interface InvitationView {
  request_id: string;
  server_url: string;
}

export interface InboxView {
  invitation: InvitationView | null;
  ready: boolean;
  queued: number;
  notice: string | null;
}

export interface InvitationPreview {
  workspace_id: string;
  workspace_name: string;
  role: string;
  expires_at: string;
}

export interface PreviewView {
  invitation: InvitationView | null;
  preview: InvitationPreview | null;
  error: string | null;
  recovery: boolean;
  device_name: string | null;
  current_workspace_id: string | null;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const optionalText = (value: unknown): string | null => (typeof value === "string" ? value : null);

export function invitesOf(reply: unknown): InviteRecord[] {
  const invites = isObject(reply) && Array.isArray(reply.invites) ? reply.invites : [];
  return invites.filter(isObject).filter((entry) => typeof entry.invite_id === "string").map((entry) => ({
    invite_id: text(entry.invite_id),
    state: text(entry.state),
    expires_at: text(entry.expires_at),
    created_at: text(entry.created_at),
  }));
}

export function sharedOf(reply: unknown): SharedInvite | null {
  if (!isObject(reply) || typeof reply.invite_id !== "string" || typeof reply.code !== "string") return null;
  const url = optionalText(reply.share_url);
  return {
    invite_id: reply.invite_id,
    code: reply.code,
    share_url: url !== null && url !== "" ? url : null,
    expires_at: text(reply.expires_at),
  };
}

function invitationOf(value: unknown): InvitationView | null {
  if (!isObject(value) || typeof value.request_id !== "string") return null;
  return { request_id: value.request_id, server_url: text(value.server_url) };
}

export function inboxOf(value: unknown): InboxView {
  const record = isObject(value) ? value : {};
  return {
    invitation: invitationOf(record.invitation),
    ready: record.ready === true,
    queued: typeof record.queued === "number" ? record.queued : 0,
    notice: optionalText(record.notice),
  };
}

export function previewOf(value: unknown): PreviewView {
  const record = isObject(value) ? value : {};
  const preview = isObject(record.preview) ? {
    workspace_id: text(record.preview.workspace_id),
    workspace_name: text(record.preview.workspace_name),
    role: text(record.preview.role),
    expires_at: text(record.preview.expires_at),
  } : null;
  return {
    invitation: invitationOf(record.invitation),
    preview,
    error: optionalText(record.error),
    recovery: record.recovery === true,
    device_name: optionalText(record.device_name),
    current_workspace_id: optionalText(record.current_workspace_id),
  };
}

export interface Standing {
  current: string | null;
  alreadyHere: boolean;
  canJoin: boolean;
}

// Where this computer stands towards the invitation: its current workspace (the view's, else
// the one the preview found saved), whether that is the invited one, and whether a join is
// possible at all.
export function standing(view: ClientView, preview: PreviewView | null): Standing {
  const own = typeof view.workspace_id === "string" && view.workspace_id !== "" ? view.workspace_id : null;
  const current = own ?? (preview?.current_workspace_id || null);
  const invited = preview?.preview?.workspace_id ?? null;
  return {
    current,
    alreadyHere: current !== null && invited !== null && current === invited,
    canJoin: current === null && preview !== null && (preview.preview !== null || preview.recovery),
  };
}

// A failure that is a string is a sentence; anything else gives the screen's fallback.
export function failureSentence(failure: unknown, fallback: string): string {
  return typeof failure === "string" ? failure : fallback;
}
