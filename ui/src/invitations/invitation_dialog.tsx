// The Workspace invitation dialog: one per invitation request id. It checks the invitation with
// the native side, shows where this computer stands towards it, and joins its workspace under the
// name the user gives this computer. The invitation's code never reaches the page: the request id
// stands for it.
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";

import { dialogMotions } from "../core/dialog";
import { failureText } from "../core/failures";
import { useLocalDraft } from "../core/local_draft";
import { shortDateTime } from "../core/dates";
import { entrance, motion } from "../core/motion";
import type { Native } from "../core/native";
import type { ClientView } from "../core/view";
import { previewOf, standing, type InvitationView, type PreviewView } from "./model";
import { deviceNameLimit, dialogTexts as t } from "./texts";

export interface InvitationDialogProps {
  native: Native;
  view: ClientView;
  invitation: InvitationView;
  // Dismisses the invitation (with its request id).
  onDismiss: () => void;
  // The join succeeded; the root reads the view again.
  onJoined: () => void;
}

export function InvitationDialog(props: InvitationDialogProps) {
  const { native, view, invitation } = props;
  const requestId = invitation.request_id;
  const [preview, setPreview] = useState<PreviewView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(true);
  const [joining, setJoining] = useState(false);
  // The name as the dialog last gave it to its field (always a new record), and as typed since:
  // a key renders the field alone, and the dialog again only when the name turns blank or not.
  const [givenName, setDeviceName] = useState(() => ({ name: t.defaultDevice as string }));
  const typedName = useRef(givenName);
  const [, blanknessChanged] = useState(0);
  const [checks, setChecks] = useState(0);
  const alive = useRef(true);
  const joiningRef = useRef(false);
  const element = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const latest = useRef(props);
  latest.current = props;
  const ids = useId();

  // Opened as a modal with focus on its close button; gone, it gives focus back to the element
  // that had it, when that is still on the page.
  useLayoutEffect(() => {
    const dialog = element.current!;
    const opener = document.activeElement;
    alive.current = true;
    if (!dialog.open) dialog.showModal();
    closeButton.current?.focus();
    const m = dialogMotions.invitation;
    motion().animate(dialog, [
      { opacity: 0, transform: `translateY(${m.offset}px) scale(${m.scale})` },
      { opacity: 1, transform: "none" },
    ], { duration: m.duration, easing: entrance });
    return () => {
      alive.current = false;
      for (const running of dialog.getAnimations?.() ?? []) running.cancel();
      if (dialog.open) dialog.close();
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, []);

  const keep = (reply: PreviewView) => {
    setPreview(reply);
    if (reply.device_name !== null) {
      const given = { name: reply.device_name };
      typedName.current = given;
      setDeviceName(given);
    }
  };

  useEffect(() => {
    setChecking(true);
    setError(null);
    setPreview(null);
    void (async () => {
      try {
        const reply = await native.invoke<unknown>("preview_invitation", { requestId });
        if (alive.current) keep(previewOf(reply));
      } catch (failure) {
        if (alive.current) setError(failureText(failure, "invitationCheck"));
      } finally {
        if (alive.current) setChecking(false);
      }
    })();
  }, [checks]);

  const state = standing(view, preview);
  const trimmed = typedName.current.name.trim();
  const recovery = preview?.recovery === true;

  const join = async () => {
    const trimmed = typedName.current.name.trim();
    if (joiningRef.current || !state.canJoin || trimmed === "" || checking) return;
    joiningRef.current = true;
    setJoining(true);
    setError(null);
    try {
      await native.invoke("join_invitation", { requestId, deviceName: trimmed });
      if (alive.current) latest.current.onJoined();
    } catch (failure) {
      if (!alive.current) return;
      setError(failureText(failure, "invitationCheck"));
      setPreview(null);
      setChecking(true);
      setJoining(false);
      joiningRef.current = false;
      try {
        const reply = await native.invoke<unknown>("preview_invitation", { requestId });
        if (alive.current) keep(previewOf(reply));
      } catch {
        // The join's sentence stays; "Check again" asks once more.
      } finally {
        if (alive.current) setChecking(false);
      }
    } finally {
      joiningRef.current = false;
      if (alive.current) setJoining(false);
    }
  };

  const dismiss = () => {
    if (!joiningRef.current) latest.current.onDismiss();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    dismiss();
  };
  const onCancel = (event: Event) => {
    event.preventDefault();
    dismiss();
  };

  const viewName = typeof view.workspace_name === "string" && view.workspace_name !== "" ? view.workspace_name : null;
  const title = state.alreadyHere ? t.alreadyHereTitle
    : recovery ? t.recoveryTitle
    : preview?.preview?.workspace_name || t.fallbackTitle;
  const description = state.alreadyHere ? t.alreadyHere
    : state.current !== null ? t.currentStays : t.bringWork;
  const otherWorkspace = state.current !== null && !state.alreadyHere;
  const showCheckAgain = !state.alreadyHere && !checking && (state.current === null || preview?.preview == null);

  return (
    <dialog ref={element} class="dialog invitation-dialog" aria-labelledby={`${ids}-title`}
      aria-describedby={`${ids}-description`} onCancel={onCancel} onKeyDown={onKeyDown}>
      <div class="invitation-top">
        <span class="invitation-brand">
          <img src="/assets/brand/logo-mark-dark.svg" alt="" width={20} height={20} />
          <span>{t.brand}</span>
        </span>
        <button type="button" ref={closeButton} class="icon-button" aria-label={t.close} disabled={joining}
          onClick={dismiss}>×</button>
      </div>
      <div class="dialog-body">
        <p class="section-eyebrow">{t.eyebrow}</p>
        <h2 id={`${ids}-title`} class="dialog-title">{title}</h2>
        <p id={`${ids}-description`} class="dialog-text">{description}</p>
        <p class="invitation-server">
          <span class="field-label">{t.server}</span> <span class="mono">{invitation.server_url}</span>
        </p>
        {checking ? <p role="status">{t.checking}</p> : (
          <>
            {preview?.preview ? (
              <p class="dialog-text">
                <span>{t.member}</span> · <span>{t.expires}{shortDateTime(preview.preview.expires_at) ?? preview.preview.expires_at}</span>
              </p>
            ) : null}
            {recovery ? <p class="dialog-text">{t.recovery}</p> : null}
            {otherWorkspace ? (
              <p class="dialog-text">
                {viewName !== null ? `${t.connectedTo}${viewName}. ` : t.savedWorkspace}{t.changeWorkspaces}
              </p>
            ) : null}
            {!state.canJoin && state.current === null && preview?.error ? (
              <p class="error-line" role="alert">{preview.error}</p>
            ) : null}
            {state.canJoin ? (
              <>
                <DeviceNameField given={givenName} describedBy={`${ids}-note`} disabled={joining || recovery}
                  onName={(typed) => {
                    const wasBlank = typedName.current.name.trim() === "";
                    typedName.current = typed;
                    if ((typed.name.trim() === "") !== wasBlank) blanknessChanged((n) => n + 1);
                  }} />
                <p class="field-help" id={`${ids}-note`}>{t.deviceNote}</p>
              </>
            ) : null}
          </>
        )}
        {error ? <p class="error-line" role="alert">{error}</p> : null}
        <div class="dialog-actions">
          <button type="button" class="button" disabled={joining} onClick={dismiss}>
            {state.alreadyHere ? t.back : t.notNow}
          </button>
          {state.canJoin ? (
            <button type="button" class="button primary" disabled={checking || joining || trimmed === ""}
              onClick={() => void join()}>
              {joining ? t.joining : recovery ? t.recover : t.join} <span aria-hidden="true">↗</span>
            </button>
          ) : showCheckAgain ? (
            <button type="button" class="button" onClick={() => setChecks((count) => count + 1)}>{t.checkAgain}</button>
          ) : null}
        </div>
      </div>
    </dialog>
  );
}

// The device name field holds the name it shows, so a key renders the field alone.
function DeviceNameField(props: {
  given: { name: string }; describedBy: string; disabled: boolean; onName: (typed: { name: string }) => void;
}) {
  const [typed, setTyped] = useLocalDraft(props.given, props.onName);
  return (
    <label class="field">
      <span class="field-label">{t.deviceName}</span>
      <input type="text" name="invitation-device" maxLength={deviceNameLimit} autocomplete="off"
        aria-describedby={props.describedBy} value={typed.name} disabled={props.disabled}
        onInput={(e) => setTyped({ name: e.currentTarget.value })} />
    </label>
  );
}
