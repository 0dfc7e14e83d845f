// The short texts every screen shows for identifiers, accounts and statuses.

export function shortId(id: string | null | undefined): string {
  return id ? id.slice(0, 8) : "Unavailable";
}

export function accountLabel(userId: string, currentUserId: string | null | undefined): string {
  return userId === currentUserId ? "You" : `Account ${userId.slice(0, 8)}`;
}

export function memberLabel(userId: string, currentUserId: string | null | undefined): string {
  return userId === currentUserId ? "You" : `Member ${userId.slice(0, 12)}`;
}

const connectionLabels: Record<string, string> = {
  disconnected: "Not connected",
  connecting: "Connecting",
  online: "Live sync",
  offline: "Offline",
  unauthorized: "Access needed",
  error: "Connection error",
};

export function connectionLabel(connection: string): string {
  return connectionLabels[connection] ?? connection;
}

const taskStatusLabels: Record<string, string> = {
  todo: "To do",
  in_progress: "In progress",
  in_review: "In review",
  blocked: "Blocked",
  done: "Done",
};

export function taskStatusLabel(status: string): string {
  const known = taskStatusLabels[status];
  if (known) return known;
  const words = status.replace(/todo/g, "to do").replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// A fresh operation id for a new draft; the asset origin is a secure context.
export function newOperationId(): string {
  return crypto.randomUUID();
}
