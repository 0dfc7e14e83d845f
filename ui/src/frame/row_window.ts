// The rows of a long list of equal rows that are worth rendering: those near the viewport, and
// any the list must keep (the focused row, the row a return focuses). Laying out and painting
// a few thousand rows took seconds; a window of them takes a frame. The list places each
// rendered row at its own offset (index × row height), so a move of the window adds and drops
// rows and changes no other box.

// Lists up to this length render in full: cheap enough, and find-in-page sees every row.
export const fullListLimit = 200;

// The window moves in whole chunks, so a scroll re-renders only when it crosses one. Small
// ones: a chunk of 16 rows made each crossing a long frame.
const chunk = 4;

export interface RowMetrics {
  // The height of one row, in pixels.
  rowHeight: number;
  // Where the list starts inside its scroller's content.
  listTop: number;
  // The height of the scroller's viewport.
  viewport: number;
}

export interface RowRange {
  start: number;
  end: number;
}

// The rows [start, end) for a scroll offset: the viewport's rows and one viewport more on each
// side. A list up to `fullListLimit` rows is one range.
export function rowWindow(count: number, offset: number, metrics: RowMetrics): RowRange {
  if (count <= fullListLimit) return { start: 0, end: count };
  const height = Math.max(1, metrics.rowHeight);
  const viewport = Math.max(height, metrics.viewport);
  const top = offset - metrics.listTop;
  let start = Math.floor(Math.max(0, top - viewport) / height);
  let end = Math.ceil(Math.max(0, top + 2 * viewport) / height);
  // An offset past the end (the list just got shorter) shows its last rows.
  const span = Math.ceil((3 * viewport) / height);
  if (start > count - span) start = Math.max(0, count - span);
  start = Math.floor(start / chunk) * chunk;
  end = Math.min(count, Math.max(start + span, Math.ceil(end / chunk) * chunk));
  return { start, end };
}

// The part of the window `range` that a first paint shows: the rows from the offset down one
// screen (`screen`, the window's height, which the results' own height is not laid out yet to
// narrow and never passes). A list in flow keeps its rows from its first one.
export function firstScreen(range: RowRange, offset: number, metrics: RowMetrics, screen: number,
                            inFlow: boolean): RowRange {
  const height = Math.max(1, metrics.rowHeight);
  const top = Math.max(0, offset - metrics.listTop);
  const rows = Math.ceil(Math.max(height, screen) / height);
  const start = Math.max(range.start, Math.min(inFlow ? range.start : Math.floor(top / height), range.end - rows));
  const end = Math.min(range.end, Math.max(start + rows, Math.ceil((top + screen) / height)));
  return { start, end };
}

// The rows rendered, as runs in the list's order: the window's rows and each kept row outside
// it. Kept indices outside [0, count) are ignored.
export function renderedRuns(count: number, range: RowRange, kept: readonly number[]): RowRange[] {
  const runs: RowRange[] = [];
  if (range.end > range.start) runs.push(range);
  for (const index of kept) {
    if (index < 0 || index >= count || (index >= range.start && index < range.end)) continue;
    runs.push({ start: index, end: index + 1 });
  }
  runs.sort((a, b) => a.start - b.start);
  const merged: RowRange[] = [];
  for (const run of runs) {
    const last = merged.at(-1);
    if (last && run.start <= last.end) last.end = Math.max(last.end, run.end);
    else merged.push({ ...run });
  }
  return merged;
}
