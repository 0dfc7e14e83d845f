// The task groups in the task header: the task's memberships asked of the release query while
// the detail shows, asked again when the task, the detail's visibility, the planning version,
// the release revision or the connection changes. A failed call keeps the groups shown; a revoked
// or ended connection drops them, as the native side drops its saved copy.
import { useEffect, useRef, useState } from "preact/hooks";

import { profileIdentity } from "../core/profile";
import type { DesktopRoot } from "../core/root";
import { useScope } from "../core/scoped";
import { counter, type ClientView } from "../core/view";

export interface TaskGroup {
  release_id: string;
  plan_version?: number;
  name: string;
  disposition?: string;
}

export interface GroupsResult {
  // JSON text of [profile key, task id].
  key: string;
  groups: TaskGroup[];
  stale: boolean;
  error: string | null;
}

export const groupTexts = {
  refreshFailed: "Groups could not be refreshed.",
  loadFailed: "Groups could not be loaded.",
  saved: "Saved groups",
} as const;

// The groups of one task in a memberships reply (none when it lists no entry for the task).
export function groupsOf(reply: unknown, taskId: string): TaskGroup[] {
  const items = (reply as { data?: { items?: unknown } } | null)?.data?.items;
  if (!Array.isArray(items)) return [];
  const entry = items.find((item) => (item as { task_id?: unknown })?.task_id === taskId) as
    { groups?: unknown } | undefined;
  if (!entry || !Array.isArray(entry.groups)) return [];
  return entry.groups.filter((g): g is TaskGroup =>
    !!g && typeof g === "object" && typeof g.release_id === "string" && typeof g.name === "string");
}

// The result after a failed call: earlier groups of the same task kept and marked stale.
export function afterFailure(earlier: GroupsResult | null, key: string): GroupsResult {
  if (earlier && earlier.key === key && earlier.groups.length > 0) {
    return { key, groups: earlier.groups, stale: true, error: groupTexts.refreshFailed };
  }
  return { key, groups: [], stale: false, error: groupTexts.loadFailed };
}

export function useTaskGroups(root: DesktopRoot, view: ClientView, profileKey: string, taskId: string | null,
                              shown: boolean): GroupsResult | null {
  const [result, setResult] = useState<GroupsResult | null>(null);
  const resultRef = useRef(result);
  resultRef.current = result;
  const scope = useScope(profileKey);
  const identity = profileIdentity(view);
  const planning = counter(view, "task_planning_version");
  const revision = counter(view, "release_revision");
  const connection = String(view.connection);
  const asks = shown && !!taskId && root.native.available && !!identity && planning >= 1 &&
    connection !== "unauthorized" && connection !== "disconnected";
  const calls = useRef(0);
  const dropped = connection === "unauthorized" || connection === "disconnected";
  useEffect(() => {
    if (!dropped) return;
    ++calls.current;
    setResult(null);
  }, [dropped]);
  useEffect(() => {
    if (!asks || !taskId || !identity) return;
    const key = JSON.stringify([profileKey, taskId]);
    const call = ++calls.current;
    void scope.call<{ stale?: unknown; error?: unknown }>(root.native, "release_query",
      { profile: identity, query: { kind: "memberships", task_ids: [taskId] } }).then((reply) => {
      if (!reply.current || call !== calls.current) return;
      if ("failure" in reply) {
        setResult(afterFailure(resultRef.current, key));
        return;
      }
      setResult({
        key,
        groups: groupsOf(reply.value, taskId),
        stale: reply.value?.stale === true,
        error: typeof reply.value?.error === "string" ? reply.value.error : null,
      });
    });
  }, [asks, taskId, profileKey, planning, revision, connection]);
  return result;
}

// `bannerText` is the sentence a banner of the frame shows (the connection's reason): a reply
// whose error is that sentence does not say it a second time under the title.
export function TaskGroups({ result, taskKey, bannerText, onOpen }: {
  result: GroupsResult | null; taskKey: string; bannerText: string | null; onOpen: (groupId: string) => void;
}) {
  const error = result?.error && result.error !== bannerText ? result.error : null;
  if (!result || result.key !== taskKey || (result.groups.length === 0 && !error)) return null;
  return (
    <div class="task-groups" role="group" aria-label="Task groups">
      {result.groups.map((group) => (
        <button key={group.release_id} type="button" class="group-chip" title={`Open ${group.name}`}
          onClick={() => onOpen(group.release_id)}>
          <span>{group.name}</span>
          {group.disposition === "deferred" ? <span class="pill">Deferred</span> : null}
        </button>
      ))}
      {result.stale ? <span class="pill">{groupTexts.saved}</span> : null}
      {error ? <span class="notice" role="status">{error}</span> : null}
    </div>
  );
}
