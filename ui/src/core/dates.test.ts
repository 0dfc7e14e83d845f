import { describe, expect, it } from "vitest";

import { localTime } from "../releases/model";
import { historyOption } from "../review/review_panel";
import { requestOption } from "../review/requests_section";
import { createdTimes } from "../task/feedback_card";
import { head, requestView } from "../testing/review_requests_fixture";
import { clockTime, dateOf, fullDateTime, shortDateTime } from "./dates";

// Five past midnight on New Year's Day, wherever the test runs.
const local = new Date(2026, 0, 1, 0, 5);
const text = local.toISOString();
const seconds = local.getTime() / 1000;

describe("the one date form", () => {
  it("reads RFC 3339 text and seconds alike and writes short month, day, hour and two-digit minute", () => {
    expect(shortDateTime(text, "en-US")).toBe("Jan 1, 12:05 AM");
    expect(shortDateTime(seconds, "en-US")).toBe("Jan 1, 12:05 AM");
    expect(clockTime(text, "en-US")).toBe("12:05 AM");
    expect(fullDateTime(text, "en-US")).toMatch(/^Thursday, January 1, 2026 at 12:05:00 AM/);
  });

  it.each([["not a date", "soon"], ["empty text", ""], ["null", null], ["an object", {}]])(
    "has nothing for %s", (_name, value) => {
      expect(dateOf(value)).toBeNull();
      expect(shortDateTime(value)).toBeNull();
    });

  // Every screen writes its dates in the same form, so two of them never sit side by side in
  // two forms.
  it.each([
    ["a checkpoint in the history", historyOption({ ...head("repo-api", "github.com/acme/api", "c1"), created_at: text }, null)],
    ["a review request's option", requestOption(requestView({ created_at: text }))],
    ["a group message", localTime(text)],
    ["a feedback card", createdTimes(text)?.short ?? ""],
  ])("%s", (_name, shown) => {
    expect(` · ${shown} · `).toContain(` · ${shortDateTime(text)!} · `);
  });
});
