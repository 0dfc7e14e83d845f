import { describe, expect, it } from "vitest";

import { numberLines } from "./diff_numbering";
import { draftKey, selectLine, type CodeRange, type CommentDraft, type SelectionState } from "./diff_selection";

const key = draftKey("c1", "task", 0);
// New 1–8 in one hunk; old 1–4 with additions 5–6 between old 2 and 3; then a second hunk at
// new 40 and old 36.
const lines = numberLines({ hunks: [
  { old_start: 1, new_start: 1, lines: ["context", "context", "addition", "addition", "context", "context", "addition", "addition"]
    .map((kind) => ({ kind, text: "" })) },
  { old_start: 36, new_start: 40, lines: [{ kind: "context", text: "" }] },
] });

const made = (range: CodeRange): CommentDraft => ({
  body: "", range, taskVersion: 3, operationId: "op-new", submitted: false, checkpointId: "c1", comparison: "task", fileIndex: 0,
});
const draft = (range: CodeRange, extra: Partial<CommentDraft> = {}): CommentDraft => ({ ...made(range), operationId: "op-1", ...extra });

const select = (state: SelectionState, side: "old" | "new", number: number, shift = false) =>
  selectLine(state, { key, side, number, shift, lines, create: made });

const empty: SelectionState = { drafts: {}, anchor: null };

describe("selecting lines with the pointer", () => {
  it.each([
    ["a first click creates the draft on one line", empty, "new", 4, false,
      { range: { side: "new", start: 4, end: 4 }, anchor: 4, operationId: "op-new" }],
    ["a first Shift-click has only itself to extend from", empty, "new", 4, true,
      { range: { side: "new", start: 4, end: 4 }, anchor: 4, operationId: "op-new" }],
    ["Shift extends from the anchor of this side", { drafts: { [key]: draft({ side: "new", start: 3, end: 3 }) },
      anchor: { key, side: "new", number: 3 } }, "new", 6, true,
      { range: { side: "new", start: 3, end: 6 }, anchor: 3, operationId: "op-1" }],
    ["Shift upwards keeps the anchor as the last line", { drafts: { [key]: draft({ side: "new", start: 3, end: 6 }) },
      anchor: { key, side: "new", number: 6 } }, "new", 2, true,
      { range: { side: "new", start: 2, end: 6 }, anchor: 6, operationId: "op-1" }],
    ["without an anchor Shift extends from the draft's start", { drafts: { [key]: draft({ side: "new", start: 2, end: 2 }) },
      anchor: null }, "new", 5, true,
      { range: { side: "new", start: 2, end: 5 }, anchor: 2, operationId: "op-1" }],
    ["an anchor of another file is not used", { drafts: { [key]: draft({ side: "new", start: 2, end: 2 }) },
      anchor: { key: "c1:task:1", side: "new", number: 7 } }, "new", 5, true,
      { range: { side: "new", start: 2, end: 5 }, anchor: 2, operationId: "op-1" }],
    ["Shift on the other side starts there", { drafts: { [key]: draft({ side: "new", start: 2, end: 4 }) },
      anchor: { key, side: "new", number: 2 } }, "old", 3, true,
      { range: { side: "old", start: 3, end: 3 }, anchor: 3, operationId: "op-1" }],
    ["a click without Shift starts a new range", { drafts: { [key]: draft({ side: "new", start: 2, end: 4 }) },
      anchor: { key, side: "new", number: 2 } }, "new", 7, false,
      { range: { side: "new", start: 7, end: 7 }, anchor: 7, operationId: "op-1" }],
    ["old lines around an addition block are contiguous", { drafts: { [key]: draft({ side: "old", start: 1, end: 1 }) },
      anchor: { key, side: "old", number: 1 } }, "old", 4, true,
      { range: { side: "old", start: 1, end: 4 }, anchor: 1, operationId: "op-1" }],
  ] as const)("%s", (_name, state, side, number, shift, expected) => {
    const outcome = select(state as SelectionState, side, number, shift);
    if (!("state" in outcome)) throw new Error("the selection was refused");
    const made = outcome.state.drafts[key]!;
    expect({ range: made.range, anchor: outcome.state.anchor?.number, operationId: made.operationId }).toEqual(expected);
    expect(outcome.state.anchor).toMatchObject({ key, side });
  });

  it.each([
    ["across the old side's gap between hunks", "old", 4, 36],
    ["across the new side's gap between hunks", "new", 8, 40],
  ] as const)("refuses a Shift-selection %s and changes nothing", (_name, side, from, to) => {
    const state: SelectionState = { drafts: { [key]: draft({ side, start: from, end: from }) }, anchor: { key, side, number: from } };
    expect(select(state, side, to, true)).toEqual({ invalid: true });
  });

  it("accepts 200 lines and refuses 201", () => {
    const longLines = numberLines({ hunks: [{ old_start: 1, new_start: 1,
      lines: Array.from({ length: 260 }, () => ({ kind: "addition", text: "" })) }] });
    const from: SelectionState = { drafts: {}, anchor: { key, side: "new", number: 10 } };
    const at = (n: number) => selectLine(from, { key, side: "new", number: n, shift: true, lines: longLines, create: made });
    expect("state" in at(209)).toBe(true);
    expect(at(210)).toEqual({ invalid: true });
  });

  it("ignores every selection while the draft's submission is saved", () => {
    const state: SelectionState = { drafts: { [key]: draft({ side: "new", start: 2, end: 2 }, { submitted: true }) }, anchor: null };
    expect(select(state, "new", 3)).toEqual({ ignored: true });
    expect(select(state, "new", 3, true)).toEqual({ ignored: true });
  });

  it("makes each file's draft under its own key", () => {
    const other = draftKey("c1", "previous", 2);
    const state: SelectionState = { drafts: { [other]: draft({ side: "old", start: 1, end: 1 }) }, anchor: null };
    const outcome = select(state, "new", 1);
    if (!("state" in outcome)) throw new Error("the selection was refused");
    expect(Object.keys(outcome.state.drafts).sort()).toEqual([key, other].sort());
    expect(other).toBe("c1:previous:2");
  });
});
