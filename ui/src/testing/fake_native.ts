// A native side for tests, of the same shape as the page's: it records every call with its
// arguments, answers each call from a script, emits events to live subscriptions and counts
// them. An answer is a value, a failure (a sentence, or anything else), or a deferred answer
// the test settles later. A call with no scripted answer fails the test's expectations loudly
// rather than hanging: it rejects with an Error naming the command.
import { afterPaint, afterShown, nextFrame } from "../core/focus";
import type { Native, Unsubscribe } from "../core/native";

export type Answer =
  | { value: unknown }
  | { failure: unknown }
  | Deferred;

export class Deferred {
  readonly promise: Promise<unknown>;
  resolve!: (value: unknown) => void;
  reject!: (failure: unknown) => void;
  constructor() {
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }
}

export interface Call {
  name: string;
  args: Record<string, unknown>;
  // What went beside the arguments, when anything did.
  body?: Blob;
}

interface Subscription {
  event: string;
  handler: (payload: unknown) => void;
  live: boolean;
}

export class FakeNative implements Native {
  readonly calls: Call[] = [];
  private readonly scripts = new Map<string, Answer[]>();
  private readonly standing = new Map<string, Answer>();
  private readonly listenScripts = new Map<string, Answer[]>();
  private readonly subscriptions: Subscription[] = [];

  // `start`: what the page's native side gives it at launch (a saved workspace's start view).
  constructor(readonly available = true, readonly start: unknown = null) {}

  // The next calls of `name` take these answers in turn.
  answer(name: string, ...answers: Answer[]): this {
    this.scripts.set(name, [...(this.scripts.get(name) ?? []), ...answers]);
    return this;
  }

  // Every call of `name` without a queued answer takes this one.
  always(name: string, answer: Answer): this {
    this.standing.set(name, answer);
    return this;
  }

  // The next subscriptions to `event` are settled by these answers (a value is ignored: the
  // subscription is in place); without one, a subscription is in place at once.
  answerListen(event: string, ...answers: Answer[]): this {
    this.listenScripts.set(event, [...(this.listenScripts.get(event) ?? []), ...answers]);
    return this;
  }

  invoke<T>(name: string, args: Record<string, unknown> = {}, body?: Blob): Promise<T> {
    this.calls.push(body === undefined ? { name, args } : { name, args, body });
    const queued = this.scripts.get(name);
    const answer = queued && queued.length > 0 ? queued.shift()! : this.standing.get(name);
    if (!answer) return Promise.reject(new Error(`no answer scripted for ${name}`));
    return settle(answer) as Promise<T>;
  }

  listen<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
    this.calls.push({ name: "listen", args: { event } });
    const subscription: Subscription = {
      event,
      handler: handler as (payload: unknown) => void,
      live: false,
    };
    const answer = this.listenScripts.get(event)?.shift() ?? { value: null };
    return settle(answer).then(() => {
      subscription.live = true;
      this.subscriptions.push(subscription);
      return () => {
        subscription.live = false;
      };
    });
  }

  // Delivers the payload to every live subscription of the event.
  emit(event: string, payload: unknown): void {
    for (const s of [...this.subscriptions]) if (s.live && s.event === event) s.handler(payload);
  }

  live(event?: string): number {
    return this.subscriptions.filter((s) => s.live && (event === undefined || s.event === event))
      .length;
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  callsOf(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }
}

function settle(answer: Answer): Promise<unknown> {
  if (answer instanceof Deferred) return answer.promise;
  if ("failure" in answer) return Promise.reject(answer.failure);
  return Promise.resolve(answer.value);
}

// Lets every settled promise's reactions run.
export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; ++i) await Promise.resolve();
}

// Lets what waits for the current change to be painted run (a search's results).
export function passPaint(): Promise<void> {
  return new Promise((resolve) => afterPaint(resolve));
}

// Lets what waits for the current change to be shown run (the task index's rows below its first
// screen).
export function passShown(): Promise<void> {
  return new Promise((resolve) => afterShown(resolve));
}

// Lets the page's next frame run, for what it does on the next frame.
export function passFrame(): Promise<void> {
  return new Promise((resolve) => nextFrame(resolve));
}
