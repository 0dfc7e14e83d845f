// The code sharing setup dialog: one shared repository identity, one exact local worktree of
// this computer, a fixed base and a publication mode, enabled only after a local preview that
// shares nothing. Opened by the code review panel for the owner or assignee who may act; the
// panel lends it its submission (for registrations) and its "Saved workspace registrations"
// block, and reloads when sharing was enabled.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { Dialog, dialogMotions } from "../core/dialog";
import { failureText } from "../core/failures";
import { HeldInput } from "../core/held_field";
import { newOperationId, shortId } from "../core/labels";
import type { Native } from "../core/native";
import type { ProfileIdentity } from "../core/profile";
import { useRefState } from "../core/ref_state";
import {
  chooseRepository, offeredWorktrees, previewFiles, registrationReady, sourcesOf, type Choices, type Preview,
  type RegisteredRepository, type SavedOperation, type SourcesReply,
} from "./model";
import { sharingTexts as t } from "./texts";

export interface RegistrationRequest {
  kind: "register_repository";
  key: string;
  name: string;
}

export interface CodeSharingDialogProps {
  native: Native;
  open: boolean;
  profile: ProfileIdentity;
  taskId: string;
  // The holder may write: the panel may act.
  canWrite: boolean;
  // The panel's submission of a review mutation under its operation id; null when nothing ran.
  submit: (request: RegistrationRequest, operationId: string) => Promise<SavedOperation | null>;
  // The panel's "Saved workspace registrations" block, given the dialog's "use" action.
  savedRegistrations?: ((use: (operation: SavedOperation) => void, busy: boolean) => ComponentChildren) | undefined;
  onEnabled: () => void;
  onClose: () => void;
  onClosed?: (() => void) | undefined;
}

const startChoices: Choices = { repositoryId: "", worktreeId: "", base: "HEAD", mode: "commit" };

export function CodeSharingDialog(props: CodeSharingDialogProps) {
  const { native, profile, taskId } = props;
  const [repositories, setRepositories] = useState<RegisteredRepository[]>([]);
  const [reply, setReply] = useState<SourcesReply | null>(null);
  // The choices and the registration as typed: a key in a text field keeps its text here without a
  // render, and actions read them at the time they run.
  const [chosen, setChoices, keepChoices] = useRefState<Choices>(() => startChoices);
  const choices = chosen.current;
  const [formShown, setFormShown] = useState(false);
  const [typed, , keepTyped] = useRefState(() => ({ key: "", name: "" }));
  const [, renderTyped] = useState(0);
  const [operationId, setOperationId] = useState(newOperationId);
  const [locked, setLocked] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(() => () => {
    mounted.current = false;
  }, []);

  // Both reads at once; the repositories reply's own error or any failure shows in the line.
  useEffect(() => {
    void (async () => {
      const [query, sources] = await Promise.allSettled([
        native.invoke<{ data?: { items?: unknown }; error?: string | null }>("review_query",
          { profile, query: { kind: "repositories" } }),
        native.invoke<SourcesReply>("review_sources", { profile, taskId }),
      ]);
      if (!mounted.current) return;
      const problems: string[] = [];
      if (query.status === "fulfilled") {
        const items = query.value?.data?.items;
        if (Array.isArray(items)) setRepositories(items as RegisteredRepository[]);
        if (query.value?.error) problems.push(query.value.error);
      } else {
        problems.push(failureText(query.reason, "draft"));
      }
      if (sources.status === "fulfilled" && sourcesOf(sources.value)) setReply(sources.value);
      else if (sources.status === "rejected") problems.push(failureText(sources.reason, "draft"));
      if (problems.length > 0) setError(problems.join(" "));
    })();
  }, []);

  const sources = reply?.sources ?? [];
  const worktrees = offeredWorktrees(reply);
  const fixedBase = choices.repositoryId !== "" && sources.some((s) => s.repository_id === choices.repositoryId);
  const chosenWorktree = worktrees.find((w) => w.worktree_id === choices.worktreeId) ?? null;

  const pickRepository = (repositoryId: string) => {
    setPreview(null);
    setChoices((now) => chooseRepository(now, repositoryId, sources));
  };

  // A confirmed registration: its repository joins the list at the end and is chosen.
  const useRegistration = (operation: SavedOperation) => {
    const id = operation.receipt?.repository_id;
    if (operation.state !== "confirmed" || typeof id !== "string") return;
    const request = (operation.request ?? {}) as Partial<RegistrationRequest>;
    const added: RegisteredRepository = {
      id, workspace_id: profile.workspace_id, key: String(request.key ?? ""), name: String(request.name ?? ""),
    };
    setRepositories((now) => [...now.filter((r) => r.id !== id), added]);
    pickRepository(id);
    setFormShown(false);
    setLocked(false);
    setOperationId(newOperationId());
    setError(null);
  };

  // A key renders the dialog only when it turns the registration ready or not, or when it drops
  // a preview of another base.
  const keepRegistration = (part: "key" | "name", text: string) => {
    const was = registrationReady(typed.current.key, typed.current.name);
    keepTyped({ [part]: text });
    if (registrationReady(typed.current.key, typed.current.name) !== was) renderTyped((n) => n + 1);
  };
  const keepBase = (base: string) => {
    keepChoices({ base });
    if (preview) setPreview(null);
  };

  const register = async () => {
    const { key, name } = typed.current;
    if (!props.canWrite || busy || locked || !registrationReady(key, name)) return;
    setBusy(true);
    setError(null);
    setLocked(true);
    const result = await props.submit({ kind: "register_repository", key, name }, operationId);
    if (!mounted.current) return;
    setBusy(false);
    if (result?.state === "confirmed" && typeof result.receipt?.repository_id === "string") {
      useRegistration(result);
      return;
    }
    setError(result?.error ?? t.registrationUnsettled);
    if (result?.state === "failed") {
      setLocked(false);
      setOperationId(newOperationId());
    }
  };

  const runPreview = async () => {
    const choices = chosen.current;
    if (busy || !choices.worktreeId || !choices.repositoryId) return;
    setBusy(true);
    setError(null);
    try {
      const value = await native.invoke<Preview>("preview_checkpoint", {
        profile, taskId, worktreeId: choices.worktreeId, baseRevision: choices.base, repositoryId: choices.repositoryId,
      });
      if (mounted.current) setPreview(value);
    } catch (failure) {
      if (!mounted.current) return;
      setPreview(null);
      setError(failureText(failure, "draft"));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const enable = async () => {
    const choices = chosen.current;
    if (!preview || !props.canWrite || busy) return;
    setBusy(true);
    setError(null);
    try {
      await native.invoke("save_review_source", {
        profile, taskId, repositoryId: choices.repositoryId, worktreeId: choices.worktreeId,
        baseRevision: preview.base_revision, mode: choices.mode, enabled: true,
        expectedIdentity: preview.identity_fingerprint,
      });
      if (!mounted.current) return;
      setBusy(false);
      props.onEnabled();
      props.onClose();
    } catch (failure) {
      if (!mounted.current) return;
      setBusy(false);
      setError(failureText(failure, "draft"));
    }
  };

  const files = preview ? previewFiles(preview) : [];

  return (
    <Dialog open={props.open} title={t.title} eyebrow={t.eyebrow} closeLabel={t.close} dismissible={!busy}
      onDismiss={props.onClose} onClosed={props.onClosed} initialFocus="select[data-sharing=repository]"
      motion={dialogMotions.sharingSetup} class="sharing-dialog"
      actions={
        <>
          <p class="sharing-footnote">{t.sharesNothing}<br />{t.enabledOnly}</p>
          <button type="button" class="button primary" disabled={!preview || !props.canWrite || busy}
            onClick={() => void enable()}>{choices.mode === "manual" ? t.enableManual : t.enableCommit}</button>
        </>
      }>
      <p class="dialog-text">{t.intro}</p>
      {props.savedRegistrations?.(useRegistration, busy)}

      <fieldset class="sharing-step">
        <legend>01</legend>
        <label>
          <span>{t.repository}</span>
          <select data-sharing="repository" value={choices.repositoryId} disabled={busy}
            onChange={(e) => pickRepository(e.currentTarget.value)}>
            <option value="">{t.chooseRepository}</option>
            {repositories.map((r) => <option key={r.id} value={r.id}>{r.name} · {r.key}</option>)}
          </select>
        </label>
        <button type="button" class="text-button" onClick={() => setFormShown((shown) => !shown)}>
          {formShown ? t.useExisting : t.registerToggle}
        </button>
        {formShown ? (
          <div class="sharing-register">
            <label>
              <span>{t.key}</span>
              <HeldInput given={typed.current} part="key" placeholder={t.keyPlaceholder} disabled={locked}
                onText={(text) => keepRegistration("key", text)} />
            </label>
            <label>
              <span>{t.name}</span>
              <HeldInput given={typed.current} part="name" placeholder={t.namePlaceholder} disabled={locked}
                onText={(text) => keepRegistration("name", text)} />
            </label>
            <button type="button" class="button"
              disabled={!props.canWrite || busy || locked || !registrationReady(typed.current.key, typed.current.name)}
              onClick={() => void register()}>{t.register}</button>
            <p class="sharing-note">{t.registerNote}</p>
          </div>
        ) : null}
      </fieldset>

      {/* Shown before a repository is chosen too, disabled, so the steps read 01, 02, 03. */}
      <fieldset class="sharing-step" disabled={choices.repositoryId === ""}>
        <legend>02</legend>
        <label>
          <span>{t.worktree}</span>
          <select value={choices.worktreeId} disabled={busy} onChange={(e) => {
            const worktreeId = e.currentTarget.value;
            setPreview(null);
            setChoices((now) => ({ ...now, worktreeId }));
          }}>
            <option value="">{t.chooseWorktree}</option>
            {worktrees.map((w) => (
              <option key={w.worktree_id} value={w.worktree_id}>
                {w.path} · {w.branch ?? "detached"} · {shortId(w.worktree_id)}
              </option>
            ))}
          </select>
        </label>
        {choices.repositoryId !== "" && worktrees.length === 0 ? <p class="sharing-note">{t.noWorktrees}</p> : null}
        {chosenWorktree ? (
          <div class="sharing-worktree">
            <p class="mono">{chosenWorktree.path}</p>
            <p class="mono">{t.worktreePrefix}{chosenWorktree.worktree_id}</p>
            <p class="sharing-note">{t.worktreePrivate}</p>
          </div>
        ) : null}
      </fieldset>

      <fieldset class="sharing-step">
        <legend>03</legend>
        <label>
          <span>{t.base}</span>
          <HeldInput given={choices} part="base" placeholder={t.basePlaceholder} readOnly={fixedBase} disabled={busy}
            onText={keepBase} />
        </label>
        <p class="sharing-note">{fixedBase ? t.baseFixed : t.baseNote}</p>
        <div role="radiogroup" aria-label={t.modes} class="sharing-modes">
          {([["commit", t.onCommit, t.onCommitNote], ["manual", t.manually, t.manuallyNote]] as const).map(([mode, label, note]) => (
            <label key={mode}>
              <input type="radio" name="sharing-mode" aria-label={label} checked={choices.mode === mode} disabled={busy}
                onChange={() => setChoices((now) => ({ ...now, mode }))} />
              <span>{label}</span>
              <span class="sharing-note">{note}</span>
            </label>
          ))}
        </div>
      </fieldset>

      <button type="button" class="button" disabled={busy || !choices.worktreeId || !choices.repositoryId}
        onClick={() => void runPreview()}>{busy ? t.preparing : t.preview}</button>

      {preview ? (
        <div class="sharing-preview">
          <p><strong>{t.previewHeading}{files.length}{t.changedFiles}</strong></p>
          <p class="mono">{shortId(preview.base_revision)} → {shortId(preview.head_revision)}</p>
          {files.length > 0 ? (
            <ul>
              {files.map((file, i) => (
                <li key={i} class="mono">
                  {file.new_path ?? file.old_path} {file.status}{file.binary ? " · binary" : ""}
                </li>
              ))}
            </ul>
          ) : <p>{t.noChanges}</p>}
          <p class="sharing-note">{t.previewNote}</p>
        </div>
      ) : null}
      {error ? <p class="error-line" role="alert">{error}</p> : null}
    </Dialog>
  );
}
