import { describe, expect, it } from "vitest";

import { firstScreen, fullListLimit, renderedRuns, rowWindow, type RowMetrics } from "./row_window";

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

describe("the first screen's rows", () => {
  // A window 900 px high: no results area is taller.
  const screen = 900;
  it.each([
    ["a list in flow at its top", { start: 0, end: 100 }, 0, true, { start: 0, end: 18 }],
    ["a list in flow scrolled keeps its rows from the first", { start: 0, end: 100 }, 1060, true, { start: 0, end: 38 }],
    ["a list in flow shorter than a screen", { start: 0, end: 5 }, 0, true, { start: 0, end: 5 }],
    ["a windowed list at its top", { start: 0, end: 30 }, 0, false, { start: 0, end: 18 }],
    ["a windowed list scrolled", { start: 188, end: 224 }, 10070, false, { start: 200, end: 219 }],
    ["a windowed list past its end", { start: 968, end: 1000 }, 49560, false, { start: 982, end: 1000 }],
  ] as const)("%s", (_name, range, offset, inFlow, expected) => {
    expect(firstScreen(range, offset, metrics, screen, inFlow)).toEqual(expected);
  });

  it("covers the screen's rows inside the whole window", () => {
    for (const inFlow of [true, false]) {
      for (let offset = 0; offset < 52000; offset += 37) {
        const whole = rowWindow(1000, offset, metrics);
        const { start, end } = firstScreen(whole, offset, metrics, screen, inFlow);
        expect(start).toBeGreaterThanOrEqual(whole.start);
        expect(end).toBeLessThanOrEqual(whole.end);
        const first = Math.max(0, Math.floor((offset - metrics.listTop) / metrics.rowHeight));
        const last = Math.min(1000, Math.ceil((offset - metrics.listTop + screen) / metrics.rowHeight));
        if (first >= whole.end) continue;
        expect(start).toBeLessThanOrEqual(first);
        expect(end).toBeGreaterThanOrEqual(Math.min(last, whole.end));
        if (inFlow) expect(start).toBe(whole.start);
      }
    }
  });
});

describe("the rendered runs", () => {
  it.each([
    ["the window alone", [], [{ start: 100, end: 150 }]],
    ["a kept row before, inside and after the window, and out of range", [3, 120, 990, -1, 1000],
      [{ start: 3, end: 4 }, { start: 100, end: 150 }, { start: 990, end: 991 }]],
    ["a kept row next to the window joins it", [150, 99], [{ start: 99, end: 151 }]],
  ] as const)("%s", (_name, kept, expected) => {
    expect(renderedRuns(1000, { start: 100, end: 150 }, kept)).toEqual(expected);
  });
});
