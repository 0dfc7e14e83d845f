import { describe, expect, it } from "vitest";

import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { fallbacks, failureText, type Family } from "./failures";
import { DesktopRoot } from "./root";
import { initialView, type ClientView } from "./view";

const view = (cursor: number): ClientView => ({ ...initialView(), cursor });

// A started root whose frames run at once.
async function startedRoot(native: FakeNative) {
  native.answer("get_state", { value: view(1) }).always("frontend_ready", { value: null });
  const root = new DesktopRoot(native, (callback) => callback());
  await root.start();
  await flush();
  native.calls.length = 0;
  return root;
}

describe("the command runner", () => {
  it("replaces the view with the reply and clears busy", async () => {
    const native = new FakeNative();
    const root = await startedRoot(native);
    const reply = new Deferred();
    native.answer("retry_sync", reply);
    const run = root.run("retry_sync", { a: 1 });
    expect(root.snapshot.busy).toBe(true);
    reply.resolve(view(7));
    expect(await run).toEqual({ ok: true });
    expect(root.snapshot).toMatchObject({ busy: false, error: null });
    expect(root.snapshot.view.cursor).toBe(7);
    expect(native.calls).toEqual([{ name: "retry_sync", args: { a: 1 } }]);
  });

  it("refuses a second command while one is in flight without calling the native side", async () => {
    const native = new FakeNative();
    const root = await startedRoot(native);
    const reply = new Deferred();
    native.answer("retry_sync", reply);
    const first = root.run("retry_sync");
    expect(await root.run("disconnect_workspace")).toEqual({ ok: false });
    expect(native.names()).toEqual(["retry_sync"]);
    reply.resolve(view(2));
    expect(await first).toEqual({ ok: true });
    expect(root.snapshot.busy).toBe(false);
  });

  it("keeps an event's view over a create_task reply that lost the race, and still yields its task_id", async () => {
    const native = new FakeNative();
    const root = await startedRoot(native);
    const reply = new Deferred();
    native.answer("create_task_with_receipt", reply);
    const run = root.createTask({ title: "Write it" });
    native.emit("torvi://state", view(30));
    reply.resolve({ view: view(20), task_id: "t-1" });
    expect(await run).toEqual({ ok: true, taskId: "t-1" });
    expect(root.snapshot.view.cursor).toBe(30);
    expect(native.calls).toEqual([{ name: "create_task_with_receipt", args: { title: "Write it" } }]);
  });

  it("applies a create_task receipt's view when no event came", async () => {
    const native = new FakeNative();
    const root = await startedRoot(native);
    native.answer("create_task_with_receipt", { value: { view: view(21), task_id: "t-2" } });
    expect(await root.createTask({ title: "x" })).toEqual({ ok: true, taskId: "t-2" });
    expect(root.snapshot.view.cursor).toBe(21);
  });

  it.each([
    ["a sentence", "The workspace refused it.", "The workspace refused it."],
    ["an error object", new Error("internal"), fallbacks.runner],
    ["nothing", undefined, fallbacks.runner],
  ])("shows a failure that is %s and leaves the view", async (_name, failure, shown) => {
    const native = new FakeNative();
    const root = await startedRoot(native);
    native.answer("retry_sync", { failure });
    expect(await root.run("retry_sync")).toEqual({ ok: false });
    expect(root.snapshot).toMatchObject({ busy: false, error: shown });
    expect(root.snapshot.view.cursor).toBe(1);
  });

  it("clears the last error when the next command starts", async () => {
    const native = new FakeNative();
    const root = await startedRoot(native);
    native.answer("retry_sync", { failure: "First." }, new Deferred());
    await root.run("retry_sync");
    expect(root.snapshot.error).toBe("First.");
    void root.run("retry_sync");
    expect(root.snapshot.error).toBeNull();
  });
});

describe("the failure fallbacks", () => {
  const table: [Family, unknown, string][] = [
    ["runner", { code: 1 }, "The action could not be completed. Try again."],
    ["draft", null, "The action could not be completed. Your draft is retained."],
    ["releases", 5, "The release action could not be completed. Your draft is retained."],
    ["repositories", [], "The repository operation could not finish. Try again."],
    ["invitationCheck", {}, "Torvi could not check this invitation. Try again."],
    ["images", {}, "The image action could not finish. Try again."],
    ["images", { message: "The image is too large." }, "The image is too large."],
    ["repositories", "A sentence stays as it is.", "A sentence stays as it is."],
  ];
  it.each(table)("%s with %j shows %s", (family, failure, shown) => {
    expect(failureText(failure, family)).toBe(shown);
  });
});
