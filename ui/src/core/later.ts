// A module the page loads later, once: code that no first screen runs, kept out of what the
// page parses and runs before its first paint. A component that reads it renders again when it
// arrives, so whatever was asked of it meanwhile shows then.
import { useEffect, useReducer } from "preact/hooks";

export interface LaterModule<T> {
  // The module if it is in, else null.
  current(): T | null;
  // Loads the module once; a load that failed is tried again at the next call.
  load(): Promise<T>;
  // For a component: the module or null, and a render of its own when the module arrives. The
  // load starts in an effect, after the component has painted, so it never delays a paint; after
  // a failed load, the component's next render tries again.
  use(): T | null;
}

export function laterModule<T>(importer: () => Promise<T>): LaterModule<T> {
  let loaded: T | null = null;
  let loading: Promise<T> | null = null;
  const waiting = new Set<(change: number) => void>();
  const load = (): Promise<T> => {
    loading ??= importer().then(
      (module) => {
        loaded = module;
        for (const arrived of [...waiting]) arrived(0);
        return module;
      },
      (failure: unknown) => {
        loading = null;
        throw failure;
      });
    return loading;
  };
  const use = (): T | null => {
    const [, arrived] = useReducer((count: number) => count + 1, 0);
    const shown = loaded;
    useEffect(() => {
      if (loaded) {
        if (shown !== loaded) arrived(0);
        return;
      }
      waiting.add(arrived);
      load().catch(() => {});
      return () => {
        waiting.delete(arrived);
      };
    });
    return shown;
  };
  return { current: () => loaded, load, use };
}
