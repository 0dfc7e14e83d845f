import { describe, expect, it } from "vitest";

import { fullListLimit, rowWindow, segments, type RowMetrics } from "./row_window";

// Rows of 50 px in a 500 px viewport, the list 60 px down its scroller.
const metrics: RowMetrics = { rowHeight: 50, listTop: 60, viewport: 500 };

describe("the window of rows", () => {
  it.each([
    ["a short list, whatever the offset", fullListLimit, 4000, { start: 0, end: fullListLimit }],
    ["the top: three viewports of rows", 1000, 0, { start: 0, end: 30 }],
    ["inside the header", 1000, 30, { start: 0, end: 30 }],
    ["the middle: a viewport either side, in whole chunks", 1000, 10070, { start: 188, end: 224 }],
    ["a small scroll inside a chunk moves nothing", 1000, 10100, { start: 188, end: 224 }],
    ["the end: three viewports of rows", 1000, 49560, { start: 968, end: 1000 }],
    ["an offset past the end shows the last rows", 300, 49560, { start: 268, end: 300 }],
  ] as const)("%s", (_name, count, offset, expected) => {
    expect(rowWindow(count, offset, metrics)).toEqual(expected);
  });

  it("always covers the viewport's rows", () => {
    for (let offset = 0; offset < 60000; offset += 37) {
      const { start, end } = rowWindow(1000, offset, metrics);
      const first = Math.max(0, Math.floor((offset - metrics.listTop) / metrics.rowHeight));
      const last = Math.min(1000, Math.ceil((offset - metrics.listTop + metrics.viewport) / metrics.rowHeight));
      if (first >= 1000) continue;
      expect(start).toBeLessThanOrEqual(first);
      expect(end).toBeGreaterThanOrEqual(last);
    }
  });
});

describe("the rendered segments", () => {
  it.each([
    ["the window alone", [], [{ kind: "gap", rows: 100 }, { kind: "rows", start: 100, end: 150 }, { kind: "gap", rows: 850 }]],
    ["a kept row before, inside and after the window, and out of range", [3, 120, 990, -1, 1000],
      [{ kind: "gap", rows: 3 }, { kind: "rows", start: 3, end: 4 }, { kind: "gap", rows: 96 },
        { kind: "rows", start: 100, end: 150 }, { kind: "gap", rows: 840 }, { kind: "rows", start: 990, end: 991 },
        { kind: "gap", rows: 9 }]],
    ["a kept row next to the window joins it", [150, 99],
      [{ kind: "gap", rows: 99 }, { kind: "rows", start: 99, end: 151 }, { kind: "gap", rows: 849 }]],
  ] as const)("%s", (_name, kept, expected) => {
    expect(segments(1000, { start: 100, end: 150 }, kept)).toEqual(expected);
  });

  it("adds up to the list's length", () => {
    const parts = segments(1000, { start: 0, end: 48 }, [500, 999]);
    const total = parts.reduce((sum, part) => sum + (part.kind === "gap" ? part.rows : part.end - part.start), 0);
    expect(total).toBe(1000);
  });
});
