// The invitation notice beside the application frame: it follows the native invitation inbox,
// shows the inbox's notice, tells that an invitation arrived, and opens the Workspace invitation
// dialog for the front invitation once nothing else holds the page: the inbox is ready, the
// runner is idle and no other dialog is open. The page is watched for dialogs opening and
// closing, so the test repeats on every change rather than on a timer. While another dialog is
// open the notice's lines are drawn inside it, above its backdrop.
import { createPortal } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";

import { failureText } from "../core/failures";
import { events, type Native } from "../core/native";
import { Scope } from "../core/scoped";
import { useTopDialog } from "../core/top_dialog";
import type { ClientView } from "../core/view";
import { InvitationDialog } from "./invitation_dialog";
import { inboxOf, type InboxView } from "./model";
import { noticeTexts as t } from "./texts";

export interface InvitationNoticeProps {
  native: Native;
  busy: boolean;
  view: ClientView;
  // A join succeeded: the root reads the view again.
  onJoined: () => void;
}

const otherDialogOpen = () => document.querySelector("dialog[open]") !== null;

export function InvitationNotice(props: InvitationNoticeProps) {
  const { native } = props;
  const [inbox, setInbox] = useState<InboxView | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  // The circumstances (front invitation, readiness, busy flag) under which the dialog was last
  // let through; any change of them holds it back until the page is tested again.
  const [granted, setGranted] = useState(0);
  const epoch = useRef({ circumstances: "", count: 0 });
  const topDialog = useTopDialog();
  const counter = useRef(0);
  const scope = useRef<Scope | null>(null);
  if (!scope.current) scope.current = new Scope();

  // Reads the inbox, applied only when no event came while the read was on its way.
  const readInbox = async (): Promise<"applied" | "superseded" | "gone" | { failure: unknown }> => {
    const noted = counter.current;
    const reply = await scope.current!.call<unknown>(native, "pending_invitation");
    if (!reply.current) return "gone";
    if ("failure" in reply) return { failure: reply.failure };
    if (counter.current !== noted) return "superseded";
    setInbox(inboxOf(reply.value));
    return "applied";
  };

  useEffect(() => {
    const own = scope.current!;
    if (!native.available) return () => own.close();
    void (async () => {
      try {
        const placed = await own.subscribe<unknown>(native, events.invitation, (payload) => {
          counter.current += 1;
          setInbox(inboxOf(payload));
        });
        if (!placed) return;
      } catch {
        if (!own.isClosed) setLocalError(t.loadFailed);
        return;
      }
      const outcome = await readInbox();
      if (typeof outcome === "object") setLocalError(t.loadFailed);
    })();
    return () => own.close();
  }, []);

  const front = inbox?.invitation ?? null;
  const frontId = front?.request_id ?? null;
  const ready = inbox?.ready ?? false;

  const circumstances = JSON.stringify([frontId, ready, props.busy]);
  if (epoch.current.circumstances !== circumstances) {
    epoch.current = { circumstances, count: epoch.current.count + 1 };
  }
  const current = epoch.current.count;

  // Whenever the front invitation, the inbox's readiness or the runner's busy flag changes, the
  // dialog waits again until nothing else holds the page.
  useEffect(() => {
    if (frontId === null || !ready || props.busy) return;
    const test = () => {
      if (otherDialogOpen()) return false;
      setGranted(current);
      return true;
    };
    if (test()) return;
    const observer = new MutationObserver(() => {
      if (test()) observer.disconnect();
    });
    observer.observe(document.documentElement, {
      subtree: true, childList: true, attributes: true, attributeFilter: ["open"],
    });
    return () => observer.disconnect();
  }, [circumstances]);

  const dismiss = async (requestId: string | null) => {
    try {
      await native.invoke("dismiss_invitation", { requestId });
      if (scope.current!.isClosed) return;
      const outcome = await readInbox();
      if (outcome === "gone") return;
      if (typeof outcome === "object") {
        setLocalError(failureText(outcome.failure, "invitationCheck"));
        return;
      }
      setLocalError(null);
    } catch (failure) {
      if (!scope.current!.isClosed) setLocalError(failureText(failure, "invitationCheck"));
    }
  };

  if (!native.available) return null;
  const alert = localError ?? inbox?.notice ?? null;
  const dialogShown = front !== null && ready && !props.busy && granted === current;

  const lines = alert || (front !== null && !dialogShown) ? (
    <>
      {alert ? (
        <div class="banner error" role="alert">
          <span>{alert}</span>
          <button type="button" class="button" onClick={() => {
            setLocalError(null);
            void dismiss(null);
          }}>{t.dismiss}</button>
        </div>
      ) : null}
      {front !== null && !dialogShown ? (
        <div class="banner" role="status">
          {t.received}{ready ? t.finishDialog : t.restoring}
        </div>
      ) : null}
    </>
  ) : null;

  return (
    <div class="invitation-notice">
      {lines && topDialog ? createPortal(<div class="dialog-notices">{lines}</div>, topDialog) : lines}
      {front !== null && dialogShown ? (
        <InvitationDialog key={front.request_id} native={native} view={props.view} invitation={front}
          onDismiss={() => void dismiss(front.request_id)} onJoined={props.onJoined} />
      ) : null}
    </div>
  );
}
