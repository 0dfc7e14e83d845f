import { describe, expect, it } from "vitest";

import {
  activityOrder, familiesShown, filterCounts, nextFamilyOrder, relatedTasks, representative, selected,
  type Discovery, type RepositoryEntry,
} from "./model";

const entry = (worktree: string, family: string, extra: Partial<RepositoryEntry> = {}): RepositoryEntry => ({
  repository_id: family,
  worktree_id: worktree,
  name: worktree,
  path: `/work/${worktree}`,
  kind: "repository",
  branch: "main",
  head: "0123456789abcdef",
  last_activity_at: null,
  dirty: false,
  remotes: [],
  ...extra,
});

const discovery = (root: string, repositories: RepositoryEntry[]): Discovery =>
  ({ root, repositories, warnings: [], truncated: false });

describe("the activity order", () => {
  it.each([
    ["newest first", [entry("a", "f", { last_activity_at: 10 }), entry("b", "f", { last_activity_at: 20 })], ["b", "a"]],
    ["no activity last", [entry("a", "f"), entry("b", "f", { last_activity_at: 5 })], ["b", "a"]],
    ["not finite is none", [entry("a", "f", { last_activity_at: Number.NaN }), entry("b", "f", { last_activity_at: 1 })], ["b", "a"]],
    ["outside the date range is none", [entry("a", "f", { last_activity_at: 1e20 }), entry("b", "f", { last_activity_at: 1 })], ["b", "a"]],
    ["ties by path", [entry("b", "f", { last_activity_at: 3 }), entry("a", "f", { last_activity_at: 3 })], ["a", "b"]],
    ["then worktree id", [entry("y", "f", { path: "/same" }), entry("x", "f", { path: "/same" })], ["x", "y"]],
  ] as const)("%s", (_name, entries, order) => {
    expect([...entries].sort(activityOrder).map((e) => e.worktree_id)).toEqual(order);
  });
});

describe("the family order", () => {
  const first = discovery("/work", [
    entry("a1", "A", { last_activity_at: 300 }),
    entry("b1", "B", { last_activity_at: 200 }),
    entry("c1", "C", { last_activity_at: 100 }),
  ]);

  it.each([
    ["first listed by newest entry", null, first, ["A", "B", "C"]],
    ["a family with newer activity keeps its place", { root: "/work", ids: ["A", "B", "C"] },
      discovery("/work", [entry("a1", "A", { last_activity_at: 300 }), entry("b1", "B", { last_activity_at: 200 }),
        entry("c1", "C", { last_activity_at: 900 })]), ["A", "B", "C"]],
    ["later families appended in activity order", { root: "/work", ids: ["A", "B"] },
      discovery("/work", [entry("a1", "A"), entry("b1", "B"), entry("d1", "D", { last_activity_at: 1 }),
        entry("e1", "E", { last_activity_at: 50 })]), ["A", "B", "E", "D"]],
    ["a family that left is dropped", { root: "/work", ids: ["A", "B", "C"] },
      discovery("/work", [entry("a1", "A"), entry("c1", "C")]), ["A", "C"]],
    ["another root starts over", { root: "/other", ids: ["C", "B", "A"] }, first, ["A", "B", "C"]],
  ] as const)("%s", (_name, held, next, ids) => {
    expect(nextFamilyOrder(held ? { root: held.root, ids: [...held.ids] } : null, next).ids).toEqual(ids);
  });
});

describe("filters, families and selection", () => {
  const entries = [
    entry("main", "A", { last_activity_at: 100, dirty: true }),
    entry("linked", "A", { kind: "worktree", branch: "feature/login", last_activity_at: 200 }),
    entry("bare", "B", { kind: "bare", dirty: true, last_activity_at: 50 }),
    entry("sub", "C", { kind: "submodule", branch: null }),
  ];
  const found = discovery("/work", entries);
  const order = nextFamilyOrder(null, found);

  it("counts a dirty bare entry never as changed, and shows it under no filter but all", () => {
    expect(filterCounts(entries)).toEqual({ all: 4, changed: 1, worktree: 1 });
    expect(familiesShown(found, order, "changed", "").map((f) => f.matching.map((e) => e.worktree_id))).toEqual([["main"]]);
    expect(familiesShown(found, order, "worktree", "").map((f) => f.id)).toEqual(["A"]);
  });

  it.each([
    ["name", "LINKED", ["linked"]],
    ["path", "/work/ba", ["bare"]],
    ["branch", " login ", ["linked"]],
    ["nothing", "zzz", []],
  ] as const)("searches the %s", (_name, search, shown) => {
    expect(familiesShown(found, order, "all", search).flatMap((f) => f.matching.map((e) => e.worktree_id))).toEqual(shown);
  });

  it("names a family by its repository entry, then by path, name and worktree id", () => {
    expect(representative([entry("w", "A", { kind: "worktree", path: "/a" }), entry("r", "A", { path: "/z" })])!.worktree_id).toBe("r");
    expect(representative([entry("y", "A", { kind: "worktree", path: "/b" }), entry("x", "A", { kind: "worktree", path: "/a" })])!.worktree_id).toBe("x");
  });

  it("falls back to the first family shown and its first matching checkout", () => {
    const families = familiesShown(found, order, "all", "");
    expect(selected(families, { family: "gone", checkouts: {} })).toMatchObject({ family: { id: "A" }, checkout: { worktree_id: "linked" } });
    expect(selected(families, { family: "A", checkouts: { A: "main" } })!.checkout.worktree_id).toBe("main");
    const changed = familiesShown(found, order, "changed", "");
    expect(selected(changed, { family: "A", checkouts: { A: "linked" } })!.checkout.worktree_id).toBe("main");
    expect(selected([], { family: null, checkouts: {} })).toBeNull();
  });

  it("relates tasks by local bindings, review sources and agent connections of the checkout", () => {
    const tasks = ["t1", "t2", "t3", "t4"].map((id) => ({ id, title: id, status: "todo" }));
    const related = relatedTasks(tasks, { t1: [{ worktree_id: "w" }], t4: [{ worktree_id: "other" }] },
      { t2: [{ task_id: "t2", worktree_id: "w" }] },
      [{ task_id: "t3", worktree_ids: ["w"] }, { task_id: "t4", worktree_ids: ["x"] }], "w");
    expect(related.map((task) => task.id)).toEqual(["t1", "t2", "t3"]);
  });
});
