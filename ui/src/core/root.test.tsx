import { act, cleanup, render } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { App } from "../app";
import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { sentences } from "./failures";
import { profileKey } from "./profile";
import { DesktopRoot } from "./root";
import { initialConnectionsView, initialRepositoryView, initialView, type ClientView } from "./view";

afterEach(cleanup);

// Frames run only when the test says so.
class Frames {
  private queue: (() => void)[] = [];
  schedule = (callback: () => void) => {
    this.queue.push(callback);
  };
  run(): number {
    const due = this.queue;
    this.queue = [];
    for (const callback of due) callback();
    return due.length;
  }
  get pending(): number {
    return this.queue.length;
  }
}

const view = (cursor: number, extra: Partial<ClientView> = {}): ClientView => ({ ...initialView(), cursor, ...extra });

function rootOver(native: FakeNative) {
  const frames = new Frames();
  const root = new DesktopRoot(native, frames.schedule);
  return { root, frames };
}

describe("the initial views", () => {
  it("are the ones the screens start from", () => {
    expect(initialView()).toEqual({
      connection: "disconnected", server_url: null, workspace_id: null, user_id: null,
      device_id: null, error: null, cursor: 0, tasks: [], sessions: [], bindings: [],
      feedback: [], deliveries: [], pending: [],
    });
    expect(initialRepositoryView()).toEqual({ discovery: null, last_scanned_at: null, error: null });
    expect(initialConnectionsView()).toEqual({ profile: null, connections: [], launch: null, error: null });
  });
});

describe("the start sequence", () => {
  it("subscribes, then fetches the view, applies it and calls frontend_ready", async () => {
    const native = new FakeNative().answer("get_state", { value: view(4) })
      .answer("frontend_ready", { value: null });
    const { root, frames } = rootOver(native);
    await root.start();
    await flush();
    expect(native.names()).toEqual(["listen", "get_state", "frontend_ready"]);
    expect(native.calls[0]!.args).toEqual({ event: "torvi://state" });
    frames.run();
    expect(root.snapshot.view.cursor).toBe(4);
    expect(root.snapshot.error).toBeNull();
  });

  it("keeps an event that arrives between get_state and its reply, and still calls frontend_ready", async () => {
    const reply = new Deferred();
    const native = new FakeNative().answer("get_state", reply).answer("frontend_ready", { failure: "ignored" });
    const { root, frames } = rootOver(native);
    const started = root.start();
    await flush();
    expect(native.names()).toEqual(["listen", "get_state"]);
    native.emit("torvi://state", view(9));
    reply.resolve(view(3));
    await started;
    await flush();
    frames.run();
    expect(root.snapshot.view.cursor).toBe(9);
    expect(native.names()).toEqual(["listen", "get_state", "frontend_ready"]);
    // A frontend_ready failure is ignored.
    expect(root.snapshot.error).toBeNull();
  });

  it.each([
    ["the subscription", (n: FakeNative) => n.answerListen("torvi://state", { failure: "no" })],
    ["get_state with a sentence", (n: FakeNative) => n.answer("get_state", { failure: "Some sentence." })],
    ["get_state with something else", (n: FakeNative) => n.answer("get_state", { failure: new Error("x") })],
    ["get_state answering null", (n: FakeNative) => n.answer("get_state", { value: null })],
    ["get_state answering a list", (n: FakeNative) => n.answer("get_state", { value: [] })],
    ["get_state answering a view without its connection", (n: FakeNative) => n.answer("get_state", { value: { tasks: [] } })],
    ["get_state answering a view whose tasks are no list", (n: FakeNative) =>
      n.answer("get_state", { value: { ...initialView(), tasks: "none" } })],
    ["get_state answering a view whose identity is a number", (n: FakeNative) =>
      n.answer("get_state", { value: { ...initialView(), user_id: 7 } })],
  ])("reports a failure of %s and never calls frontend_ready", async (_name, script) => {
    const native = new FakeNative();
    script(native);
    const { root, frames } = rootOver(native);
    await root.start();
    await flush();
    frames.run();
    expect(root.snapshot.error).toBe(sentences.startFailed);
    expect(native.names()).not.toContain("frontend_ready");
    expect(root.snapshot.view).toEqual(initialView());
  });

  it("drops a reply that arrives after the root went away, and unsubscribes", async () => {
    const reply = new Deferred();
    const native = new FakeNative().answer("get_state", reply);
    const { root, frames } = rootOver(native);
    const started = root.start();
    await flush();
    expect(native.live("torvi://state")).toBe(1);
    root.stop();
    expect(native.live()).toBe(0);
    reply.resolve(view(5));
    await started;
    await flush();
    frames.run();
    expect(root.snapshot.view.cursor).toBe(0);
    expect(native.names()).toEqual(["listen", "get_state"]);
  });

  it("unsubscribes a subscription that is in place only after the root went away", async () => {
    const placed = new Deferred();
    const native = new FakeNative().answerListen("torvi://state", placed);
    const { root } = rootOver(native);
    const started = root.start();
    root.stop();
    placed.resolve(null);
    await started;
    await flush();
    expect(native.live()).toBe(0);
    expect(native.names()).toEqual(["listen"]);
  });

  it("calls nothing outside the desktop application and reports no native availability", async () => {
    const native = new FakeNative(false);
    const { root } = rootOver(native);
    await root.start();
    expect(await root.run("retry_sync")).toEqual({ ok: false });
    await root.afterJoin();
    expect(native.calls).toEqual([]);
    expect(root.snapshot.available).toBe(false);
    expect(root.snapshot.error).toBeNull();
  });
});

describe("views faster than frames", () => {
  it("shows the first view without waiting for a frame, and later ones on the next frame", async () => {
    const native = new FakeNative().answer("get_state", { value: view(1) }).answer("frontend_ready", { value: null });
    const { root, frames } = rootOver(native);
    await root.start();
    await flush();
    expect(root.snapshot.view.cursor).toBe(1);
    expect(frames.pending).toBe(0);
    native.emit("torvi://state", view(2));
    expect(root.snapshot.view.cursor).toBe(1);
    frames.run();
    expect(root.snapshot.view.cursor).toBe(2);
  });


  it("shows the latest once per frame while every event counts", async () => {
    const native = new FakeNative().answer("get_state", { value: view(1) }).answer("frontend_ready", { value: null });
    const { root, frames } = rootOver(native);
    let renders = 0;
    root.subscribe(() => ++renders);
    await root.start();
    await flush();
    for (let cursor = 2; cursor <= 50; ++cursor) native.emit("torvi://state", view(cursor));
    expect(root.eventCount).toBe(49);
    expect(frames.pending).toBe(1);
    renders = 0;
    frames.run();
    expect(renders).toBe(1);
    expect(root.snapshot.view.cursor).toBe(50);
    expect(frames.pending).toBe(0);
  });
});

describe("the after-join fetch", () => {
  it("applies the view under the counter rule and reports a failure with its sentence", async () => {
    const native = new FakeNative().answer("get_state", { value: view(1) }, { value: view(2) }, { failure: "x" })
      .always("frontend_ready", { value: null });
    const { root, frames } = rootOver(native);
    await root.start();
    await root.afterJoin();
    frames.run();
    expect(root.snapshot.view.cursor).toBe(2);
    await root.afterJoin();
    expect(root.snapshot.error).toBe(sentences.afterJoinFailed);
  });
});

describe("the profile key", () => {
  it("is the JSON text of the four values with null where missing", () => {
    expect(profileKey({ server_url: "https://a", workspace_id: null, user_id: "u", device_id: "" }))
      .toBe('["https://a",null,"u",null]');
  });
});

describe("the page root", () => {
  it("shows the connection of the latest view", async () => {
    const native = new FakeNative().answer("get_state", { value: view(1) }).always("frontend_ready", { value: null });
    const { root, frames } = rootOver(native);
    const { container } = render(<App root={root} />);
    await act(() => root.start());
    expect(container.querySelector(".app-status")!.textContent).toBe("Not connected");
    act(() => {
      native.emit("torvi://state", view(2, { connection: "online" }));
      frames.run();
    });
    expect(container.querySelector(".app-status")!.textContent).toBe("Live sync");
  });

  it("shows the start failure as the frame's warning", async () => {
    const native = new FakeNative().answer("get_state", { failure: 7 })
      .always("get_pending_enrollment", { value: null })
      .always("pending_invitation", { value: { invitation: null, ready: false, queued: 0, notice: null } });
    const { root } = rootOver(native);
    const { findByRole } = render(<App root={root} />);
    await act(() => root.start());
    expect((await findByRole("alert")).textContent).toBe(sentences.startFailed);
  });
});

describe("the page's start", () => {
  const identity = { server_url: "https://torvi.example.com", workspace_id: "w-1", user_id: "u-1", device_id: "d-1" };
  // What the native side gives the page at launch for a saved workspace: its bare identity under
  // "connecting".
  const saved = { ...initialView(), ...identity, connection: "connecting" };
  const gone = "Import your device credential again to reconnect this computer.";
  const task = { id: "t-1", title: "Cached task", status: "todo", version: 1 };
  const shown = (container: Element) => ({
    welcome: container.querySelector(".welcome") !== null,
    index: container.querySelector("#tasks-heading")?.textContent ?? null,
    status: container.querySelector(".app-status")?.textContent ?? null,
    rows: container.querySelectorAll("button.task-row").length,
    alert: container.querySelector(".banners [role=alert]")?.textContent ?? null,
    // The empty index's text, which only a view of the workspace can justify.
    empty: [...container.querySelectorAll(".index-empty h2")].map((h) => h.textContent).join() || null,
    // The sidebar's task count, then the collections': none is known before a view.
    counts: [...container.querySelectorAll(".destination-count, .collection-count")].map((c) => c.textContent),
  });
  const cases: { name: string; start: unknown; before: ReturnType<typeof shown>; reply: unknown; after: ReturnType<typeof shown> }[] = [
    {
      name: "a saved workspace shows its task index before get_state answers, and its rows after",
      start: saved,
      before: { welcome: false, index: "Tasks", status: "Connecting", rows: 0, alert: null, empty: null, counts: ["", "", ""] },
      reply: { ...saved, tasks: [task] },
      after: { welcome: false, index: "Tasks", status: "Connecting", rows: 1, alert: null, empty: null, counts: ["1", "1", "0"] },
    },
    {
      name: "a saved workspace with no tasks says so only once its view says so",
      start: saved,
      before: { welcome: false, index: "Tasks", status: "Connecting", rows: 0, alert: null, empty: null, counts: ["", "", ""] },
      reply: { ...saved, connection: "online" },
      after: {
        welcome: false, index: "Tasks", status: "Live sync", rows: 0, alert: null, empty: "Create your first task",
        counts: ["0", "0", "0"],
      },
    },
    {
      name: "a first start shows the welcome before and after get_state answers",
      start: null,
      before: { welcome: true, index: null, status: "Not connected", rows: 0, alert: null, empty: null, counts: ["0"] },
      reply: initialView(),
      after: { welcome: true, index: null, status: "Not connected", rows: 0, alert: null, empty: null, counts: ["0"] },
    },
    {
      name: "a saved workspace that turns out gone shows the welcome with its sentence once get_state answers",
      start: saved,
      before: { welcome: false, index: "Tasks", status: "Connecting", rows: 0, alert: null, empty: null, counts: ["", "", ""] },
      reply: { ...initialView(), connection: "error", error: gone },
      after: {
        welcome: true, index: null, status: "Connection error", rows: 0, alert: gone + "Retry connection", empty: null,
        counts: ["0"],
      },
    },
    {
      name: "a start value of another shape is no saved workspace",
      start: { connection: 3, workspace_id: "w-1" },
      before: { welcome: true, index: null, status: "Not connected", rows: 0, alert: null, empty: null, counts: ["0"] },
      reply: initialView(),
      after: { welcome: true, index: null, status: "Not connected", rows: 0, alert: null, empty: null, counts: ["0"] },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const answer = new Deferred();
      const native = new FakeNative(true, c.start).answer("get_state", answer).always("frontend_ready", { value: null })
        .always("get_pending_enrollment", { value: null })
        .always("pending_invitation", { value: { invitation: null, ready: false, queued: 0, notice: null } });
      const { root } = rootOver(native);
      const { container } = render(<App root={root} />);
      const started = root.start();
      await act(() => flush());
      expect(native.names()).toContain("get_state");
      expect(shown(container)).toEqual(c.before);
      await act(async () => {
        answer.resolve(c.reply);
        await started;
      });
      expect(shown(container)).toEqual(c.after);
    });
  }

  it("outside the desktop application ignores a start value", () => {
    const { root } = rootOver(new FakeNative(false, saved));
    expect(root.snapshot.view).toEqual(initialView());
  });
});

describe("after the start settles", () => {
  it("leaves no timer and no frame pending", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "requestAnimationFrame"] });
    try {
      const native = new FakeNative().answer("get_state", { value: view(2) }).answer("frontend_ready", { value: null });
      const root = new DesktopRoot(native);
      await root.start();
      await flush();
      native.emit("torvi://state", view(3));
      vi.advanceTimersToNextFrame();
      expect(root.snapshot.view.cursor).toBe(3);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("views of another shape", () => {
  it("are ignored as events, and a view lacking keys reads them as absent", async () => {
    const native = new FakeNative().answer("get_state", { value: view(1) }).always("frontend_ready", { value: null });
    const { root, frames } = rootOver(native);
    await root.start();
    await flush();
    frames.run();
    for (const payload of [null, 5, "view", { connection: 3 }, { ...view(2), pending: {} }]) native.emit("torvi://state", payload);
    frames.run();
    expect(root.snapshot.view.cursor).toBe(1);
    native.emit("torvi://state", { connection: "online", cursor: 4 });
    frames.run();
    expect(root.snapshot.view).toEqual({ ...initialView(), connection: "online", cursor: 4 });
  });

  it("fail a runner command and the join's refresh with their sentences, keeping the view", async () => {
    const native = new FakeNative().answer("get_state", { value: view(1) }, { value: { connection: null } })
      .always("frontend_ready", { value: null })
      .answer("retry_sync", { value: null })
      .answer("create_task_with_receipt", { value: { view: view(3) } }, { value: { view: null, task_id: "t" } });
    const { root, frames } = rootOver(native);
    await root.start();
    await flush();
    frames.run();
    expect(await root.run("retry_sync")).toEqual({ ok: false });
    expect(root.snapshot.error).toBe("The action could not be completed. Try again.");
    expect(await root.createTask({ title: "T" })).toEqual({ ok: false });
    expect(await root.createTask({ title: "T" })).toEqual({ ok: false });
    expect(root.snapshot.busy).toBe(false);
    await root.afterJoin();
    frames.run();
    expect(root.snapshot.error).toBe(sentences.afterJoinFailed);
    expect(root.snapshot.view.cursor).toBe(1);
  });
});
