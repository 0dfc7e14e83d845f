// The Code review panel on a fake native side with scripted reads, for the panel's tests and
// the diff's.
import { act, render } from "@testing-library/preact";

import type { ClientView } from "../core/view";
import type { CheckpointSummary, LoadedCheckpoint } from "../review/checkpoints";
import { ReviewPanel, type Evidence, type OriginalRequest } from "../review/review_panel";
import { FakeNative, flush } from "./fake_native";
import { me, other } from "./frame_start";

export const rev = (c: string) => c.repeat(40);
export const summary = (id: string, extra: Partial<CheckpointSummary> = {}): CheckpointSummary => ({
  id, task_id: "t1", repository_id: "repo-api", repository_key: "github.com/acme/api", repository_name: "api",
  base_revision: rev("a"), head_revision: rev(id.slice(-1)), file_count: 1, additions: 2, deletions: 1,
  created_at: null, publisher_user_id: other, ...extra,
});
export const file = {
  old_path: "src/app.ts", new_path: "src/app.ts",
  hunks: [{ old_start: 3, old_count: 2, new_start: 3, new_count: 3, lines: [
    { kind: "context", text: "a" }, { kind: "deletion", text: "b" }, { kind: "addition", text: "c" }, { kind: "addition", text: "d" },
  ] }],
};
export const loaded = (s: CheckpointSummary): LoadedCheckpoint => ({
  checkpoint: s,
  snapshot: { task: { base_revision: s.base_revision!, head_revision: s.head_revision!, files: [file] }, previous: null },
});

// The panel on a fake native side with scripted reads.
export interface Reads {
  heads?: CheckpointSummary[];
  history?: { items: CheckpointSummary[]; next_before: unknown; watermark: number };
  checkpoints?: CheckpointSummary[];
  sources?: unknown[];
  operations?: unknown[];
}

export function panelNative(reads: Reads, native = new FakeNative()): FakeNative {
  const all = [...(reads.heads ?? []), ...(reads.history?.items ?? []), ...(reads.checkpoints ?? [])];
  native.invoke = ((invoke) => function (this: FakeNative, name: string, args: Record<string, unknown> = {}) {
    const query = (args.query ?? {}) as { kind?: string; checkpoint_id?: string; before?: unknown };
    if (name !== "review_query" || query.kind === "repositories") return invoke.call(this, name, args);
    this.calls.push({ name, args });
    if (query.kind === "heads") return Promise.resolve({ data: { items: reads.heads ?? [] }, stale: false, error: null });
    if (query.kind === "task") {
      if (query.before !== undefined) return invoke.call(this, name, args);
      return Promise.resolve({ data: reads.history ?? { items: [], next_before: null, watermark: 1 }, stale: false, error: null });
    }
    const found = all.find((item) => item.id === query.checkpoint_id);
    return found ? Promise.resolve({ data: loaded(found), stale: false, error: null }) : Promise.reject("Checkpoint not found.");
  })(native.invoke) as typeof native.invoke;
  return native.always("review_sources", { value: { sources: reads.sources ?? [], repositories: [] } })
    .always("review_operations_page", { value: { operations: reads.operations ?? [], next_before: null } })
    .always("review_registration_operations_page", { value: { operations: [], next_before: null } });
}

export const task = { id: "t1", title: "First task", status: "todo", version: 3, assignee_user_id: me };

export function drawPanel(native: FakeNative, view: ClientView, extra: { original?: OriginalRequest | null; taskOf?: object } = {}) {
  const evidence: (Evidence | null)[] = [];
  const returned: number[] = [];
  const draw = (v: ClientView, original = extra.original ?? null) => (
    <ReviewPanel native={native} view={v} task={{ ...task, ...extra.taskOf } as never} active original={original}
      onReturnToComment={() => returned.push(1)} onEvidence={(e) => evidence.push(e)} />
  );
  const result = render(draw(view));
  return { evidence, returned, rerender: (v: ClientView, original?: OriginalRequest | null) => result.rerender(draw(v, original)) };
}

export const settle = () => act(() => flush(20));
