// The detail region: the back links, the selected task's header with its groups and details,
// the tabs with their memory per task, the Overview, Review and Discussion panels, and what
// shows while no task is selected. Tab memory, pins, review evidence and scroll offsets are the
// frame's, held for the profile key.
import type { Ref } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

import { bringIntoView, nextFrame } from "../core/focus";
import { newOperationId, shortId, taskStatusLabel } from "../core/labels";
import type { DesktopRoot, RootState } from "../core/root";
import { profileIdentity } from "../core/profile";
import { list, record, type ClientView } from "../core/view";
import { AgentPanel } from "../agents/agent_panel";
import { activeBindingIds } from "../agents/model";
import type { CodeScroll } from "../review/diff_view";
import { ReviewPanel, type Evidence } from "../review/review_panel";
import { TaskBrief } from "../task/brief";
import { Discussion } from "../task/discussion";
import { FeedbackCard } from "../task/feedback_card";
import { emptyReading } from "../task/reading";
import { TaskGroups, useTaskGroups } from "../task/groups";
import {
  feedbackOf, inspection, isCode, type FeedbackItem, type OriginalPin, type ReviewEvidence,
} from "../task/inspector";
import { pendingCount, type ProfileState, type TaskItem } from "./model";
import { newTaskTexts } from "./new_task";

export type TaskTab = "overview" | "review" | "discussion";

export const taskTabs: readonly { id: TaskTab; label: string; note: string }[] = [
  { id: "overview", label: "Overview", note: "The intent behind the work" },
  { id: "review", label: "Review", note: "Committed changes shared with your team" },
  { id: "discussion", label: "Discussion", note: "A shared conversation about this task" },
];

export const detailTexts = {
  noScope: "Repository scope is set when work is connected",
  elsewhere: "This comment stays on its original code. You are reading a different file or comparison.",
} as const;

// The tab a key moves to from `current`, or null for another key.
export function tabAfterKey(current: TaskTab, key: string): TaskTab | null {
  const at = taskTabs.findIndex((tab) => tab.id === current);
  const count = taskTabs.length;
  switch (key) {
    case "ArrowRight": return taskTabs[(at + 1) % count]!.id;
    case "ArrowLeft": return taskTabs[(at - 1 + count) % count]!.id;
    case "Home": return taskTabs[0]!.id;
    case "End": return taskTabs[count - 1]!.id;
    default: return null;
  }
}

export const taskKeyOf = (profileKey: string, taskId: string) => JSON.stringify([profileKey, taskId]);

export function rememberedTab(profile: ProfileState, taskKey: string): TaskTab {
  const tab = profile.tabs[taskKey];
  return tab === "review" || tab === "discussion" ? tab : "overview";
}

// What the compact agent connection panel is given for this task.
export function agentPanelInputs(view: ClientView, task: TaskItem, profile: ProfileState, taskKey: string) {
  const bindings = list<{ id?: unknown; task_id?: unknown; active?: unknown }>(view, "bindings");
  const worktrees = record<Record<string, unknown>>(view, "local_task_worktrees")?.[task.id];
  return {
    activeBindings: activeBindingIds(view),
    assignedToSelf: !!task.assignee_user_id && task.assignee_user_id === view.user_id,
    inactiveBinding: bindings.some((b) => b?.task_id === task.id && b?.active === false),
    worktreeChoice: profile.worktreeChoices[taskKey] ?? null,
    importedWorktrees: Array.isArray(worktrees) ? worktrees.filter((id): id is string => typeof id === "string") : [],
    repositoryKeys: Array.isArray(task.repository_keys) ? task.repository_keys : [],
  };
}

export interface TaskDetailProps {
  root: DesktopRoot;
  state: RootState;
  task: TaskItem | null;
  view: ClientView;
  profileKey: string;
  profile: ProfileState;
  onProfile: (change: Partial<ProfileState>) => void;
  // The detail region is on screen (the Tasks screen's detail page).
  shown: boolean;
  awaiting: boolean;
  canCreate: boolean;
  titleRef: Ref<HTMLHeadingElement>;
  groupReturn: { groupName: string; taskId: string; groupId: string } | null;
  repositoryReturn: boolean;
  // The connection's reason that a banner of the frame shows, if any.
  bannerText: string | null;
  onBack: () => void;
  onBackToRepository: () => void;
  onBackToGroup: (groupId: string) => void;
  onOpenGroup: (groupId: string) => void;
  onNewTask: (opener: Element) => void;
  onOpenRepositories?: ((opener: Element | null) => void) | undefined;
}

function headerAssignment(task: TaskItem, userId: string | null): string {
  if (!task.assignee_user_id) return "Assignment unavailable";
  return task.assignee_user_id === userId ? "Assigned to you" : `Member ${shortId(task.assignee_user_id)}`;
}

function detailsAssignment(task: TaskItem, userId: string | null): string {
  if (!task.assignee_user_id) return "Assignment unavailable";
  return task.assignee_user_id === userId ? "Assigned to you" : `Assigned to ${shortId(task.assignee_user_id)}`;
}

export function TaskDetail(props: TaskDetailProps) {
  const { task, view, profile, profileKey } = props;
  const pending = pendingCount(view, task?.id);
  const taskKey = task ? taskKeyOf(profileKey, task.id) : "";
  const groups = useTaskGroups(props.root, view, profileKey, task?.id ?? null, props.shown);
  const tab = task ? rememberedTab(profile, taskKey) : "overview";
  const tabRefs = useRef<Record<TaskTab, HTMLButtonElement | null>>({ overview: null, review: null, discussion: null });
  const latest = useRef({ profileKey, taskId: task?.id ?? null, shown: props.shown, profile });
  latest.current = { profileKey, taskId: task?.id ?? null, shown: props.shown, profile };

  // The briefs of every task shown so far stay built (their dialogs and saved edits with them).
  const briefs = useRef<{ key: string; ids: string[] }>({ key: profileKey, ids: [] });
  if (briefs.current.key !== profileKey) briefs.current = { key: profileKey, ids: [] };
  if (task && !briefs.current.ids.includes(task.id)) briefs.current.ids.push(task.id);
  const briefTasks = briefs.current.ids.map((id) => list<TaskItem>(view, "tasks").find((t) => t?.id === id))
    .filter((t): t is TaskItem => !!t);

  const feedback = task ? feedbackOf(view, task.id) : [];
  const agent = task ? agentPanelInputs(view, task, profile, taskKey) : null;
  const pin = (profile.pins[taskKey] as OriginalPin | undefined) ?? null;
  const evidence = (profile.evidence[taskKey] as ReviewEvidence | undefined) ?? null;
  const inspected = inspection(feedback, pin, evidence);

  // Run on the next frame only while the same profile, task and page still show.
  const whileSame = (action: () => void) => {
    const wanted = { key: profileKey, taskId: task?.id ?? null };
    nextFrame(() => {
      const now = latest.current;
      if (now.profileKey === wanted.key && now.taskId === wanted.taskId && now.shown) action();
    });
  };

  const selectTab = (next: TaskTab, focus = false) => {
    if (!task) return;
    props.onProfile({ tabs: { ...latest.current.profile.tabs, [taskKey]: next } });
    if (focus) tabRefs.current[next]?.focus();
  };

  const onTabKey = (event: KeyboardEvent) => {
    const next = tabAfterKey(tab, event.key);
    if (!next) return;
    event.preventDefault();
    selectTab(next);
    tabRefs.current[next]?.focus();
  };

  const pinOriginal = (item: FeedbackItem) => {
    if (!task || !isCode(item) || !item.anchor) return;
    const pinned: OriginalPin = { request: { id: newOperationId(), anchor: { ...item.anchor } }, feedbackId: item.id };
    const now = latest.current.profile;
    props.onProfile({ pins: { ...now.pins, [taskKey]: pinned }, tabs: { ...now.tabs, [taskKey]: "review" } });
    // The tab holds focus until the original's code shows; when that came first (a cached
    // checkpoint on a busy machine, whose frame comes late), the code keeps it.
    whileSame(() => {
      if (!document.getElementById("panel-review")?.contains(document.activeElement)) tabRefs.current.review?.focus();
    });
  };

  const unpin = () => {
    const { [taskKey]: _gone, ...rest } = latest.current.profile.pins;
    props.onProfile({ pins: rest });
    tabRefs.current.review?.focus();
  };

  const openDiscussionAt = (feedbackId: string) => {
    selectTab("discussion");
    whileSame(() => {
      const card = document.querySelector<HTMLElement>(
        `#panel-discussion [data-feedback-id="${CSS.escape(feedbackId)}"]`);
      if (card) {
        card.focus({ preventScroll: true });
        bringIntoView(card);
      } else {
        tabRefs.current.discussion?.focus();
      }
    });
  };

  const reportEvidence = (reported: Evidence | null) => {
    const now = latest.current.profile;
    const { [taskKey]: _old, ...rest } = now.evidence;
    props.onProfile({
      evidence: reported ? {
        ...rest,
        [taskKey]: {
          checkpoint_id: reported.checkpointId, repository_id: reported.repositoryId,
          comparison: reported.comparison, file_index: reported.fileIndex,
        } satisfies ReviewEvidence,
      } : rest,
    });
  };

  // Scroll memory: each region's offset, restored when the task, tab or inspected feedback changes.
  const overviewPanel = useRef<HTMLDivElement>(null);
  const reviewPanel = useRef<HTMLDivElement>(null);
  const inspectorAside = useRef<HTMLElement>(null);
  const remember = (region: string) => (event: Event) => {
    if (!task) return;
    profile.scroll[`${taskKey}|${region}`] = (event.currentTarget as HTMLElement).scrollTop;
  };
  // The code canvas (the diff area) appears only once its checkpoint has loaded: it restores its
  // own offset then, and again here.
  const codeScroll = useRef<CodeScroll>({
    restore: (region) => {
      const now = latest.current;
      if (now.taskId) region.scrollTop = now.profile.scroll[`${taskKeyOf(now.profileKey, now.taskId)}|code`] ?? 0;
    },
    remember: (offset) => {
      const now = latest.current;
      if (now.taskId) now.profile.scroll[`${taskKeyOf(now.profileKey, now.taskId)}|code`] = offset;
    },
  }).current;
  const inspectedId = inspected?.feedback.id ?? null;
  useLayoutEffect(() => {
    if (!task) return;
    const restore = (element: HTMLElement | null, region: string) => {
      if (element) element.scrollTop = profile.scroll[`${taskKey}|${region}`] ?? 0;
    };
    restore(overviewPanel.current, "overview");
    restore(reviewPanel.current, "review");
    const code = reviewPanel.current?.querySelector<HTMLElement>(".diff-region");
    if (code) codeScroll.restore(code);
    if (inspectedId) restore(inspectorAside.current, `feedback:${inspectedId}`);
  }, [taskKey, tab, inspectedId]);

  const expanded = profile.headerExpanded;
  const keys = Array.isArray(task?.repository_keys) ? task!.repository_keys.filter((k) => typeof k === "string") : [];

  return (
    <section class="task-detail" aria-label="Task detail">
      <div class="back-links">
        <button type="button" class="text-button back-link" onClick={props.onBack}>← Back to tasks</button>
        {props.repositoryReturn ? (
          <button type="button" class="text-button" onClick={props.onBackToRepository}>Back to repository</button>
        ) : null}
        {props.groupReturn && task && props.groupReturn.taskId === task.id ? (
          <button type="button" class="text-button" onClick={() => props.onBackToGroup(props.groupReturn!.groupId)}>
            Back to group: {props.groupReturn.groupName}
          </button>
        ) : null}
      </div>
      {task ? (
        <>
          <header class="task-header">
            <p class="section-eyebrow">TASK</p>
            <h1 class="task-title" tabIndex={-1} title={task.title} ref={props.titleRef}>{task.title}</h1>
            <TaskGroups result={groups} taskKey={JSON.stringify([profileKey, task.id])} bannerText={props.bannerText}
              onOpen={props.onOpenGroup} />
            <p class="task-facts">
              <span>{taskStatusLabel(task.status ?? "todo")}</span>
              <span>{headerAssignment(task, view.user_id)}</span>
              {pending > 0 ? <span>{pending} waiting to sync</span> : null}
            </p>
            <div class="task-header-actions">
              <button type="button" class="text-button header-toggle" aria-expanded={expanded ? "true" : "false"}
                aria-controls="task-header-details"
                aria-label={expanded ? "Collapse task header" : "Expand task header"}
                title={expanded ? "Collapse task header" : "Expand task header"}
                onClick={() => props.onProfile({ headerExpanded: !expanded })}>
                {expanded ? "Collapse" : "Details"}
              </button>
              <button type="button" class="button" disabled={!props.canCreate}
                onClick={(e) => props.onNewTask(e.currentTarget)}>New task</button>
            </div>
            <div id="task-header-details" class="task-header-details" hidden={!expanded} inert={!expanded || undefined}>
              <span class="pill">Version {typeof task.version === "number" ? task.version : 0}</span>
              <span>{pending} pending sync</span>
              <span class="mono task-full-id">{task.id}</span>
              <span>{detailsAssignment(task, view.user_id)}</span>
              <span class={keys.length > 0 ? "mono" : undefined}>{keys.length > 0 ? keys.join(" · ") : detailTexts.noScope}</span>
            </div>
          </header>

          <div class="task-tabs-bar">
            <div role="tablist" aria-label="Task views" class="task-tabs" onKeyDown={onTabKey}>
              {taskTabs.map((item) => (
                <button key={item.id} type="button" role="tab" id={`tab-${item.id}`} class="task-tab"
                  aria-selected={tab === item.id ? "true" : "false"} aria-controls={`panel-${item.id}`}
                  tabIndex={tab === item.id ? 0 : -1} ref={(element) => { tabRefs.current[item.id] = element; }}
                  onClick={() => selectTab(item.id)}>
                  {item.label}
                  {item.id === "discussion" ? <span class="tab-count" aria-hidden="true">{feedback.length}</span> : null}
                </button>
              ))}
            </div>
            <p class="tab-note">{taskTabs.find((item) => item.id === tab)!.note}</p>
          </div>

          <div role="tabpanel" id="panel-overview" aria-labelledby="tab-overview" class="tab-panel overview-panel"
            hidden={tab !== "overview"} ref={overviewPanel} onScroll={remember("overview")}>
            <div class="overview-main">
              {briefTasks.map((brief) => (
                <div key={brief.id} hidden={brief.id !== task.id}>
                  <TaskBrief root={props.root} view={view} task={brief}
                    shown={props.shown && brief.id === task.id && tab === "overview"} />
                </div>
              ))}
            </div>
            <aside class="overview-aside" aria-label="Task execution">
              <p class="section-eyebrow">AGENT SESSION</p>
              <div class="agent-panel-slot" data-task-id={task.id}>
                {agent ? <AgentPanel key={JSON.stringify([profileKey, task.id, task.assignee_user_id ?? null, agent.inactiveBinding])}
                  native={props.root.native} view={view} scope={{ kind: "task", id: task.id }}
                  activeBindings={agent.activeBindings} assignedToSelf={agent.assignedToSelf}
                  inactiveBinding={agent.inactiveBinding} onOpenRepositories={props.onOpenRepositories}
                  visible={props.shown && tab === "overview"} worktreeChoice={agent.worktreeChoice}
                  onWorktreeChoice={(ids) => props.onProfile({
                    worktreeChoices: { ...latest.current.profile.worktreeChoices, [taskKey]: ids } })}
                  importedWorktrees={agent.importedWorktrees} repositoryKeys={agent.repositoryKeys}
                  drafts={profile.agentDrafts} draftKey={taskKey} compact /> : null}
              </div>
              <p class="section-eyebrow">WORK TOGETHER</p>
              <button type="button" class="work-button" onClick={() => selectTab("review", true)}>
                <span class="work-title">Review shared changes</span>
                <span class="work-text">Code, checkpoints and feedback</span>
              </button>
              <button type="button" class="work-button" onClick={() => selectTab("discussion")}>
                <span class="work-title">Open discussion</span>
                <span class="work-text">Questions, screenshots and next steps</span>
              </button>
            </aside>
          </div>

          <div role="tabpanel" id="panel-review" aria-labelledby="tab-review" class="tab-panel review-panel"
            hidden={tab !== "review"} ref={reviewPanel} onScroll={remember("review")}>
            <div class="review-canvas">
              <ReviewPanel key={JSON.stringify([profileIdentity(view), task.id])} native={props.root.native} view={view}
                task={task} active={props.shown && tab === "review"} original={pin?.request ?? null}
                onReturnToComment={() => { if (pin) openDiscussionAt(pin.feedbackId); }}
                onEvidence={reportEvidence} codeScroll={codeScroll} />
            </div>
            {inspected ? (
              <aside class="review-inspector" aria-label="Review feedback" ref={inspectorAside}
                onScroll={remember(`feedback:${inspected.feedback.id}`)}>
                <div class="inspector-heading">
                  <h2 class="panel-heading">{inspected.pinned ? "Original feedback" : "Code feedback"}</h2>
                  {inspected.pinned ? (
                    <button type="button" class="icon-button" aria-label="Unpin original feedback"
                      title="Unpin original feedback" onClick={unpin}>
                      <svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 6l12 12M18 6L6 18" /></svg>
                    </button>
                  ) : null}
                </div>
                {inspected.elsewhere ? <p class="notice">{detailTexts.elsewhere}</p> : null}
                {inspected.onFile.length > 1 ? (
                  <ul class="file-comments" aria-label="Comments on this file">
                    {inspected.onFile.map((item) => (
                      <li key={item.id}>
                        <button type="button" class="file-comment" aria-pressed={item.id === inspected.feedback.id ? "true" : "false"}
                          onClick={() => pinOriginal(item)}>{item.body ?? ""}</button>
                      </li>
                    ))}
                  </ul>
                ) : null}
                <FeedbackCard root={props.root} feedback={inspected.feedback} view={view} inspector
                  shown={props.shown && tab === "review"}
                  disclosed={profile.reading.get(taskKey)?.disclosures.includes(inspected.feedback.id) ?? false}
                  onDisclosure={(open) => {
                    const now = profile.reading.get(taskKey) ?? { ...emptyReading(), known: feedback.map((f) => f.id) };
                    const rest = now.disclosures.filter((id) => id !== inspected.feedback.id);
                    profile.reading.set(taskKey, { ...now, disclosures: open ? [...rest, inspected.feedback.id] : rest });
                    props.onProfile({});
                  }}
                  onOpenOriginal={(item) => pinOriginal(item)} />
                <button type="button" class="text-button" onClick={() => openDiscussionAt(inspected.feedback.id)}>
                  Open task discussion
                </button>
              </aside>
            ) : null}
          </div>

          <div role="tabpanel" id="panel-discussion" aria-labelledby="tab-discussion" class="tab-panel discussion-panel"
            hidden={tab !== "discussion"}>
            <Discussion key={taskKey} root={props.root} state={props.state} task={task}
              drafts={profile.discussionDrafts} draftKey={taskKey}
              reading={profile.reading} readingKey={taskKey} captionDrafts={profile.captionDrafts} active={props.shown && tab === "discussion"}
              hidden={tab !== "discussion"} offerConnect
              onOpenOriginal={(item) => pinOriginal(item)} onOpenOverview={() => selectTab("overview", true)} />
          </div>
        </>
      ) : props.awaiting ? (
        <div class="task-empty" role="status">
          <p>{newTaskTexts.opening}</p>
          <p>The task was created. Waiting for its confirmed details.</p>
        </div>
      ) : (
        <div class="task-empty">
          <p class="section-eyebrow">A CLEAR PLACE TO START</p>
          <h1 class="screen-heading" tabIndex={-1}>Make room for the next task.</h1>
          <p>Create a task to give your team a shared thread for context, decisions, and feedback.</p>
          <button type="button" class="button primary" disabled={!props.canCreate}
            onClick={(e) => props.onNewTask(e.currentTarget)}>Create your first task</button>
          <p class="field-help">Task creation requires an online workspace connection.</p>
        </div>
      )}
    </section>
  );
}
