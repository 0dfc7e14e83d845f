// A native side that answers review queries by kind from a small model, for the tests of the
// requests section and of thread resolutions; every other command is scripted on it as usual.
import type { CheckpointSummary } from "../review/checkpoints";
import type { RequestView } from "../review/request_rules";
import { FakeNative } from "./fake_native";
import { me } from "./frame_start";
import { rev } from "./review_fixture";

export { rev };

export const head = (repositoryId: string, key: string, id: string): CheckpointSummary => ({
  id, task_id: "t1", repository_id: repositoryId, repository_key: key, repository_name: key.split("/").pop()!,
  base_revision: rev("a"), head_revision: rev(id.slice(-1)), file_count: 1, additions: 1, deletions: 0,
  created_at: null, publisher_user_id: me,
});

export const repositories = [
  { id: "repo-api", key: "github.com/acme/api", name: "api" },
  { id: "repo-web", key: "github.com/acme/web", name: "web" },
];

export function requestView(extra: Partial<RequestView["request"]> = {}, rest: Partial<RequestView> = {}): RequestView {
  return {
    request: {
      id: "req-00000001", task_id: "t1", task_version: 3,
      task_snapshot: { title: "First task", description: "", acceptance_criteria: "", status: "todo", blocked_reason: null },
      repository_scope: [{
        disposition: "checkpoint", repository_id: "repo-api", repository_key: "github.com/acme/api",
        checkpoint_id: "c1", base_revision: rev("a"), head_revision: rev("1"),
      }],
      unresolved_repository_keys: [], coverage_hash: "d".repeat(64), actor_user_id: me, created_sequence: 5,
      created_at: "2026-01-01T00:03:00Z",
      ...extra,
    },
    coverage: { state: "current", task_version_changed: false, declared_repository_scope_changed: false, affected_repository_ids: [] },
    effective_decisions: [],
    ...rest,
  };
}

export interface ReviewModel {
  heads: CheckpointSummary[];
  task: Record<string, unknown> | null;
  repositories: typeof repositories;
  requests: RequestView[];
  decisions: unknown[];
  resolution: unknown;
  resolutions: unknown[];
}

export const model = (extra: Partial<ReviewModel> = {}): ReviewModel => ({
  heads: [], task: { id: "t1", version: 3, title: "First task", repository_keys: [] }, repositories,
  requests: [], decisions: [], resolution: null, resolutions: [], ...extra,
});

const reply = (data: unknown) => Promise.resolve({ data, stale: false, error: null });

// Review queries answered from the model (read each time, so a test may change it); everything
// else as scripted.
export function reviewNative(m: ReviewModel): FakeNative {
  const native = new FakeNative();
  const invoke = native.invoke.bind(native);
  native.invoke = (<T>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (name !== "review_query") return invoke<T>(name, args);
    native.calls.push({ name, args });
    const q = (args.query ?? {}) as Record<string, unknown>;
    const page = (items: unknown[]) => ({ items, next_before: null, watermark: 9 });
    switch (q.kind) {
      case "heads": return reply({ items: m.heads, task: m.task }) as Promise<T>;
      case "repositories": return reply({ items: m.repositories }) as Promise<T>;
      case "requests": return reply(page(m.requests)) as Promise<T>;
      case "request": {
        const found = m.requests.find((v) => v.request.id === q.request_id);
        return (found ? reply(found) : Promise.reject("Review request not found.")) as Promise<T>;
      }
      case "decisions": return reply(page(m.decisions)) as Promise<T>;
      case "thread_resolution": return reply(m.resolution) as Promise<T>;
      case "thread_resolutions": return reply(page(m.resolutions)) as Promise<T>;
      case "task": return reply(page([])) as Promise<T>;
      case "checkpoint": {
        const found = m.heads.find((h) => h.id === q.checkpoint_id);
        const compared = { base_revision: found?.base_revision, head_revision: found?.head_revision, files: [] };
        return (found ? reply({ checkpoint: found, snapshot: { task: compared, previous: null } })
          : Promise.reject("Checkpoint not found.")) as Promise<T>;
      }
      default: return Promise.reject(`no review query ${String(q.kind)}`);
    }
  }) as typeof native.invoke;
  return native.always("review_operations_page", { value: { operations: [], next_before: null } })
    .always("review_sources", { value: { sources: [], repositories: [] } })
    .always("review_registration_operations_page", { value: { operations: [], next_before: null } });
}

// The next `mutate_review` answers with the operation it was sent, in this state and with these
// fields (a receipt, an error code); a failure is answered as given.
export function answerMutation(native: FakeNative, outcome: Record<string, unknown> | { failure: unknown }): void {
  const invoke = native.invoke.bind(native);
  let used = false;
  native.invoke = (<T>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (name !== "mutate_review" || used) return invoke<T>(name, args);
    used = true;
    native.calls.push({ name, args });
    if ("failure" in outcome) return Promise.reject(outcome.failure);
    return Promise.resolve({ operation_id: args.operationId, request: args.request, task_id: "t1", ...outcome }) as Promise<T>;
  }) as typeof native.invoke;
}
