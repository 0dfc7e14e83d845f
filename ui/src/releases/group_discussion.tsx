// A group's discussion: its comments in sequence order with older pages on request, and the
// composer with its per-group draft, its target picker and the post through the screen's
// mutation step. A draft is tied to the plan version it was written against.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";

import { focusIsNowhere, nextFrame } from "../core/focus";
import { useFieldBox } from "../core/field_box";
import { useLocalDraft } from "../core/local_draft";
import { opensAbove, visibleBand } from "../core/popup_side";
import { SearchField } from "../core/search_field";
import { isShortcut, shortcutAnnouncement } from "../core/shortcuts";
import { newOperationId, shortId } from "../core/labels";
import { normaliseLineEnds, utf8Length } from "../core/text";
import type { ClientView } from "../core/view";
import {
  commentContext, currentTarget, draftOutdated, filterTargets, localTime, moveActive, retargetToCurrent,
  targetOptions, type CommentDraft, type Detail, type GroupMutation, type Target,
} from "./model";
import type { ReleasesStore } from "./store";
import { discussionTexts as t, outdatedText } from "./texts";

export const commentLimit = 4096;

export function newDraft(detail: Detail): CommentDraft {
  return { body: "", plan: detail.plan.version, taskId: null, taskVersion: null, operationId: newOperationId(), submitted: false };
}

// Whether the draft may be posted now: the button's rule, which the shortcut obeys too.
export function postable(draft: CommentDraft | undefined, detail: Detail | null, writable: boolean): boolean {
  if (!draft || !detail || !writable || draft.submitted || draftOutdated(draft, detail)) return false;
  const body = normaliseLineEnds(draft.body);
  return body.trim() !== "" && utf8Length(body) <= commentLimit;
}

// The task's current version, else the one its plan link recorded.
export function taskVersionOf(detail: Detail, taskId: string): number | null {
  const task = detail.tasks.find((item) => item.id === taskId);
  if (typeof task?.version === "number") return task.version;
  return detail.plan.links.find((link) => link.task_id === taskId)?.task_version ?? null;
}

export function commentRequest(draft: CommentDraft, releaseId: string): GroupMutation {
  return {
    kind: "comment",
    release_id: releaseId,
    plan_version: draft.plan,
    task_id: draft.taskId,
    task_version: draft.taskVersion,
    body: normaliseLineEnds(draft.body),
  };
}

// The draft after the mutation step answered: a failure frees it under a new operation id, a
// confirmation empties it; anything else leaves it awaiting its outcome.
export function afterPost(draft: CommentDraft, operationId: string, state: string | null): CommentDraft {
  if (draft.operationId !== operationId) return draft;
  if (state === "failed") return { ...draft, operationId: newOperationId(), submitted: false };
  if (state === "confirmed") return { ...draft, body: "", operationId: newOperationId(), submitted: false };
  return draft;
}

export interface GroupDiscussionProps {
  store: ReleasesStore;
  detail: Detail;
  view: ClientView;
  // The group writable flag: the screen can write and its last query was not stale.
  writable: boolean;
  scrollRef: RefObject<HTMLElement>;
}

// The nearest ancestor that scrolls vertically, else the page's scrolling element.
function scrollingAncestor(element: Element): Element | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollHeight > node.clientHeight) return node;
  }
  return document.scrollingElement;
}

const watchKeys = new Set(["Tab", "PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", " "]);

export function GroupDiscussion({ store, detail, view, writable, scrollRef }: GroupDiscussionProps) {
  const state = store.state;
  const groupId = detail.release.id;
  const draft = store.draft(groupId);
  const outdated = draftOutdated(draft, detail);
  const awaiting = draft?.submitted ?? false;
  const textarea = useRef<HTMLTextAreaElement>(null);
  const composer = useRef<HTMLFormElement>(null);
  const online = view.connection === "online";
  const comments = state.comments.items;
  const more = state.comments.next_before !== null;
  const target = currentTarget(draft?.taskId ?? null, detail);

  const edit = (change: Partial<CommentDraft>) => {
    const base = store.draft(groupId) ?? newDraft(detail);
    store.setDraft(groupId, { ...base, ...change });
  };

  const focusTextareaNextFrame = () => nextFrame(() => textarea.current?.focus());

  // The focus-return watch of a post: it gives up when the user moves on.
  const watch = useRef<{ gaveUp: boolean; refresh: number | null; operationId: string } | null>(null);
  useEffect(() => {
    const current = () => watch.current;
    const giveUp = () => {
      const w = current();
      if (w) w.gaveUp = true;
    };
    const onFocus = (event: FocusEvent) => {
      if (current() && !composer.current?.contains(event.target as Node)) giveUp();
    };
    const onPointer = (event: PointerEvent) => {
      if (current() && !composer.current?.contains(event.target as Node)) giveUp();
    };
    const onKey = (event: KeyboardEvent) => {
      if (current() && watchKeys.has(event.key)) giveUp();
    };
    document.addEventListener("focusin", onFocus, true);
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("wheel", giveUp, true);
    document.addEventListener("touchmove", giveUp, true);
    return () => {
      document.removeEventListener("focusin", onFocus, true);
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("wheel", giveUp, true);
      document.removeEventListener("touchmove", giveUp, true);
    };
  }, []);

  useLayoutEffect(() => {
    const w = watch.current;
    if (!w || w.refresh === null || state.busy || state.detailCaughtUp < w.refresh) return;
    watch.current = null;
    const area = textarea.current;
    if (w.gaveUp || state.selected !== groupId || !area || area.disabled || area.closest("[hidden],[inert]")) return;
    if (document.querySelector("dialog[open]")) return;
    if (!focusIsNowhere() && !composer.current?.contains(document.activeElement)) return;
    area.focus({ preventScroll: true });
    const form = composer.current;
    const frame = form ? scrollingAncestor(form) : scrollRef.current;
    if (frame && form) {
      const overflow = form.getBoundingClientRect().bottom - (frame.getBoundingClientRect().bottom - 16);
      if (overflow > 0) frame.scrollTop += overflow;
    }
  });

  const post = async () => {
    const current = store.draft(groupId);
    if (!postable(current, detail, writable) || !current) return;
    watch.current = { gaveUp: false, refresh: null, operationId: current.operationId };
    store.setDraft(groupId, { ...current, submitted: true });
    const answer = await store.mutate(commentRequest(current, groupId), current.operationId);
    settle(current.operationId, answer?.state ?? null);
    if (answer?.state === "confirmed" && watch.current?.operationId === current.operationId) {
      watch.current.refresh = store.state.refreshCount;
    } else if (watch.current?.operationId === current.operationId) {
      watch.current = null;
    }
  };

  const settle = (operationId: string, answer: string | null) => {
    const held = store.draft(groupId);
    if (held) store.setDraft(groupId, afterPost(held, operationId, answer));
  };

  const check = async () => {
    const held = store.draft(groupId);
    if (!held) return;
    const loaded = await store.loadOperations(held.operationId);
    if (!loaded.loaded) return;
    const found = loaded.found;
    if (found?.state === "confirmed") settle(held.operationId, "confirmed");
    else if (!found || found.state === "failed") settle(held.operationId, "failed");
  };

  // Older comments keep the ones in view where they were: the first comment in view is the
  // anchor, and once the added ones render the scroller moves by as much as it moved.
  const list = useRef<HTMLOListElement>(null);
  const anchor = useRef<{ id: string; top: number; count: number } | null>(null);
  const loadOlder = async () => {
    const shown = [...(list.current?.querySelectorAll<HTMLElement>(".group-comment") ?? [])];
    const scroller = shown[0] ? scrollingAncestor(shown[0]) : null;
    const floor = Math.max(0, scroller ? scroller.getBoundingClientRect().top : 0);
    const first = shown.find((element) => element.getBoundingClientRect().top >= floor) ?? shown[0];
    anchor.current = first ? { id: first.dataset.commentId!, top: first.getBoundingClientRect().top, count: comments.length } : null;
    const added = await store.loadOlderComments();
    if (added === 0) anchor.current = null;
  };
  useLayoutEffect(() => {
    const wanted = anchor.current;
    if (!wanted || comments.length === wanted.count) return;
    anchor.current = null;
    const element = list.current?.querySelector<HTMLElement>(`[data-comment-id="${CSS.escape(wanted.id)}"]`);
    if (!element) return;
    const scroller = scrollingAncestor(element);
    if (scroller) scroller.scrollTop += element.getBoundingClientRect().top - wanted.top;
  });

  const savedKnown = draft ? state.operations.some((operation) => operation.operation_id === draft.operationId) : false;

  return (
    <section class="group-discussion" aria-label={t.region}>
      <h2 class="discussion-heading">Discussion <span>{comments.length}{more ? "+" : ""}</span></h2>
      {more ? (
        <button type="button" class="button quiet" disabled={state.busy} onClick={() => void loadOlder()}>{t.loadOlder}</button>
      ) : null}
      {comments.length > 0 ? (
        <ol class="group-comments" ref={list}>
          {comments.map((comment) => {
            const mine = comment.author_user_id === view.user_id;
            return (
              <li key={comment.id}>
                <article class="group-comment" data-comment-id={comment.id}>
                  <span class="avatar" aria-hidden="true">{mine ? "Y" : comment.author_user_id.slice(0, 2).toUpperCase()}</span>
                  <header>
                    <strong>{mine ? "You" : `Member ${shortId(comment.author_user_id)}`}</strong>
                    <span class="field-help">{commentContext(comment, detail)}</span>
                    <time dateTime={comment.created_at}>{localTime(comment.created_at)}</time>
                  </header>
                  <p class="comment-body">{comment.body}</p>
                  <details>
                    <summary>Original target</summary>
                    <p>Group revision {comment.plan_version}
                      {comment.task_id ? ` · task version ${comment.task_version ?? ""}` : " · shared discussion"}</p>
                  </details>
                </article>
              </li>
            );
          })}
        </ol>
      ) : <p class="field-help">{t.empty}</p>}

      <form class="group-composer" ref={composer} onSubmit={(event) => {
        event.preventDefault();
        void post();
      }}>
        <div class="composer-target">
          <span class="field-label">Comment</span>
          <TargetPicker detail={detail} target={target} disabled={awaiting || state.busy}
            onChoose={(taskId) => {
              edit({ taskId, taskVersion: taskId ? taskVersionOf(detail, taskId) : null });
              focusTextareaNextFrame();
            }} />
        </div>
        <p class="field-help">{target.taskId ? t.taskNote : t.groupNote}</p>
        <GroupCommentText draft={draft} fresh={() => newDraft(detail)} detail={detail} writable={writable}
          disabled={state.busy || awaiting} taskFeedback={target.taskId !== null} areaRef={textarea}
          onKeep={(next) => store.keepDraft(groupId, next)} onPost={() => void post()}>
          {outdated && draft ? (
            <div class="notice" role="status">
              <p>{outdatedText(draft.plan)}</p>
              <button type="button" class="button" disabled={awaiting}
                onClick={() => store.setDraft(groupId, retargetToCurrent(draft, detail, newOperationId()))}>
                {t.useCurrent}
              </button>
            </div>
          ) : null}
          {awaiting ? (
            <div class="notice" role="status">
              <p>{t.awaiting}</p>
              {!savedKnown ? (
                <button type="button" class="button" disabled={state.busy || !online} onClick={() => void check()}>
                  {t.check}
                </button>
              ) : null}
            </div>
          ) : null}
        </GroupCommentText>
      </form>
    </section>
  );
}

interface TargetPickerProps {
  detail: Detail;
  target: Target;
  disabled: boolean;
  onChoose: (taskId: string | null) => void;
}

export function TargetPicker({ detail, target, disabled, onChoose }: TargetPickerProps) {
  const [open, setOpen] = useState(false);
  // The search as typed, kept without a render; the list renders once its key has painted.
  const searchText = useRef("");
  const [, showSearch] = useState(0);
  const search = searchText.current;
  const [active, setActive] = useState<number | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listId = useId();
  const popup = useRef<HTMLDivElement>(null);
  const [above, setAbove] = useState(false);
  const options = filterTargets(targetOptions(detail), search);

  // Near the bottom of the detail the list would open out of sight: it opens upwards there.
  useLayoutEffect(() => {
    if (!open || !popup.current || !trigger.current) return;
    const height = popup.current.getBoundingClientRect().height;
    setAbove(opensAbove(trigger.current.getBoundingClientRect(), height, visibleBand(trigger.current)));
  }, [open]);

  useEffect(() => {
    if (disabled && open) setOpen(false);
  }, [disabled]);

  useEffect(() => {
    if (!open) return;
    searchRef.current?.focus();
    const outside = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);

  useEffect(() => {
    if (active === null) return;
    box.current?.querySelector<HTMLElement>(`[data-option="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  const choose = (option: Target | undefined) => {
    if (!option) return;
    setOpen(false);
    onChoose(option.taskId);
  };

  return (
    <div class="target-picker" ref={box}
      onFocusOut={(event) => {
        if (open && event.relatedTarget && !box.current?.contains(event.relatedTarget as Node)) setOpen(false);
      }}>
      <button type="button" class="button target-trigger" ref={trigger} aria-haspopup="dialog" aria-expanded={open}
        aria-label={`Comment target: ${target.label}`} title={`${target.label} · ${target.context}`} disabled={disabled}
        onClick={() => {
          if (open) {
            setOpen(false);
            return;
          }
          searchText.current = "";
          setActive(null);
          setOpen(true);
        }}>
        <span>{target.label}</span>
        <span class="field-help">{target.context}</span>
      </button>
      {open ? (
        <div class="target-popup" role="dialog" aria-label="Comment target" ref={popup}
          data-above={above ? "true" : undefined}>
          <SearchField fieldRef={searchRef} role="combobox" aria-label={t.searchTargets}
            placeholder={t.targetPlaceholder} aria-controls={listId} aria-expanded="true" aria-autocomplete="list"
            aria-activedescendant={active !== null ? `${listId}-${active}` : undefined} value={search}
            keep={(text) => {
              searchText.current = text;
              // An active option no longer stands once the search changes.
              if (active !== null) setActive(null);
            }}
            show={() => {
              setActive(null);
              showSearch((n) => n + 1);
            }}
            onKeyDown={(event) => {
              // A key may come before the list of what was typed rendered: it acts on that list.
              const typed = searchText.current;
              const shown = typed === search ? options : filterTargets(targetOptions(detail), typed);
              const at = typed === search ? active : null;
              if (event.key === "ArrowDown" || event.key === "ArrowUp") {
                event.preventDefault();
                if (typed !== search) showSearch((n) => n + 1);
                setActive(moveActive(at, shown.length, event.key));
              } else if (event.key === "Enter") {
                event.preventDefault();
                choose(shown[at ?? 0]);
              } else if (event.key === "Escape") {
                event.preventDefault();
                event.stopPropagation();
                setOpen(false);
                trigger.current?.focus();
              }
            }} />
          <ul id={listId} role="listbox" aria-label={t.targetsList}>
            {options.length > 0 ? options.map((option, index) => {
              const current = option.taskId === target.taskId;
              return (
                <li key={option.taskId ?? "group"} id={`${listId}-${index}`} role="option" data-option={index}
                  aria-selected={current} data-active={active === index ? "true" : undefined}
                  title={`${option.label} · ${option.context}`}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => choose(option)}>
                  <span>{option.label}</span>
                  <span class="field-help">{option.context}</span>
                  {current ? <span aria-hidden="true">✓</span> : null}
                </li>
              );
            }) : <li class="field-help">{t.noTargets}</li>}
          </ul>
        </div>
      ) : null}
    </div>
  );
}

interface GroupCommentTextProps {
  draft: CommentDraft | undefined;
  fresh: () => CommentDraft;
  detail: Detail;
  writable: boolean;
  disabled: boolean;
  taskFeedback: boolean;
  areaRef: RefObject<HTMLTextAreaElement>;
  onKeep: (draft: CommentDraft) => void;
  onPost: () => void;
  // The notices between the text and the footer.
  children: ComponentChildren;
}

// The composer's text, its footer and Post button hold the draft's body they show, so a key
// renders them alone and never the screen; the screen's store keeps the draft as it is typed.
function GroupCommentText(props: GroupCommentTextProps) {
  const [draft, setDraft] = useLocalDraft(props.draft, (next) => {
    if (next) props.onKeep(next);
  });
  const body = draft?.body ?? "";
  const tooLong = utf8Length(normaliseLineEnds(body)) > commentLimit;
  const canPost = postable(draft, props.detail, props.writable);
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <>
      <span class="field-box" ref={box}>
        <textarea ref={props.areaRef} rows={4} aria-label={t.label} placeholder={t.placeholder} value={body}
          disabled={props.disabled}
          onInput={(event) => setDraft({ ...(draft ?? props.fresh()), body: event.currentTarget.value })}
          onKeyDown={(event) => {
            if (isShortcut(event, "Enter")) {
              event.preventDefault();
              if (canPost) props.onPost();
            }
          }} />
      </span>
      {props.children}
      <div class="composer-footer">
        {tooLong ? <p class="field-error" role="alert">{t.tooLong}</p> : (
          <p class="field-help">
            {props.taskFeedback ? t.taskFeedback : t.shared} <kbd>Ctrl</kbd> <kbd>↵</kbd>
          </p>
        )}
        <button type="submit" class="button primary" aria-keyshortcuts={shortcutAnnouncement("Enter")} disabled={!canPost}>
          {t.post}
        </button>
      </div>
    </>
  );
}
