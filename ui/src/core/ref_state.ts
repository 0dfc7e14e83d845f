// A component's state kept in a ref: an update is seen at once by the code that made it (an
// action reads `current` again after each await), and every update renders once more. A kept
// change (the third) renders nothing: for what a child shows itself, a draft as it is typed.
import { useRef, useState } from "preact/hooks";

export type RefStateUpdate<T> = (change: Partial<T> | ((now: T) => Partial<T>)) => void;

export function useRefState<T extends object>(initial: () => T):
  [{ readonly current: T }, RefStateUpdate<T>, RefStateUpdate<T>] {
  const state = useRef<T | null>(null);
  if (!state.current) state.current = initial();
  const [, rerender] = useState(0);
  const keep: RefStateUpdate<T> = (change) => {
    const now = state.current!;
    state.current = { ...now, ...(typeof change === "function" ? change(now) : change) };
  };
  const update: RefStateUpdate<T> = (change) => {
    keep(change);
    rerender((n) => n + 1);
  };
  return [state as { readonly current: T }, update, keep];
}
