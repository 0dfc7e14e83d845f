// The application frame: the sidebar, the top bar, the banners, the content regions, the status
// bar and the two dialogs the frame owns (Workspace connection and New task). The screens reach
// the frame's navigation (`FrameOperations`) through the callbacks they are given.
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";

import { ScreenBoundary } from "../core/boundary";
import { Dialog } from "../core/dialog";
import { focusIsNowhere, moveFocus, nextFrame } from "../core/focus";
import { connectionLabel, shortId } from "../core/labels";
import { profileKey } from "../core/profile";
import { isShortcut } from "../core/shortcuts";
import { BesideTooltip } from "../core/tooltip";
import type { DesktopRoot, RootState } from "../core/root";
import { useRootState } from "../core/use_root";
import type { ClientView } from "../core/view";
import { InvitationPanel } from "../invitations/invitation_panel";
import { ConnectionForm } from "./connection_form";
import { Icon, type IconName } from "./icons";
import {
  bannerKinds, derive, freshProfileState, nextOfflineSpell, pendingCreation, pushRecent, recentShown, selectedTask,
  type OfflineSpell,
  tasksOf, type GroupRef, type Marker, type ProfileState, type Screen, type TaskItem,
} from "./model";
import { ReleasesScreen } from "../releases/releases_screen";
import { RepositoriesScreen } from "../repositories/repositories_screen";
import { NewTaskDialog, quickAdd, type QuickAddResult } from "./new_task";
import { TaskDetail } from "./task_detail";
import { TaskIndex } from "./task_index";
import { frameTexts } from "./texts";
import { Welcome } from "./welcome";

interface FrameOperations {
  goToIndex(returnFocus?: boolean): void;
  openTask(id: string, opener?: Element | null): void;
  openTaskFromRepositories(id: string, tab: string): void;
  openTaskFromGroup(id: string, groupName: string, groupId: string): void;
  openReleases(groupId?: string | null): void;
  openRepositories(opener?: Element | null): void;
  openNewTask(opener?: Element | null, group?: GroupRef | null): void;
  quickAdd(title: string, group: { release_id: string; expected_version: number }): Promise<QuickAddResult>;
}

type DialogKind = "connect" | "new-task";

const screenNames: Record<Screen, string> = {
  tasks: "Tasks",
  repositories: "Repositories",
  releases: "Features & releases",
};

function StatusDot({ connection }: { connection: string }) {
  return <span class="status-dot" data-connection={connection} aria-hidden="true" />;
}

export function Frame({ root }: { root: DesktopRoot }) {
  const state: RootState = useRootState(root);
  const { view, available, busy, error: operationError } = state;
  const key = profileKey(view);
  const [, rerender] = useReducer((count: number) => count + 1, 0);

  // The state held for this profile key, started over when the key changes.
  const held = useRef<{ key: string; state: ProfileState }>({ key, state: freshProfileState() });
  if (held.current.key !== key) held.current = { key, state: freshProfileState() };
  const profile = held.current.state;
  const changeProfile = (change: Partial<ProfileState>) => {
    held.current = { key: held.current.key, state: { ...held.current.state, ...change } };
    rerender(0);
  };
  // A change that nothing the frame draws shows (a draft as it is typed): kept without a render.
  const keepProfile = (change: Partial<ProfileState>) => {
    held.current = { key: held.current.key, state: { ...held.current.state, ...change } };
  };

  const [screen, setScreen] = useState<Screen>("tasks");
  const screenRef = useRef<Screen>("tasks");
  screenRef.current = screen;
  const [built, setBuilt] = useState<{ repositories: boolean; releases: boolean }>({ repositories: false, releases: false });
  const navigation = useRef(0);
  const [selection, setSelection] = useState<Marker | null>(null);
  const [created, setCreated] = useState<Marker | null>(null);
  const [repositoryReturn, setRepositoryReturn] = useState<Marker | null>(null);
  const [dialog, setDialog] = useState<{ kind: DialogKind; open: boolean; opener: Element | null } | null>(null);
  const [inviteBusy, setInviteBusy] = useState(false);
  const [returnToken, setReturnToken] = useState(0);
  // The group list offers its way back to the task index when it was opened from there.
  const [releasesFromIndex, setReleasesFromIndex] = useState(false);
  // Focus the detail's title once it shows: after opening from an element, or after creating.
  const titleFocus = useRef<{ opener: Element | null; key: string; navigation: number; taskId: string | null; created: boolean } | null>(null);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const repositoriesHeading = useRef<HTMLHeadingElement>(null);

  const derived = derive(view, available, busy);
  const tasks = tasksOf(view);
  const selected = selectedTask(tasks, key, selection, created);
  const page = derived.welcome ? "index" : profile.page;
  const dialogOpen = dialog !== null;

  const latest = useRef({ key, profile, selected, derived, view });
  latest.current = { key, profile, selected, derived, view };

  const markNavigation = () => {
    navigation.current += 1;
  };

  const showScreen = (next: Screen) => {
    markNavigation();
    setScreen(next);
    if (next !== "tasks") setBuilt((was) => ({ ...was, [next]: true }));
  };

  const openTask = (id: string, opener: Element | null = null) => {
    setRepositoryReturn(null);
    markNavigation();
    setCreated(null);
    setSelection({ key: latest.current.key, taskId: id });
    titleFocus.current = { opener, key: latest.current.key, navigation: navigation.current, taskId: id, created: false };
    changeProfile({
      groupReturn: null,
      page: "detail",
      recent: pushRecent(held.current.state.recent, id),
    });
    setScreen("tasks");
  };

  const openDialog = (kind: DialogKind, opener: Element | null) => {
    setDialog((current) => current ?? { kind, open: true, opener: opener ?? document.activeElement });
  };

  const closeDialog = () => setDialog((current) => (current ? { ...current, open: false } : current));

  const operations: FrameOperations = {
    goToIndex(returnFocus = false) {
      markNavigation();
      setCreated(null);
      changeProfile({ page: "index" });
      setScreen("tasks");
      if (returnFocus) setReturnToken((token) => token + 1);
    },
    openTask,
    openTaskFromRepositories(id, tab) {
      openTask(id, null);
      setRepositoryReturn({ key: latest.current.key, taskId: id });
      const taskKey = JSON.stringify([latest.current.key, id]);
      const wanted = tab === "review" ? "review" : "overview";
      changeProfile({ tabs: { ...held.current.state.tabs, [taskKey]: wanted } });
      // The tab asked for takes focus, not the title.
      titleFocus.current = null;
      const noted = { key: latest.current.key, navigation: navigation.current };
      nextFrame(() => {
        const now = latest.current;
        if (now.key !== noted.key || navigation.current !== noted.navigation || now.selected?.id !== id) return;
        document.getElementById(`tab-${wanted}`)?.focus();
      });
    },
    openTaskFromGroup(id, groupName, groupId) {
      openTask(id, null);
      changeProfile({ groupReturn: { groupName, taskId: id, groupId } });
      nextFrame(() => document.querySelector<HTMLElement>(".back-link")?.focus());
    },
    openReleases(groupId = null) {
      const token = (held.current.state.openGroup?.token ?? 0) + 1;
      changeProfile({ openGroup: { groupId, token }, groupReturn: null });
      showScreen("releases");
    },
    openRepositories(opener = null) {
      showScreen("repositories");
      nextFrame(() => moveFocus(repositoriesHeading.current, opener));
    },
    openNewTask(opener = null, group = null) {
      if (group && !pendingCreation(latest.current.view)) {
        changeProfile({ draft: { ...held.current.state.draft, group } });
      }
      openDialog("new-task", opener);
    },
    quickAdd: (title, group) => quickAdd(root, latest.current.view, latest.current.derived.canCreate, title, group),
  };

  // Ctrl+N opens New task when a task can be created and no dialog is open.
  const dialogRef = useRef(dialog);
  dialogRef.current = dialog;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isShortcut(event, "n")) return;
      if (!latest.current.derived.canCreate || dialogRef.current || document.querySelector("dialog[open]")) return;
      event.preventDefault();
      openDialog("new-task", document.activeElement);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  // Leaving the detail page clears the created-task marker.
  useEffect(() => {
    if (page !== "detail" || screen !== "tasks") setCreated(null);
  }, [page, screen]);

  // The title takes focus once the opened or created task shows.
  useLayoutEffect(() => {
    const wanted = titleFocus.current;
    if (!wanted) return;
    if (wanted.key !== key || wanted.navigation !== navigation.current) {
      titleFocus.current = null;
      return;
    }
    const title = titleRef.current;
    if (!title || page !== "detail" || !selected || selected.id !== wanted.taskId) return;
    // The New task dialog is still closing: wait for it to leave.
    if (wanted.created && document.querySelector("dialog[open]")) return;
    titleFocus.current = null;
    if (wanted.created) {
      if (focusIsNowhere()) title.focus();
    } else {
      moveFocus(title, wanted.opener);
    }
  });

  // Called by the New task dialog when its creation succeeded.
  const createdTask = (taskId: string | undefined) => {
    if (taskId) {
      markNavigation();
      setCreated({ key: latest.current.key, taskId });
      setSelection({ key: latest.current.key, taskId });
      titleFocus.current = { opener: null, key: latest.current.key, navigation: navigation.current, taskId, created: true };
      changeProfile({
        groupReturn: null,
        page: "detail",
        recent: pushRecent(held.current.state.recent, taskId),
      });
      setScreen("tasks");
    }
  };

  // The screens mark the element a return lands on: the pressed repository family button, a
  // group's task title (the first shown) or the group's heading.
  const backToRepository = () => {
    showScreen("repositories");
    nextFrame(() => document.querySelector<HTMLElement>("[data-repository-family][aria-pressed=true]")?.focus());
  };
  const backToGroup = (groupId: string) => {
    const taskId = latest.current.selected?.id ?? "";
    operations.openReleases(groupId);
    nextFrame(() => {
      const titles = [...document.querySelectorAll<HTMLElement>(`[data-group-task="${CSS.escape(taskId)}"]`)];
      const title = titles.find((element) => !element.closest("[hidden]"));
      (title ?? document.querySelector<HTMLElement>(`[data-group-heading="${CSS.escape(groupId)}"]`))?.focus();
    });
  };

  const spell = useRef<OfflineSpell | null>(null);
  spell.current = nextOfflineSpell(view, spell.current);
  const offlineSpell = spell.current;
  const banners = bannerKinds(view, available, busy, operationError, dialogOpen, offlineSpell !== null);
  const saved = pendingCreation(view);
  const connectOpener = (event: Event) => openDialog("connect", event.currentTarget as Element);

  return (
    <div class="app-frame">
      <div class="native-titlebar" aria-hidden="true" data-drag-region="true" />
      <BesideTooltip />
      <div class="frame-body">
        <Sidebar view={view} starting={state.starting} screen={screen} derived={derived} tasks={tasks}
          recent={recentShown(profile.recent, tasks)} current={page === "detail" ? selected?.id ?? null : null}
          onScreen={(next) => {
            if (next === "releases") setReleasesFromIndex(false);
            if (next === "tasks") operations.goToIndex();
            else if (next === "releases") operations.openReleases();
            else showScreen(next);
          }}
          onOpen={(id, opener) => openTask(id, opener)}
          onNewTask={(opener) => operations.openNewTask(opener)}
          onConnect={connectOpener} />
        <div class="frame-main">
          <header class="top-bar">
            <nav class="breadcrumb" aria-label="Breadcrumb">
              <span>Workspace</span>
              <Icon name="chevron" />
              <span>{screenNames[screen]}</span>
              {screen === "tasks" && page === "detail" && selected ? (
                <>
                  <Icon name="chevron" />
                  <span class="mono wide-only" title={selected.id}>{shortId(selected.id)}</span>
                  <select class="compact-only task-select" aria-label="Selected task" value={selected.id}
                    onChange={(e) => openTask(e.currentTarget.value, e.currentTarget)}>
                    {tasks.map((task) => <option key={task.id} value={task.id}>{task.title}</option>)}
                  </select>
                </>
              ) : null}
            </nav>
            <div class="top-status">
              <StatusDot connection={String(view.connection)} />
              <span class="app-status">{connectionLabel(String(view.connection))}</span>
              <button type="button" class="icon-button compact-only" aria-label="Connection settings"
                title="Connection settings" onClick={connectOpener}>
                <Icon name="settings" />
              </button>
            </div>
          </header>

          <div class="banners">
            {banners.map((kind) => (
              <Banner key={kind} kind={kind} state={state} offline={offlineSpell}
                onRetry={() => void root.run("retry_sync")}
                onConnect={connectOpener} pendingTitle={saved?.title ?? ""}
                onReviewPending={(event) => operations.openNewTask(event.currentTarget as Element)} />
            ))}
          </div>

          <main class="content">
            <section class="screen" hidden={screen !== "tasks"} inert={screen !== "tasks" || undefined}
              aria-label="Tasks">
              {!derived.welcome ? (
                <div class="index-page" hidden={page !== "index"}>
                  <ScreenBoundary resetKeys={[view, screen === "tasks" && page === "index"]}>
                    <TaskIndex key={key} view={view} shown={screen === "tasks" && page === "index"}
                      starting={state.starting} canCreate={derived.canCreate} returnToken={returnToken}
                      onOpen={openTask} onNewTask={(opener) => operations.openNewTask(opener)}
                      onGroups={() => {
                        setReleasesFromIndex(true);
                        operations.openReleases();
                      }} />
                  </ScreenBoundary>
                </div>
              ) : null}
              <ScreenBoundary resetKeys={[view, screen === "tasks" && page === "detail", selected?.id]}>
                {page === "detail" || derived.welcome ? (
                  derived.welcome ? (
                    <Welcome>
                      <ConnectionForm view={view} native={root.native} busy={busy}
                        disabled={dialog?.kind === "connect"} run={(c, a) => root.run(c, a)} />
                    </Welcome>
                  ) : (
                    <TaskDetail root={root} state={state} task={selected} view={view} profileKey={key} profile={profile}
                      onProfile={changeProfile} shown={screen === "tasks" && page === "detail"}
                      awaiting={created !== null && created.key === key}
                      canCreate={derived.canCreate} titleRef={titleRef} groupReturn={profile.groupReturn}
                      repositoryReturn={repositoryReturn?.key === key && repositoryReturn.taskId === selected?.id}
                      bannerText={offlineSpell?.reason ?? view.error ?? null}
                      onBack={() => operations.goToIndex(true)}
                      onBackToRepository={backToRepository}
                      onBackToGroup={backToGroup}
                      onOpenGroup={(groupId) => operations.openReleases(groupId)}
                      onNewTask={(opener) => operations.openNewTask(opener)}
                      onOpenRepositories={(opener) => operations.openRepositories(opener)} />
                  )
                ) : null}
              </ScreenBoundary>
            </section>
            {built.repositories || screen === "repositories" ? (
              <section class="screen" hidden={screen !== "repositories"} inert={screen !== "repositories" || undefined}
                aria-labelledby="repositories-heading">
                <ScreenBoundary resetKeys={[view, screen === "repositories"]}>
                  <RepositoriesScreen native={root.native} view={view} available={available}
                    shown={screen === "repositories"} headingRef={repositoriesHeading}
                    onOpenTask={(id, tab) => operations.openTaskFromRepositories(id, tab)} />
                </ScreenBoundary>
              </section>
            ) : null}
            {built.releases || screen === "releases" ? (
              <section class="screen" hidden={screen !== "releases"} inert={screen !== "releases" || undefined}
                aria-labelledby="releases-heading">
                <ScreenBoundary resetKeys={[view, screen === "releases"]}>
                  <ReleasesScreen key={key} native={root.native} view={view} available={available}
                    shown={screen === "releases"} openGroup={profile.openGroup} fromIndex={releasesFromIndex}
                    canCreateTask={derived.canCreate}
                    onOpenTask={(id, name, groupId) => operations.openTaskFromGroup(id, name, groupId)}
                    onNewTask={(opener, group) => operations.openNewTask(opener, group)}
                    onQuickAdd={(title, group) => operations.quickAdd(title, group)}
                    onBackToIndex={() => operations.goToIndex()}
                    onOpenRepositories={(opener) => operations.openRepositories(opener)} />
                </ScreenBoundary>
              </section>
            ) : null}
          </main>

          <footer class="status-bar">
            <span>Local coordinator</span>
            <span>{derived.connected ? `Device ${shortId(view.device_id)}` : frameTexts.noDevice}</span>
            <span>{derived.connected ? `Sync cursor ${view.cursor}` : frameTexts.localFiles}</span>
          </footer>
        </div>
      </div>

      {dialog?.kind === "connect" ? (
        <ConnectionDialog state={state} root={root} open={dialog.open} inviteBusy={inviteBusy}
          onInviteBusy={setInviteBusy} connected={derived.connected} onClose={closeDialog}
          onClosed={() => setDialog(null)} />
      ) : null}
      {dialog?.kind === "new-task" ? (
        <NewTaskDialog root={root} state={state} open={dialog.open} canCreate={derived.canCreate}
          draft={profile.draft} onDraft={(draft) => keepProfile({ draft })}
          onClose={closeDialog} onClosed={() => setDialog(null)}
          restoreFocus={() => titleFocus.current === null || !titleFocus.current.created}
          begin={() => {
            const noted = { key: latest.current.key, navigation: navigation.current, screen: screenRef.current };
            return (taskId) => {
              if (noted.key !== latest.current.key || noted.navigation !== navigation.current ||
                  noted.screen !== screenRef.current) return false;
              createdTask(taskId);
              return true;
            };
          }} />
      ) : null}
    </div>
  );
}

interface SidebarProps {
  view: ClientView;
  // No view has come yet (see `RootState.starting`): the task count is not known.
  starting: boolean;
  screen: Screen;
  derived: ReturnType<typeof derive>;
  tasks: TaskItem[];
  recent: TaskItem[];
  current: string | null;
  onScreen: (screen: Screen) => void;
  onOpen: (id: string, opener: Element) => void;
  onNewTask: (opener: Element) => void;
  onConnect: (event: Event) => void;
}

function Sidebar(props: SidebarProps) {
  const { view, derived } = props;
  const name = typeof view.workspace_name === "string" && view.workspace_name !== "" ? view.workspace_name : null;
  const destinations: { screen: Screen; icon: IconName; count?: number | null }[] = [
    { screen: "tasks", icon: "tasks", count: props.starting ? null : props.tasks.length },
    { screen: "repositories", icon: "repositories" },
    { screen: "releases", icon: "releases" },
  ];
  return (
    <nav class="sidebar" aria-label="Workspace navigation">
      <div class="brand">
        <img class="brand-logo wide-only" src="/assets/brand/logo-lockup-dark.svg" alt="Torvi" height={24} />
        <img class="brand-mark compact-only" src="/assets/brand/logo-mark-dark.svg" alt="Torvi" width={28} height={28} />
      </div>
      <button type="button" class="workspace-switch wide-only" aria-label="Connection settings"
        data-tooltip={derived.connected ? (name ?? "Team workspace") : undefined} onClick={props.onConnect}>
        <span class="workspace-name">{derived.connected ? (name ?? "Team workspace") : "Your workspace"}</span>
        <span class="workspace-id mono">{derived.connected ? shortId(view.workspace_id) : "Connect to get started"}</span>
      </button>
      <ul class="destinations">
        {destinations.map((item) => (
          <li key={item.screen}>
            <button type="button" class="destination" aria-label={screenNames[item.screen]} data-tooltip={screenNames[item.screen]}
              aria-current={props.screen === item.screen ? "page" : undefined}
              onClick={() => props.onScreen(item.screen)}>
              <Icon name={item.icon} />
              <span class="destination-name wide-only">{screenNames[item.screen]}</span>
              {item.count !== undefined ? <span class="destination-count wide-only" aria-hidden="true">{item.count}</span> : null}
            </button>
          </li>
        ))}
      </ul>
      {props.screen === "tasks" ? (
        <div class="recent wide-only">
          <div class="recent-header">
            <h2 class="section-eyebrow">RECENTLY OPENED</h2>
            <button type="button" class="icon-button" aria-label="New task" data-tooltip="New task"
              disabled={!derived.canCreate} onClick={(e) => props.onNewTask(e.currentTarget)}>
              <Icon name="plus" />
            </button>
          </div>
          {props.recent.length > 0 ? (
            <ul class="recent-list">
              {props.recent.map((task) => (
                <li key={task.id}>
                  <button type="button" class="recent-task" aria-current={props.current === task.id ? "page" : undefined}
                    data-tooltip={task.title} onClick={(e) => props.onOpen(task.id, e.currentTarget)}>
                    <span class="recent-title">{task.title}</span>
                    <span class="recent-id mono">{shortId(task.id)}</span>
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p class="recent-empty">
              {derived.connected ? "Tasks you open will stay close at hand." : "Connect your workspace to see shared tasks."}
            </p>
          )}
        </div>
      ) : null}
      <div class="sidebar-bottom">
        <button type="button" class="connection-control" aria-label="Connection settings" onClick={props.onConnect}>
          <StatusDot connection={String(view.connection)} />
          <span class="connection-text wide-only">
            <span class="connection-label">{connectionLabel(String(view.connection))}</span>
            <span class="connection-device">{derived.connected ? `Device ${shortId(view.device_id)}` : "Local desktop client"}</span>
          </span>
        </button>
        <p class="pilot-label wide-only">TORVI · DESKTOP PILOT</p>
      </div>
    </nav>
  );
}

interface BannerProps {
  kind: ReturnType<typeof bannerKinds>[number];
  state: RootState;
  pendingTitle: string;
  // While offline the view's error shows in the offline banner instead of a banner of its own.
  offline: OfflineSpell | null;
  onRetry: () => void;
  onConnect: (event: Event) => void;
  onReviewPending: (event: Event) => void;
}

function Banner({ kind, state, pendingTitle, offline, onRetry, onConnect, onReviewPending }: BannerProps) {
  const { view, busy, available } = state;
  switch (kind) {
    case "unavailable":
      return (
        <div class="banner" role="status" data-banner={kind}>
          <strong>{frameTexts.unavailableTitle}</strong>
          <span>{frameTexts.unavailableText}</span>
        </div>
      );
    case "offline":
      return (
        <div class="banner" role="status" data-banner={kind}>
          <span>{frameTexts.offline}</span>
          {offline?.reason ? <span class="banner-reason">{offline.reason}</span> : null}
          <button type="button" class="button" disabled={busy} onClick={onRetry}>{frameTexts.retryConnection}</button>
        </div>
      );
    case "unauthorized":
      return (
        <div class="banner warning" role="alert" data-banner={kind}>
          <strong>{frameTexts.unauthorizedTitle}</strong>
          <span>{frameTexts.unauthorizedText}</span>
          <button type="button" class="button" onClick={onConnect}>{frameTexts.connectWorkspace}</button>
        </div>
      );
    case "error":
      return (
        <div class="banner error" role="alert" data-banner={kind}>
          {state.error ? <span>{state.error}</span> : null}
          {view.error && !offline && view.connection !== "unauthorized" ? <span>{view.error}</span> : null}
          {view.connection === "error" ? (
            <button type="button" class="button" disabled={busy} onClick={onRetry}>{frameTexts.retryConnection}</button>
          ) : null}
        </div>
      );
    case "creation":
      return (
        <div class="banner" role="status" data-banner={kind}>
          <strong>{frameTexts.pendingCreationTitle}</strong>
          <span>{pendingTitle}</span>
          <button type="button" class="button" disabled={!available || busy} onClick={onReviewPending}>
            {frameTexts.reviewPending}
          </button>
        </div>
      );
  }
}

interface ConnectionDialogProps {
  state: RootState;
  root: DesktopRoot;
  open: boolean;
  inviteBusy: boolean;
  onInviteBusy: (inFlight: boolean) => void;
  connected: boolean;
  onClose: () => void;
  onClosed: () => void;
}

function ConnectionDialog(props: ConnectionDialogProps) {
  const { state, root, open, inviteBusy, onInviteBusy, connected, onClose, onClosed } = props;
  const { view, busy } = state;
  const dismissible = !busy && !inviteBusy;
  return (
    <Dialog open={open} title="Workspace connection" dismissible={dismissible} onDismiss={onClose}
      onClosed={onClosed} error={state.error ?? view.error} class="connection-dialog">
      {view.role === "owner" ? (
        <InvitationPanel native={root.native} online={view.connection === "online"} disabled={busy}
          onMutation={onInviteBusy} />
      ) : null}
      <p class="dialog-text">{frameTexts.joinText}</p>
      <ConnectionForm view={view} native={root.native} busy={busy} run={(c, a) => root.run(c, a)} onDone={onClose} />
      {connected ? (
        <div class="disconnect">
          <p class="dialog-text">{frameTexts.disconnectText}</p>
          <button type="button" class="button danger" disabled={busy || inviteBusy} onClick={async () => {
            const result = await root.run("disconnect_workspace");
            if (result.ok) onClose();
          }}>{frameTexts.disconnect}</button>
        </div>
      ) : null}
    </Dialog>
  );
}
