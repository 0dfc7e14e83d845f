// A diff view on its own, holding the drafts, the selection and the open file the way the
// panel does, for the tests of its keyboard and composer.
import { useRef, useState } from "preact/hooks";

import type { Snapshot } from "../review/checkpoints";
import type { CommentDraft, LinePoint, SelectionState } from "../review/diff_selection";
import { DiffView, type DiffViewProps } from "../review/diff_view";
import type { SavedOperation } from "../review/operations";

export interface HarnessState extends SelectionState {
  focused: LinePoint | null;
  comparison: "task" | "previous";
  fileIndex: number;
  error: string | null;
}

export interface HarnessProps {
  snapshot: Snapshot;
  taskVersion?: number;
  mayAct?: boolean;
  post?: (draft: CommentDraft) => Promise<SavedOperation | null>;
  seen?: { state: HarnessState };
  extra?: Partial<DiffViewProps>;
}

let ids = 0;

export function DiffHarness(props: HarnessProps) {
  const state = useRef<HarnessState>({ drafts: {}, anchor: null, focused: null, comparison: "task", fileIndex: 0, error: null });
  const [, rerender] = useState(0);
  const update = (change: Partial<HarnessState>) => {
    state.current = { ...state.current, ...change };
    if (props.seen) props.seen.state = state.current;
    rerender((n) => n + 1);
  };
  if (props.seen) props.seen.state = state.current;
  const s = state.current;
  const edit = (key: string, change: Partial<CommentDraft>) => {
    const draft = state.current.drafts[key];
    if (draft) update({ drafts: { ...state.current.drafts, [key]: { ...draft, ...change } } });
  };
  return (
    <>
      <p role="alert">{s.error ?? ""}</p>
      <DiffView snapshot={props.snapshot} checkpointId="c1" comparison={s.comparison} fileIndex={s.fileIndex}
        onOpen={(comparison, fileIndex) => update({ comparison, fileIndex })}
        selection={() => state.current} onSelection={(next) => {
          state.current = { ...state.current, drafts: next.drafts, anchor: next.anchor };
          if (props.seen) props.seen.state = state.current;
        }}
        focused={s.focused} onFocused={(focused) => {
          // Kept without a render, as the panel keeps it.
          state.current = { ...state.current, focused };
          if (props.seen) props.seen.state = state.current;
        }} setError={(error) => update({ error })}
        createDraft={(_key, range) => ({ body: "", range, taskVersion: props.taskVersion ?? 3, operationId: `op-${++ids}`,
          submitted: false, checkpointId: "c1", comparison: state.current.comparison, fileIndex: state.current.fileIndex })}
        keepBody={(key, body) => {
          const draft = state.current.drafts[key];
          if (draft) state.current = { ...state.current, drafts: { ...state.current.drafts, [key]: { ...draft, body } } };
          if (props.seen) props.seen.state = state.current;
        }}
        useCurrentVersion={(key) => edit(key, { taskVersion: props.taskVersion ?? 3, operationId: `op-${++ids}` })}
        post={async (key) => {
          const draft = state.current.drafts[key]!;
          edit(key, { submitted: true });
          return props.post ? props.post(draft) : null;
        }}
        taskVersion={props.taskVersion ?? 3} mayAct={props.mayAct ?? true} busy={false} active original={null}
        {...props.extra} />
    </>
  );
}
