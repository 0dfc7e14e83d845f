// Results bound to the screen that asked for them. Each screen holds one Scope: its generation
// token moves when the screen leaves or its profile key changes, and every reply, event and
// subscription is checked against the token it was made under, so nothing arrives late into a
// screen that has moved on.
import { useEffect, useRef } from "preact/hooks";

import type { Native, Unsubscribe } from "./native";

export class Scope {
  private generation = 0;
  private closed = false;
  private readonly subscriptions = new Set<Unsubscribe>();

  // The token to compare a later result against.
  get token(): number {
    return this.generation;
  }

  current(token: number): boolean {
    return !this.closed && token === this.generation;
  }

  // The profile key changed: results of earlier calls are dropped; subscriptions stay.
  renew(): void {
    ++this.generation;
  }

  // The screen left: results are dropped and every subscription ends.
  close(): void {
    ++this.generation;
    this.closed = true;
    for (const unsubscribe of this.subscriptions) unsubscribe();
    this.subscriptions.clear();
  }

  get isClosed(): boolean {
    return this.closed;
  }

  // Calls the command; its value or failure is handed back only while the token it was sent
  // under is still current, so a late result is dropped without a message.
  async call<T>(native: Native, name: string, args?: Record<string, unknown>, body?: Blob):
    Promise<{ current: true; value: T } | { current: true; failure: unknown } | { current: false }> {
    const token = this.generation;
    try {
      const value = await (body === undefined ? native.invoke<T>(name, args) : native.invoke<T>(name, args, body));
      return this.current(token) ? { current: true, value } : { current: false };
    } catch (failure) {
      return this.current(token) ? { current: true, failure } : { current: false };
    }
  }

  // Subscribes for this screen. A subscription that is in place only after the screen left is
  // ended at once; events after that reach no one. Rejects when the subscription failed.
  async subscribe<T>(native: Native, event: string, handler: (payload: T) => void): Promise<boolean> {
    let live = true;
    const unsubscribe = await native.listen<T>(event, (payload) => {
      if (live && !this.closed) handler(payload);
    });
    const end = () => {
      live = false;
      unsubscribe();
    };
    if (this.closed) {
      end();
      return false;
    }
    this.subscriptions.add(end);
    return true;
  }
}

export type PairOutcome<T> =
  | { kind: "applied"; value: T }
  | { kind: "superseded" }
  | { kind: "failed"; failure: unknown; stage: "subscribe" | "fetch" }
  | { kind: "gone" };

export interface Pair<T> {
  event: string;
  fetch: string;
  args?: Record<string, unknown>;
  // Every event's payload, and the fetch's reply when it is applied.
  apply: (view: T) => void;
  // A failure, reported only when no event came between (a failed subscription always).
  fail?: (failure: unknown) => void;
  // Told of every event.
  onEvent?: (count: number) => void;
  // The value of a payload or reply of the expected shape, else null: such an event is ignored
  // and such a reply fails (its failure is not a sentence, so the caller shows its fallback).
  accept?: (value: unknown) => T | null;
}

const refused = Symbol("refused");

function shaped<T>(pair: Pair<T>, value: unknown): T | typeof refused {
  if (!pair.accept) return value as T;
  return pair.accept(value) ?? refused;
}

// The event-versus-fetch rule: subscribe first, note the event counter, fetch, and apply the
// fetch (or report its failure) only if no event arrived in between; an event is newer than any
// reply still on its way.
export async function subscribeThenFetch<T>(scope: Scope, native: Native, pair: Pair<T>): Promise<PairOutcome<T>> {
  const token = scope.token;
  let count = 0;
  try {
    const placed = await scope.subscribe<unknown>(native, pair.event, (payload) => {
      const value = shaped(pair, payload);
      if (value === refused) return;
      ++count;
      pair.onEvent?.(count);
      pair.apply(value);
    });
    if (!placed) return { kind: "gone" };
  } catch (failure) {
    if (!scope.current(token)) return { kind: "gone" };
    pair.fail?.(failure);
    return { kind: "failed", failure, stage: "subscribe" };
  }
  if (!scope.current(token)) return { kind: "gone" };
  const noted = count;
  const reply = await scope.call<unknown>(native, pair.fetch, pair.args);
  if (!reply.current) return { kind: "gone" };
  if (count !== noted) return { kind: "superseded" };
  const value = "failure" in reply ? refused : shaped(pair, reply.value);
  if (value === refused) {
    const failure = "failure" in reply ? reply.failure : null;
    pair.fail?.(failure);
    return { kind: "failed", failure, stage: "fetch" };
  }
  pair.apply(value);
  return { kind: "applied", value };
}

// The screen's scope: closed when the screen unmounts, renewed when `key` (the profile key)
// changes.
export function useScope(key?: string): Scope {
  const scope = useRef<Scope | null>(null);
  if (!scope.current) scope.current = new Scope();
  const seen = useRef(key);
  if (seen.current !== key) {
    seen.current = key;
    scope.current.renew();
  }
  useEffect(() => () => scope.current!.close(), []);
  return scope.current;
}
