// The components that render while an action runs, by name, in order: what a key in a field
// costs the page.
import { Fragment, options, type VNode } from "preact";

type RenderHook = (vnode: VNode) => void;

export async function componentsRendered(action: () => unknown): Promise<string[]> {
  // The hook Preact calls before each component's render (the one its hooks use).
  const hooks = options as unknown as { __r: RenderHook | undefined };
  const before = hooks.__r;
  const names: string[] = [];
  hooks.__r = (vnode) => {
    // A fragment is no component of the page's own: it renders with the one that holds it.
    if (typeof vnode.type === "function" && vnode.type !== Fragment) names.push(vnode.type.displayName || vnode.type.name);
    before?.(vnode);
  };
  try {
    await action();
  } finally {
    hooks.__r = before;
  }
  return names;
}
