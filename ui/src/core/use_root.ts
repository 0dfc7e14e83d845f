// The root's state for Preact components: re-rendered on every change of the root.
import { useEffect, useState } from "preact/hooks";

import type { DesktopRoot, RootState } from "./root";

export function useRootState(root: DesktopRoot): RootState {
  const [state, setState] = useState(root.snapshot);
  useEffect(() => {
    setState(root.snapshot);
    return root.subscribe(() => setState(root.snapshot));
  }, [root]);
  return state;
}
