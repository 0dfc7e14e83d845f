// The diff of one published checkpoint inside the Code review panel: the comparison and file
// choice, the numbered lines with their selection by pointer and keyboard, and the composer of
// a code comment on the selected range. The drafts and the selection live in the panel.
import { memo } from "preact/compat";
import { useEffect, useId, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";

import type { RefObject } from "preact";

import { useFieldBox } from "../core/field_box";
import { bringIntoView, nextFrame } from "../core/focus";
import { useLocalDraft } from "../core/local_draft";
import { isShortcut, shortcutAnnouncement } from "../core/shortcuts";
import type { FileDiff, Snapshot } from "./checkpoints";
import {
  byteCount, commentLimit, commentTexts, footerText, liveText, postable, rangeText, versionChanged,
} from "./code_comment";
import { arrowKeys, arrowTarget, lineIndexOf, rovingLine, type LineTarget } from "./diff_keyboard";
import { numberLines, numberOn, type NumberedLine, type Side } from "./diff_numbering";
import {
  draftKey, selectLine, selectionTexts, type CodeRange, type CommentDraft, type LinePoint, type SelectionState,
} from "./diff_selection";
import type { SavedOperation } from "./operations";

export const diffTexts = {
  comparison: "Diff comparison",
  task: "All task changes",
  previous: "Since previous checkpoint",
  noFiles: "No file changes in this comparison.",
  files: "Changed files",
  symlink: "Symbolic link target, displayed as text",
  region: "Published file diff",
  help: "Use Up/Down to move lines, Left/Right to switch sides, Enter to select, and Shift+Up/Down to extend up to 200 contiguous lines.",
  noText: ". No published text lines to comment on.",
} as const;

export interface OriginalRange { side: Side; start: number; end: number }

// The scroll memory of the diff area: it is set to the remembered offset whenever it appears,
// and reports each scroll.
export interface CodeScroll {
  restore: (region: HTMLElement) => void;
  remember: (offset: number) => void;
}

export interface DiffViewProps {
  snapshot: Snapshot;
  checkpointId: string;
  comparison: "task" | "previous";
  fileIndex: number;
  onOpen: (comparison: "task" | "previous", fileIndex: number) => void;
  // The panel's selection, read at the moment of each action and at each render; the panel
  // keeps a new one without rendering, and the view draws it.
  selection: () => SelectionState;
  onSelection: (state: SelectionState) => void;
  // The focused line when the view is drawn; the view reports each new one and keeps it.
  focused: LinePoint | null;
  onFocused: (point: LinePoint) => void;
  setError: (text: string | null) => void;
  createDraft: (key: string, range: CodeRange) => CommentDraft;
  // Keeps the body typed in the composer, without a render of the panel.
  keepBody: (key: string, body: string) => void;
  useCurrentVersion: (key: string) => void;
  post: (key: string) => Promise<SavedOperation | null>;
  taskVersion: number;
  mayAct: boolean;
  busy: boolean;
  active: boolean;
  original: OriginalRange | null;
  codeScroll?: CodeScroll | undefined;
}

const pathOf = (file: FileDiff) => file.new_path ?? file.old_path ?? "";

function noTextReason(file: FileDiff): string {
  if (file.binary) return "Binary file";
  if (file.old_mode === "160000" || file.new_mode === "160000") return "Submodule reference";
  return "Metadata-only change";
}

function noNewlineText(file: FileDiff): string | null {
  const sides = [file.old_no_newline ? "old" : null, file.new_no_newline ? "new" : null].filter((s) => s !== null);
  return sides.length > 0 ? `No final newline on ${sides.join(" and ")} side.` : null;
}

const inRange = (range: OriginalRange | CodeRange | null | undefined, line: NumberedLine) => {
  if (!range) return false;
  const n = numberOn(line, range.side);
  return n !== null && n >= range.start && n <= range.end;
};

const watchKeys = new Set(["Tab", "PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", " "]);

interface LineRowProps {
  line: NumberedLine;
  hunk: { old_start?: number; old_count?: number; new_start?: number; new_count?: number } | undefined;
  original: OriginalRange | null;
  locked: boolean;
  helpId: string;
}

function NumberButton(props: LineRowProps & { side: Side }) {
  const { line, side, locked, helpId } = props;
  const n = numberOn(line, side);
  const name = side === "old" ? "Old" : "New";
  return (
    <button type="button" class="line-number" data-line-side={side} data-line-number={n ?? undefined}
      aria-label={n === null ? `No ${side} line` : `${name} line ${n}`} aria-describedby={helpId}
      aria-pressed="false" disabled={n === null || locked} tabIndex={-1}>
      {n}
    </button>
  );
}

// One row; only rows whose highlight changed render again. Neither the tab stop nor the range
// is rendered: the view writes them on the buttons and rows they change (see `placeStop` and
// `markRange`).
const LineRow = memo(function LineRow(props: LineRowProps) {
  const { line, hunk } = props;
  const marker = line.kind === "addition" ? "+" : line.kind === "deletion" ? "−" : " ";
  const classes = ["diff-line", line.kind === "addition" ? "added" : line.kind === "deletion" ? "deleted" : "context"];
  if (inRange(props.original, line)) classes.push("original-range");
  return (
    <>
      {line.first && hunk ? (
        <div class="hunk-header">
          {`@@ −${hunk.old_start ?? 0},${hunk.old_count ?? 0} +${hunk.new_start ?? 0},${hunk.new_count ?? 0} @@`}
        </div>
      ) : null}
      <div class={classes.join(" ")}>
        <NumberButton {...props} side="old" />
        <NumberButton {...props} side="new" />
        <span class="diff-marker" aria-hidden="true">{marker}</span>
        <code class="diff-text">{line.text}</code>
      </div>
    </>
  );
}, (a, b) => a.line === b.line && a.hunk === b.hunk && sameRow(a, b, a.line));

type RowState = Omit<LineRowProps, "line" | "hunk">;

// Whether one line shows the same under both states.
const sameRow = (a: RowState, b: RowState, line: NumberedLine) => a.locked === b.locked && a.helpId === b.helpId &&
  inRange(a.original, line) === inRange(b.original, line);

// Lines go to the page in blocks: a highlight change renders again only the blocks holding a
// line it changed, so a long file costs a few blocks per change, not every row. The
// engine skips the layout and paint of blocks out of view (content-visibility), sizing them
// from their rows and longest text until they first show.
const blockSize = 100;

// The lowest and highest number of one side in a block.
interface Span { low: number; high: number }

interface Block {
  lines: readonly NumberedLine[];
  rows: number;
  columns: number;
  spans: Record<Side, Span | null>;
}

// The columns a line takes in the monospaced text, tabs at every fourth.
function columnsOf(text: string): number {
  let columns = 0;
  for (const char of text) columns = char === "\t" ? columns + 4 - (columns % 4) : columns + 1;
  return columns;
}

function spanOf(lines: readonly NumberedLine[], side: Side): Span | null {
  const numbers = lines.map((line) => numberOn(line, side)).filter((n) => n !== null);
  return numbers.length > 0 ? { low: Math.min(...numbers), high: Math.max(...numbers) } : null;
}

function blocksOf(lines: readonly NumberedLine[]): Block[] {
  const blocks: Block[] = [];
  for (let at = 0; at < lines.length; at += blockSize) {
    const chunk = lines.slice(at, at + blockSize);
    blocks.push({ lines: chunk, rows: chunk.length + chunk.filter((line) => line.first).length,
      columns: Math.max(...chunk.map((line) => columnsOf(line.text))),
      spans: { old: spanOf(chunk, "old"), new: spanOf(chunk, "new") } });
  }
  return blocks;
}

const spans = (block: Block, side: Side, start: number, end: number) => {
  const span = block.spans[side];
  return !!span && start <= span.high && end >= span.low;
};

// Whether a state's highlight may fall on a line of the block.
const reaches = (block: Block, state: RowState) =>
  (!!state.original && spans(block, state.original.side, state.original.start, state.original.end));

interface LineBlockProps extends RowState {
  block: Block;
  hunks: FileDiff["hunks"];
}

const LineBlock = memo(function LineBlock(props: LineBlockProps) {
  const { block, hunks, ...state } = props;
  return (
    <div class="diff-block" style={{ "--rows": block.rows, "--columns": block.columns }}>
      {block.lines.map((line, index) => <LineRow key={index} line={line} hunk={hunks?.[line.hunk]} {...state} />)}
    </div>
  );
}, (a, b) => a.block === b.block && a.hunks === b.hunks && a.locked === b.locked && a.helpId === b.helpId &&
  ((!reaches(a.block, a) && !reaches(a.block, b)) || a.block.lines.every((line) => sameRow(a, b, line))));

// The range's mark on one line: its row highlighted and the button of the range's side pressed.
function mark(button: HTMLButtonElement, on: boolean) {
  const pressed = on ? "true" : "false";
  if (button.getAttribute("aria-pressed") !== pressed) button.setAttribute("aria-pressed", pressed);
  const row = button.parentElement;
  if (row && row.classList.contains("selected-range") !== on) row.classList.toggle("selected-range", on);
}

// A text written on the text node a render made.
function write(element: HTMLElement | null, text: string) {
  const node = element?.firstChild;
  if (node instanceof Text && node.data !== text) node.data = text;
}

export function DiffView(props: DiffViewProps) {
  const comparison = props.snapshot[props.comparison] ?? null;
  const files = comparison?.files ?? [];
  const file = props.fileIndex >= 0 ? files[props.fileIndex] : undefined;
  const lines = useMemo(() => (file ? numberLines(file) : []), [file]);
  const blocks = useMemo(() => blocksOf(lines), [lines]);
  const key = draftKey(props.checkpointId, props.comparison, props.fileIndex);
  const draft = props.selection().drafts[key];
  const locked = !!draft?.submitted;
  // The focused line is kept here as well as in the panel, so that a move renders nothing.
  const focused = useRef(props.focused);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const choose = (state: SelectionState) => {
    props.onSelection(state);
    redraw(0);
  };
  const helpId = useId();
  const region = useRef<HTMLDivElement>(null);
  const composer = useRef<HTMLDivElement>(null);
  const textarea = useRef<HTMLTextAreaElement>(null);
  const latest = useRef({ props, key, lines });
  latest.current = { props, key, lines };
  // One callback for the region's life, so that a redraw does not restore its offset again.
  const regionRef = useRef((element: HTMLDivElement | null) => {
    region.current = element;
    if (element) latest.current.props.codeScroll?.restore(element);
  }).current;

  const select = (side: Side, number: number, shift: boolean, state = props.selection()): boolean => {
    const outcome = selectLine(state, {
      key, side, number, shift, lines, create: (range) => props.createDraft(key, range),
    });
    if ("ignored" in outcome) return false;
    if ("invalid" in outcome) {
      props.setError(selectionTexts.invalidRange);
      return false;
    }
    choose(outcome.state);
    props.setError(null);
    return true;
  };

  const lineButton = (event: Event): { side: Side; number: number; button: HTMLButtonElement } | null => {
    const button = (event.target as Element | null)?.closest?.<HTMLButtonElement>("button.line-number");
    const side = button?.dataset.lineSide;
    const number = Number(button?.dataset.lineNumber);
    return button && (side === "old" || side === "new") && Number.isInteger(number) ? { side, number, button } : null;
  };

  // Only the block holding the line is searched: a query of the whole region walked every row
  // above it, milliseconds a move near the end of a long file.
  const buttonOf = (target: LineTarget) => {
    const at = lineIndexOf(lines, target.side, target.number);
    const block = at >= 0 ? region.current?.querySelector(".diff-lines")?.children[Math.floor(at / blockSize)] : null;
    return block?.querySelector<HTMLButtonElement>(
      `button[data-line-side="${target.side}"][data-line-number="${target.number}"]`) ?? null;
  };

  // The one button in the tab order, written on it and on the one before rather than rendered:
  // a rendered stop drew the diff again at every move. Rows render every button out of it.
  const stop = useRef<HTMLButtonElement | null>(null);
  const placeStop = (button: HTMLButtonElement | null) => {
    if (button === stop.current) return;
    if (stop.current) stop.current.tabIndex = -1;
    if (button) button.tabIndex = 0;
    stop.current = button;
  };
  useLayoutEffect(() => {
    const roving = rovingLine(lines, key, focused.current);
    placeStop(roving ? buttonOf(roving) : null);
  });

  // The range's marks (the rows' class, the buttons' pressed state) and its two texts, written
  // on the lines entering or leaving it rather than rendered: a rendered range drew its blocks
  // and the composer again at every Shift move. After any render they are written again from
  // the draft, which stays the one record of the range.
  const marks = useRef({ lines, range: null as CodeRange | null, buttons: new Map<number, HTMLButtonElement>() });
  const liveLine = useRef<HTMLParagraphElement>(null);
  const rangeLine = useRef<HTMLParagraphElement>(null);
  const markRange = (range: CodeRange | null) => {
    const now = marks.current;
    const same = now.lines === lines && !!range && now.range?.side === range.side;
    const buttons = new Map<number, HTMLButtonElement>();
    for (const [n, button] of now.buttons) {
      if (same && range && n >= range.start && n <= range.end && button.isConnected) buttons.set(n, button);
      else mark(button, false);
    }
    if (range) {
      for (let n = range.start; n <= range.end; n++) {
        const button = buttons.get(n) ?? buttonOf({ side: range.side, number: n });
        if (!button) continue;
        mark(button, true);
        buttons.set(n, button);
      }
    }
    marks.current = { lines, range, buttons };
    // The text nodes the render made, so that a later render's own writes land on the page.
    write(liveLine.current, liveText(range ?? undefined));
    if (range) write(rangeLine.current, rangeText(range, comparison));
  };
  useLayoutEffect(() => markRange(draft?.range ?? null));

  const focusLine = (target: LineTarget) => {
    const button = buttonOf(target);
    if (!button) return;
    // Measured before the focus moves: read after it, the geometry would force the style of the
    // new focus at once, and the frame would work it out again.
    bringIntoView(button, { horizontal: true });
    button.focus({ preventScroll: true });
  };

  // A line chosen with the pointer (or Enter or Space) opens the composer below the diff, which
  // may lie below the pane's end: it is brought into view on the next frame, once drawn, with
  // the chosen line kept in sight inside the diff. Focus stays on the line, where Shift+Up/Down
  // extend the range.
  const onClick = (event: MouseEvent) => {
    const at = lineButton(event);
    if (!at || !select(at.side, at.number, event.shiftKey)) return;
    nextFrame(() => {
      const box = composer.current;
      if (!box?.isConnected || !region.current) return;
      bringIntoView(box);
      keepInSight(region.current, at.button);
    });
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const at = lineButton(event);
    if (!at || !arrowKeys.has(event.key)) return;
    event.preventDefault();
    const state = props.selection();
    if (state.drafts[key]?.submitted || event.altKey || event.metaKey || event.ctrlKey) return;
    const target = arrowTarget(lines, at.side, at.number, event.key, event.shiftKey);
    if (!target) return;
    if (event.shiftKey) {
      // With a draft already drawn only its range changes, which the view writes itself; the
      // anchor is not drawn.
      const drawn = !!state.drafts[key];
      let anchored = state;
      if (!(state.anchor && state.anchor.key === key && state.anchor.side === at.side)) {
        const range = state.drafts[key]?.range;
        anchored = { ...state, anchor: { key, side: at.side, number: range && range.side === at.side ? range.start : at.number } };
        props.onSelection(anchored);
      }
      const outcome = selectLine(anchored, { key, side: target.side, number: target.number, shift: true, lines,
        create: (range) => props.createDraft(key, range) });
      if (!("state" in outcome)) return;
      if (drawn) {
        props.onSelection(outcome.state);
        markRange(outcome.state.drafts[key]!.range);
      } else {
        choose(outcome.state);
      }
      props.setError(null);
    }
    focusLine(target);
  };

  // The keyboard help shows while a line number has keyboard focus. The engine sets that state
  // after the focus events, so it is read on the next frame.
  const [helpShown, showHelp] = useState(false);
  const checkHelp = () => nextFrame(() => {
    const active = document.activeElement;
    showHelp(!!active && !!region.current?.contains(active) && active.matches("button.line-number:focus-visible"));
  });

  const onFocusIn = (event: FocusEvent) => {
    const at = lineButton(event);
    const now = focused.current;
    if (at && !(now?.key === key && now.side === at.side && now.number === at.number)) {
      const point = { key, side: at.side, number: at.number };
      props.onFocused(point);
      focused.current = point;
      placeStop(at.button);
    }
    checkHelp();
  };

  // The focus-return watch of a post: it gives up once the reader moves on.
  const watch = useRef<{ key: string; cancelled: boolean } | null>(null);
  const refocus = useRef<string | null>(null);
  const [, settled] = useState(0);
  useEffect(() => {
    const cancel = () => { if (watch.current) watch.current.cancelled = true; };
    const outside = (event: Event) => {
      const target = event.target as Node | null;
      if (target === document.body || (target && composer.current?.contains(target))) return;
      cancel();
    };
    const onKey = (event: KeyboardEvent) => { if (watchKeys.has(event.key)) cancel(); };
    document.addEventListener("focusin", outside, true);
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("wheel", cancel, true);
    document.addEventListener("touchmove", cancel, true);
    // The engine shows keyboard focus only while the window is active.
    window.addEventListener("focus", checkHelp);
    window.addEventListener("blur", checkHelp);
    return () => {
      window.removeEventListener("focus", checkHelp);
      window.removeEventListener("blur", checkHelp);
      document.removeEventListener("focusin", outside, true);
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("wheel", cancel, true);
      document.removeEventListener("touchmove", cancel, true);
    };
  }, []);

  const post = async () => {
    const now = latest.current;
    const current = now.props.selection().drafts[now.key];
    if (!postable(current, now.props.taskVersion, now.props.mayAct)) return;
    const started = { key: now.key, cancelled: false };
    watch.current = started;
    const result = await now.props.post(now.key);
    if (watch.current !== started) return;
    watch.current = null;
    if (result?.state === "confirmed" && !started.cancelled) {
      refocus.current = started.key;
      settled((n) => n + 1);
    }
  };

  // The text area takes focus back once the confirmed post rendered it writable again.
  useLayoutEffect(() => {
    const wanted = refocus.current;
    const area = textarea.current;
    if (!wanted || !area || area.disabled) return;
    refocus.current = null;
    const active = document.activeElement;
    const onBody = !active || active === document.body || active === document.documentElement;
    if (wanted !== key || !props.active || document.querySelector("dialog[open]")) return;
    if (!onBody && !composer.current?.contains(active)) return;
    // Scrolled into view within the code's own regions, never the frame.
    area.focus({ preventScroll: true });
    bringIntoView(area);
  });

  const count = (
    <span class="diff-file-count">{files.length} files</span>
  );
  const switcher = (
    <div class="diff-comparison">
      <div role="group" aria-label={diffTexts.comparison} class="segmented">
        <button type="button" class="button" aria-pressed={props.comparison === "task" ? "true" : "false"}
          onClick={() => props.onOpen("task", 0)}>{diffTexts.task}</button>
        {props.snapshot.previous ? (
          <button type="button" class="button" aria-pressed={props.comparison === "previous" ? "true" : "false"}
            onClick={() => props.onOpen("previous", 0)}>{diffTexts.previous}</button>
        ) : null}
      </div>
      {count}
    </div>
  );
  if (files.length === 0) return <div class="diff-view">{switcher}<p>{diffTexts.noFiles}</p></div>;

  const range = draft?.range ?? null;
  const newline = file ? noNewlineText(file) : null;
  const hasLines = lines.length > 0;
  return (
    <div class="diff-view">
      {switcher}
      <ul class="diff-files" aria-label={diffTexts.files}>
        {files.map((f, index) => (
          <li key={index}>
            <button type="button" class="diff-file" aria-pressed={index === props.fileIndex ? "true" : "false"}
              onClick={() => props.onOpen(props.comparison, index)}>
              <span class="mono">{pathOf(f)}</span> <span class="pill">{f.status}</span>
            </button>
          </li>
        ))}
      </ul>
      {file ? (
        <div class="diff-file-heading">
          <p class="mono">{pathOf(file)}</p>
          {file.old_path && file.new_path && file.old_path !== file.new_path
            ? <p class="small">from <span class="mono">{file.old_path}</span></p> : null}
          <p class="mono small">{file.old_mode ?? "absent"} → {file.new_mode ?? "absent"}</p>
          {file.old_mode === "120000" || file.new_mode === "120000" ? <p class="small">{diffTexts.symlink}</p> : null}
        </div>
      ) : null}
      {file && hasLines ? (
        <div class="diff-region" role="region" aria-label={diffTexts.region} ref={regionRef}
          onScroll={(event) => props.codeScroll?.remember(event.currentTarget.scrollTop)} onClick={onClick} onKeyDown={onKeyDown} onFocusIn={onFocusIn} onFocusOut={checkHelp}>
          <p id={helpId} class={helpShown ? "diff-help shown" : "diff-help"}>{diffTexts.help}</p>
          <p class="visually-hidden" aria-live="polite" ref={liveLine}>{liveText(range ?? undefined)}</p>
          <div class="diff-lines">
            {blocks.map((block, index) => (
              <LineBlock key={index} block={block} hunks={file.hunks} original={props.original}
                locked={locked} helpId={helpId} />
            ))}
          </div>
        </div>
      ) : null}
      {file && !hasLines ? <p>{noTextReason(file) + diffTexts.noText}</p> : null}
      {newline ? <p class="small">{newline}</p> : null}
      {file && draft ? (
        <CodeComposer key={key} draft={draft} draftKey={key} comparison={comparison} locked={locked} busy={props.busy}
          taskVersion={props.taskVersion} mayAct={props.mayAct} composerRef={composer} textareaRef={textarea}
          rangeRef={rangeLine}
          onBody={props.keepBody} onPost={() => void post()} onUseCurrent={props.useCurrentVersion} />
      ) : null}
      {file && !draft && hasLines ? <p class="small">{commentTexts.hint}</p> : null}
    </div>
  );
}

// Scrolls the region so the element lies inside the part of the region its scrolling ancestors
// still show, when that part is tall enough to hold it.
function keepInSight(region: HTMLElement, element: HTMLElement): void {
  const shown = region.getBoundingClientRect();
  let top = shown.top;
  let bottom = shown.bottom;
  for (let ancestor = region.parentElement; ancestor; ancestor = ancestor.parentElement) {
    const overflow = getComputedStyle(ancestor).overflowY;
    if (overflow !== "auto" && overflow !== "scroll") continue;
    const box = ancestor.getBoundingClientRect();
    top = Math.max(top, box.top);
    bottom = Math.min(bottom, box.bottom);
  }
  const target = element.getBoundingClientRect();
  if (bottom - top < target.height) return;
  if (target.top < top) region.scrollBy({ top: target.top - top });
  else if (target.bottom > bottom) region.scrollBy({ top: target.bottom - bottom });
}

interface CodeComposerProps {
  draft: CommentDraft;
  draftKey: string;
  comparison: Parameters<typeof rangeText>[1];
  locked: boolean;
  busy: boolean;
  taskVersion: number;
  mayAct: boolean;
  composerRef: RefObject<HTMLDivElement>;
  textareaRef: RefObject<HTMLTextAreaElement>;
  // The range line, which the view writes at a Shift move.
  rangeRef: RefObject<HTMLParagraphElement>;
  onBody: (key: string, body: string) => void;
  onPost: () => void;
  onUseCurrent: (key: string) => void;
}

// The composer of a code comment holds the body it shows, so a key renders it alone; the
// panel keeps the body in its draft as it is typed.
function CodeComposer(props: CodeComposerProps) {
  const { draft, draftKey: key, locked } = props;
  const [shown, setShown] = useLocalDraft(draft, (next) => props.onBody(key, next.body));
  const body = shown.body;
  // The byte count follows the text once the key's own frame has been painted (effects run after
  // it): changed in that frame, the count's line cost each key some 0.7 ms more than its text.
  const [counted, setCounted] = useState(body);
  useEffect(() => setCounted(body), [body]);
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <div class="code-composer" ref={props.composerRef}>
      <p class="mono small" ref={props.rangeRef}>{rangeText(draft.range, props.comparison)}</p>
      <p class="small">{commentTexts.extends}</p>
      <label class="field">
        <span class="visually-hidden">{commentTexts.label}</span>
        <span class="field-box" ref={box}>
          <textarea ref={props.textareaRef} value={body} placeholder={commentTexts.placeholder}
            disabled={locked || props.busy} aria-invalid={byteCount(body) > commentLimit ? "true" : undefined}
            onInput={(event) => setShown({ ...draft, body: (event.currentTarget as HTMLTextAreaElement).value })}
            onKeyDown={(event) => {
              if (isShortcut(event, "Enter")) {
                event.preventDefault();
                props.onPost();
              }
            }} />
        </span>
      </label>
      {locked ? <p class="notice">{commentTexts.saved}</p> : null}
      {versionChanged(draft, props.taskVersion) ? (
        <div class="notice">
          <p>{commentTexts.contextChanged}</p>
          <button type="button" class="button" disabled={locked}
            onClick={() => props.onUseCurrent(key)}>{commentTexts.useCurrent}</button>
        </div>
      ) : null}
      <div class="composer-footer">
        <span class="small">{footerText(counted)}</span>
        <button type="button" class="button primary" aria-keyshortcuts={shortcutAnnouncement("Enter")}
          disabled={!postable({ ...draft, body }, props.taskVersion, props.mayAct)}
          onClick={props.onPost}>{commentTexts.post}</button>
      </div>
    </div>
  );
}
