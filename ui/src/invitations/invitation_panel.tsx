// The owner's invitation panel at the top of the Workspace connection dialog: create one
// invitation at a time, share its link or code, list and revoke. The code and the link live only
// in this component's memory; the native side keeps a draft of the invitation being shared until
// the panel says the share is over ("Done sharing", revoking it, or the panel going away).
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { nextFrame } from "../core/focus";
import { shortDateTime } from "../core/dates";
import { shortId } from "../core/labels";
import type { Native } from "../core/native";
import { failureSentence, invitesOf, sharedOf, type InviteRecord, type SharedInvite } from "./model";
import { copyRefused, panelTexts as t } from "./texts";

export interface InvitationPanelProps {
  native: Native;
  // The view's connection is "online".
  online: boolean;
  // The host's busy flag.
  disabled: boolean;
  // Told when a creation or a revocation starts (true) and ends (false).
  onMutation: (inFlight: boolean) => void;
}

// Focus takes the whole text, so the user can copy it by hand.
const selectAll = (event: Event) => (event.currentTarget as HTMLInputElement).select();

export function InvitationPanel(props: InvitationPanelProps) {
  const { native } = props;
  const [invites, setInvites] = useState<InviteRecord[]>([]);
  const [shared, setShared] = useState<SharedInvite | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [codeShown, setCodeShown] = useState(false);
  // The invitation whose share the native side holds for this panel.
  const held = useRef<string | null>(null);
  const alive = useRef(true);
  const running = useRef(true);
  const mutating = useRef(false);
  const latest = useRef(props);
  latest.current = props;
  const createButton = useRef<HTMLButtonElement>(null);
  const sharedField = useRef<HTMLInputElement>(null);

  const clearShare = (inviteId: string) => native.invoke("clear_invite_share", { inviteId });

  useEffect(() => {
    alive.current = true;
    void (async () => {
      try {
        const reply = await native.invoke<unknown>("list_workspace_invites");
        if (alive.current) setInvites(invitesOf(reply));
      } catch (failure) {
        if (alive.current) setError(failureSentence(failure, t.loadFailed));
      } finally {
        running.current = false;
        if (alive.current) setLoading(false);
      }
    })();
    return () => {
      alive.current = false;
      if (mutating.current) {
        mutating.current = false;
        latest.current.onMutation(false);
      }
      const id = held.current;
      held.current = null;
      if (id) clearShare(id).catch(() => {});
    };
  }, []);

  // A shared invitation just shown takes focus in its field.
  const sharedKey = shared?.invite_id ?? null;
  useLayoutEffect(() => {
    if (sharedKey) sharedField.current?.focus();
  }, [sharedKey]);

  const blocked = loading || props.disabled || !props.online;

  const run = async (mutation: boolean, body: () => Promise<void>) => {
    const now = latest.current;
    if (running.current || now.disabled || !now.online) return;
    running.current = true;
    setLoading(true);
    setError(null);
    if (mutation) {
      mutating.current = true;
      now.onMutation(true);
    }
    try {
      await body();
    } catch (failure) {
      if (alive.current) setError(failureSentence(failure, t.actionFailed));
    } finally {
      running.current = false;
      if (mutation && mutating.current) {
        mutating.current = false;
        latest.current.onMutation(false);
      }
      if (alive.current) setLoading(false);
    }
  };

  const focusCreate = () => nextFrame(() => createButton.current?.focus());

  const create = () => run(true, async () => {
    const reply = await native.invoke<unknown>("create_workspace_invite");
    const made = sharedOf(reply);
    if (!alive.current) {
      // The panel went away while the service answered: nobody will share this one.
      if (made) clearShare(made.invite_id).catch(() => {});
      return;
    }
    if (!made) throw new Error("unreadable invitation");
    held.current = made.invite_id;
    setShared(made);
    setCopied(false);
    setCodeShown(false);
    const list = await native.invoke<unknown>("list_workspace_invites");
    if (alive.current) setInvites(invitesOf(list));
  });

  const refresh = () => run(false, async () => {
    const list = await native.invoke<unknown>("list_workspace_invites");
    if (alive.current) setInvites(invitesOf(list));
  });

  const revoke = (inviteId: string) => run(true, async () => {
    const reply = await native.invoke<unknown>("revoke_workspace_invite", { inviteId });
    if (!alive.current) return;
    setInvites(invitesOf(reply));
    if (held.current === inviteId) {
      held.current = null;
      setShared(null);
      setCopied(false);
      clearShare(inviteId).catch(() => {});
    }
    focusCreate();
  });

  const doneSharing = async () => {
    const id = held.current;
    held.current = null;
    setShared(null);
    setCopied(false);
    focusCreate();
    if (!id) return;
    try {
      await clearShare(id);
    } catch {
      if (alive.current) setError(t.clearFailed);
    }
  };

  const copy = async () => {
    if (!shared) return;
    const kind = shared.share_url ? "link" : "code";
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(shared.share_url ?? shared.code);
      if (alive.current) setCopied(true);
    } catch {
      if (!alive.current) return;
      sharedField.current?.focus();
      sharedField.current?.select();
      setError(copyRefused(kind));
    }
  };

  const link = shared?.share_url ?? null;

  return (
    <section class="invitation-panel" aria-labelledby="invitation-panel-heading" aria-busy={loading ? "true" : "false"}>
      <h3 id="invitation-panel-heading" class="invitation-heading">{t.heading}</h3>
      <p class="dialog-text">{t.intro}</p>
      {error ? <p class="error-line" role="alert">{error}</p> : null}
      {shared ? (
        <div class="invitation-share">
          <label class="field">
            <span class="field-label">{link ? t.linkLabel : t.codeLabel}</span>
            <input ref={sharedField} type="text" class="mono" readOnly spellcheck={false} autocomplete="off"
              value={link ?? shared.code} onFocus={selectAll} />
          </label>
          <p class="field-help">
            {link ? t.linkText : t.codeText}{t.expires}{shortDateTime(shared.expires_at) ?? shared.expires_at}.
          </p>
          <div class="invitation-actions">
            <button type="button" class="button primary" onClick={() => void copy()}>
              {copied ? t.copied : link ? t.copyLink : t.copyCode}
            </button>
            <button type="button" class="button" disabled={loading || props.disabled}
              onClick={() => void doneSharing()}>{t.doneSharing}</button>
          </div>
          {link ? (
            <details class="invitation-code" open={codeShown} onToggle={(e) => setCodeShown(e.currentTarget.open)}>
              <summary>{t.useCode}</summary>
              {codeShown ? (
                <>
                  <p class="field-help">{t.olderApp}</p>
                  <label class="field">
                    <span class="field-label">{t.codeLabel}</span>
                    <input type="text" class="mono" readOnly spellcheck={false} autocomplete="off"
                      value={shared.code} onFocus={selectAll} />
                  </label>
                </>
              ) : null}
            </details>
          ) : null}
          <p class="visually-hidden" role="status">{copied ? t.copiedStatus : ""}</p>
        </div>
      ) : (
        <div class="invitation-actions">
          <button type="button" class="button primary" ref={createButton} disabled={blocked}
            onClick={() => void create()}>{loading ? t.loading : t.create}</button>
          <button type="button" class="text-button" disabled={blocked}
            onClick={() => void refresh()}>{t.refresh}</button>
        </div>
      )}
      {!props.online ? <p class="field-help">{t.offline}</p> : null}
      {!loading && invites.length === 0 ? <p class="field-help">{t.empty}</p> : null}
      {invites.length > 0 ? (
        <ul class="invitation-list" aria-label={t.recent}>
          {invites.map((invite) => {
            const active = invite.state === "active";
            return (
              <li key={invite.invite_id} class="invitation-row">
                <span class="invitation-state">{invite.state}</span>
                <span class="mono">{shortId(invite.invite_id)} ·</span>
                <span>{active ? t.expiresLabel : t.createdLabel} {shortDateTime(active ? invite.expires_at : invite.created_at) ?? (active ? invite.expires_at : invite.created_at)}</span>
                {active ? (
                  <button type="button" class="text-button" aria-label={`Revoke invitation ${shortId(invite.invite_id)}`}
                    disabled={blocked} onClick={() => void revoke(invite.invite_id)}>{t.revoke}</button>
                ) : null}
              </li>
            );
          })}
        </ul>
      ) : null}
    </section>
  );
}
