// The interface's one modal dialog: a native <dialog> shown as modal, labelled by its heading,
// with a "Close dialog" button and an error line. While shown it follows `open`; when `open`
// turns false it plays its closing, closes and reports `onClosed`, and focus goes back to the
// element that opened it on the next frame.
import type { ComponentChildren } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";

import { firstFocusable, focusIsNowhere, nextFrame } from "./focus";
import { entrance, exit, motion } from "./motion";

export interface DialogMotion {
  duration: number;  // ms
  offset: number;    // px lower at the start
  scale: number;     // at the start
}

// The dialogs' openings, each the shared dialog with its own timing and offset.
export const dialogMotions = {
  standard: { duration: 220, offset: 8, scale: 0.995 },
  agentSetup: { duration: 170, offset: 7, scale: 0.99 },
  group: { duration: 170, offset: 5, scale: 0.99 },
  reviewAction: { duration: 170, offset: 6, scale: 0.99 },
  sharingSetup: { duration: 220, offset: 6, scale: 0.99 },
  invitation: { duration: 190, offset: 8, scale: 0.985 },
  imageViewer: { duration: 180, offset: 5, scale: 0.995 },
} as const satisfies Record<string, DialogMotion>;

export const closingDuration = 160;
// Closes the dialog if the closing's end is never reported.
export const closingFallback = 280;

export interface DialogProps {
  open: boolean;
  title: string;
  // Escape, a click outside the box or the close button, only while dismissible.
  onDismiss: () => void;
  onClosed?: (() => void) | undefined;
  dismissible?: boolean | undefined;
  error?: string | null | undefined;
  // A selector of the element inside the dialog that takes the first focus.
  initialFocus?: string | undefined;
  motion?: DialogMotion | undefined;
  // Asked on the frame after closing; false keeps focus where it is (another element is about
  // to take it).
  restoreFocus?: (() => boolean) | undefined;
  class?: string | undefined;
  // The close button's name and a line above the heading, when a dialog has its own.
  closeLabel?: string | undefined;
  eyebrow?: string | undefined;
  // The dialog's own name where its heading shows something else.
  label?: string | undefined;
  children?: ComponentChildren;
  actions?: ComponentChildren;
}

export function Dialog(props: DialogProps) {
  const element = useRef<HTMLDialogElement>(null);
  const opener = useRef<Element | null>(null);
  const shown = useRef(false);
  const [closing, setClosing] = useState(false);
  const closingRef = useRef(false);
  const fallbackTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const headingId = useId();
  const dismissible = props.dismissible ?? true;
  const latest = useRef(props);
  latest.current = props;

  useLayoutEffect(() => {
    const dialog = element.current!;
    if (props.open && !shown.current) {
      shown.current = true;
      opener.current = document.activeElement;
      if (!dialog.open) dialog.showModal();
      const named = props.initialFocus ? dialog.querySelector<HTMLElement>(props.initialFocus) : null;
      (named ?? firstFocusable(dialog))?.focus();
      const m = props.motion ?? dialogMotions.standard;
      motion().animate(dialog, [
        { opacity: 0, transform: `translateY(${m.offset}px) scale(${m.scale})` },
        { opacity: 1, transform: "none" },
      ], { duration: m.duration, easing: entrance });
      return;
    }
    if (!props.open && shown.current && !closingRef.current) {
      closingRef.current = true;
      setClosing(true);
      let finished = false;
      const finish = () => {
        if (finished) return;
        finished = true;
        clearTimeout(fallbackTimer.current);
        fallbackTimer.current = undefined;
        closeNow(dialog);
      };
      const m = props.motion ?? dialogMotions.standard;
      const animation = motion().animate(dialog, [
        { opacity: 1, transform: "none" },
        { opacity: 0, transform: `translateY(4px) scale(${m.scale})` },
      ], { duration: closingDuration, easing: exit, fill: "forwards" });
      if (!animation) {
        finish();
        return;
      }
      fallbackTimer.current = setTimeout(finish, closingFallback);
      animation.finished.then(finish, finish);
    }
  }, [props.open]);

  function closeNow(dialog: HTMLDialogElement) {
    for (const running of dialog.getAnimations?.() ?? []) running.cancel();
    if (dialog.open) dialog.close();
    shown.current = false;
    closingRef.current = false;
    setClosing(false);
    const back = opener.current;
    opener.current = null;
    latest.current.onClosed?.();
    nextFrame(() => {
      if (document.querySelector("dialog[open]")) return;
      if (latest.current.restoreFocus && !latest.current.restoreFocus()) return;
      // Focus placed elsewhere meanwhile (a field opened while the dialog was closing) stays.
      if (!focusIsNowhere() && !dialog.contains(document.activeElement)) return;
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    });
  }

  // Leaving the page while shown: close without a closing, and leave no timer behind.
  useEffect(() => () => {
    clearTimeout(fallbackTimer.current);
    const dialog = element.current;
    if (dialog?.open) dialog.close();
  }, []);

  const onCancel = (event: Event) => {
    event.preventDefault();
    if (dismissible && !closingRef.current) latest.current.onDismiss();
  };

  const onClick = (event: MouseEvent) => {
    const dialog = element.current!;
    if (closingRef.current) {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (event.target !== dialog || !dismissible) return;
    const box = dialog.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX <= box.right &&
      event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) latest.current.onDismiss();
  };

  const swallowWhileClosing = (event: Event) => {
    if (!closingRef.current) return;
    event.preventDefault();
    event.stopPropagation();
  };

  return (
    <dialog
      ref={element}
      class={["dialog", props.class].filter(Boolean).join(" ")}
      aria-labelledby={props.label ? undefined : headingId}
      aria-label={props.label}
      data-closing={closing ? "true" : undefined}
      onCancel={onCancel}
      onClickCapture={onClick}
      onSubmitCapture={swallowWhileClosing}
    >
      <header class="dialog-header">
        {props.eyebrow ? (
          <div>
            <p class="section-eyebrow">{props.eyebrow}</p>
            <h2 id={headingId} class="dialog-title">{props.title}</h2>
          </div>
        ) : <h2 id={headingId} class="dialog-title">{props.title}</h2>}
        <button type="button" class="icon-button" aria-label={props.closeLabel ?? "Close dialog"}
          disabled={!dismissible} onClick={() => {
            if (dismissible && !closingRef.current) latest.current.onDismiss();
          }}>
          <svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 6l12 12M18 6L6 18" /></svg>
        </button>
      </header>
      <div class="dialog-body">
        {props.error ? <p class="error-line" role="alert">{props.error}</p> : null}
        {props.children}
        {props.actions ? <div class="dialog-actions">{props.actions}</div> : null}
      </div>
    </dialog>
  );
}
