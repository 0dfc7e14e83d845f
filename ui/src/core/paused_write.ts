// A write of what is typed that waits for typing to pause, so a key costs no store write: it runs
// once the keys stop, at once when asked (a blur), and when the component goes away.
import { useEffect, useRef } from "preact/hooks";

const pause = 400;

export interface PausedWrite {
  soon: () => void;
  now: () => void;
}

export function usePausedWrite(write: () => void): PausedWrite {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(write);
  latest.current = write;
  const now = () => {
    if (timer.current === null) return;
    clearTimeout(timer.current);
    timer.current = null;
    latest.current();
  };
  const soon = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      latest.current();
    }, pause);
  };
  useEffect(() => now, []);
  return { soon, now };
}
