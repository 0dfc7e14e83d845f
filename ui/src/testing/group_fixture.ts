// Groups, details and comments as the release commands answer them, for the group screen's tests.
import type { ClientView } from "../core/view";
import { initialView } from "../core/view";
import type { TaskItem } from "../frame/model";
import type { Detail, GroupComment, GroupItem, PlanLink } from "../releases/model";

export const me = "user-0001";
export const other = "7e6d5c4b-3a29-4817-9605-f4e3d2c1b0a9";

export const profile = {
  server_url: "https://torvi.example.com",
  workspace_id: "workspace-0001",
  user_id: me,
  device_id: "device-0001",
};

export const groupView = (extra: Partial<ClientView> = {}): ClientView => ({
  ...initialView(),
  connection: "online",
  ...profile,
  role: "owner",
  task_planning_version: 1,
  release_revision: 1,
  tasks: [],
  ...extra,
});

export const task = (id: string, status = "todo", version = 1, extra: Partial<TaskItem> = {}): TaskItem => ({
  id, title: `Task ${id}`, status, version, ...extra,
});

export const group = (id: string, extra: Partial<GroupItem> = {}): GroupItem => ({
  id,
  name: `Group ${id}`,
  purpose: "",
  import_source: { namespace: "torvi/manual", key: `key-${id}` },
  progress: { planned: 0, todo: 0, in_progress: 0, in_review: 0, blocked: 0, done: 0 },
  ...extra,
});

export const link = (task_id: string, disposition: PlanLink["disposition"] = "planned", reason = ""): PlanLink =>
  ({ task_id, disposition, reason, task_version: 1 });

export const comment = (id: string, sequence: number, extra: Partial<GroupComment> = {}): GroupComment => ({
  id, release_id: "g1", plan_version: 1, task_id: null, task_version: null, author_user_id: other,
  body: `Comment ${id}`, created_at: "2026-01-01T00:00:00Z", sequence, ...extra,
});

export function detail(id: string, version: number, tasks: TaskItem[], extra: Partial<Detail> = {},
                       links: PlanLink[] = tasks.map((t) => link(t.id))): Detail {
  return {
    release: { id, creator_user_id: other, import_source: { namespace: "torvi/manual", key: `key-${id}` } },
    plan: { name: `Group ${id}`, purpose: "Ship it", version, links },
    tasks,
    comments: [],
    next_comments_before: null,
    watermark: 100,
    ...extra,
  };
}

export const cached = <T>(data: T, stale = false, error: string | null = null) => ({ value: { data, stale, error } });
export const listPage = (items: GroupItem[], next_before: number | null = null) =>
  cached({ items, next_before, watermark: 50 });
