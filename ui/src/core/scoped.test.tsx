import { act, cleanup, render } from "@testing-library/preact";
import { useEffect, useState } from "preact/hooks";
import { afterEach, describe, expect, it } from "vitest";

import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { mergeById } from "./profile";
import { Scope, subscribeThenFetch, useScope } from "./scoped";

afterEach(cleanup);

const pair = (seen: unknown[], failures: unknown[]) => ({
  event: "torvi://repositories",
  fetch: "get_repositories",
  apply: (view: unknown) => seen.push(view),
  fail: (failure: unknown) => failures.push(failure),
});

describe("the event-versus-fetch rule", () => {
  it("applies the fetch when no event came between", async () => {
    const native = new FakeNative().answer("get_repositories", { value: "fetched" });
    const seen: unknown[] = [];
    const outcome = await subscribeThenFetch(new Scope(), native, pair(seen, []));
    expect(outcome).toEqual({ kind: "applied", value: "fetched" });
    expect(native.names()).toEqual(["listen", "get_repositories"]);
    native.emit("torvi://repositories", "event");
    expect(seen).toEqual(["fetched", "event"]);
  });

  it("drops the fetch, and its failure, when an event came between", async () => {
    for (const answer of [{ value: "fetched" }, { failure: "Failed." }]) {
      const reply = new Deferred();
      const native = new FakeNative().answer("get_repositories", reply);
      const seen: unknown[] = [];
      const failures: unknown[] = [];
      const running = subscribeThenFetch(new Scope(), native, pair(seen, failures));
      await flush();
      native.emit("torvi://repositories", "event");
      if ("value" in answer) reply.resolve(answer.value);
      else reply.reject(answer.failure);
      expect(await running).toEqual({ kind: "superseded" });
      expect(seen).toEqual(["event"]);
      expect(failures).toEqual([]);
    }
  });

  it("reports a failed fetch or subscription when nothing came between", async () => {
    const failures: unknown[] = [];
    const fetchFails = new FakeNative().answer("get_repositories", { failure: "No." });
    expect(await subscribeThenFetch(new Scope(), fetchFails, pair([], failures)))
      .toEqual({ kind: "failed", failure: "No.", stage: "fetch" });
    const listenFails = new FakeNative().answerListen("torvi://repositories", { failure: 3 });
    expect(await subscribeThenFetch(new Scope(), listenFails, pair([], failures)))
      .toEqual({ kind: "failed", failure: 3, stage: "subscribe" });
    expect(listenFails.names()).toEqual(["listen"]);
    expect(failures).toEqual(["No.", 3]);
  });

  it("drops everything for a scope that closed or renewed meanwhile", async () => {
    const reply = new Deferred();
    const native = new FakeNative().answer("get_repositories", reply);
    const seen: unknown[] = [];
    const scope = new Scope();
    const running = subscribeThenFetch(scope, native, pair(seen, []));
    await flush();
    scope.renew();
    reply.resolve("old profile");
    expect(await running).toEqual({ kind: "gone" });
    expect(seen).toEqual([]);
  });
});

describe("a screen's scope", () => {
  function Screen({ native, profile, shown }: { native: FakeNative; profile: string; shown: string[] }) {
    const scope = useScope(profile);
    const [text, setText] = useState("loading");
    useEffect(() => {
      void scope.subscribe(native, "torvi://connections", (payload: string) => setText(payload));
      void scope.call<string>(native, "get_agent_connections").then((reply) => {
        if (reply.current && "value" in reply) {
          shown.push(reply.value);
          setText(reply.value);
        }
      });
    }, [profile]);
    return <p>{text}</p>;
  }

  it("unsubscribes a subscription that resolves after unmount and drops late replies", async () => {
    const placed = new Deferred();
    const reply = new Deferred();
    const native = new FakeNative().answerListen("torvi://connections", placed)
      .answer("get_agent_connections", reply);
    const shown: string[] = [];
    const { unmount } = render(<Screen native={native} profile="a" shown={shown} />);
    unmount();
    placed.resolve(null);
    reply.resolve("late");
    await flush(10);
    expect(native.live()).toBe(0);
    expect(shown).toEqual([]);
  });

  it("ends its subscriptions on unmount and drops replies of an earlier profile key", async () => {
    const first = new Deferred();
    const native = new FakeNative().answer("get_agent_connections", first, { value: "second" });
    const shown: string[] = [];
    const { rerender, unmount, container } = render(<Screen native={native} profile="a" shown={shown} />);
    await act(() => flush());
    rerender(<Screen native={native} profile="b" shown={shown} />);
    await act(async () => {
      first.resolve("first");
      await flush(10);
    });
    expect(shown).toEqual(["second"]);
    expect(container.textContent).toBe("second");
    expect(native.live()).toBe(2);
    unmount();
    expect(native.live()).toBe(0);
  });
});

describe("pages merged by id", () => {
  it("replace records already shown in place and add new ones at the end", () => {
    const shown = [{ id: "a", v: 1 }, { id: "b", v: 1 }];
    const page = [{ id: "b", v: 2 }, { id: "c", v: 1 }, { id: "c", v: 3 }];
    expect(mergeById(shown, page, (r) => r.id)).toEqual([{ id: "a", v: 1 }, { id: "b", v: 2 }, { id: "c", v: 3 }]);
    expect(shown).toEqual([{ id: "a", v: 1 }, { id: "b", v: 1 }]);
  });
});
