// The arrow keys on a line-number button and the one button that sits in the tab order.
import { numberOn, type NumberedLine, type Side } from "./diff_numbering";
import type { LinePoint } from "./diff_selection";

export interface LineTarget { side: Side; number: number }

export const arrowKeys = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"]);

// Where the line numbered `number` on `side` sits in the file's lines, or -1.
export const lineIndexOf = (lines: readonly NumberedLine[], side: Side, number: number) =>
  lines.findIndex((line) => numberOn(line, side) === number);

// Where an arrow moves from (side, number), or null when it moves nowhere. Up and down skip the
// lines without a number on this side; left and right take the other side's nearest line, the
// earlier one on a tie.
export function arrowTarget(lines: readonly NumberedLine[], side: Side, number: number, key: string,
                            shift: boolean): LineTarget | null {
  const at = lineIndexOf(lines, side, number);
  if (at < 0) return null;
  if (key === "ArrowUp" || key === "ArrowDown") {
    const step = key === "ArrowUp" ? -1 : 1;
    for (let i = at + step; i >= 0 && i < lines.length; i += step) {
      const n = numberOn(lines[i]!, side);
      if (n !== null) return { side, number: n };
    }
    return null;
  }
  if (key !== "ArrowLeft" && key !== "ArrowRight") return null;
  const target: Side = key === "ArrowLeft" ? "old" : "new";
  if (shift || target === side) return null;
  for (let distance = 0; distance < lines.length; ++distance) {
    for (const i of distance === 0 ? [at] : [at - distance, at + distance]) {
      const n = i >= 0 && i < lines.length ? numberOn(lines[i]!, target) : null;
      if (n !== null) return { side: target, number: n };
    }
  }
  return null;
}

// The line whose button is in the tab order: the focused one when it is of this file, else the
// first numbered line, on its old side when it has one.
export function rovingLine(lines: readonly NumberedLine[], key: string, focused: LinePoint | null): LineTarget | null {
  if (focused && focused.key === key && lineIndexOf(lines, focused.side, focused.number) >= 0) {
    return { side: focused.side, number: focused.number };
  }
  for (const line of lines) {
    if (line.old !== null) return { side: "old", number: line.old };
    if (line.new !== null) return { side: "new", number: line.new };
  }
  return null;
}
