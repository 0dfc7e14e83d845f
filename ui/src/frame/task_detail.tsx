// The detail region's frame: the back links and the selected task's header, or what shows while
// no task is selected. The task's tabs arrive inside it.
import type { Ref } from "preact";

import { shortId, taskStatusLabel } from "../core/labels";
import type { ClientView } from "../core/view";
import { pendingCount, type TaskItem } from "./model";
import { newTaskTexts } from "./new_task";

export interface TaskDetailProps {
  task: TaskItem | null;
  view: ClientView;
  profileKey: string;
  awaiting: boolean;
  canCreate: boolean;
  titleRef: Ref<HTMLHeadingElement>;
  groupReturn: { groupName: string; taskId: string; groupId: string } | null;
  repositoryReturn: boolean;
  onBack: () => void;
  onBackToRepository: () => void;
  onBackToGroup: (groupId: string) => void;
  onNewTask: (opener: Element) => void;
}

function assignment(task: TaskItem, userId: string | null): string {
  if (!task.assignee_user_id) return "Assignment unavailable";
  return task.assignee_user_id === userId ? "Assigned to you" : `Member ${shortId(task.assignee_user_id)}`;
}

export function TaskDetail(props: TaskDetailProps) {
  const { task, view } = props;
  const pending = pendingCount(view, task?.id);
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
        <header class="task-header">
          <p class="section-eyebrow">TASK</p>
          <h1 class="task-title" tabIndex={-1} title={task.title} ref={props.titleRef}>{task.title}</h1>
          <p class="task-facts">
            <span>{taskStatusLabel(task.status ?? "todo")}</span>
            <span>{assignment(task, view.user_id)}</span>
            {pending > 0 ? <span>{pending} waiting to sync</span> : null}
          </p>
          <button type="button" class="button" disabled={!props.canCreate}
            onClick={(e) => props.onNewTask(e.currentTarget)}>New task</button>
        </header>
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
