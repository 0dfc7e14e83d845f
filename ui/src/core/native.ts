// The one way to the native side: named commands with one argument object, and events pushed
// to the window. The desktop application's page script defines `window.__TORVI__`; its
// presence is native availability. Screens use this module (or the fake of the same shape in
// tests), never the global itself.

export type Unsubscribe = () => void;

export interface Native {
  // True inside the desktop application; without it nothing may be called or subscribed.
  readonly available: boolean;
  // Resolves with the command's JSON result; rejects with a sentence (a string) or, from a
  // fault of the channel itself, with something else. A body (an image's bytes) goes beside
  // the arguments as it is, never as text.
  invoke<T = unknown>(name: string, args?: Record<string, unknown>, body?: Blob): Promise<T>;
  // Resolves once the subscription is in place, with the call that ends it.
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unsubscribe>;
  // What the native side knew when it opened the page, before any command (a saved workspace's
  // start view), or null; unchecked.
  readonly start: unknown;
}

interface PageChannel {
  invoke(name: string, args: Record<string, unknown>, body?: Blob): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
  start?: unknown;
}

const absent: Native = {
  available: false,
  start: null,
  invoke: () => Promise.reject("Torvi's desktop connection is not available here."),
  listen: () => Promise.reject("Torvi's desktop connection is not available here."),
};

// The native side of this page, read once: the page script is in place before any script of
// the page runs, and it cannot be replaced afterwards.
export function pageNative(): Native {
  const channel = (globalThis as { __TORVI__?: PageChannel }).__TORVI__;
  if (!channel || typeof channel.invoke !== "function" || typeof channel.listen !== "function") {
    return absent;
  }
  return {
    available: true,
    start: channel.start ?? null,
    invoke: <T>(name: string, args: Record<string, unknown> = {}, body?: Blob) =>
      (body === undefined ? channel.invoke(name, args) : channel.invoke(name, args, body)) as Promise<T>,
    listen: <T>(event: string, handler: (payload: T) => void) =>
      channel.listen(event, handler as (payload: unknown) => void),
  };
}

// Events the native side pushes.
export const events = {
  state: "torvi://state",
  connections: "torvi://connections",
  repositories: "torvi://repositories",
  invitation: "torvi://invitation",
} as const;
