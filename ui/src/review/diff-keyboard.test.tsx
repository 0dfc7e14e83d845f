import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import type { Snapshot } from "./checkpoints";
import { arrowTarget, rovingLine } from "./diff_keyboard";
import { numberLines } from "./diff_numbering";
import { DiffHarness, type HarnessState } from "../testing/diff_harness";
import { connectedView } from "../testing/frame_start";
import { componentsRendered } from "../testing/renders";
import { drawPanel, panelNative, settle, summary } from "../testing/review_fixture";

afterEach(() => cleanup());

const hunk = (old_start: number, new_start: number, kinds: string[]) =>
  ({ old_start, old_count: 0, new_start, new_count: 0, lines: kinds.map((kind, i) => ({ kind, text: `text ${i}` })) });

// index: 0 ctx o10 n20 | 1 del o11 | 2 del o12 | 3 add n21 | 4 add n22 | 5 add n23 | 6 ctx o13 n24
const file = { new_path: "a.ts", old_path: "a.ts", status: "modified",
  hunks: [hunk(10, 20, ["context", "deletion", "deletion", "addition", "addition", "addition", "context"])] };
const lines = numberLines(file);

describe("the arrow keys", () => {
  it.each([
    ["Down to the next new line, skipping deletions", "new", 20, "ArrowDown", false, { side: "new", number: 21 }],
    ["Up to the previous old line, skipping additions", "old", 13, "ArrowUp", false, { side: "old", number: 12 }],
    ["Up stops at the first line", "old", 10, "ArrowUp", false, null],
    ["Down stops at the last line", "new", 24, "ArrowDown", false, null],
    ["Shift+Down moves like Down", "new", 21, "ArrowDown", true, { side: "new", number: 22 }],
    ["Right from an old-only line to the nearest new line", "old", 12, "ArrowRight", false, { side: "new", number: 21 }],
    ["Right on a tie takes the earlier line", "old", 11, "ArrowRight", false, { side: "new", number: 20 }],
    ["Left from a new-only line to the nearest old line", "new", 23, "ArrowLeft", false, { side: "old", number: 13 }],
    ["Left on a line with both numbers stays on it", "new", 24, "ArrowLeft", false, { side: "old", number: 13 }],
    ["Left when already on the old side", "old", 11, "ArrowLeft", false, null],
    ["Right with Shift held", "old", 12, "ArrowRight", true, null],
    ["a number not in the file", "new", 99, "ArrowDown", false, null],
    ["another key", "new", 20, "Home", false, null],
  ] as const)("%s", (_name, side, number, key, shift, target) => {
    expect(arrowTarget(lines, side, number, key, shift)).toEqual(target);
  });

  it.each([
    ["unknown: the first line's old side", null, { side: "old", number: 10 }],
    ["of another file: the first line", { key: "c1:task:1", side: "new", number: 21 } as const, { side: "old", number: 10 }],
    ["no longer in the file", { key: "c1:task:0", side: "new", number: 99 } as const, { side: "old", number: 10 }],
    ["in this file: kept", { key: "c1:task:0", side: "new", number: 22 } as const, { side: "new", number: 22 }],
  ])("the tab stop when the focused line is %s", (_name, focused, stop) => {
    expect(rovingLine(lines, "c1:task:0", focused)).toEqual(stop);
  });

  it("puts the tab stop on a new line when the file starts with additions", () => {
    expect(rovingLine(numberLines({ hunks: [hunk(0, 1, ["addition", "addition"])] }), "k", null)).toEqual({ side: "new", number: 1 });
  });
});

const snapshot: Snapshot = {
  task: { base_revision: "b".repeat(40), head_revision: "d".repeat(40), files: [
    file,
    // New 1–2, then a second hunk from new 9.
    { new_path: "b.ts", old_path: null, status: "added",
      hunks: [hunk(0, 1, ["addition", "addition"]), hunk(0, 9, ["addition", "addition"])] },
  ] },
  previous: null,
};

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const tabStops = () => screen.getAllByRole("button").filter((b) => b.classList.contains("line-number") && b.tabIndex === 0);

describe("the keyboard on the diff", () => {
  it("moves focus, extends with Shift, and makes no move that would cross a gap", async () => {
    const seen = { state: null as unknown as HarnessState };
    render(<DiffHarness snapshot={snapshot} seen={seen} />);
    await act(async () => { button("b.ts added").click(); });
    await act(async () => { button("New line 1").click(); button("New line 1").focus(); });
    fireEvent.keyDown(button("New line 1"), { key: "ArrowDown", shiftKey: true });
    expect(document.activeElement).toBe(button("New line 2"));
    expect(seen.state.drafts["c1:task:1"]!.range).toEqual({ side: "new", start: 1, end: 2 });
    expect(screen.getByText("Selected new-side lines 1 to 2.")).toBeTruthy();
    const blocked = fireEvent.keyDown(button("New line 2"), { key: "ArrowDown", shiftKey: true });
    expect(blocked).toBe(false);
    expect(document.activeElement).toBe(button("New line 2"));
    expect(seen.state.drafts["c1:task:1"]!.range).toEqual({ side: "new", start: 1, end: 2 });
    fireEvent.keyDown(button("New line 2"), { key: "ArrowDown" });
    expect(document.activeElement).toBe(button("New line 9"));
    expect(tabStops()).toEqual([button("New line 9")]);

    // The other file's rows take the same elements and none of the range's marks.
    const marked = () => [...document.querySelectorAll(".diff-line.selected-range, button.line-number[aria-pressed=true]")]
      .map((element) => element.getAttribute("aria-label") ?? element.className);
    await act(async () => { button("a.ts modified").click(); });
    expect(marked()).toEqual([]);
    await act(async () => { button("b.ts added").click(); });
    expect(marked()).toEqual(["diff-line added selected-range", "New line 1", "diff-line added selected-range", "New line 2"]);
    expect(screen.getByText("Selected new-side lines 1 to 2.")).toBeTruthy();
  });

  it.each([["altKey"], ["metaKey"], ["ctrlKey"]])("ignores an arrow with %s held", async (modifier) => {
    render(<DiffHarness snapshot={snapshot} />);
    await act(async () => { button("New line 20").focus(); });
    const handled = fireEvent.keyDown(button("New line 20"), { key: "ArrowDown", [modifier]: true });
    expect(handled).toBe(false);
    expect(document.activeElement).toBe(button("New line 20"));
  });

  it("keeps exactly one tab stop: the first line of a file opened, the focused line of its own file", async () => {
    render(<DiffHarness snapshot={snapshot} />);
    expect(tabStops()).toEqual([button("Old line 10")]);
    await act(async () => { button("New line 22").focus(); });
    expect(tabStops()).toEqual([button("New line 22")]);
    await act(async () => { button("b.ts added").click(); });
    expect(tabStops()).toEqual([button("New line 1")]);
    await act(async () => { button("a.ts modified").click(); });
    expect(tabStops()).toEqual([button("New line 22")]);
  });

  it("names every line button and marks the lines of the range pressed", async () => {
    render(<DiffHarness snapshot={snapshot} />);
    const names = screen.getAllByRole("button").filter((b) => b.classList.contains("line-number"))
      .map((b) => b.getAttribute("aria-label"));
    expect(names).toEqual(["Old line 10", "New line 20", "Old line 11", "No new line", "Old line 12", "No new line",
      "No old line", "New line 21", "No old line", "New line 22", "No old line", "New line 23", "Old line 13", "New line 24"]);
    await act(async () => { button("New line 21").click(); });
    await act(async () => { fireEvent.click(button("New line 23"), { shiftKey: true }); });
    const pressed = screen.getAllByRole("button", { pressed: true }).map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(pressed).toEqual(["All task changes", "a.ts modified", "New line 21", "New line 22", "New line 23"]);
  });
});

// A file longer than a few of the view's row blocks, with a second hunk far down.
const long: Snapshot = {
  task: { base_revision: "b".repeat(40), head_revision: "d".repeat(40), files: [
    { new_path: "long.ts", old_path: "long.ts", status: "modified",
      hunks: [hunk(1, 1, Array(330).fill("context")), hunk(500, 600, ["deletion", "addition", "context"])] },
  ] },
  previous: null,
};

describe("a long file", () => {
  const rows = (selector: string) => [...document.querySelectorAll(`.diff-line${selector}`)];
  const pressedLines = () => screen.getAllByRole("button", { pressed: true })
    .filter((b) => b.classList.contains("line-number")).map((b) => b.getAttribute("aria-label"));

  it("moves focus, the tab stop and the range across its row blocks", async () => {
    const seen = { state: null as unknown as HarnessState };
    render(<DiffHarness snapshot={long} seen={seen} />);
    expect(rows("")).toHaveLength(333);
    expect([...document.querySelectorAll(".hunk-header")].map((h) => h.textContent))
      .toEqual(["@@ −1,0 +1,0 @@", "@@ −500,0 +600,0 @@"]);
    expect(document.querySelectorAll(".hunk-header + .diff-line")[1]?.textContent).toContain("text 0");

    await act(async () => { button("New line 100").click(); button("New line 100").focus(); });
    fireEvent.keyDown(button("New line 100"), { key: "ArrowDown" });
    expect(document.activeElement).toBe(button("New line 101"));
    expect(tabStops()).toEqual([button("New line 101")]);
    fireEvent.keyDown(button("New line 101"), { key: "ArrowDown", shiftKey: true });
    expect(seen.state.drafts["c1:task:0"]!.range).toEqual({ side: "new", start: 100, end: 102 });
    expect(pressedLines()).toEqual(["New line 100", "New line 101", "New line 102"]);
    expect(rows(".selected-range")).toHaveLength(3);
    expect(tabStops()).toEqual([button("New line 102")]);
    expect(screen.getByText("Selected new-side lines 100 to 102.")).toBeTruthy();
    expect(screen.getByText("New lines 100–102 · dddddddd")).toBeTruthy();

    // A render back to the range it last drew, before the move wrote its own, shows that range.
    await act(async () => { button("New line 100").click(); });
    expect(pressedLines()).toEqual(["New line 100"]);
    expect(rows(".selected-range")).toHaveLength(1);
    expect(screen.getByText("Selected new-side lines 100 to 100.")).toBeTruthy();
    expect(screen.getByText("New lines 100 · dddddddd")).toBeTruthy();

    await act(async () => { fireEvent.click(button("New line 299"), { shiftKey: true }); });
    expect(pressedLines()).toHaveLength(200);
    expect(rows(".selected-range")).toHaveLength(200);
    await act(async () => { button("New line 5").click(); });
    expect(pressedLines()).toEqual(["New line 5"]);
    expect(rows(".selected-range")).toHaveLength(1);
    expect(tabStops()).toEqual([button("New line 102")]);

    // From the first hunk's end to the second hunk, the last block.
    await act(async () => { button("New line 330").focus(); });
    fireEvent.keyDown(button("New line 330"), { key: "ArrowDown" });
    expect(document.activeElement).toBe(button("New line 600"));
    fireEvent.keyDown(button("New line 600"), { key: "ArrowLeft" });
    expect(document.activeElement).toBe(button("Old line 500"));
    expect(tabStops()).toEqual([button("Old line 500")]);
  });

  it("marks an original range far down and clears it when the request goes", async () => {
    const { rerender } = render(<DiffHarness snapshot={long} extra={{ original: { side: "old", start: 320, end: 322 } }} />);
    expect(rows(".original-range").map((row) => row.querySelector("button")?.getAttribute("aria-label")))
      .toEqual(["Old line 320", "Old line 321", "Old line 322"]);
    rerender(<DiffHarness snapshot={long} extra={{ original: null }} />);
    expect(rows(".original-range")).toHaveLength(0);
  });
});

// What a move costs the page: the frame paints what changed, and nothing else should change.
describe("a move in the panel", () => {
  const change = (record: MutationRecord) => {
    const element = record.target instanceof Element ? record.target : record.target.parentElement;
    const name = element?.getAttribute("aria-label") ?? element?.className;
    return record.type === "attributes" ? `${record.attributeName} of ${name}` : `${record.type} in ${name}`;
  };

  const move = async (shiftKey: boolean) => {
    drawPanel(panelNative({ heads: [summary("c2")] }), connectedView());
    await settle();
    await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
    await settle();
    await act(async () => { button("Old line 3").click(); button("Old line 3").focus(); });
    const changes: string[] = [];
    const observer = new MutationObserver((records) => changes.push(...records.map(change)));
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const rendered = await componentsRendered(() => act(async () => {
      fireEvent.keyDown(button("Old line 3"), { key: "ArrowDown", shiftKey });
    }));
    changes.push(...observer.takeRecords().map(change));
    observer.disconnect();
    expect(document.activeElement).toBe(button("Old line 4"));
    expect(tabStops()).toEqual([button("Old line 4")]);
    return { rendered, changes: changes.sort() };
  };

  it("renders nothing and changes only the two tab stops", async () => {
    const { rendered, changes } = await move(false);
    expect(rendered).toEqual([]);
    expect(changes).toEqual(["tabindex of Old line 3", "tabindex of Old line 4"]);
  });

  it("with Shift renders nothing and changes the range's line, marks and texts", async () => {
    const { rendered, changes } = await move(true);
    expect(rendered).toEqual([]);
    expect(changes).toEqual(["aria-pressed of Old line 4", "characterData in mono small", "characterData in visually-hidden",
      "class of diff-line deleted selected-range", "tabindex of Old line 3", "tabindex of Old line 4"]);
    expect(screen.getByText("Selected old-side lines 3 to 4.")).toBeTruthy();
  });
});
