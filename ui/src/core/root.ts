// The root of the interface: the current view with its start sequence, the command runner and
// the after-join refresh. One per window; the Preact side reads it through `useRoot`.
import { failureText, sentences } from "./failures";
import { nextFrame } from "./focus";
import { events, type Native } from "./native";
import { Scope, subscribeThenFetch } from "./scoped";
import { clientViewOf, initialView, type ClientView } from "./view";

export interface RootState {
  view: ClientView;
  available: boolean;
  busy: boolean;
  error: string | null;
  // The view is still the start value the native side gave at launch: no view of its own has
  // come yet, so its tasks are not known (none shown is not an empty workspace).
  starting: boolean;
}

// A reply of another shape than the command's fails as a failure that is not a sentence.
const unexpectedReply = Symbol("unexpected reply");

export type RunResult = { ok: true; taskId?: string } | { ok: false };

// Schedules a callback for the next frame; the page's is requestAnimationFrame.
export type FrameScheduler = (callback: () => void) => void;

export class DesktopRoot {
  private state: RootState;
  private readonly listeners = new Set<() => void>();
  private readonly scope = new Scope();
  private started = false;
  // Every `torvi://state` event counts, even those a frame never shows.
  private stateEvents = 0;
  // The newest view not yet shown; shown once per frame, the latest winning.
  private latest: ClientView | null = null;
  private frameScheduled = false;
  private shownOnce = false;

  constructor(
    readonly native: Native,
    private readonly frames: FrameScheduler = nextFrame,
  ) {
    // Until the first view the page shows what the native side knew at launch: a saved
    // workspace connecting. Only a start without one shows the default view, whose welcome
    // a new user sees.
    const start = native.available ? clientViewOf(native.start) : null;
    this.state = {
      view: start ?? initialView(), available: native.available, busy: false, error: null, starting: start !== null,
    };
  }

  get snapshot(): RootState {
    return this.state;
  }

  get eventCount(): number {
    return this.stateEvents;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The start sequence, once; nothing at all without native availability.
  async start(): Promise<void> {
    if (this.started || !this.native.available) return;
    this.started = true;
    const outcome = await subscribeThenFetch<ClientView>(this.scope, this.native, {
      event: events.state,
      fetch: "get_state",
      accept: clientViewOf,
      apply: (view) => this.show(view),
      onEvent: (count) => {
        this.stateEvents = count;
      },
    });
    if (outcome.kind === "gone") return;
    if (outcome.kind === "failed") {
      this.update({ error: sentences.startFailed });
      return;
    }
    this.native.invoke("frontend_ready").catch(() => {});
  }

  // Ends every subscription; replies that arrive later are dropped.
  stop(): void {
    this.scope.close();
  }

  // The command runner, for commands whose reply is a new view.
  run(command: string, args: Record<string, unknown> = {}): Promise<RunResult> {
    return this.invokeUnderCounter(command, args, (reply) => {
      const view = clientViewOf(reply);
      return view ? { view, result: { ok: true } } : null;
    });
  }

  // The runner's action "create_task" (the name the interface's contract gives it) is the
  // native `create_task_with_receipt`: it yields the new `task_id` even when its view lost to
  // an event.
  createTask(args: Record<string, unknown>): Promise<RunResult> {
    return this.invokeUnderCounter("create_task_with_receipt", args, (reply) => {
      const receipt = reply as { view?: unknown; task_id?: unknown } | null;
      const view = clientViewOf(receipt?.view);
      if (!view || typeof receipt?.task_id !== "string") return null;
      return { view, result: { ok: true, taskId: receipt.task_id } };
    });
  }

  // One command at a time: its reply's view replaces the current one unless a state event came
  // meanwhile. `accept` reads the reply; null is a reply of another shape.
  private async invokeUnderCounter(
    command: string,
    args: Record<string, unknown>,
    accept: (reply: unknown) => { view: ClientView; result: RunResult } | null,
  ): Promise<RunResult> {
    if (!this.native.available || this.state.busy || this.scope.isClosed) return { ok: false };
    this.update({ error: null, busy: true });
    const noted = this.stateEvents;
    const token = this.scope.token;
    try {
      const reply = await this.native.invoke<unknown>(command, args);
      if (!this.scope.current(token)) return { ok: false };
      const accepted = accept(reply);
      if (!accepted) throw unexpectedReply;
      if (this.stateEvents === noted) this.show(accepted.view);
      return accepted.result;
    } catch (failure) {
      if (this.scope.current(token)) this.update({ error: failureText(failure, "runner") });
      return { ok: false };
    } finally {
      if (this.scope.current(token)) this.update({ busy: false });
    }
  }

  // After an invitation join: the view again, under the same counter rule.
  async afterJoin(): Promise<void> {
    if (!this.native.available) return;
    const noted = this.stateEvents;
    const reply = await this.scope.call<unknown>(this.native, "get_state");
    if (!reply.current) return;
    const view = "failure" in reply ? null : clientViewOf(reply.value);
    if (!view) {
      this.update({ error: sentences.afterJoinFailed });
      return;
    }
    if (this.stateEvents === noted) this.show(view);
  }

  private show(view: ClientView): void {
    // The first view shows at once: the page's next frame can be seconds away while its first
    // paint is composited, and nothing is on screen yet for the view to wait with.
    if (!this.shownOnce) {
      this.shownOnce = true;
      this.update({ view, starting: false });
      return;
    }
    this.latest = view;
    if (this.frameScheduled) return;
    this.frameScheduled = true;
    this.frames(() => {
      this.frameScheduled = false;
      const next = this.latest;
      this.latest = null;
      if (!next || this.scope.isClosed) return;
      this.update({ view: next });
    });
  }

  private update(change: Partial<RootState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}
