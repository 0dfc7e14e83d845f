// A draft that the component showing it holds itself, so a key renders that component alone,
// while its owner keeps it as well (written there without a render of the owner). A draft the
// owner replaces from outside (emptied, recovered, another profile's: always a new record, or
// none) is taken up when the component next renders; until the owner renders again, the
// component's own renders still see the record it was given before.
import { useRef, useState } from "preact/hooks";

export function useLocalDraft<T>(held: T, keep: (value: T) => void): [T, (value: T) => void] {
  const current = useRef(held);
  const given = useRef(held);
  const [, rendered] = useState(0);
  if (held !== given.current) {
    given.current = held;
    current.current = held;
  }
  const change = (value: T) => {
    current.current = value;
    keep(value);
    rendered((n) => n + 1);
  };
  return [current.current, change];
}
