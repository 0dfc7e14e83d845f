import { describe, expect, it } from "vitest";

import type { FileDiff } from "./checkpoints";
import { numberLines, validLines } from "./diff_numbering";

const kinds = (...k: string[]) => k.map((kind, i) => ({ kind, text: `line ${i}` }));

describe("numbering a file's diff lines", () => {
  it("counts each side from its hunk's start and skips the side a line lacks", () => {
    const file: FileDiff = { hunks: [{ old_start: 10, old_count: 3, new_start: 20, new_count: 3,
      lines: kinds("context", "deletion", "addition", "context") }] };
    const lines = numberLines(file);
    expect(lines.map((l) => l.old)).toEqual([10, 11, null, 12]);
    expect(lines.map((l) => l.new)).toEqual([20, null, 21, 22]);
    expect(lines.map((l) => l.first)).toEqual([true, false, false, false]);
  });

  it("restarts both counters at every hunk and keeps the lines of all hunks in one list", () => {
    const file: FileDiff = { hunks: [
      { old_start: 1, new_start: 1, lines: kinds("addition", "context") },
      { old_start: 40, new_start: 41, lines: kinds("deletion", "context") },
    ] };
    expect(numberLines(file).map((l) => [l.hunk, l.old, l.new])).toEqual([
      [0, null, 1], [0, 1, 2], [1, 40, null], [1, 41, 41],
    ]);
  });

  it("has no lines for a file without hunks", () => {
    expect(numberLines({ binary: true, hunks: [] })).toEqual([]);
    expect(numberLines({})).toEqual([]);
  });
});

describe("a valid code range", () => {
  const long: FileDiff = { hunks: [{ old_start: 0, new_start: 1, lines: kinds(...Array(250).fill("addition")) }] };
  // Old 5, 6, an addition block, old 7; the next hunk starts at old 30.
  const gap: FileDiff = { hunks: [
    { old_start: 5, new_start: 5, lines: kinds("context", "context", "addition", "addition", "context") },
    { old_start: 30, new_start: 32, lines: kinds("context") },
  ] };
  const lines = { long: numberLines(long), gap: numberLines(gap) };

  it.each([
    ["200 lines", "long", "new", 1, 200, true],
    ["201 lines", "long", "new", 1, 201, false],
    ["one line", "long", "new", 7, 7, true],
    ["last below first", "long", "new", 8, 7, false],
    ["a side without those numbers", "long", "old", 1, 1, false],
    ["a side that is neither", "long", "both", 1, 1, false],
    ["a fractional number", "long", "new", 1.5, 3, false],
    ["old lines around an addition block inside a hunk", "gap", "old", 5, 7, true],
    ["old lines across an addition block into a gap", "gap", "old", 5, 30, false],
    ["new lines across the addition block", "gap", "new", 5, 9, true],
    ["old lines across the hunk gap", "gap", "old", 7, 30, false],
    ["a number missing in between", "gap", "new", 9, 32, false],
  ] as const)("%s", (_name, file, side, first, last, valid) => {
    expect(validLines(lines[file], side, first, last)).toBe(valid);
  });
});
