// Every date the interface shows, in one form: short month, day, hour and two-digit minute in
// the system's locale ("Jan 1, 12:01 AM"), the full date and time where a tooltip holds it, and
// the relative times of lists. Dates come as RFC 3339 text or as seconds since the epoch.

const shortForm: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" };
const fullForm: Intl.DateTimeFormatOptions = { dateStyle: "full", timeStyle: "long" };

// The moment a record's date names; none when it is missing or does not parse.
export function dateOf(value: unknown): Date | null {
  const date = typeof value === "number" ? new Date(value * 1000)
    : typeof value === "string" && value !== "" ? new Date(value) : null;
  return date && !Number.isNaN(date.getTime()) ? date : null;
}

// The date as short month, day, hour and two-digit minute; none when it does not parse.
export function shortDateTime(value: unknown, locale: string | undefined = undefined): string | null {
  return dateOf(value)?.toLocaleString(locale, shortForm) ?? null;
}

// The whole date and time, for a tooltip beside the short form.
export function fullDateTime(value: unknown, locale: string | undefined = undefined): string | null {
  return dateOf(value)?.toLocaleString(locale, fullForm) ?? null;
}

// The hour and two-digit minute alone, for a time of today's work.
export function clockTime(value: unknown, locale: string | undefined = undefined): string | null {
  return dateOf(value)?.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" }) ?? null;
}

// `time` and `now` in seconds since the epoch.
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
