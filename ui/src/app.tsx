// The interface's root: the window's drag strip over the top of the page, the product name, the
// state of the desktop connection and its warning line. The screens of the workspace arrive
// inside this frame.
import { connectionLabel } from "./core/labels";
import { DesktopRoot } from "./core/root";
import { pageNative } from "./core/native";
import { useRootState } from "./core/use_root";

export const productName = "Torvi";

export function App({ root }: { root: DesktopRoot }) {
  const state = useRootState(root);
  return (
    <div class="app-frame">
      <div class="native-titlebar" aria-hidden="true" data-drag-region="true" />
      <main class="app-welcome">
        <img class="app-mark" src="/assets/brand/logo-mark-dark.svg" alt="" width={40} height={40} />
        <h1 class="app-name" tabIndex={-1}>{productName}</h1>
        {state.available ? <p class="app-status">{connectionLabel(state.view.connection)}</p> : null}
        {state.error ? <p class="app-warning error-line" role="alert">{state.error}</p> : null}
      </main>
    </div>
  );
}

// The page's root over its own native side.
export function pageRoot(): DesktopRoot {
  return new DesktopRoot(pageNative());
}
