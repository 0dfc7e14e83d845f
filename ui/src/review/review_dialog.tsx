// The review action dialog that requests, decisions and thread resolutions share: the shared
// modal with its own eyebrow, close name and rise. Its first enabled control takes focus, else
// its body; a control that appears while focus still sits on the body takes it then.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

import { Dialog, dialogMotions } from "../core/dialog";
import { focusIsNowhere } from "../core/focus";
import { requestTexts } from "./request_texts";

const controls = "textarea:not([disabled]), input:not([disabled]), select:not([disabled]), button:not([disabled])";

export interface ReviewDialogProps {
  open: boolean;
  title: string;
  onDismiss: () => void;
  onClosed?: () => void;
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
  if (!props.open && shown.current) {
    shown.current = false;
    closing.current = true;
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

  if (props.open && !opener.current) opener.current = typeof document !== "undefined" ? document.activeElement : null;

  // Back to the opener only when focus sits on the body, on the opener or on a removed element.
  const restoreFocus = () => {
    const back = opener.current;
    opener.current = null;
    const active = document.activeElement;
    if (!(back instanceof HTMLElement) || !back.isConnected || back.closest("[hidden]")) return false;
    return focusIsNowhere() || active === back || !!(active && !active.isConnected);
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
