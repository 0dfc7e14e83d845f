import { describe, expect, it } from "vitest";

import { emptyReading, noteArrivals, playsArrival, ReadingStore, readingLimit, unseenText } from "./reading";

describe("the reading store", () => {
  it("keeps at most 100 keys and drops the oldest at the 101st", () => {
    const store = new ReadingStore();
    for (let i = 0; i < readingLimit; ++i) store.set(`task-${i}`, { ...emptyReading(), top: i });
    expect(store.size).toBe(100);
    // Storing a known key again adds nothing and drops nothing.
    store.update("task-0", { top: 5 });
    expect(store.size).toBe(100);
    expect(store.has("task-0")).toBe(true);
    store.set("task-100", emptyReading());
    expect(store.size).toBe(100);
    expect(store.has("task-0")).toBe(false);
    expect(store.has("task-1")).toBe(true);
    expect(store.keys().at(-1)).toBe("task-100");
  });

  it("notes new ids as known and unseen, and nothing twice", () => {
    const first = noteArrivals({ ...emptyReading(), known: ["a"] }, ["a", "b", "c"]);
    expect(first.arrived).toEqual(["b", "c"]);
    expect(first.record.known).toEqual(["a", "b", "c"]);
    expect(first.record.unseen).toEqual(["b", "c"]);
    const again = noteArrivals(first.record, ["a", "b", "c"]);
    expect(again.arrived).toEqual([]);
    expect(again.record).toBe(first.record);
  });

  it.each([
    [1, "1 new comment"],
    [2, "2 new comments"],
  ])("counts %i as %s", (count, text) => {
    expect(unseenText(count)).toBe(text);
  });
});

describe("the arrival rule", () => {
  const on = { visible: true, online: true };
  it.each([
    ["three at once", 3, on, on, true],
    ["four at once", 4, on, on, false],
    ["one", 1, on, on, true],
    ["none", 0, on, on, false],
    ["offline now", 1, { visible: true, online: false }, on, false],
    ["offline before", 1, on, { visible: true, online: false }, false],
    ["hidden before", 1, on, { visible: false, online: true }, false],
    ["hidden now", 1, { visible: false, online: true }, on, false],
    ["the first render", 1, on, null, false],
  ] as const)("%s", (_name, arrived, now, before, plays) => {
    expect(playsArrival(arrived, now, before)).toBe(plays);
  });
});
