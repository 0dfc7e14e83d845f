// The Discussion tab's "Task feedback" pane: the task's saved feedback in the view's order, the
// image comments saved but not yet in it, the comments still queued on this computer, the
// new-comments button, and the composer that queues a text comment through the command runner
// or publishes an image comment with the staged images. The reader's place is kept per task in the
// frame's reading store and new comments never move it.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { useFieldBox } from "../core/field_box";
import { focusIsNowhere, nextFrame } from "../core/focus";
import { arrive } from "../core/motion";
import { newOperationId } from "../core/labels";
import type { DesktopRoot, RootState } from "../core/root";
import { isShortcut, shortcutAnnouncement, shortcutHint } from "../core/shortcuts";
import type { KeyedDrafts } from "../core/keyed_drafts";
import type { RefObject } from "preact";
import { afterPosted, normaliseLineEnds, utf8Length } from "../core/text";
import { list } from "../core/view";
import type { TaskItem } from "../frame/model";
import { FeedbackCard } from "./feedback_card";
import { useImageActions, type CaptionDrafts, type ImageActions } from "./image_actions";
import { AttachButton, ImageDraft } from "./image_draft";
import { ImageOperationCard } from "./image_operation_card";
import { postedOperation, shownOperations, type ImageOperation } from "./image_rules";
import { feedbackOf, type FeedbackItem } from "./inspector";
import { emptyReading, endSlack, noteArrivals, playsArrival, unseenText, type ReadingStore } from "./reading";

export const discussionTexts = {
  tooLong: "Feedback must be no more than 16 KiB.",
  emptyHeading: "Start the discussion",
  emptyText: "Share a question, a screenshot, or the next step for this task.",
  placeholderEmpty: "What would you like the team to know?",
  placeholderThread: "Reply or add the next step…",
  placeholderOff: "Connect to add task feedback",
  shared: "Shared with your team",
  connect: "Connect a conversation",
  tracked: "Agent delivery tracked per comment",
  noAgent: "No agent connection",
  imagesNote: "PNG or JPEG · up to 4 images · 5 MiB each. Image comments wait for explicit retry while offline.",
  offlineNote: "Comments you post are saved on this computer until the connection returns.",
  retained: "Retained on this computer. The server has not confirmed this comment.",
  waiting: "Saved on this computer. Waiting for server confirmation.",
} as const;

export const feedbackLimit = 16384;
const revealMargin = 12;
const composerMax = 240;

export interface PendingComment {
  id: string;
  task_id: string;
  body?: string;
  state?: string;
  error?: string | null;
}

// The text as it is sent: line ends normalised as the native reader takes them, then trimmed.
export function feedbackBody(text: string): string {
  return normaliseLineEnds(text).trim();
}

export function bodyProblem(text: string): string | null {
  return utf8Length(feedbackBody(text)) > feedbackLimit ? discussionTexts.tooLong : null;
}

export const postingConnections = ["online", "offline", "connecting"];

// The posting in flight, and what the reader did meanwhile.
export interface Posting {
  body: string;
  taskVersion: number;
  imageIds: string[];
  operationId: string;
  restoreFocus: boolean;
  scrollUntouched: boolean;
  reveal: boolean;
  finished: boolean;
}

// What the posted comment shows as: its receipt's card, else its queued card.
export function revealTarget(feedbackIds: readonly string[], receipts: readonly { operation_id?: unknown; task_id?: unknown; feedback_id?: unknown }[],
                             pending: readonly PendingComment[], posting: Pick<Posting, "operationId">, taskId: string):
  { kind: "feedback" | "queued"; id: string } | null {
  const receipt = receipts.find((r) => r?.operation_id === posting.operationId && r?.task_id === taskId);
  if (receipt && typeof receipt.feedback_id === "string" && feedbackIds.includes(receipt.feedback_id)) {
    return { kind: "feedback", id: receipt.feedback_id };
  }
  if (pending.some((p) => p.id === posting.operationId)) return { kind: "queued", id: posting.operationId };
  return null;
}

// What a posted image comment shows as: the feedback card of its receipt once confirmed and
// shown, else its own card.
export function imageRevealTarget(feedbackIds: readonly string[], operations: readonly ImageOperation[],
                                  posting: Pick<Posting, "body" | "taskVersion" | "imageIds">, taskId: string):
  { kind: "feedback" | "operation"; id: string } | null {
  const operation = postedOperation(operations, taskId, posting.taskVersion, posting.body, posting.imageIds);
  if (!operation) return null;
  const feedbackId = operation.receipt?.feedback_id;
  if (operation.state === "confirmed" && typeof feedbackId === "string" && feedbackIds.includes(feedbackId)) {
    return { kind: "feedback", id: feedbackId };
  }
  return { kind: "operation", id: operation.operation_id };
}

// Step 5: whether focus goes back to the text area once the post finished.
export function returnsFocus(posting: Pick<Posting, "restoreFocus">, focusWhere: "body" | "composer" | "elsewhere",
                             usable: boolean): boolean {
  return posting.restoreFocus && focusWhere !== "elsewhere" && usable;
}

// The record is kept to reveal the posted item only when the reader touched nothing.
export function keepsReveal(posting: Pick<Posting, "reveal" | "restoreFocus" | "scrollUntouched">): boolean {
  return posting.reveal && posting.restoreFocus && posting.scrollUntouched;
}

export interface DiscussionProps {
  root: DesktopRoot;
  state: RootState;
  task: TaskItem;
  // The unsent comments, per task; the composer writes its text there as it is typed.
  drafts: KeyedDrafts<{ body: string }>;
  draftKey: string;
  reading: ReadingStore;
  readingKey: string;
  captionDrafts: CaptionDrafts;
  // The Discussion tab shows on a detail that is on screen.
  active: boolean;
  hidden: boolean;
  offerConnect: boolean;
  onOpenOriginal: (feedback: FeedbackItem, opener: Element) => void;
  onOpenOverview: () => void;
}

function MessageIcon() {
  return (
    <svg class="icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d="M4 5h16v11H9l-5 4z" />
    </svg>
  );
}

function ChevronDown() {
  return (
    <svg class="icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M6 9l6 6 6-6" /></svg>
  );
}

export function Discussion(props: DiscussionProps) {
  const { root, state, task, reading, readingKey } = props;
  const { view, busy, available } = state;
  const [, rerender] = useState(0);
  const refresh = () => rerender((n) => n + 1);
  const listRef = useRef<HTMLDivElement>(null);
  const composerRef = useRef<HTMLFormElement>(null);
  const areaRef = useRef<HTMLTextAreaElement>(null);
  const cards = useRef(new Map<string, HTMLElement>());
  const posting = useRef<Posting | null>(null);
  const [inFlight, setInFlight] = useState(false);
  const before = useRef<{ visible: boolean; online: boolean; ids: Set<string>; key: string } | null>(null);
  // Scroll offsets this pane set itself, which are no reader's scroll.
  const ownScroll = useRef<number | null>(null);

  const images = useImageActions(root, view, task.id, props.captionDrafts);
  const feedback = feedbackOf(view, task.id);
  const queued = list<PendingComment>(view, "pending").filter((p) => !!p && p.task_id === task.id && typeof p.id === "string");
  const ids = feedback.map((f) => f.id);
  const operations = images.permission ? shownOperations(images.operations, ids) : [];
  const visible = props.active && !props.hidden;
  const online = view.connection === "online";
  const canPost = available && postingConnections.includes(String(view.connection)) &&
    typeof view.workspace_id === "string" && view.workspace_id !== "";
  const record = reading.get(readingKey) ?? emptyReading();
  const activeBinding = list<{ task_id?: unknown; active?: unknown }>(view, "bindings")
    .some((b) => b?.task_id === task.id && b.active !== false);
  const assignee = !!task.assignee_user_id && task.assignee_user_id === view.user_id;

  const listTop = () => listRef.current?.getBoundingClientRect().top ?? 0;
  const setScroll = (top: number) => {
    const element = listRef.current;
    if (!element) return;
    const was = element.scrollTop;
    element.scrollTop = Math.max(0, top);
    // Only a change fires a scroll event to be told apart from the reader's.
    ownScroll.current = element.scrollTop !== was ? element.scrollTop : null;
  };

  // The reader's place: offset, whether at the end, and the first card still in sight.
  const savePosition = () => {
    const element = listRef.current;
    if (!element || element.clientHeight === 0) return;
    const top = element.scrollTop;
    const atEnd = element.scrollHeight - top - element.clientHeight <= endSlack;
    const edge = listTop();
    let anchor: string | null = null;
    let offset = 0;
    for (const id of ids) {
      const card = cards.current.get(id);
      if (!card) continue;
      const box = card.getBoundingClientRect();
      if (box.bottom > edge) {
        anchor = id;
        offset = box.top - edge;
        break;
      }
    }
    const now = reading.get(readingKey) ?? emptyReading();
    reading.set(readingKey, { ...now, top, atEnd, anchor, offset, unseen: atEnd ? [] : now.unseen });
  };

  const restoreAnchor = (anchor: string | null, offset: number, top: number) => {
    const card = anchor ? cards.current.get(anchor) : undefined;
    const element = listRef.current;
    if (!element) return;
    if (card) setScroll(element.scrollTop + (card.getBoundingClientRect().top - listTop()) - offset);
    else setScroll(top);
  };

  useLayoutEffect(() => {
    const element = listRef.current;
    const was = before.current && before.current.key === readingKey ? before.current : null;
    let current = reading.get(readingKey);
    if (!current) {
      // The first sight of this task's discussion: what it holds is not new.
      current = { ...emptyReading(), known: [...ids] };
      reading.set(readingKey, current);
    }
    const noted = noteArrivals(current, ids);
    current = noted.record;
    if (noted.arrived.length > 0) reading.set(readingKey, current);
    const shownAgain = visible && (!was || !was.visible);
    if (element && visible) {
      if (shownAgain) {
        // A reader who was at the end (as a first reader is) comes back to the newest.
        if (current.atEnd) setScroll(element.scrollHeight);
        else restoreAnchor(current.anchor, current.offset, current.top);
      } else if (noted.arrived.length > 0 && was?.visible && current.atEnd) {
        setScroll(element.scrollHeight);
        current = { ...current, unseen: [] };
        reading.set(readingKey, current);
      } else if (noted.arrived.length > 0) {
        restoreAnchor(current.anchor, current.offset, current.top);
      } else if (was?.visible && current.atEnd && element.clientHeight > 0 &&
                 element.scrollHeight - element.scrollTop - element.clientHeight > endSlack) {
        // Something below grew, a queued comment that failed say: a reader at the end stays there.
        setScroll(element.scrollHeight);
      }
    }
    // Arriving cards play their arrival only when few come at once to a pane that was showing.
    const arrivedNow = was ? ids.filter((id) => !was.ids.has(id)) : [];
    if (playsArrival(arrivedNow.length, { visible, online }, was)) {
      for (const id of arrivedNow) {
        const card = cards.current.get(id);
        if (card) arrive(card);
      }
    }
    // The posted comment's reveal.
    const kept = posting.current;
    if (kept && kept.finished && element && visible) {
      const target = kept.imageIds.length > 0 ? imageRevealTarget(ids, images.operations, kept, task.id)
        : revealTarget(ids, list(view, "feedback_receipts"), queued, kept, task.id);
      const card = !target ? null : target.kind === "feedback" ? cards.current.get(target.id)
        : element.querySelector<HTMLElement>(target.kind === "operation"
          ? `[data-operation-id="${CSS.escape(target.id)}"]` : `[data-pending-id="${CSS.escape(target.id)}"]`);
      if (card) {
        const box = card.getBoundingClientRect();
        const frame = element.getBoundingClientRect();
        if (box.top < frame.top || box.bottom > frame.bottom) {
          setScroll(element.scrollTop + (box.top - frame.top) - revealMargin);
        }
        if (target!.kind === "feedback") posting.current = null;
      }
    } else if (kept && kept.finished && !visible) {
      posting.current = null;
    }
    if (visible) savePosition();
    before.current = { visible, online, ids: new Set(ids), key: readingKey };
    // The count this render showed is out of date: show the new one.
    if (unseenOf(reading.get(readingKey)?.unseen ?? []) !== unseenCount) refresh();
  });

  const onScroll = () => {
    const element = listRef.current;
    if (!element) return;
    if (ownScroll.current !== null && Math.abs(element.scrollTop - ownScroll.current) < 1) {
      ownScroll.current = null;
      savePosition();
      return;
    }
    ownScroll.current = null;
    if (posting.current) {
      posting.current.scrollUntouched = false;
      if (posting.current.finished) posting.current = null;
    }
    const hadUnseen = (reading.get(readingKey)?.unseen.length ?? 0) > 0;
    savePosition();
    if (hadUnseen && (reading.get(readingKey)?.unseen.length ?? 0) === 0) refresh();
  };

  const showUnseen = () => {
    const element = listRef.current;
    const unseen = new Set(record.unseen);
    const first = ids.find((id) => unseen.has(id));
    const card = first ? cards.current.get(first) : undefined;
    if (element && card) {
      setScroll(element.scrollTop + (card.getBoundingClientRect().top - listTop()) - revealMargin);
      card.focus({ preventScroll: true });
    }
    reading.update(readingKey, { unseen: [] });
    savePosition();
    refresh();
  };

  // The reader's moves while a post runs.
  useEffect(() => {
    const inComposer = (target: EventTarget | null) => !!target && !!composerRef.current?.contains(target as Node);
    const onFocus = (event: FocusEvent) => {
      const p = posting.current;
      if (!p) return;
      const target = event.target as Element | null;
      if (target === document.body || inComposer(target)) return;
      p.restoreFocus = false;
      if (p.finished) posting.current = null;
    };
    const onPointer = (event: PointerEvent) => {
      const p = posting.current;
      if (p && !inComposer(event.target)) {
        p.restoreFocus = false;
        if (p.finished) posting.current = null;
      }
    };
    const onKey = (event: KeyboardEvent) => {
      const p = posting.current;
      if (p && event.key === "Tab") {
        p.restoreFocus = false;
        if (p.finished) posting.current = null;
      }
    };
    document.addEventListener("focusin", onFocus, true);
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("focusin", onFocus, true);
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, []);

  // A hidden pane reveals nothing.
  useEffect(() => {
    if (!visible && posting.current?.finished) posting.current = null;
  }, [visible]);

  // Posts the text the composer held when asked; true when it was queued or published.
  const post = async (text: string): Promise<boolean> => {
    const trimmed = feedbackBody(text);
    if (!canPost || busy || !images.ready || images.busy || images.captionProblem ||
        (posting.current && !posting.current.finished) || trimmed === "" || bodyProblem(text)) return false;
    const withImages = images.permission && images.stages.length > 0;
    const record: Posting = {
      body: trimmed,
      taskVersion: typeof task.version === "number" ? task.version : 0,
      imageIds: withImages ? images.stages.map((stage) => stage.image.id) : [],
      operationId: newOperationId(),
      restoreFocus: true,
      scrollUntouched: true,
      reveal: false,
      finished: false,
    };
    posting.current = record;
    setInFlight(true);
    const ok = withImages ? await images.publish(record.body, record.taskVersion, record.operationId)
      : (await root.run("add_feedback", { taskId: task.id, body: record.body, operationId: record.operationId })).ok;
    setInFlight(false);
    if (ok) record.reveal = record.scrollUntouched;
    record.finished = true;
    // Focus goes back only where the reader left it: on the body or in the composer.
    const active = document.activeElement;
    const where = active === null || active === document.body ? "body"
      : composerRef.current?.contains(active) ? "composer" : "elsewhere";
    requestFocus(record, where);
    if (!keepsReveal(record)) {
      if (posting.current === record) posting.current = null;
    }
    refresh();
    return ok;
  };

  // The text area is enabled again only after the runner's busy flag clears and the frame
  // renders; focus waits for that render.
  const focusWanted = useRef<{ record: Posting; where: "body" | "composer" | "elsewhere" } | null>(null);
  const requestFocus = (record: Posting, where: "body" | "composer" | "elsewhere") => {
    focusWanted.current = { record, where };
  };
  useLayoutEffect(() => {
    const wanted = focusWanted.current;
    const area = areaRef.current;
    if (!wanted || !area || root.snapshot.busy) return;
    focusWanted.current = null;
    const usable = visible && !area.disabled && !document.querySelector("dialog[open]");
    const active = document.activeElement;
    const stillThere = active === null || active === document.body || !!composerRef.current?.contains(active);
    if (returnsFocus(wanted.record, stillThere ? wanted.where : "elsewhere", usable)) area.focus();
  });

  const placeholder = !canPost ? discussionTexts.placeholderOff
    : feedback.length === 0 && queued.length === 0 ? discussionTexts.placeholderEmpty : discussionTexts.placeholderThread;
  const blocked = !canPost || busy || inFlight || !images.ready || images.busy || !!images.captionProblem;

  // A retried image comment gives focus back to its button, or to the text area once it is gone.
  const retryImages = async (operationId: string, button: HTMLButtonElement) => {
    await images.retry(operationId);
    nextFrame(() => {
      if (document.activeElement !== button && !focusIsNowhere()) return;
      if (button.isConnected && !button.disabled) button.focus();
      else areaRef.current?.focus();
    });
  };

  // Files pasted or dropped on the composer are staged; a drag shows whether they would be.
  const carriesFiles = (data: DataTransfer | null) => !!data && [...data.types].includes("Files");
  const onDragOver = (event: DragEvent) => {
    if (!images.permission || !carriesFiles(event.dataTransfer)) return;
    event.preventDefault();
    event.dataTransfer!.dropEffect = images.canAttach && canPost && !busy ? "copy" : "none";
    images.setDragging(true);
  };
  const onDragLeave = (event: DragEvent) => {
    const next = event.relatedTarget as Node | null;
    if (next && composerRef.current?.contains(next)) return;
    images.setDragging(false);
  };
  const onDrop = (event: DragEvent) => {
    if (!images.permission || !carriesFiles(event.dataTransfer)) return;
    event.preventDefault();
    images.setDragging(false);
    if (!canPost || busy) return;
    void images.stageFiles([...event.dataTransfer!.files]);
  };
  const onPaste = (event: ClipboardEvent) => {
    const files = [...(event.clipboardData?.files ?? [])];
    if (!images.permission || files.length === 0) return;
    event.preventDefault();
    if (!canPost || busy) return;
    void images.stageFiles(files);
  };
  // Listened to directly: the drag events are not named on every element the page runs on.
  const fileHandlers = useRef({ onDragOver, onDragLeave, onDrop, onPaste });
  fileHandlers.current = { onDragOver, onDragLeave, onDrop, onPaste };
  useEffect(() => {
    const form = composerRef.current;
    if (!form) return;
    const listeners: [string, (event: Event) => void][] = [
      ["dragenter", (event) => fileHandlers.current.onDragOver(event as DragEvent)],
      ["dragover", (event) => fileHandlers.current.onDragOver(event as DragEvent)],
      ["dragleave", (event) => fileHandlers.current.onDragLeave(event as DragEvent)],
      ["drop", (event) => fileHandlers.current.onDrop(event as DragEvent)],
      ["paste", (event) => fileHandlers.current.onPaste(event as ClipboardEvent)],
    ];
    for (const [name, listener] of listeners) form.addEventListener(name, listener);
    return () => {
      for (const [name, listener] of listeners) form.removeEventListener(name, listener);
    };
  }, []);
  const unseenOf = (unseen: readonly string[]) => unseen.filter((id) => ids.includes(id)).length;
  const unseenCount = unseenOf(record.unseen);
  const disclosures = new Set(record.disclosures);

  return (
    <aside class="task-feedback" aria-label="Task feedback" hidden={props.hidden} inert={props.hidden || undefined}>
      {unseenCount > 0 ? (
        <button type="button" class="new-comments" onClick={showUnseen}>
          <MessageIcon />
          <span>{unseenText(unseenCount)}</span>
          <ChevronDown />
        </button>
      ) : null}
      <span class="visually-hidden" aria-live="polite">{unseenCount > 0 && visible ? unseenText(unseenCount) : ""}</span>
      <div class="feedback-list" ref={listRef} onScroll={onScroll}>
        {feedback.length === 0 && queued.length === 0 && operations.length === 0 ? (
          <div class="discussion-empty">
            <h3 class="panel-heading">{discussionTexts.emptyHeading}</h3>
            <p>{discussionTexts.emptyText}</p>
          </div>
        ) : null}
        {feedback.map((item) => (
          <FeedbackCard key={item.id} feedback={item} view={view} shown={visible}
            disclosed={disclosures.has(item.id)}
            cardRef={(element) => {
              if (element) cards.current.set(item.id, element);
              else cards.current.delete(item.id);
            }}
            onDisclosure={(open) => {
              const now = reading.get(readingKey) ?? emptyReading();
              const rest = now.disclosures.filter((id) => id !== item.id);
              reading.set(readingKey, { ...now, disclosures: open ? [...rest, item.id] : rest });
              refresh();
            }}
            onOpenOriginal={props.onOpenOriginal} root={root} />
        ))}
        {operations.map((operation) => (
          <ImageOperationCard key={operation.operation_id} operation={operation}
            retryDisabled={!canPost || busy || images.busy || !images.permission}
            onRetry={(id, button) => void retryImages(id, button)} />
        ))}
        {queued.map((comment) => (
          <article key={comment.id} class="queued-card" data-pending-id={comment.id} tabIndex={-1}
            aria-label={comment.state === "failed" ? "Your comment, sync failed" : "Your comment, pending sync"}>
            <header class="card-header">
              <span class="card-author">You</span>
              <span class="pill" data-state={comment.state === "failed" ? "failed" : "pending"}>
                {comment.state === "failed" ? "Sync failed" : "Pending sync"}
              </span>
            </header>
            <p class="card-body">{comment.body ?? ""}</p>
            <p class="field-help">{comment.state === "failed" ? discussionTexts.retained : discussionTexts.waiting}</p>
            {comment.error ? <p class="error-text">{comment.error}</p> : null}
            {comment.state === "failed" ? (
              <button type="button" class="button" disabled={busy || !canPost}
                onClick={() => void root.run("retry_sync")}>Retry sync</button>
            ) : null}
          </article>
        ))}
      </div>
      <div class="composer-area">
        <p class="composer-note">
          <span>{discussionTexts.shared}</span>
          {assignee && !activeBinding && props.offerConnect ? (
            <button type="button" class="text-button" onClick={props.onOpenOverview}>{discussionTexts.connect}</button>
          ) : (
            <span>{activeBinding ? discussionTexts.tracked : discussionTexts.noAgent}</span>
          )}
        </p>
        <Composer key={props.draftKey} drafts={props.drafts} draftKey={props.draftKey} formRef={composerRef}
          areaRef={areaRef} taskId={task.id} placeholder={placeholder} writable={canPost} blocked={blocked}
          inFlight={inFlight} images={images} onPost={post} />
        {images.permission && images.stages.length > 0 ? <p class="field-help">{discussionTexts.imagesNote}</p>
          : view.connection === "offline" ? <p class="field-help">{discussionTexts.offlineNote}</p> : null}
      </div>
    </aside>
  );
}

interface ComposerProps {
  drafts: KeyedDrafts<{ body: string }>;
  draftKey: string;
  formRef: RefObject<HTMLFormElement>;
  areaRef: RefObject<HTMLTextAreaElement>;
  taskId: string;
  placeholder: string;
  writable: boolean;
  // Sending waits for something other than the text.
  blocked: boolean;
  inFlight: boolean;
  images: ImageActions;
  onPost: (text: string) => Promise<boolean>;
}

// The composer holds its own text, so a key renders the composer alone and never the pane's
// cards. The text stays writable while a post runs, and a post takes away only what it sent.
function Composer(props: ComposerProps) {
  const { drafts, draftKey, images } = props;
  const [text, setText] = useState(() => drafts.get(draftKey).body);
  const current = useRef(text);
  const change = (next: string) => {
    current.current = next;
    setText(next);
    drafts.update(draftKey, { body: next });
  };
  const problem = bodyProblem(text);
  const sendable = !props.blocked && feedbackBody(text) !== "" && !problem;
  const box = useFieldBox<HTMLDivElement>();

  const post = async () => {
    const sent = current.current;
    if (await props.onPost(sent)) change(afterPosted(current.current, sent));
  };

  return (
    <form class="composer" ref={props.formRef} noValidate data-dragging={images.dragging ? "true" : undefined}
      onSubmit={(event) => {
        event.preventDefault();
        void post();
      }}>
      <label class="visually-hidden" for={`composer-${props.taskId}`}>Feedback</label>
      <div class="field-box" ref={box}>
        <textarea id={`composer-${props.taskId}`} ref={props.areaRef} class="composer-text" rows={2} maxLength={feedbackLimit}
          placeholder={props.placeholder} disabled={!props.writable} value={text}
          aria-invalid={problem ? "true" : undefined}
          onInput={(event) => {
            const area = event.currentTarget;
            grow(area, area.value.length >= current.current.length);
            change(area.value);
          }}
          onKeyDown={(event) => {
            if (isShortcut(event, "Enter")) {
              event.preventDefault();
              void post();
            }
          }} />
      </div>
      {problem ? <p class="error-line" role="alert">{problem}</p> : null}
      <ImageDraft actions={images} />
      <div class="composer-footer">
        <AttachButton actions={images} />
        <span class="hint-keys" aria-hidden="true"><kbd>Ctrl</kbd><kbd>↵</kbd></span>
        <button type="submit" class="button primary" aria-label="Post comment" title={`Post comment (${shortcutHint("Enter")})`}
          aria-keyshortcuts={shortcutAnnouncement("Enter")} disabled={!sendable}>
          {props.inFlight ? "Posting…" : "Post comment"}
        </button>
      </div>
    </form>
  );
}

// The text area grows with its text up to its limit, its box with it (the text area fills its box).
// Typing on needs a taller box only once the text overflows it, so most keys measure nothing more
// than the one height the browser lays out.
function grow(area: HTMLTextAreaElement, longer: boolean) {
  const limit = `${composerMax}px`;
  if (longer && (area.style.height === limit || area.scrollHeight <= area.clientHeight)) return;
  area.style.height = "";
  const frame = area.offsetHeight - area.clientHeight;
  area.style.height = `${Math.min(area.scrollHeight + frame, composerMax)}px`;
}
