// The review action dialog that requests, decisions and thread resolutions share: the shared
// modal with its own eyebrow, close name and rise. Its first enabled control takes focus, else
// its body; a control that appears while focus still sits on the body takes it then.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

import { Dialog, dialogMotions } from "../core/dialog";
import { requestTexts } from "./request_texts";

const controls = "textarea:not([disabled]), input:not([disabled]), select:not([disabled]), button:not([disabled])";

export interface ReviewDialogProps {
  open: boolean;
  title: string;
  onDismiss: () => void;
  onClosed?: () => void;
  // The control that opened it; clicking a button does not focus it in every web view.
  opener?: HTMLElement | null | undefined;
  children?: ComponentChildren;
}

export function ReviewDialog(props: ReviewDialogProps) {
  const body = useRef<HTMLDivElement>(null);
  const wasOpen = useRef(false);
  const opener = useRef<Element | null>(null);
  // Opened again while its closing still plays, the dialog opens once that closing ended.
  const shown = useRef(false);
  const closing = useRef(false);
  const [, rerender] = useState(0);
  if (props.open && !closing.current) shown.current = true;
  // Where focus sat when the closing began: closing the native dialog moves it by itself.
  const focusAtClose = useRef<Element | null>(null);
  if (!props.open && shown.current) {
    shown.current = false;
    closing.current = true;
    focusAtClose.current = typeof document !== "undefined" ? document.activeElement : null;
  }
  const open = shown.current;

  useLayoutEffect(() => {
    const element = body.current;
    if (!open || !element) {
      wasOpen.current = false;
      return;
    }
    const first = element.querySelector<HTMLElement>(controls);
    if (!wasOpen.current) {
      wasOpen.current = true;
      (first ?? element).focus();
      return;
    }
    if (first && document.activeElement === element) first.focus();
  });

  // Each opening takes its own opener.
  const requested = useRef(false);
  if (props.open && !requested.current) {
    opener.current = props.opener ?? (typeof document !== "undefined" ? document.activeElement : null);
  }
  requested.current = props.open;

  // Back to the opener only when focus sat on the body, inside the dialog, on the opener or on a
  // removed element; the opener is focused here, so the shared dialog leaves focus alone.
  const restoreFocus = () => {
    const back = opener.current;
    opener.current = null;
    const active = focusAtClose.current;
    focusAtClose.current = null;
    if (!(back instanceof HTMLElement) || !back.isConnected || back.closest("[hidden]")) return false;
    const inside = !!active && !!body.current?.closest("dialog")?.contains(active);
    const nowhere = !active || active === document.body || active === document.documentElement;
    if (nowhere || inside || active === back || !active.isConnected) back.focus();
    return false;
  };

  return (
    <Dialog open={open} title={props.title} eyebrow={requestTexts.eyebrow} closeLabel={requestTexts.close}
      motion={dialogMotions.reviewAction} class="review-dialog" onDismiss={props.onDismiss}
      onClosed={() => {
        closing.current = false;
        props.onClosed?.();
        rerender((n) => n + 1);
      }} restoreFocus={restoreFocus}>
      <div class="review-dialog-body" tabIndex={-1} ref={body}>{props.children}</div>
    </Dialog>
  );
}
