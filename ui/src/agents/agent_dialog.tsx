// The agent setup dialog: the connection's status, the setup prompt and terminal command to copy,
// and, while setting up, the conversation, the agent client and the worktrees to include.
import type { Ref, RefObject } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

import { Dialog, dialogMotions } from "../core/dialog";
import { arrive } from "../core/motion";
import type { Native } from "../core/native";
import type { ClientView, ConnectionsView, RepositoryView } from "../core/view";
import { useFieldBox } from "../core/field_box";
import { useLocalDraft } from "../core/local_draft";
import { SearchField } from "../core/search_field";
import type { Discovery, RepositoryEntry } from "../repositories/model";
import type { CopyKind, CopyOutcome } from "./agent_panel";
import type { AgentDraft } from "./drafts";
import {
  isLive, listedWorktrees, resumeIdLimit, toggleWorktree, worktreeLimit, type Connection, type Launch, type Mismatch,
  type Provider, type Scope,
} from "./model";
import { SessionPicker } from "./session_picker";
import type { Listed } from "./sessions";
import {
  agentTexts as t, clientName, confirmRepositories, connectionStates, copiedStatus, keepsHistory, manualCopy,
  mappingGuidance, moveCheckbox, movePauses, newConversation, receiptWord, resumeClosed, resumeConversation,
  revokesPrevious, selectRepositoriesNeeded, worktreeWord,
} from "./texts";

export interface DialogState {
  available: boolean;
  view: ClientView;
  connections: ConnectionsView;
  repositories: RepositoryView;
  current: Connection | null;
  launch: Launch | null;
  usable: boolean;
  hasConnection: boolean;
  setupShown: boolean;
  activationShown: boolean;
  prompt: string | null;
  copyKey: string | null;
  copy: CopyOutcome | null;
  promptShown: boolean;
  terminalShown: boolean;
  provider: Provider;
  selected: string[];
  worktrees: RepositoryEntry[];
  discovery: Discovery | null;
  sessionFolder: string | null;
  mismatch: Mismatch;
  unavailable: string[];
  move: Connection | null;
  moveConfirmed: boolean;
  gate: string | null;
  canPrepare: boolean;
  inFlight: boolean;
  actionError: string | null;
  connectionsLoading: boolean;
  connectionsError: string | null;
  worktreesLoading: boolean;
  refreshing: boolean;
  worktreeError: string | null;
  draft: AgentDraft;
  settingsOpen: boolean;
  visible: boolean;
  importedWorktrees: readonly string[];
  repositoryKeys: readonly string[];
}

export interface DialogActions {
  prepare(): void;
  disconnect(): void;
  retryLoading(): void;
  refreshWorktrees(): void;
  chooseSession(session: Listed): void;
  startNew(): void;
  toggleSettings(): void;
  openRepositories: (() => void) | undefined;
  updateDraft(change: Partial<AgentDraft>): void;
  keepDraft(change: Partial<AgentDraft>): void;
  showDraft(): void;
  // A key in the resume id, kept without a render of the panel unless it shows elsewhere.
  keepResumeId(resumeId: string): void;
  setSelected(ids: string[]): void;
  confirmMove(on: boolean): void;
  copy(kind: CopyKind, text: string | null | undefined, area: () => HTMLTextAreaElement | null): void;
  showPrompt(shown: boolean): void;
  showTerminal(shown: boolean): void;
}

export interface AgentDialogProps {
  open: boolean;
  boxRef: Ref<HTMLDivElement>;
  native: Native;
  scope: Scope;
  onClose(): void;
  onClosed(): void;
  onOpened(): void;
  onFocusLost(): void;
  state: DialogState;
  actions: DialogActions;
}

export function AgentDialog(props: AgentDialogProps) {
  const { state: s, actions: a, scope } = props;
  const scopeWord = scope.kind;
  const promptArea = useRef<HTMLTextAreaElement>(null);
  const commandArea = useRef<HTMLTextAreaElement>(null);
  const launchAreas = useRef<HTMLDivElement>(null);
  const focusInAreas = useRef(false);
  const opened = useRef(false);
  const statusCard = useRef<HTMLDivElement>(null);
  const statusShown = useRef(false);

  useLayoutEffect(() => {
    if (props.open && !opened.current) {
      opened.current = true;
      props.onOpened();
    } else if (!props.open) opened.current = false;
  }, [props.open]);

  // The status card arrives once when it first shows.
  useLayoutEffect(() => {
    const shown = !!statusCard.current;
    if (shown && !statusShown.current && statusCard.current) arrive(statusCard.current);
    statusShown.current = shown;
  });

  // Focus inside the launch, prompt or terminal areas that went with them returns to the title.
  useLayoutEffect(() => {
    const inside = !!launchAreas.current && launchAreas.current.contains(document.activeElement);
    if (focusInAreas.current && !inside && (document.activeElement === document.body || document.activeElement === null)) {
      props.onFocusLost();
    }
    focusInAreas.current = inside;
  });

  const current = s.current;
  const stateText = current ? connectionStates[current.state] ?? connectionStates.error! : null;
  const title = s.activationShown ? t.titleActivate : s.hasConnection && !s.setupShown ? t.titleDetails : t.titleAttach;
  const client = clientName(s.provider);
  const copyFailed = s.copy && s.copy.key === s.copyKey && s.copy.outcome === "failed" ? s.copy : null;
  const copied = (kind: CopyKind) => s.copy?.key === s.copyKey && s.copy?.kind === kind && s.copy.outcome === "copied";
  const launchNotesShown = !!s.launch && s.activationShown;
  const terminalVisible = launchNotesShown && (s.prompt === null || s.terminalShown);
  const controlsOff = s.inFlight || !s.available;

  const worktreeList = listedWorktrees(s.worktrees, s.selected, s.draft.worktreeSearch);
  const showMappingButton = s.repositoryKeys.length > 0 && s.importedWorktrees.length === 0 && !s.hasConnection &&
    s.selected.length === 0 && !!a.openRepositories;

  const openRepositoriesButton = a.openRepositories ? (
    <button type="button" class="text-button" onClick={a.openRepositories}>
      {t.openRepositories}<span aria-hidden="true">↗</span>
    </button>
  ) : null;

  return (
    <Dialog open={props.open} title={title} eyebrow={`${scope.kind === "group" ? t.eyebrowGroup : t.eyebrowTask}${t.eyebrowPlace}`}
      closeLabel={t.closeLabel} dismissible={!s.inFlight} onDismiss={props.onClose}
      restoreFocus={() => { props.onClosed(); return false; }}
      motion={dialogMotions.agentSetup} class="agent-dialog"
      actions={(
        <>
          <p class="dialog-note">{t.footer}</p>
          <button type="button" class="button" disabled={s.inFlight} onClick={props.onClose}>
            {s.setupShown ? t.cancel : t.done}
          </button>
          {s.setupShown ? (
            <button type="button" class="button primary" data-role="prepare" disabled={!s.canPrepare} onClick={a.prepare}>
              {s.inFlight ? t.updating : s.hasConnection ? t.prepareReplacement : t.prepare} <span aria-hidden="true">↗</span>
            </button>
          ) : null}
        </>
      )}>
      <div ref={props.boxRef as RefObject<HTMLDivElement>} class="agent-dialog-body">
        <p class="dialog-lead">{s.prompt !== null ? t.leadPrompt : t.leadPlain}</p>
        {s.connectionsLoading ? <p role="status">{t.loadingConnections}</p> : null}
        {s.connectionsError ? (
          <div class="agent-load-failed">
            <p role="alert">{s.connectionsError}</p>
            <button type="button" class="button" disabled={!s.available || s.connectionsLoading || s.inFlight}
              onClick={a.retryLoading}>{t.retryLoading}</button>
          </div>
        ) : null}

        {current && stateText ? (
          <div class="agent-status" data-state={current.state} ref={statusCard}>
            <p class="agent-status-title" role="status">{stateText.title}</p>
            <p>{stateText.explanation}</p>
            {isLive(current.state) ? <p>{t.feedbackWaits}</p> : null}
            {current.pending_receipts > 0 ? <p>{receiptWord(current.pending_receipts)}</p> : null}
            {current.error ? <p role="alert">{current.error}</p> : null}
          </div>
        ) : null}
        {s.actionError ?? s.connections.error ? <p role="alert" class="error-line">{s.actionError ?? s.connections.error}</p> : null}

        <div ref={launchAreas}>
          {s.prompt !== null ? (
            <section class="agent-setup" aria-label={t.agentSetup}>
              <h4>{t.letAgent}</h4>
              <button type="button" class="button primary" data-role="copy-prompt"
                onClick={() => a.copy("instructions", s.prompt, () => promptArea.current)}>
                {copied("instructions") ? t.promptCopied : t.copyPrompt}
              </button>
              <p>{t.pasteThis}</p>
              {current ? (
                <dl class="agent-facts">
                  <dt>{t.conversation}</dt><dd>{current.provider_session_id ?? t.notObserved}</dd>
                  {current.session_cwd ? <><dt>{t.workingFolder}</dt><dd>{current.session_cwd}</dd></> : null}
                  <dt>{scope.kind === "group" ? t.groupScope : t.taskScope}</dt><dd>{worktreeWord(current.worktree_ids.length)}</dd>
                </dl>
              ) : null}
              <p>{t.permissions}</p>
              {s.activationShown && current ? (
                <p class="agent-client-note">{current.provider === "codex" ? t.codexNote
                  : s.launch?.resumes_session === true ? t.claudeResumeNote : t.claudeNote}</p>
              ) : null}
              <button type="button" class="text-button" aria-expanded={s.promptShown ? "true" : "false"}
                onClick={() => a.showPrompt(!s.promptShown)}>{s.promptShown ? t.hidePrompt : t.viewPrompt}</button>
              {s.promptShown ? (
                <textarea ref={promptArea} class="agent-text" aria-label={t.setupPrompt} readOnly value={s.prompt} />
              ) : null}
            </section>
          ) : null}
          {copyFailed ? <p role="alert" class="error-line">{manualCopy(copyFailed.kind, copyFailed.selected)}</p> : null}
          <p class="visually-hidden" role="status">
            {s.copy && s.copy.key === s.copyKey && s.copy.outcome === "copied" ? copiedStatus(s.copy.kind) : ""}
          </p>

          {launchNotesShown && s.prompt !== null ? (
            <button type="button" class="text-button" aria-expanded={s.terminalShown ? "true" : "false"}
              onClick={() => a.showTerminal(!s.terminalShown)}>{s.terminalShown ? t.hideTerminal : t.useTerminal}</button>
          ) : null}
          {terminalVisible && s.launch ? (
            <section class="agent-terminal">
              <p class="step"><span class="step-number">3</span> {t.activateStep}</p>
              <p>{s.launch.resumes_session === true ? t.resumesTrue : s.launch.resumes_session === false ? t.resumesFalse : t.resumesAbsent}</p>
              <p>{t.runInTerminal}</p>
              <button type="button" class="button" data-role="copy-command"
                onClick={() => a.copy("command", s.launch?.command, () => commandArea.current)}>
                {copied("command") ? t.copied : t.copyCommand}
              </button>
              <textarea ref={commandArea} class="agent-text agent-command" aria-label={t.terminalCommand} readOnly
                value={s.launch.command} />
              {current?.provider === "codex" ? <p>{t.codexHooks}</p> : null}
              <details>
                <summary>{t.connectionDetails}</summary>
                <p>{t.deliveryNote}</p>
                {s.launch.notes.map((note, i) => <p key={i}>{note}</p>)}
              </details>
            </section>
          ) : null}
        </div>

        {s.hasConnection ? (
          <div class="agent-connection-actions">
            <button type="button" class="button" disabled={controlsOff} onClick={a.toggleSettings}>
              {s.settingsOpen ? t.closeSettings : s.usable ? t.changeConnection : t.reconnect}
            </button>
            <button type="button" class="button danger" disabled={controlsOff} onClick={a.disconnect}>{t.disconnect}</button>
          </div>
        ) : null}

        {s.setupShown ? (
          <SetupForm {...props} scopeWord={scopeWord} client={client} worktreeList={worktreeList}
            showMappingButton={showMappingButton} openRepositoriesButton={openRepositoriesButton} />
        ) : s.gate ? <p class="agent-gate" role="status">{s.gate}</p> : null}
      </div>
    </Dialog>
  );
}

interface SetupFormProps extends AgentDialogProps {
  scopeWord: string;
  client: string;
  worktreeList: { shown: RepositoryEntry[]; anyMatch: boolean };
  showMappingButton: boolean;
  openRepositoriesButton: preact.ComponentChildren;
}

function SetupForm(props: SetupFormProps) {
  const { state: s, actions: a, scopeWord, client } = props;
  const draft = s.draft;
  const session = draft.session;
  const full = s.selected.length >= worktreeLimit;

  return (
    <div class="agent-setup-form">
      {s.hasConnection ? (
        <div class="agent-replace">
          <h4>{t.replaceHeading}</h4>
          <p>{revokesPrevious(scopeWord)}</p>
        </div>
      ) : null}
      <p class="step"><span class="step-number">1</span> {t.chooseConversation}</p>
      <SessionPicker native={props.native} enabled={s.visible && props.open && s.setupShown}
        folder={s.discovery?.root ?? null} scopeId={props.scope.id} selectedKey={session?.key ?? null}
        disabled={s.inFlight} search={draft.sessionSearch}
        keepSearch={(sessionSearch) => a.keepDraft({ sessionSearch })} showSearch={a.showDraft}
        onOpenRepositories={a.openRepositories} onChoose={a.chooseSession} />
      {session ? (
        <div class="agent-selected">
          <p>{clientName(session.provider === "codex" ? "codex" : "claude")} · {session.name?.trim() || t.selectedSession}</p>
          <p class="agent-folder">{session.workspace}</p>
          <p>{s.mismatch === "inside" ? t.insideFolder : s.mismatch === "other" ? t.selectRepository : t.keepsFolder}</p>
          {session.status === "busy" ? <p>{t.busySession}</p> : null}
          {s.mismatch === "other" && a.openRepositories ? (
            <button type="button" class="text-button" onClick={a.openRepositories}>{t.chooseSessionFolder}</button>
          ) : null}
        </div>
      ) : draft.resumeOpen && draft.resumeId.trim() !== "" && draft.resumeFolder ? (
        <div class="agent-selected">
          <p>{resumeConversation(client)}</p>
          <p class="agent-folder">{draft.resumeFolder}</p>
          <p>{keepsHistory(draft.resumeId)}</p>
        </div>
      ) : null}
      {!draft.intentChosen ? <p>{t.chooseIntent}</p> : !draft.resumeOpen && draft.manualOpen ? <p>{newConversation(client)}</p> : null}
      <div class="agent-manual-buttons">
        <button type="button" class="text-button" aria-expanded={draft.manualOpen ? "true" : "false"}
          disabled={s.inFlight}
          onClick={() => a.updateDraft(draft.manualOpen ? { manualOpen: false } : { manualOpen: true, intentChosen: true, edited: true })}>
          {t.manualSetup}
        </button>
        <button type="button" class="text-button" disabled={s.inFlight} onClick={a.startNew}>{t.startNew}</button>
      </div>
      {draft.manualOpen ? (
        <fieldset class="agent-client">
          <legend>{t.agentClient}</legend>
          {(["claude", "codex"] as const).map((value) => (
            <label key={value}>
              <input type="radio" name="agent-client" value={value} checked={s.provider === value} disabled={s.inFlight}
                onChange={() => {
                  const clears = !!draft.session || !!draft.resumeFolder;
                  a.updateDraft({ provider: value, session: null, edited: true,
                    ...(clears ? { resumeId: "", resumeOpen: false, resumeFolder: null } : {}) });
                }} />
              {clientName(value)}{value === "codex" ? <span class="badge">{t.preview}</span> : null}
            </label>
          ))}
        </fieldset>
      ) : null}

      <p class="step"><span class="step-number">2</span> {confirmRepositories(scopeWord)}</p>
      <p>{mappingGuidance(scopeWord)}{props.showMappingButton ? props.openRepositoriesButton : null}</p>
      {s.refreshing ? <p role="status">{t.refreshingWorktrees}</p> : null}
      {s.worktreesLoading && !s.discovery ? <p role="status">{t.loadingWorktrees}</p> : null}
      {!(s.worktreesLoading && !s.discovery) && s.worktrees.length === 0 ? (
        <div class="agent-no-worktrees">
          <p>{t.chooseFolder}</p>
          <p>{t.findRepositories}</p>
          {props.openRepositoriesButton}
        </div>
      ) : null}
      <fieldset class="agent-worktrees" hidden={!s.discovery || s.worktrees.length === 0}>
        <legend>{t.includedRepositories}</legend>
        <p>{s.selected.length > 0 ? `${s.selected.length}${t.selected}` : t.localWorktrees}</p>
        <div class="agent-worktree-list">
          <SearchField aria-label={t.findWorktree} placeholder={t.worktreePlaceholder}
            value={draft.worktreeSearch} spellcheck={false}
            keep={(worktreeSearch) => a.keepDraft({ worktreeSearch })} show={a.showDraft}
            onKeyDown={(event) => { if (event.key === "Enter") event.preventDefault(); }} />
          <p class="help">{t.worktreeHelp}</p>
          {!props.worktreeList.anyMatch ? <p>{s.selected.length > 0 ? t.noMatchesSelected : t.noMatches}</p> : null}
          <ul class="worktree-choices">
            {props.worktreeList.shown.map((w) => {
              const at = s.selected.indexOf(w.worktree_id);
              return (
                <li key={w.worktree_id}>
                  <label>
                    <input type="checkbox" checked={at >= 0} disabled={s.inFlight || (at < 0 && full)}
                      onChange={() => a.setSelected(toggleWorktree(s.selected, w.worktree_id))} />
                    <span class="worktree-name">{w.name}</span>
                    <span class="worktree-path">{w.path}</span>
                    {w.branch ? <span class="worktree-branch">{w.branch}</span> : null}
                    {at === 0 ? <span class="badge">{t.primary}</span> : at > 0 ? <span class="badge">#{at + 1}</span> : null}
                  </label>
                </li>
              );
            })}
          </ul>
          <p>{selectRepositoriesNeeded(scopeWord)}</p>
        </div>
      </fieldset>
      {s.worktreeError ? <p role="alert" class="error-line">{s.worktreeError}</p> : null}
      {s.unavailable.length > 0 && !s.worktreesLoading ? (
        <div class="agent-unavailable">
          <p>{s.unavailable.length === 1 ? t.unavailableOne : t.unavailableMany}{t.unavailableTail}</p>
          <ul aria-label={t.unavailableList}>
            {s.unavailable.map((id) => {
              const imported = s.importedWorktrees.indexOf(id);
              const repositoryKey = imported >= 0 ? s.repositoryKeys[imported] : undefined;
              return (
                <li key={id} title={id} aria-label={id}>
                  {repositoryKey ? <span class="repository-key">{repositoryKey} </span> : null}{id.slice(0, 8)}
                </li>
              );
            })}
          </ul>
          {props.openRepositoriesButton}
          <button type="button" class="button" disabled={s.inFlight || !s.available || s.refreshing || !!s.worktreeError}
            onClick={() => a.setSelected(s.selected.filter((id) => !s.unavailable.includes(id)))}>{t.removeUnavailable}</button>
        </div>
      ) : null}
      {draft.manualOpen ? (
        <div class="agent-resume">
          <label>
            <input type="checkbox" checked={draft.resumeOpen} disabled={s.inFlight}
              onChange={() => a.updateDraft(draft.resumeOpen
                ? { resumeOpen: false, session: null, resumeFolder: null, edited: true }
                : { resumeOpen: true, session: null, edited: true })} />
            {t.resumeExisting}
          </label>
          {draft.resumeOpen ? <ResumeIdField draft={draft} disabled={s.inFlight} onResumeId={a.keepResumeId} /> : null}
        </div>
      ) : draft.resumeOpen && !session ? (
        <p>{draft.resumeId.trim() !== "" ? resumeClosed(client, draft.resumeId) : t.resumeNoId}</p>
      ) : null}
      {s.move ? (
        <div class="agent-move">
          <p>{t.alreadyConnected}</p>
          <p>{movePauses(s.move.group_id !== null ? "group" : "task")}</p>
          <label>
            <input type="checkbox" checked={s.moveConfirmed} disabled={s.inFlight}
              onChange={(event) => a.confirmMove((event.currentTarget as HTMLInputElement).checked)} />
            {moveCheckbox(scopeWord)}
          </label>
        </div>
      ) : null}
      {s.gate ? <p class="agent-gate" role="status">{s.gate}</p> : null}
      <button type="button" class="button" aria-label={t.refreshWorktrees}
        disabled={!s.available || s.worktreesLoading || s.refreshing || s.inFlight} onClick={a.refreshWorktrees}>
        {s.refreshing ? t.refreshing : s.worktreesLoading ? t.loading : t.refreshWorktrees}
      </button>
    </div>
  );
}

// The resume id and its help, which hold what is typed so that a key renders them alone.
function ResumeIdField(props: { draft: AgentDraft; disabled: boolean; onResumeId: (resumeId: string) => void }) {
  const [draft, setDraft] = useLocalDraft(props.draft, (typed) => props.onResumeId(typed.resumeId));
  const box = useFieldBox<HTMLSpanElement>();
  const blank = draft.resumeId.trim() === "";
  return (
    <label class="field">
      <span>{t.resumeId}</span>
      <span class="field-box" ref={box}>
        <input type="text" maxLength={resumeIdLimit} placeholder={t.resumePlaceholder} value={draft.resumeId}
          aria-invalid={blank ? "true" : undefined} disabled={props.disabled}
          onInput={(event) => setDraft({ ...draft, resumeId: (event.currentTarget as HTMLInputElement).value })} />
      </span>
      <span class="help">{blank ? t.resumeBlankHelp : t.resumeHelp}</span>
    </label>
  );
}
