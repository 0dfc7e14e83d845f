// The interface's root: the application frame over the root's view. The screens of the
// workspace arrive inside the frame.
import { DesktopRoot } from "./core/root";
import { pageNative } from "./core/native";
import { Frame } from "./frame/frame";

export const productName = "Torvi";

export function App({ root }: { root: DesktopRoot }) {
  return <Frame root={root} />;
}

// The page's root over its own native side.
export function pageRoot(): DesktopRoot {
  return new DesktopRoot(pageNative());
}
