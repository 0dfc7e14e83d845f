// The short texts every screen shows for identifiers, accounts, statuses and times.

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

// `time` and `now` in seconds since the epoch; dates in the system's locale.
export function relativeTime(time: number, now: number = Date.now() / 1000,
                             locale: string | undefined = undefined): string {
  const difference = now - time;
  const date = new Date(time * 1000);
  if (difference < -60) {
    return date.toLocaleDateString(locale, { month: "short", day: "numeric", year: "numeric" });
  }
  if (difference < 60) return "Just now";
  if (difference < 3600) return `${Math.floor(difference / 60)}m ago`;
  if (difference < 86400) return `${Math.floor(difference / 3600)}h ago`;
  if (difference < 604800) return `${Math.floor(difference / 86400)}d ago`;
  const sameYear = date.getFullYear() === new Date(now * 1000).getFullYear();
  return date.toLocaleDateString(locale, sameYear
    ? { month: "short", day: "numeric" }
    : { month: "short", day: "numeric", year: "numeric" });
}

// A fresh operation id for a new draft; the asset origin is a secure context.
export function newOperationId(): string {
  return crypto.randomUUID();
}

// A date of a record (RFC 3339 text, or seconds since the epoch) as short month, day, hour and
// two-digit minute in the system's locale; the text as it came when it does not parse.
export function shortDateTime(value: string | number, locale: string | undefined = undefined): string {
  const date = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString(locale, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}
