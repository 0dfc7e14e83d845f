// The old and new numbers of a file's diff lines, and the rule for a commentable range: at most
// 200 contiguous lines that all exist on one side of the file.
import type { DiffLine, FileDiff } from "./checkpoints";

export type Side = "old" | "new";

export interface NumberedLine {
  hunk: number;
  // The first line of its hunk, where the hunk header goes.
  first: boolean;
  kind: DiffLine["kind"];
  text: string;
  old: number | null;
  new: number | null;
}

// Per hunk each side counts from its start; an addition has no old number and a deletion no
// new one; every line takes and advances the counter of each side it has.
export function numberLines(file: FileDiff): NumberedLine[] {
  const lines: NumberedLine[] = [];
  (file.hunks ?? []).forEach((hunk, index) => {
    let old = hunk.old_start ?? 0;
    let neu = hunk.new_start ?? 0;
    (hunk.lines ?? []).forEach((line, at) => {
      const hasOld = line.kind !== "addition";
      const hasNew = line.kind !== "deletion";
      lines.push({
        hunk: index, first: at === 0, kind: line.kind, text: typeof line.text === "string" ? line.text : "",
        old: hasOld ? old++ : null, new: hasNew ? neu++ : null,
      });
    });
  });
  return lines;
}

export const numberOn = (line: NumberedLine, side: Side): number | null => (side === "old" ? line.old : line.new);

// Kept per lines array: a Shift move checks its range against a file's numbers at every key,
// and gathering them again walked all of a long file's lines.
const numbersOf = new WeakMap<readonly NumberedLine[], Partial<Record<Side, Set<number>>>>();

export function sideNumbers(lines: readonly NumberedLine[], side: Side): ReadonlySet<number> {
  let kept = numbersOf.get(lines);
  if (!kept) numbersOf.set(lines, (kept = {}));
  let numbers = kept[side];
  if (!numbers) {
    numbers = new Set<number>();
    for (const line of lines) {
      const n = numberOn(line, side);
      if (n !== null) numbers.add(n);
    }
    kept[side] = numbers;
  }
  return numbers;
}

export const rangeLimit = 200;

export function validLines(lines: readonly NumberedLine[], side: unknown, first: unknown, last: unknown): boolean {
  if (side !== "old" && side !== "new") return false;
  if (!Number.isInteger(first) || !Number.isInteger(last)) return false;
  const a = first as number;
  const b = last as number;
  if (b < a || b - a >= rangeLimit) return false;
  const numbers = sideNumbers(lines, side);
  for (let n = a; n <= b; ++n) if (!numbers.has(n)) return false;
  return true;
}

export const validRange = (file: FileDiff, side: unknown, first: unknown, last: unknown): boolean =>
  validLines(numberLines(file), side, first, last);
