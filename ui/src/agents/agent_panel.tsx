// The agent connection panel of a task or a group: the state of the local conversation bound to
// it, kept from the agent-connections view and the repository view, and the setup dialog that
// chooses a conversation and worktrees, prepares the connection and offers its prompt and command.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { focusIsNowhere, nextFrame } from "../core/focus";
import type { Native } from "../core/native";
import { events } from "../core/native";
import {
  connectionsViewOf, initialConnectionsView, initialRepositoryView, repositoryViewOf, type ClientView,
  type ConnectionsView, type RepositoryView,
} from "../core/view";
import { discoveryOf } from "../repositories/model";
import { AgentDialog } from "./agent_dialog";
import { emptyDraft, type AgentDraft, type AgentDrafts } from "./drafts";
import {
  canPrepare, connectionsOf, connectionToMove, containingWorktree, copyKey, currentConnection, folderMismatch,
  gateMessage, isLive, launchFor, moveKey, moveToFront, providerWord, scopeConnections, unavailableSelections,
  worktreesOf, type Provider, type Scope,
} from "./model";
import type { Listed } from "./sessions";
import { agentTexts as t, clientName, connectionStates, worktreeWord } from "./texts";

export interface AgentPanelProps {
  native: Native;
  view: ClientView;
  scope: Scope;
  // Ids of the active bindings.
  activeBindings: readonly string[];
  assignedToSelf: boolean;
  inactiveBinding: boolean;
  onOpenRepositories?: ((opener: Element | null) => void) | undefined;
  visible: boolean;
  // The frame's worktree choice for a task (none until the user chose); the panel keeps its own
  // otherwise.
  worktreeChoice?: readonly string[] | null | undefined;
  onWorktreeChoice?: ((ids: string[]) => void) | undefined;
  importedWorktrees: readonly string[];
  repositoryKeys: readonly string[];
  drafts: AgentDrafts;
  draftKey: string;
  compact: boolean;
}

export type CopyKind = "instructions" | "command";
export interface CopyOutcome { key: string; kind: CopyKind; outcome: "copied" | "failed"; selected: boolean }

const failure = (value: unknown, fallback: string) => (typeof value === "string" ? value : fallback);

const hiddenOrGone = (element: Element | null) =>
  !element || !element.isConnected || (element instanceof HTMLElement && !!element.closest("[hidden]"));

export function AgentPanel(props: AgentPanelProps) {
  const { native, scope, view } = props;
  const available = native.available;

  const [connections, setConnections] = useState<ConnectionsView>(initialConnectionsView);
  const [repositories, setRepositories] = useState<RepositoryView>(initialRepositoryView);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [addingAnother, setAddingAnother] = useState(false);
  const [moveConfirmed, setMoveConfirmed] = useState<string | null>(null);
  const [inFlight, setInFlight] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [connectionsLoading, setConnectionsLoading] = useState(available);
  const [connectionsError, setConnectionsError] = useState<string | null>(null);
  const [worktreesLoading, setWorktreesLoading] = useState(available);
  const [refreshing, setRefreshing] = useState(false);
  const [worktreeLoadError, setWorktreeLoadError] = useState<string | null>(null);
  const [refreshError, setRefreshError] = useState<string | null>(null);
  const [copy, setCopy] = useState<CopyOutcome | null>(null);
  const [promptShown, setPromptShown] = useState(false);
  const [terminalShown, setTerminalShown] = useState(false);
  const [ownChoice, setOwnChoice] = useState<string[] | null>(null);

  // The draft, dropped while the binding is marked inactive.
  const [draft, setDraftState] = useState<AgentDraft>(() =>
    props.inactiveBinding ? emptyDraft() : props.drafts.get(props.draftKey) ?? emptyDraft());
  useEffect(() => { if (props.inactiveBinding) props.drafts.delete(props.draftKey); }, [props.inactiveBinding, props.draftKey]);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  // A kept change (a search as it is typed) is written without a render; shown, it renders.
  const keepDraft = (change: Partial<AgentDraft>) => {
    const next = { ...draftRef.current, ...change };
    draftRef.current = next;
    if (props.inactiveBinding) props.drafts.delete(props.draftKey);
    else props.drafts.set(props.draftKey, next);
  };
  const showDraft = () => setDraftState(draftRef.current);
  const updateDraft = (change: Partial<AgentDraft>) => {
    keepDraft(change);
    showDraft();
  };

  const mounted = useRef(true);
  useEffect(() => () => { mounted.current = false; }, []);
  const connectionEvents = useRef(0);
  const repositoryToken = useRef(0);
  const subscriptions = useRef<(() => void)[]>([]);
  useEffect(() => () => { for (const end of subscriptions.current) end(); }, []);

  // Connections: subscribe, then fetch; an event that came in between wins.
  const loadConnections = async () => {
    setConnectionsLoading(true);
    const noted = connectionEvents.current;
    try {
      const reply = connectionsViewOf(await native.invoke<unknown>("get_agent_connections"));
      if (!mounted.current || connectionEvents.current !== noted) return;
      if (reply) setConnections(reply);
      // A reply of another shape shows the sentence of a failure.
      setConnectionsError(reply ? null : t.loadFailed);
    } catch (error) {
      if (mounted.current && connectionEvents.current === noted) setConnectionsError(failure(error, t.loadFailed));
    } finally {
      if (mounted.current) setConnectionsLoading(false);
    }
  };

  useEffect(() => {
    if (!available) return;
    let live = true;
    const noted = connectionEvents.current;
    native.listen<unknown>(events.connections, (event) => {
      const payload = connectionsViewOf(event);
      if (!live || !payload) return;
      ++connectionEvents.current;
      setConnections(payload);
      setConnectionsError(null);
    }).then((end) => {
      if (!mounted.current) { end(); return; }
      subscriptions.current.push(() => { live = false; end(); });
      void loadConnections();
    }, (error) => {
      if (!mounted.current) return;
      if (connectionEvents.current === noted) setConnectionsError(failure(error, t.loadFailed));
      setConnectionsLoading(false);
    });
  }, []);

  // Worktrees: every repository event replaces the view and outdates fetches still on their way.
  const [subscribed, setSubscribed] = useState<"pending" | "yes" | "failed">("pending");
  useEffect(() => {
    if (!available) return;
    let live = true;
    native.listen<unknown>(events.repositories, (event) => {
      const payload = repositoryViewOf(event);
      if (!live || !payload) return;
      ++repositoryToken.current;
      setRepositories(payload);
      setWorktreeLoadError(null);
      setRefreshError(null);
      setWorktreesLoading(false);
    }).then((end) => {
      if (!mounted.current) { end(); return; }
      subscriptions.current.push(() => { live = false; end(); });
      setSubscribed("yes");
    }, () => { if (mounted.current) setSubscribed("failed"); });
  }, []);

  useEffect(() => {
    if (!available || subscribed === "pending") return;
    const afterFetch = () => {
      if (subscribed === "failed") setWorktreeLoadError((held) => held ?? t.liveWorktreesUnavailable);
    };
    if (!props.visible) {
      setWorktreesLoading(false);
      afterFetch();
      return;
    }
    const token = ++repositoryToken.current;
    native.invoke<unknown>("get_repositories").then((answer) => {
      if (!mounted.current || repositoryToken.current !== token) return;
      const reply = repositoryViewOf(answer);
      if (!reply) {
        setWorktreeLoadError(t.worktreesFailed);
        setWorktreesLoading(false);
        afterFetch();
        return;
      }
      setRepositories(reply);
      setWorktreesLoading(false);
      afterFetch();
    }, () => {
      if (!mounted.current || repositoryToken.current !== token) return;
      setWorktreeLoadError(t.worktreesFailed);
      setWorktreesLoading(false);
      afterFetch();
    });
  }, [props.visible, subscribed]);

  // Derived values.
  const all = connectionsOf(connections);
  const scoped = scopeConnections(all, scope, addingAnother);
  const { live, current } = currentConnection(scoped, props.inactiveBinding);
  const provider: Provider = draft.provider ?? (current ? providerWord(current.provider) : "claude");
  const choice = scope.kind === "task" && props.onWorktreeChoice ? props.worktreeChoice ?? null : ownChoice;
  const selected: string[] = choice ? [...choice]
    : current && current.worktree_ids.length > 0 ? [...current.worktree_ids]
    : props.importedWorktrees.length > 0 ? [...props.importedWorktrees] : [];
  const setSelected = (ids: string[]) => {
    if (scope.kind === "task" && props.onWorktreeChoice) props.onWorktreeChoice(ids);
    else setOwnChoice(ids);
  };
  const launch = launchFor(connections, current);
  const usable = !!current && isLive(current.state);
  const hasConnection = !!current && current.state !== "revoked";
  const setupShown = !hasConnection || settingsOpen;
  const discovery = discoveryOf(repositories);
  const worktrees = worktreesOf(discovery?.repositories ?? []);
  const state = current?.state ?? "";
  const activationShown = !!launch && usable && !setupShown && (state === "awaiting_session" || state === "connecting");
  const instructions = typeof connections.setup_instructions === "string" ? connections.setup_instructions : "";
  const prompt = instructions.trim() !== "" ? instructions
    : usable && !setupShown && ["awaiting_session", "connecting", "linked"].includes(state) && launch?.agent_instructions
      ? launch.agent_instructions : null;
  const key = copyKey(scope.id, connections.profile, current?.id ?? null, launch, prompt, activationShown || prompt !== null);
  const sessionFolder = draft.resumeOpen && draft.session ? draft.session.workspace : draft.resumeFolder;
  const mismatch = folderMismatch(worktrees, selected, sessionFolder);
  const unavailable = unavailableSelections(worktrees, selected);
  const move = draft.resumeOpen ? connectionToMove(all, scope, live, provider, draft.resumeId, props.activeBindings) : null;
  // A key in the resume id renders the panel only when it changes what the panel shows of it:
  // whether it is blank, the conversation it would move, or the summary that names it.
  const keepResumeId = (resumeId: string) => {
    const before = draftRef.current;
    keepDraft({ resumeId, edited: true });
    const moving = (id: string) => {
      const found = before.resumeOpen ? connectionToMove(all, scope, live, provider, id, props.activeBindings) : null;
      return found ? moveKey(found) : null;
    };
    if (!before.edited || (before.resumeId.trim() === "") !== (resumeId.trim() === "") ||
        moving(before.resumeId) !== moving(resumeId) || (!!before.resumeFolder && !before.session)) showDraft();
  };
  const gate = gateMessage({ available, view, scope, assignedToSelf: props.assignedToSelf, profile: connections.profile });
  const worktreeError = refreshError ?? worktreeLoadError ?? repositories.error ?? null;
  const prepareAllowed = canPrepare({
    intentChosen: draft.intentChosen, move, moveConfirmed, gate, connectionsLoading, connectionsError, inFlight,
    worktreesLoading, refreshing, worktreeError, selected, unavailable, mismatch,
    resumeOpen: draft.resumeOpen, resumeId: draft.resumeId,
  });

  // A change of copy key clears the outcome and hides both texts.
  const seenKey = useRef(key);
  if (seenKey.current !== key) {
    seenKey.current = key;
    if (copy) setCopy(null);
    if (promptShown) setPromptShown(false);
    if (terminalShown) setTerminalShown(false);
  }

  const heading = useRef<HTMLHeadingElement>(null);
  const attachButton = useRef<HTMLButtonElement>(null);
  const dialogBox = useRef<HTMLDivElement>(null);
  const focusAfter = useRef<{ remembered: Element | null; kind: "prepare" | "disconnect" } | null>(null);

  const dialogTitle = () => dialogBox.current?.closest("dialog")?.querySelector<HTMLElement>(".dialog-title") ?? null;
  const focusTitle = () => {
    const title = dialogTitle();
    if (!title) return false;
    title.tabIndex = -1;
    title.focus();
    return true;
  };

  // After an action: focus that lost its element goes to the next step's control.
  useLayoutEffect(() => {
    const pending = focusAfter.current;
    if (!pending || inFlight) return;
    focusAfter.current = null;
    const remembered = pending.remembered;
    if (!remembered || !hiddenOrGone(remembered)) return;
    if (!(document.activeElement === remembered || focusIsNowhere() || hiddenOrGone(document.activeElement))) return;
    const box = dialogBox.current?.closest("dialog") ?? null;
    const find = (name: string) => [...(box?.querySelectorAll<HTMLButtonElement>("button") ?? [])]
      .find((b) => b.dataset.role === name && !hiddenOrGone(b) && !b.disabled) ?? null;
    if (pending.kind === "prepare") {
      const target = find("copy-prompt") ?? find("copy-command");
      if (target) target.focus();
      else heading.current?.focus();
    } else if (!(dialogOpen && focusTitle())) heading.current?.focus();
  });

  // The session search shows only once the project folder is known, which comes with the
  // repositories; opened before they arrived, the dialog put focus elsewhere. The search takes it
  // when it appears, unless the user has moved focus, typed or clicked since.
  const openingFocus = useRef<Element | null>(null);
  const sessionSearch = () => {
    const search = dialogBox.current?.closest("dialog")?.querySelector<HTMLInputElement>(".session-picker input[type=search]");
    return search && !hiddenOrGone(search) && !search.disabled ? search : null;
  };
  const dialogShown = dialogOpen && props.visible;
  useLayoutEffect(() => {
    const held = openingFocus.current;
    if (!held) return;
    if (!dialogShown) {
      openingFocus.current = null;
      return;
    }
    const search = sessionSearch();
    if (!search) return;
    openingFocus.current = null;
    if (document.activeElement === held) search.focus();
  });
  useEffect(() => {
    if (!dialogShown) return;
    const forget = (event: Event) => {
      if (event.type !== "focusin" || event.target !== openingFocus.current) openingFocus.current = null;
    };
    const kinds = ["focusin", "keydown", "pointerdown"] as const;
    for (const kind of kinds) document.addEventListener(kind, forget, true);
    return () => {
      for (const kind of kinds) document.removeEventListener(kind, forget, true);
    };
  }, [dialogShown]);

  const act = async (kind: "prepare" | "disconnect") => {
    if (!available || inFlight) return;
    if (kind === "prepare" && (!prepareAllowed || !connections.profile)) return;
    if (kind === "disconnect" && !current) return;
    let remembered: Element | null = document.activeElement;
    const forget = (event: FocusEvent) => { if (event.target !== remembered) remembered = null; };
    document.addEventListener("focusin", forget, true);
    setInFlight(true);
    setActionError(null);
    setCopy(null);
    const noted = connectionEvents.current;
    try {
      let reply: ConnectionsView;
      if (kind === "prepare") {
        const args: Record<string, unknown> = {
          profile: connections.profile,
          replaceConnectionId: move?.id ?? live?.id ?? null,
          [scope.kind === "group" ? "groupId" : "taskId"]: scope.id,
          provider,
          worktreeIds: selected,
        };
        if (draft.resumeOpen && draft.resumeId.trim() !== "") args.resumeId = draft.resumeId.trim();
        if (sessionFolder) args.sessionCwd = sessionFolder;
        reply = await native.invoke<ConnectionsView>(
          scope.kind === "group" ? "prepare_group_agent_connection" : "prepare_agent_connection", args);
      } else {
        reply = await native.invoke<ConnectionsView>("disconnect_agent_connection", { connectionId: current!.id });
      }
      if (!mounted.current) return;
      if (connectionEvents.current === noted) setConnections(reply);
      if (kind === "prepare") {
        setAddingAnother(false);
        updateDraft({ edited: false });
        setSettingsOpen(false);
      }
    } catch (error) {
      remembered = null;
      if (mounted.current) setActionError(failure(error, t.actionFailed));
    } finally {
      document.removeEventListener("focusin", forget, true);
      if (mounted.current) {
        focusAfter.current = { remembered, kind };
        setInFlight(false);
      }
    }
  };

  const refreshWorktrees = async () => {
    if (!available || refreshing || worktreesLoading || inFlight) return;
    setRefreshing(true);
    const token = repositoryToken.current;
    const button = document.activeElement;
    try {
      const reply = await native.invoke<RepositoryView>("refresh_repositories");
      if (!mounted.current) return;
      if (repositoryToken.current === token) setRepositories(reply);
      setWorktreesLoading(false);
      setWorktreeLoadError(null);
      setRefreshError(null);
    } catch (error) {
      if (mounted.current) setRefreshError(`${failure(error, t.scanFailed)}${t.notRevalidated}`);
    } finally {
      if (mounted.current) {
        setRefreshing(false);
        nextFrame(() => {
          if (button instanceof HTMLElement && button.isConnected &&
              (document.activeElement === button || focusIsNowhere())) button.focus();
        });
      }
    }
  };

  const chooseSession = (session: Listed) => {
    if (session.session_id.trim() === "") return;
    updateDraft({
      edited: true, intentChosen: true, resumeFolder: session.workspace, session,
      provider: session.provider === "codex" ? "codex" : "claude", resumeId: session.session_id,
      resumeOpen: true, manualOpen: false,
    });
    setSelected(moveToFront(selected, containingWorktree(worktrees, session.workspace)?.worktree_id ?? null));
  };

  const startNew = () => updateDraft({
    edited: true, intentChosen: true, resumeFolder: null, session: null, resumeId: "", resumeOpen: false, manualOpen: true,
  });

  const toggleSettings = () => {
    if (!draftRef.current.edited && current) {
      const sessionId = current.provider_session_id;
      updateDraft({
        provider: providerWord(current.provider),
        intentChosen: !!sessionId || (launch?.resumes_session === false &&
          (current.state === "awaiting_session" || current.state === "connecting")),
        resumeId: sessionId ?? "",
        resumeOpen: !!sessionId,
        resumeFolder: sessionId ? current.session_cwd : null,
        session: null,
        edited: true,
      });
    }
    setSettingsOpen((open) => !open);
  };

  const addAnother = () => {
    setAddingAnother(true);
    setSettingsOpen(false);
    updateDraft({ intentChosen: false, resumeOpen: false, resumeId: "", resumeFolder: null, session: null, manualOpen: false });
    setMoveConfirmed(null);
    setDialogOpen(true);
  };

  const copyAttempt = useRef(0);
  const latest = useRef({ key, dialogOpen, activationShown, prompt });
  latest.current = { key, dialogOpen, activationShown, prompt };
  const copyText = async (kind: CopyKind, text: string | null | undefined, focusTarget: () => HTMLTextAreaElement | null) => {
    const offered = kind === "instructions" ? prompt !== null : activationShown && !!launch;
    if (!text || !key || !offered) return;
    const attempt = ++copyAttempt.current;
    const startKey = key;
    const button = document.activeElement;
    const stillCurrent = () => {
      const now = latest.current;
      const stillOffered = kind === "instructions" ? now.prompt !== null : now.activationShown;
      return mounted.current && now.key === startKey && copyAttempt.current === attempt && stillOffered && now.dialogOpen;
    };
    try {
      await navigator.clipboard.writeText(text);
      if (!stillCurrent()) return;
      setCopy({ key: startKey, kind, outcome: "copied", selected: false });
    } catch {
      if (!stillCurrent()) return;
      if (kind === "instructions") setPromptShown(true);
      else setTerminalShown(true);
      const selectIt = document.activeElement === button || focusIsNowhere();
      setCopy({ key: startKey, kind, outcome: "failed", selected: selectIt });
      if (selectIt) {
        nextFrame(() => {
          const area = focusTarget();
          if (!area) return;
          area.focus();
          area.select();
        });
      }
    }
  };

  const closeDialog = () => {
    if (inFlight) return;
    setDialogOpen(false);
    setAddingAnother(false);
    ++copyAttempt.current;
  };

  const openRepositories = () => {
    const opener = document.activeElement;
    if (dialogOpen) closeDialog();
    props.onOpenRepositories?.(opener);
  };

  // Compact lines and summary.
  const connectionName = current && draft.session && draft.session.session_id === current.provider_session_id
    ? draft.session.name?.trim() || t.selectedSession
    : current?.provider_session_id ? `Session ${current.provider_session_id.slice(0, 8)}` : clientName(providerWord(current?.provider ?? ""));
  const compactName = hasConnection ? connectionName
    : draft.session ? draft.session.name?.trim() || t.selectedSession
    : scope.kind === "group" ? t.connectGroup : t.connectTask;
  const compactState = current ? connectionStates[current.state]?.title ?? connectionStates.error!.title
    : draft.intentChosen ? t.setupUnfinished : scope.kind === "group" ? t.notSetUpHere : t.notConnected;
  const badge = !current ? "" : current.state === "linked" ? "Connected" : current.state === "awaiting_session"
    ? "Activation pending" : current.state === "connecting" ? "Checking session" : current.state === "offline"
    ? "Offline" : "Needs attention";
  const summaryLine = !current ? "" : current.state === "linked"
    ? (scope.kind === "group" ? t.linkedGroup : t.linkedTask)
    : current.state === "awaiting_session" || current.state === "connecting" ? t.completeActivation
    : connectionStates[current.state]?.explanation ?? connectionStates.error!.explanation;
  const attachLabel = hasConnection ? t.connectionSetup : draft.session ? t.continueAttachment : t.attachConversation;

  return (
    <section class="agent-panel" aria-labelledby={`agent-heading-${scope.kind}-${scope.id}`} data-compact={props.compact ? "true" : undefined}>
      {/* Hidden from sight only, so its heading can still take focus. */}
      <header class={props.compact ? "agent-panel-header visually-hidden" : "agent-panel-header"}>
        <h3 id={`agent-heading-${scope.kind}-${scope.id}`} class="agent-heading" tabIndex={-1} ref={heading}>{t.heading}</h3>
        <p class="agent-sub">
          {hasConnection ? `${clientName(providerWord(current!.provider))} · ${worktreeWord(current!.worktree_ids.length)}` : t.noConnectionLine}
        </p>
        <span class="agent-place">{t.onThisComputer}</span>
      </header>
      {props.compact ? (
        <div class="agent-compact">
          <p class="agent-compact-name">{compactName}</p>
          <p class="agent-compact-state">{compactState} · {worktreeWord(selected.length)}</p>
          {current?.state === "linked" ? <p class="agent-compact-note">{t.feedbackWaits}</p> : null}
        </div>
      ) : null}
      <div class="agent-summary">
        {hasConnection ? (
          <>
            <p class="agent-summary-name">{connectionName} <span class="badge">{badge}</span></p>
            {current!.session_cwd ? <p class="agent-folder">{current!.session_cwd}</p> : null}
            <p class="agent-summary-text">{summaryLine}</p>
          </>
        ) : (
          <>
            {draft.session ? (
              <p class="agent-summary-name">{draft.session.name?.trim() || t.selectedSession} <span class="badge">{t.selectedNotConnected}</span></p>
            ) : null}
            <p class="agent-summary-text">{scope.kind === "group" ? t.introGroup : t.introTask}</p>
          </>
        )}
      </div>
      <button type="button" class="button agent-attach" ref={attachButton} onClick={() => setDialogOpen(true)}>
        {attachLabel} <span aria-hidden="true">↗</span>
      </button>
      {scope.kind === "group" && usable ? (
        <button type="button" class="text-button" onClick={addAnother}>{t.addAnother}</button>
      ) : null}
      {connectionsError ? <p class="agent-load-error">{t.savedUnreadable}</p> : null}
      <AgentDialog
        open={dialogShown}
        boxRef={dialogBox}
        native={native}
        scope={scope}
        onClose={closeDialog}
        onClosed={() => { attachButton.current?.focus(); }}
        onOpened={() => {
          const box = dialogBox.current?.closest("dialog");
          // A search field first, else a copy button, else the title.
          const shown = (selector: string) => [...(box?.querySelectorAll<HTMLElement>(selector) ?? [])]
            .find((e) => !hiddenOrGone(e) && !(e as HTMLInputElement).disabled);
          const target = shown("input[type=search]") ?? shown("button[data-role=copy-prompt], button[data-role=copy-command]");
          if (target) target.focus();
          else focusTitle();
          openingFocus.current = target && target === sessionSearch() ? null : document.activeElement;
        }}
        onFocusLost={() => focusTitle()}
        state={{
          available, view, connections, repositories, current, launch, usable, hasConnection, setupShown, activationShown,
          prompt, copyKey: key, copy, promptShown, terminalShown, provider, selected, worktrees, discovery,
          sessionFolder, mismatch, unavailable, move, moveConfirmed: move ? moveConfirmed === moveKey(move) : false,
          gate, canPrepare: prepareAllowed, inFlight, actionError, connectionsLoading, connectionsError,
          worktreesLoading, refreshing, worktreeError, draft, settingsOpen, visible: props.visible,
          importedWorktrees: props.importedWorktrees, repositoryKeys: props.repositoryKeys,
        }}
        actions={{
          prepare: () => void act("prepare"),
          disconnect: () => void act("disconnect"),
          retryLoading: () => { if (available && !connectionsLoading && !inFlight) void loadConnections(); },
          refreshWorktrees: () => void refreshWorktrees(),
          chooseSession, startNew, toggleSettings, openRepositories: props.onOpenRepositories ? openRepositories : undefined,
          updateDraft, keepDraft, showDraft, keepResumeId, setSelected, confirmMove: (on: boolean) => setMoveConfirmed(on && move ? moveKey(move) : null),
          copy: copyText, showPrompt: setPromptShown, showTerminal: setTerminalShown,
        }}
      />
    </section>
  );
}
