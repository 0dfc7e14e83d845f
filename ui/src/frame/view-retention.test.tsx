// A live event stream hands the page a new view at every change, each parsed afresh. The page
// keeps the newest and nothing of those it replaced: no list, cache or listener may hold on to
// a view, its tasks or the elements drawn for it, or the web process grows with every event.
import { act, cleanup, render } from "@testing-library/preact";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { afterEach, describe, expect, it } from "vitest";

import { App } from "../app";
import { DesktopRoot } from "../core/root";
import type { ClientView } from "../core/view";
import { flush, passFrame, passShown } from "../testing/fake_native";
import { connectedView, frameNative, openTask } from "../testing/frame_start";

afterEach(cleanup);

// The collector, asked for directly: a reference nothing holds is gone after it.
setFlagsFromString("--expose-gc");
const collect = runInNewContext("gc") as () => void;

const tasks = () => Array.from({ length: 30 }, (_, index) => ({
  id: `task-${index}`, title: `Task ${index}`, status: "in_progress", version: 2, labels: ["sync"],
  repository_keys: ["github.com/skyline/app"], assignee_user_id: null,
  description: "Edits made without a connection stay in a local queue.",
}));

// The view of the event numbered `number`: one task retitled, every object new.
const eventView = (number: number, changed: number): ClientView => {
  const view = connectedView({ tasks: tasks(), cursor: number });
  (view.tasks[changed] as { title: string }).title = `Soak ${number}`;
  return view;
};

const elements = () => document.getElementsByTagName("*").length;

describe("the page under a stream of views", () => {
  const cases = [
    { page: "the task index", open: null, changed: 0 },
    { page: "the detail of the task that changes", open: "Task 3", changed: 3 },
  ];
  for (const { page, open, changed } of cases) {
    it(`keeps no view it replaced, nor their tasks or elements, on ${page}`, async () => {
      const native = frameNative(connectedView({ tasks: tasks() }))
        .always("pending_invitation", { value: null })
        .always("release_query", { value: { data: { items: [], watermark: 1 }, stale: false, error: null } });
      const root = new DesktopRoot(native, (callback) => callback());
      render(<App root={root} />);
      await act(async () => {
        await root.start();
        await flush(10);
      });
      if (open) await openTask(open);
      // Warm: the screens have drawn every part a changed title touches.
      for (let number = 1; number <= 20; ++number) {
        await act(async () => {
          native.emit("torvi://state", eventView(number, changed));
          await flush(3);
        });
      }
      // The index draws its rows below the first screen once that screen has been shown: two
      // passes, for a render the first one's end brings.
      for (let pass = 0; pass < 2; ++pass) await act(() => passShown());
      const drawn = elements();

      const replaced: WeakRef<object>[] = [];
      const count = 1000;
      for (let number = 21; number < 21 + count; ++number) {
        const view = eventView(number, changed);
        replaced.push(new WeakRef(view.tasks), new WeakRef(view.tasks[changed] as object));
        await act(async () => {
          native.emit("torvi://state", view);
          await flush(3);
        });
      }
      // What waits for a frame or a timer holds the view it was scheduled with until it runs,
      // and on a busy machine that is several events late: the page's pending work runs first,
      // a frame and a timer at a time (a page that keeps what it replaced keeps hundreds).
      // The newest view's tasks and changed task are the page's; of the others, none.
      let kept = replaced.length;
      for (let round = 0; round < 20 && kept > 2; ++round) {
        await act(async () => {
          await flush(10);
          await passFrame();
        });
        await new Promise((resolve) => setTimeout(resolve, 0));
        collect();
        kept = replaced.filter((reference) => reference.deref() !== undefined).length;
      }

      expect(document.querySelector(`[data-task-id="task-${changed}"] .task-row-title`)?.textContent)
        .toBe(`Soak ${20 + count}`);
      expect(kept).toBeLessThanOrEqual(2);
      expect(elements()).toBe(drawn);
    });
  }
});
