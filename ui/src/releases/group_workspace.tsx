// The working area of one task group inside its detail: the switch between Board, List and
// Flow, the "Agent sessions" disclosure with the group's agent panel and its attached
// sessions, and the messages addressed to one of those sessions, each a saved operation of the
// native side. Its draft is kept by [identity, group id] in the workspace drafts, so a rebuilt
// workspace comes back as it was left, and a send in flight is applied by whichever instance is
// shown when it ends.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useReducer, useRef, useState } from "preact/hooks";

import { AgentPanel } from "../agents/agent_panel";
import { activeBindingIds, connectionsOf, type Connection } from "../agents/model";
import { nextFrame } from "../core/focus";
import { newOperationId, taskStatusLabel } from "../core/labels";
import { useFieldBox } from "../core/field_box";
import { useLocalDraft } from "../core/local_draft";
import { events, type Native } from "../core/native";
import { profileIdentity, type ProfileIdentity } from "../core/profile";
import { isShortcut, shortcutAnnouncement } from "../core/shortcuts";
import { Scope, subscribeThenFetch } from "../core/scoped";
import { connectionsViewOf, counter, type ClientView, type ConnectionsView } from "../core/view";
import type { TaskItem } from "../frame/model";
import { localTime, type Detail } from "./model";
import { workspaceTexts as t } from "./texts";
import { workspaceDrafts, type WorkspaceDraft, type WorkspaceDrafts } from "./workspace_drafts";
import {
  bindingSession, clientOfSession, connectionLine, countWord, deliveriesOf, deliveryState, groupMessages,
  groupSessions, linkedTasks, localTaskConnections, messageBody, messageSession, monogram, newMessageReady,
  recipientValid, replaceOrAdd, savedMessagesOf, sendOpen, sessionLabel, settleDraft, shortSession, unconfirmed,
  type GroupSession, type LoadStatus, type SavedMessage, type WorkspaceMode,
} from "./workspace_model";

export interface GroupWorkspaceProps {
  native: Native;
  view: ClientView;
  detail: Detail;
  available: boolean;
  shown: boolean;
  onOpenTask: (taskId: string) => void;
  onOpenRepositories?: ((opener: Element | null) => void) | undefined;
  // The List view's content, and the Board's (absent when no board is offered).
  list: ComponentChildren;
  board?: ComponentChildren;
  drafts?: WorkspaceDrafts;
  draftKey: string;
}

const sameIdentity = (a: unknown, b: ProfileIdentity | null) => {
  if (!b || a === null || typeof a !== "object") return false;
  const p = a as Record<string, unknown>;
  return p.server_url === b.server_url && p.workspace_id === b.workspace_id && p.user_id === b.user_id &&
    p.device_id === b.device_id;
};

function useDraft(drafts: WorkspaceDrafts, key: string): [WorkspaceDraft, (change: Partial<WorkspaceDraft>) => void] {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => drafts.subscribe(key, () => rerender(0)), [drafts, key]);
  return [drafts.get(key), (change) => drafts.update(key, change)];
}

// One send, kept apart from any instance: its start and end are written into the draft.
async function runSend(native: Native, drafts: WorkspaceDrafts, key: string, command: string,
                       args: Record<string, unknown>): Promise<void> {
  drafts.update(key, { send: { busy: true, result: null } });
  let operation: SavedMessage | null = null;
  let failed = false;
  try {
    operation = savedMessagesOf([await native.invoke(command, args)])[0] ?? null;
  } catch {
    failed = true;
  }
  drafts.update(key, { send: { busy: false, result: { operation, failed } } });
}

export function GroupWorkspace(props: GroupWorkspaceProps) {
  const { native, view, detail, available } = props;
  const drafts = props.drafts ?? workspaceDrafts;
  const key = props.draftKey;
  const [draft, setDraft] = useDraft(drafts, key);
  const current = () => drafts.get(key);
  const groupId = detail.release.id;
  const profile = profileIdentity(view);
  const profileText = JSON.stringify(profile);
  const version = counter(view, "group_connection_version");
  const online = view.connection === "online";

  const [saved, setSaved] = useState<SavedMessage[]>([]);
  const [status, setStatus] = useState<LoadStatus>("loading");
  const [retries, setRetries] = useState(0);
  const [sendError, setSendError] = useState<string | null>(null);
  const [connections, setConnections] = useState<Connection[]>([]);
  const composer = useRef<HTMLTextAreaElement>(null);
  const scope = useRef(new Scope());
  const loads = useRef(0);
  useEffect(() => () => scope.current.close(), []);

  // A saved operation replaces or joins the list; the draft's own, once confirmed, moves the
  // draft on.
  const applyOperation = (operation: SavedMessage) => {
    setSaved((held) => replaceOrAdd(held, operation));
    const before = current();
    const after = settleDraft(before, operation, newOperationId);
    if (after !== before) setDraft({ operationId: after.operationId, body: after.body });
  };

  const readSaved = async () => {
    if (!available || !profile || version === 0) return;
    const token = ++loads.current;
    setStatus("loading");
    const reply = await scope.current.call<unknown>(native, "group_feedback_operations", { profile });
    if (!reply.current || token !== loads.current) return;
    if ("failure" in reply) {
      setStatus("error");
      return;
    }
    const list = savedMessagesOf(reply.value);
    setSaved(list);
    const own = list.find((m) => m.operation_id === current().operationId);
    if (own) applyOperation(own);
    setStatus("ready");
  };

  useEffect(() => { void readSaved(); }, [available, profileText, version, retries]);

  // The local connections Flow shows, from the agent-connections view of this identity only;
  // its failures leave them as they were.
  const profileRef = useRef(profile);
  profileRef.current = profile;
  useEffect(() => {
    if (!available) return;
    const apply = (payload: ConnectionsView) => {
      if (sameIdentity(payload?.profile, profileRef.current)) setConnections(connectionsOf(payload));
    };
    void subscribeThenFetch<ConnectionsView>(scope.current, native,
      { event: events.connections, fetch: "get_agent_connections", accept: connectionsViewOf, apply });
  }, [available]);

  // The end of a send, applied by the instance shown: its operation, else a fresh read.
  const sendResult = draft.send.result;
  useEffect(() => {
    // Another instance of this draft may have applied it already.
    if (draft.send.busy || !sendResult || current().send.result !== sendResult) return;
    setDraft({ send: { busy: false, result: null } });
    if (sendResult.failed) setSendError(t.notConfirmed);
    if (sendResult.operation) applyOperation(sendResult.operation);
    else void readSaved();
  }, [sendResult]);

  const sessions = groupSessions(view, groupId);
  const busy = draft.send.busy;
  const gate = { profile: !!profile, busy, online, available, status };
  const ownUnconfirmed = unconfirmed(saved, groupId);
  const awaiting = ownUnconfirmed.some((m) => m.operation_id === draft.operationId);
  const bodyBlank = draft.body.trim() === "";
  const valid = recipientValid(draft.recipient, sessions);

  const sendNew = () => {
    const now = current();
    if (!profile || !newMessageReady({ ...gate, busy: now.send.busy }, now, sessions, saved)) return;
    const prepared = messageBody(now.body);
    if (!prepared.ok || !now.recipient) return;
    setSendError(null);
    void runSend(native, drafts, key, "publish_group_feedback", {
      profile,
      operationId: now.operationId,
      request: {
        group_id: groupId, plan_version: detail.plan.version, binding_id: now.recipient.bindingId,
        binding_generation: now.recipient.generation, body: prepared.text,
      },
    });
  };

  const retry = (message: SavedMessage) => {
    if (!profile || !sendOpen({ ...gate, busy: current().send.busy })) return;
    setSendError(null);
    void runSend(native, drafts, key, "retry_group_feedback", { profile, operationId: message.operation_id });
  };

  const focusComposer = () => nextFrame(() => composer.current?.focus());

  const chooseRecipient = (session: GroupSession) => {
    setDraft({ recipient: { bindingId: session.id, generation: session.generation } });
    focusComposer();
  };

  const editAsNew = (message: SavedMessage) => {
    const active = sessions.find((s) => s.id === message.request.binding_id);
    setDraft({
      recipient: { bindingId: message.request.binding_id, generation: active?.generation ?? message.request.binding_generation },
      body: message.request.body,
      operationId: newOperationId(),
    });
    focusComposer();
  };

  const offered = props.board !== undefined;
  const mode: WorkspaceMode = draft.mode === "board" && !offered ? "list" : draft.mode ?? (offered ? "board" : "list");
  const modes: { mode: WorkspaceMode; label: string }[] = [
    ...(offered ? [{ mode: "board" as const, label: t.board }] : []),
    { mode: "list", label: t.list },
    { mode: "flow", label: t.flow },
  ];

  const messages = groupMessages(view, groupId);
  const recipientSession = draft.recipient ? bindingSession(view, draft.recipient.bindingId) : null;
  const messagesShown = draft.recipient !== null || messages.length > 0 || ownUnconfirmed.length > 0;

  return (
    <section class="group-workspace" aria-label={t.region}>
      <div class="workspace-switch">
        <div role="group" aria-label={t.viewSwitch} class="segmented">
          {modes.map((m) => (
            <button key={m.mode} type="button" class="segment" aria-pressed={mode === m.mode}
              onClick={() => setDraft({ mode: m.mode })}>{m.label}</button>
          ))}
        </div>
        <p class="field-help">{mode === "flow" ? t.flowNote : t.sharedNote}</p>
      </div>

      {offered ? <div class="workspace-board" hidden={mode !== "board"}>{props.board}</div> : null}
      <div class="workspace-list" hidden={mode !== "list"}>{props.list}</div>
      {mode === "flow" ? (
        <Flow detail={detail} sessions={sessions.length} connections={connections} selected={draft.flowTask}
          onSelect={(id) => setDraft({ flowTask: id })} onOpenTask={props.onOpenTask} />
      ) : null}

      <details class="agent-sessions" open={draft.sessionsOpen}
        onToggle={(event) => {
          const open = (event.currentTarget as HTMLDetailsElement).open;
          if (open !== current().sessionsOpen) setDraft({ sessionsOpen: open });
        }}>
        <summary>
          <span class="agent-sessions-title">{t.agentSessions}</span>
          <span class="agent-sessions-count">{sessions.length > 0 ? `${sessions.length} attached` : t.optional}</span>
          {!bodyBlank ? <span class="badge">{t.draftSaved}</span> : null}
        </summary>
        <div class="agent-sessions-body">
          <h3 class="agent-sessions-heading">{t.conversations}</h3>
          <p class="field-help">{t.conversationsHelp}</p>
          <p class="agent-sessions-attached">{sessions.length} attached {sessions.length === 1 ? "session" : "sessions"}</p>
          {version < 1 ? <p class="notice">{t.needsUpdatedService}</p> : (
            <AgentPanel native={native} view={view} scope={{ kind: "group", id: groupId }}
              activeBindings={activeBindingIds(view)} assignedToSelf inactiveBinding={false}
              onOpenRepositories={props.onOpenRepositories} visible={props.shown && draft.sessionsOpen}
              importedWorktrees={[]} repositoryKeys={[]} drafts={draft.agentDrafts} draftKey={key} compact />
          )}
          <ul class="group-sessions" aria-label={t.groupSessions}>
            {sessions.map((session) => {
              const label = sessionLabel(view, session.session_id);
              const client = clientOfSession(view, session.session_id);
              const elsewhere = !bodyBlank && draft.recipient !== null && draft.recipient.bindingId !== session.id;
              return (
                <li key={session.id} class="group-session" data-binding-id={session.id}>
                  <span class="monogram" aria-hidden="true">{monogram(label)}</span>
                  <span class="group-session-label">{label}</span>
                  <span class="group-session-context">
                    Group context · {countWord(session.worktree_ids.length, " worktree", " worktrees")}
                  </span>
                  <span class="field-help">{t.deliveryNote}</span>
                  <button type="button" class="button" disabled={busy || elsewhere}
                    onClick={() => chooseRecipient(session)}>Message {client}</button>
                </li>
              );
            })}
          </ul>
          {!bodyBlank ? <p class="field-help">{t.finishDraft}</p> : null}
          {status === "error" ? (
            <p class="error-line" role="alert">
              {t.readFailed}
              <button type="button" class="text-button" onClick={() => setRetries((n) => n + 1)}>{t.retryRead}</button>
            </p>
          ) : null}
        </div>
      </details>

      {messagesShown ? (
        <section class="session-messages" aria-label={t.sessionMessages}>
          <h3>{t.sessionMessages}</h3>
          <p class="field-help">{t.sessionMessagesHelp}</p>
          <ul class="session-message-list">
            {messages.map((message) => {
              const deliveries = deliveriesOf(view, message.id);
              const session = messageSession(deliveries, bindingSession(view, message.binding_id));
              const client = session ? clientOfSession(view, session) : clientOfSession(view, "");
              return (
                <li key={message.id} class="session-message" data-feedback-id={message.id}>
                  <p class="session-message-head">
                    <span class="session-message-author">{message.author_user_id === view.user_id ? t.you : t.teammate}</span>
                    <span class="badge session-message-state">{deliveryState(deliveries)}</span>
                  </p>
                  <p class="session-message-body">{message.body}</p>
                  <p class="field-help">
                    To {client} · {shortSession(session) ?? t.previousSession} · Group revision {message.plan_version ?? ""} · {localTime(message.created_at)}
                  </p>
                </li>
              );
            })}
            {ownUnconfirmed.map((message) => (
              <li key={message.operation_id} class="session-message saved" data-operation-id={message.operation_id}>
                <p class="session-message-head">
                  <span class="session-message-state">{message.state === "failed" ? t.needsAttention : t.waiting}</span>
                </p>
                <p class="session-message-body">{message.request.body}</p>
                <p class="field-help">{message.error || t.retained}</p>
                <button type="button" class="button" disabled={busy || status !== "ready" || !online}
                  onClick={() => retry(message)}>{message.state === "failed" ? t.savedRejection : t.retryMessage}</button>
                {message.state === "failed" ? (
                  <button type="button" class="button"
                    disabled={busy || (!bodyBlank && draft.operationId !== message.operation_id)}
                    onClick={() => editAsNew(message)}>{t.editAsNew}</button>
                ) : null}
              </li>
            ))}
          </ul>
          {draft.recipient ? (
            <div class="session-composer">
              <p class="session-composer-to">
                To {recipientSession ? sessionLabel(view, recipientSession) : t.previousSession}
                <button type="button" class="text-button" disabled={busy || !bodyBlank}
                  onClick={() => setDraft({ recipient: null })}>{t.close}</button>
              </p>
              {!valid ? <p class="notice" role="status">{t.contextChanged}</p> : null}
              <MessageText draft={draft} areaRef={composer} disabled={busy || awaiting || status !== "ready"}
                ready={(typed) => newMessageReady(gate, typed, sessions, saved)}
                onKeep={(typed) => {
                  // The workspace shows only whether a message is written (its badge, the buttons
                  // a draft locks): it renders again when that changes.
                  if ((typed.body.trim() === "") !== bodyBlank) drafts.update(key, { body: typed.body });
                  else drafts.keep(key, { body: typed.body });
                }}
                onSend={sendNew} />
            </div>
          ) : null}
          {sendError ? <p class="error-line" role="status">{sendError}</p> : null}
        </section>
      ) : null}
    </section>
  );
}

interface FlowProps {
  detail: Detail;
  sessions: number;
  connections: readonly Connection[];
  selected: string | null;
  onSelect: (taskId: string) => void;
  onOpenTask: (taskId: string) => void;
}

function Flow({ detail, sessions, connections, selected, onSelect, onOpenTask }: FlowProps) {
  const linked = linkedTasks(detail);
  const chosen: TaskItem | undefined = linked.find((task) => task.id === selected) ?? linked[0];
  return (
    <div class="group-flow">
      <header class="group-flow-header">
        <h3>{detail.plan.name}</h3>
        <p class="field-help">
          {countWord(linked.length, " linked task", " linked tasks")} · {sessions === 0 ? t.readyForPlanning
            : `${sessions} group-context ${sessions === 1 ? "session" : "sessions"}`}
        </p>
      </header>
      {linked.length === 0 ? (
        <div class="group-empty">
          <p>{t.noLinked}</p>
          <p class="field-help">{t.noLinkedHelp}</p>
        </div>
      ) : (
        <div class="group-flow-body">
          <div role="group" aria-label={t.linkedTasks} class="flow-tasks">
            {linked.map((task) => {
              const status = task.status ?? "todo";
              return (
                <button key={task.id} type="button" class="flow-task" data-task-id={task.id}
                  aria-pressed={task.id === chosen?.id} onClick={() => onSelect(task.id)}>
                  <span class="status-dot" data-status={status} aria-hidden="true" />
                  <span class="flow-task-title">{task.title}</span>
                  <span class="flow-task-status">{taskStatusLabel(status)}</span>
                  <span aria-hidden="true">›</span>
                </button>
              );
            })}
          </div>
          {chosen ? <TaskContext task={chosen} connections={connections} onOpenTask={onOpenTask} /> : null}
        </div>
      )}
    </div>
  );
}

function TaskContext({ task, connections, onOpenTask }: { task: TaskItem; connections: readonly Connection[];
                                                         onOpenTask: (taskId: string) => void }) {
  const keys = Array.isArray(task.repository_keys) ? task.repository_keys : [];
  const local = localTaskConnections(connections, task.id);
  const description = typeof task.description === "string" ? task.description : "";
  return (
    <aside class="flow-context" aria-label={t.contextAside}>
      <p class="section-eyebrow">{t.contextEyebrow}</p>
      <h4 class="flow-context-title">{task.title}</h4>
      {description ? <p class="flow-context-description">{description}</p> : null}
      <h5>{t.repositoryContext}</h5>
      {keys.length > 0 ? (
        <ul class="flow-keys">{keys.map((k) => <li key={k} class="mono">{k}</li>)}</ul>
      ) : <p class="field-help">{t.noRepositoryKeys}</p>}
      <p class="field-help">{t.keysDescribeScope}</p>
      <h5>{t.localConnections}</h5>
      {local.length > 0 ? (
        <ul class="flow-connections">{local.map((c) => <li key={c.id}>{connectionLine(c)}</li>)}</ul>
      ) : <p class="field-help">{t.noLocalConnection}</p>}
      <button type="button" class="button" onClick={() => onOpenTask(task.id)}>{t.openTask}</button>
    </aside>
  );
}

interface MessageTextProps {
  draft: WorkspaceDraft;
  areaRef: RefObject<HTMLTextAreaElement>;
  disabled: boolean;
  ready: (draft: WorkspaceDraft) => boolean;
  onKeep: (draft: WorkspaceDraft) => void;
  onSend: () => void;
}

// The session message's text, hint and Send button hold the text they show, so a key renders
// them alone and not the workspace.
function MessageText(props: MessageTextProps) {
  const [draft, setDraft] = useLocalDraft(props.draft, props.onKeep);
  const body = messageBody(draft.body);
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <>
      <span class="field-box" ref={box}>
        <textarea ref={props.areaRef} class="session-composer-body" aria-label={t.composerLabel}
          placeholder={t.composerPlaceholder} rows={3} maxLength={4096} value={draft.body} disabled={props.disabled}
          onInput={(event) => setDraft({ ...draft, body: event.currentTarget.value })}
          onKeyDown={(event) => {
            if (isShortcut(event, "Enter")) {
              event.preventDefault();
              props.onSend();
            }
          }} />
      </span>
      <p class="field-help">{!body.ok && body.tooLong ? t.tooLong : t.sendHint}</p>
      <button type="button" class="button primary" aria-keyshortcuts={shortcutAnnouncement("Enter")}
        disabled={!props.ready(draft)} onClick={props.onSend}>{t.send}</button>
    </>
  );
}
