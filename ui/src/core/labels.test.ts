import { describe, expect, it } from "vitest";

import { relativeTime } from "./dates";
import {
  accountLabel, connectionLabel, memberLabel, newOperationId, shortId, taskStatusLabel,
} from "./labels";

describe("identifier labels", () => {
  it("shorten identifiers and name the current user", () => {
    expect(shortId("0123456789abcdef")).toBe("01234567");
    expect(shortId(null)).toBe("Unavailable");
    expect(shortId("")).toBe("Unavailable");
    expect(accountLabel("u-1234567890", "u-1234567890")).toBe("You");
    expect(accountLabel("u-1234567890", "other")).toBe("Account u-123456");
    expect(memberLabel("m-1234567890abc", null)).toBe("Member m-1234567890");
  });
});

describe("status labels", () => {
  it.each([
    ["disconnected", "Not connected"], ["connecting", "Connecting"], ["online", "Live sync"],
    ["offline", "Offline"], ["unauthorized", "Access needed"], ["error", "Connection error"],
  ])("connection %s reads %s", (status, label) => {
    expect(connectionLabel(status)).toBe(label);
  });

  it.each([
    ["todo", "To do"], ["in_progress", "In progress"], ["in_review", "In review"],
    ["blocked", "Blocked"], ["done", "Done"], ["waiting_on_review", "Waiting on review"],
    ["todo_later", "To do later"], ["archived", "Archived"],
  ])("task %s reads %s", (status, label) => {
    expect(taskStatusLabel(status)).toBe(label);
  });
});

describe("relative time", () => {
  // 2026-06-15T12:00:00Z
  const now = Date.UTC(2026, 5, 15, 12) / 1000;
  const date = (seconds: number, year: boolean) => new Date(seconds * 1000).toLocaleDateString(
    "en-US", year ? { month: "short", day: "numeric", year: "numeric" } : { month: "short", day: "numeric" });
  it.each([
    ["61 s in the future", now + 61, date(now + 61, true)],
    ["60 s in the future", now + 60, "Just now"],
    ["59 s ago", now - 59, "Just now"],
    ["60 s ago", now - 60, "1m ago"],
    ["five minutes ago", now - 300, "5m ago"],
    ["3,599 s ago", now - 3599, "59m ago"],
    ["an hour ago", now - 3600, "1h ago"],
    ["86,399 s ago", now - 86399, "23h ago"],
    ["a day ago", now - 86400, "1d ago"],
    ["604,799 s ago", now - 604799, "6d ago"],
    ["a week ago", now - 604800, date(now - 604800, false)],
    ["last year", now - 200 * 86400, date(now - 200 * 86400, true)],
  ])("%s", (_name, time, label) => {
    expect(relativeTime(time, now, "en-US")).toBe(label);
  });
});

describe("operation ids", () => {
  it("are fresh random UUIDs", () => {
    const first = newOperationId();
    expect(first).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newOperationId()).not.toBe(first);
  });
});
