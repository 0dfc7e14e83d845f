// The interface's root: the application frame over the root's view, and beside it the
// invitation notice. The screens of the workspace arrive inside the frame.
import { ScreenBoundary } from "./core/boundary";
import { DesktopRoot } from "./core/root";
import { pageNative } from "./core/native";
import { useRootState } from "./core/use_root";
import { Frame } from "./frame/frame";
import { InvitationNotice } from "./invitations/invitation_notice";

export const productName = "Torvi";

export function App({ root }: { root: DesktopRoot }) {
  const state = useRootState(root);
  return (
    <>
      <Frame root={root} />
      <ScreenBoundary resetKeys={[state.view]}>
        <InvitationNotice native={root.native} busy={state.busy} view={state.view}
          onJoined={() => void root.afterJoin()} />
      </ScreenBoundary>
    </>
  );
}

// The page's root over its own native side.
export function pageRoot(): DesktopRoot {
  return new DesktopRoot(pageNative());
}
