import { afterEach, describe, expect, it, vi } from "vitest";

import {
  editTexts, emptyEditList, mergeFirstPage, mergeOlderPage, normaliseRequest, readRetired, requestFromTask,
  retire, retiredPrefix, sameValues, validateRequest, type EditRequest, type SavedEdit,
} from "./edits";

const valid: EditRequest = {
  expected_version: 4,
  title: "Ship the release notes",
  description: "",
  acceptance_criteria: "",
  assignee_user_id: "user-1",
  status: "todo",
  blocked_reason: null,
};

describe("the request made from a task", () => {
  it("takes the task's fields, absent texts empty, an absent status todo and an absent reason none", () => {
    expect(requestFromTask({ id: "t", title: "T" })).toEqual({
      expected_version: 0, title: "T", description: "", acceptance_criteria: "", assignee_user_id: "",
      status: "todo", blocked_reason: null,
    });
    expect(requestFromTask({
      id: "t", title: "T", version: 7, description: "D", acceptance_criteria: "C", assignee_user_id: "u",
      status: "blocked", blocked_reason: "Waiting",
    })).toEqual({
      expected_version: 7, title: "T", description: "D", acceptance_criteria: "C", assignee_user_id: "u",
      status: "blocked", blocked_reason: "Waiting",
    });
  });
});

describe("the checks, in their order", () => {
  it.each([
    ["a valid request", {}, null],
    ["a title of 240 bytes", { title: "a".repeat(240) }, null],
    ["a title of 241 ASCII bytes", { title: "a".repeat(241) }, editTexts.title],
    ["a title of 239 bytes and a two-byte character", { title: "a".repeat(239) + "é" }, editTexts.title],
    ["a blank title", { title: "   " }, editTexts.title],
    ["a tab in the title", { title: "Ship\tit" }, editTexts.title],
    ["a line feed in the title", { title: "Ship\nit" }, editTexts.title],
    ["a tab and line ends in the brief", { description: "One\tTwo\r\nThree\rFour" }, null],
    ["a brief of 4,097 bytes", { description: "b".repeat(4097) }, `Brief${editTexts.fieldSuffix}`],
    ["a control character in the criteria", { acceptance_criteria: "Done\u0007" }, `Criteria${editTexts.fieldSuffix}`],
    ["a reason of 1,025 bytes", { status: "blocked", blocked_reason: "r".repeat(1025) }, `Blocked reason${editTexts.fieldSuffix}`],
    ["a broken title before a broken brief", { title: "", description: "\u0000" }, editTexts.title],
    ["a broken brief before a missing assignee", { description: "\u007f", assignee_user_id: "" }, `Brief${editTexts.fieldSuffix}`],
    ["no assignee", { assignee_user_id: "" }, editTexts.assignee],
    ["blocked without a reason", { status: "blocked" }, editTexts.blockedReason],
    ["blocked with a blank reason", { status: "blocked", blocked_reason: "  \n" }, editTexts.blockedReason],
    ["blocked with a reason", { status: "blocked", blocked_reason: "Waiting on design" }, null],
    ["a reason typed and deleted, then to do", { blocked_reason: "" }, editTexts.clearReason],
    ["a reason left on a done task", { status: "done", blocked_reason: "Old" }, editTexts.clearReason],
  ] as const)("%s", (_name, change, expected) => {
    expect(validateRequest(normaliseRequest({ ...valid, ...change }))).toBe(expected);
  });

  it("normalises the multi-line texts' line ends and leaves the title alone", () => {
    const normalised = normaliseRequest({
      ...valid, title: "T", description: "a\r\nb\rc", acceptance_criteria: "x\r\n", status: "blocked", blocked_reason: "r\r",
    });
    expect(normalised).toEqual({ ...valid, title: "T", description: "a\nb\nc", acceptance_criteria: "x\n",
      status: "blocked", blocked_reason: "r\n" });
    expect(sameValues({ ...valid, description: "a\r\nb" }, { ...valid, expected_version: 9, description: "a\nb" })).toBe(true);
    expect(sameValues(valid, { ...valid, title: "Other" })).toBe(false);
    // The native side's value form sorts its keys.
    const sorted = Object.fromEntries(Object.entries(valid).sort(([a], [b]) => a.localeCompare(b))) as unknown as EditRequest;
    expect(sameValues(valid, sorted)).toBe(true);
  });
});

const op = (id: string, state: string, task = "t1", extra: Partial<SavedEdit> = {}): SavedEdit => ({
  operation_id: id, task_id: task, state, request: valid, ...extra,
});

describe("the saved edits' pages", () => {
  it("puts the first page's operations of this task in front, replacing the same ids", () => {
    const listed = { ...emptyEditList(), operations: [op("old", "failed"), op("b", "pending")] };
    const merged = mergeFirstPage(listed, {
      operations: [op("a", "confirmed"), op("x", "pending", "t2"), op("b", "confirmed")], next_before: 9,
    }, "t1", new Set(), null);
    expect(merged.operations.map((o) => [o.operation_id, o.state])).toEqual([["a", "confirmed"], ["b", "confirmed"], ["old", "failed"]]);
    expect(merged.nextBefore).toBe(9);
  });

  it.each([
    ["the preferred id in the page", "c", null, "c"],
    ["a preferred id not in the page keeps the selection", "zz", "b", "b"],
    ["the current selection", null, "b", "b"],
    ["else the first neither confirmed nor retired", null, null, "c"],
  ])("selects %s", (_name, preferred, selected, expected) => {
    const page = { operations: [op("a", "confirmed"), op("r", "failed"), op("c", "pending"), op("b", "failed")], next_before: null };
    const merged = mergeFirstPage({ ...emptyEditList(), selected }, page, "t1", new Set(["r"]), preferred);
    expect(merged.selected).toBe(expected);
  });

  it("keeps the cursor once older pages were loaded, and appends an older page's operations of this task", () => {
    let list = mergeFirstPage(emptyEditList(), { operations: [op("a", "pending")], next_before: 20 }, "t1", new Set(), null);
    list = mergeOlderPage(list, { operations: [op("o1", "confirmed"), op("o2", "confirmed", "t2")], next_before: 5 }, "t1");
    expect(list.operations.map((o) => o.operation_id)).toEqual(["a", "o1"]);
    expect(list.nextBefore).toBe(5);
    list = mergeFirstPage(list, { operations: [op("n", "pending"), op("a", "confirmed")], next_before: 19 }, "t1", new Set(), null);
    expect(list.operations.map((o) => o.operation_id)).toEqual(["n", "a", "o1"]);
    expect(list.nextBefore).toBe(5);
  });
});

describe("the retired operations in local storage", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it("are read and written under their key", () => {
    const retired = retire("k", readRetired("k"), "op-1");
    expect([...retired]).toEqual(["op-1"]);
    expect(localStorage.getItem(retiredPrefix + "k")).toBe('["op-1"]');
    expect([...readRetired("k")]).toEqual(["op-1"]);
    expect([...readRetired("other")]).toEqual([]);
  });

  it.each([
    ["not JSON", "{"],
    ["not a list", '{"a":1}'],
  ])("read as none when the stored value is %s", (_name, stored) => {
    localStorage.setItem(retiredPrefix + "k", stored);
    expect([...readRetired("k")]).toEqual([]);
  });

  it("read as none, and are still retired in memory, when the storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect([...readRetired("k")]).toEqual([]);
    expect([...retire("k", new Set(["a"]), "b")]).toEqual(["a", "b"]);
  });
});
