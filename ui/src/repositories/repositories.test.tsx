import { act, cleanup, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import { initialRepositoryView, type ClientView, type RepositoryView } from "../core/view";
import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { connectedView, identity } from "../testing/frame_start";
import { RepositoriesScreen } from "./repositories_screen";
import { mappingCallLimit, RepositoriesStore } from "./store";
import { repositoryTexts as t } from "./texts";

afterEach(cleanup);

const entry = (worktree: string, family: string, extra: Record<string, unknown> = {}) => ({
  repository_id: family, worktree_id: worktree, name: worktree, path: `/work/${worktree}`, kind: "repository",
  branch: "main", head: "0123456789abcdef", dirty: false, remotes: [], ...extra,
});

const repositoryView = (root: string, repositories: unknown[]): RepositoryView => ({
  discovery: { root, repositories, warnings: [], truncated: false },
  last_scanned_at: "2026-01-01T10:05:00+00:00",
  error: null,
});

const found = repositoryView("/work", [
  entry("api", "A", { last_activity_at: 1_700_000_000 }),
  entry("site", "B"),
  entry("bare", "C", { kind: "bare", dirty: true, last_activity_at: 1_600_000_000 }),
]);

async function show(native: FakeNative, view: ClientView = connectedView(),
                    onOpenTask: (id: string, tab: string) => void = () => {}) {
  const rendered = render(<RepositoriesScreen native={native} view={view} available={native.available} shown onOpenTask={onOpenTask} />);
  await act(() => flush(10));
  return rendered;
}

const withSources = (native: FakeNative) => native.always("review_sources", { value: { sources: [] } })
  .always("get_agent_connections", { value: { profile: identity, connections: [], launch: null, error: null } });

describe("the repository view", () => {
  it("shows the empty state without native availability", async () => {
    await show(new FakeNative(false));
    const open = screen.getByRole("button", { name: t.openFolder });
    expect(open).toHaveProperty("disabled", true);
    expect(screen.getByText(t.noNative)).toBeTruthy();
  });

  it("lists families newest first, an entry without activity shows it unavailable, and bare never counts as changed", async () => {
    const native = withSources(new FakeNative().answer("get_repositories", { value: found }));
    await show(native);
    const families = within(screen.getByRole("navigation", { name: t.navigation })).getAllByRole("button");
    expect(families.map((b) => b.getAttribute("aria-label"))).toEqual(
      ["Select repository api", "Select repository bare", "Select repository site"]);
    const filters = within(screen.getByRole("group", { name: t.filterGroup })).getAllByRole("button");
    expect(filters.map((b) => b.textContent)).toEqual(["All 3", "With changes 0", "Worktrees 0"]);
    await act(() => screen.getByRole("button", { name: "Select repository site" }).click());
    expect(screen.getByRole("region", { name: t.pane }).textContent).toContain(t.activityUnavailable);
    await act(() => filters[1]!.click());
    expect(screen.getByText(t.noMatches)).toBeTruthy();
  });

  it.each([
    ["the fetch", { failure: "x" }, null, t.loadFailed],
    ["the fetch answering null", { value: null }, null, t.loadFailed],
    ["the fetch answering a discovery that is no record", { value: { ...initialRepositoryView(), discovery: "all" } },
      null, t.loadFailed],
    ["the subscription", { value: initialRepositoryView() }, { failure: "no" }, t.liveUnavailable],
  ] as const)("reports a failure of %s", async (_name, fetch, listen, text) => {
    const native = withSources(new FakeNative().answer("get_repositories", fetch));
    if (listen) native.answerListen("torvi://repositories", listen);
    await show(native);
    expect(screen.getByRole("alert").textContent).toBe(text);
  });

  const gitMissing = 'Git could not be started. Install Git and try again. Location: "app".';
  it.each([
    ["nothing was found", [], true],
    ["repositories were found", [entry("api", "A")], false],
  ] as const)("shows the scan's warnings at once when %s", async (_name, repositories, open) => {
    const scanned: RepositoryView = {
      ...repositoryView("/work", []),
      discovery: { root: "/work", repositories, warnings: [gitMissing], truncated: false },
    };
    const native = withSources(new FakeNative().answer("get_repositories", { value: scanned }));
    await show(native);
    const warnings = screen.getByText(t.needsAttention).closest("details")!;
    expect(warnings.open).toBe(open);
    expect(within(warnings).getByText(gitMissing)).toBeTruthy();
  });

  it("lets an event during a folder action win over its reply", async () => {
    const reply = new Deferred();
    const native = withSources(new FakeNative().answer("get_repositories", { value: initialRepositoryView() })
      .answer("choose_repository_folder", reply));
    await show(native);
    await act(() => screen.getByRole("button", { name: t.openFolder }).click());
    expect(screen.getByRole("status").textContent).toBe(t.reading);
    await act(async () => {
      native.emit("torvi://repositories", repositoryView("/events", [entry("evented", "E")]));
      reply.resolve(repositoryView("/reply", [entry("replied", "R")]));
      await flush(10);
    });
    expect(screen.getByRole("button", { name: "Select repository evented" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Select repository replied" })).toBeNull();
    expect(screen.getByRole("status").textContent).toContain(t.checkedBefore);
  });

  it("clears the search and filter when the root changes, by reply or by event, and keeps them on a refresh of the same root", async () => {
    const native = withSources(new FakeNative().answer("get_repositories", { value: found })
      .answer("refresh_repositories", { value: found })
      .answer("choose_repository_folder", { value: repositoryView("/elsewhere", [entry("x", "X")]) }));
    await show(native);
    const search = screen.getByRole("searchbox", { name: t.search }) as HTMLInputElement;
    await act(() => {
      search.value = "api";
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      screen.getByRole("button", { name: t.refreshName }).click();
      await flush(10);
    });
    expect(search.value).toBe("api");
    await act(async () => {
      screen.getByRole("button", { name: t.chooseAnother }).click();
      await flush(10);
    });
    expect(search.value).toBe("");
    expect(screen.getByRole("button", { name: "All 1" }).getAttribute("aria-pressed")).toBe("true");
    // A root brought by an event resets them too.
    await act(() => {
      search.value = "x";
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      native.emit("torvi://repositories", repositoryView("/third", [entry("y", "Y")]));
      await flush(10);
    });
    expect(search.value).toBe("");
  });

  it("shows a failed action's sentence, or the fallback for a fault of the channel", async () => {
    const native = withSources(new FakeNative().answer("get_repositories", { value: found })
      .answer("refresh_repositories", { failure: "The folder is gone." }, { failure: new Error("x") }));
    await show(native);
    for (const text of ["The folder is gone.", t.operationFailed]) {
      await act(async () => {
        screen.getByRole("button", { name: t.refreshName }).click();
        await flush(10);
      });
      expect(screen.getByRole("alert").textContent).toBe(text);
    }
  });

  it("hands focus to the heading when forgetting the folder removed the focused button", async () => {
    const native = withSources(new FakeNative().answer("get_repositories", { value: found })
      .answer("forget_repository_folder", { value: initialRepositoryView() }));
    await show(native);
    const forget = screen.getByRole("button", { name: t.forget });
    forget.focus();
    await act(async () => {
      forget.click();
      await flush(10);
    });
    expect(screen.getByText(t.emptyTitle)).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: t.heading }));
  });

  // The browser's focus fix-up for a focused element that was disabled, which this test DOM
  // does not do.
  const fixUpFocus = (button: HTMLButtonElement) => {
    button.disabled = false;
    button.blur();
    button.disabled = true;
  };
  const outside = () => {
    const button = document.createElement("button");
    document.body.append(button);
    return button;
  };

  // The native side emits the new view before it replies. The pressed button is disabled while
  // the action runs, and the browser may already have moved focus from it to the page when the
  // event comes; focus that the user moved elsewhere meanwhile stays where it is.
  it.each([
    ["still on the disabled button", (_forget: HTMLButtonElement) => {}, true],
    ["already moved to the page", (forget: HTMLButtonElement) => fixUpFocus(forget), true],
    ["moved by the user out of the screen", () => outside().focus(), false],
  ] as const)("rescues focus from a forgotten folder's event when focus is %s", async (_name, meanwhile, rescued) => {
    const reply = new Deferred();
    const native = withSources(new FakeNative().answer("get_repositories", { value: found })
      .answer("forget_repository_folder", reply));
    await show(native);
    const forget = screen.getByRole<HTMLButtonElement>("button", { name: t.forget });
    forget.focus();
    await act(async () => {
      forget.click();
      await flush(2);
    });
    expect(forget.disabled).toBe(true);
    await act(async () => {
      meanwhile(forget);
      native.emit("torvi://repositories", initialRepositoryView());
      await flush(2);
      reply.resolve({ value: initialRepositoryView() });
      await flush(10);
    });
    expect(screen.getByText(t.emptyTitle)).toBeTruthy();
    const heading = screen.getByRole("heading", { name: t.heading });
    if (rescued) expect(document.activeElement).toBe(heading);
    else expect(document.activeElement?.closest(".repositories-screen")).toBeNull();
    document.querySelectorAll("body > button").forEach((button) => button.remove());
  });
});

describe("the review-source mappings", () => {
  it("keeps at most four calls in flight and applies each task's result", async () => {
    const tasks = Array.from({ length: 10 }, (_, i) => ({ id: `t${i}`, title: `Task ${i}`, status: "todo" }));
    const pending = new Map<string, Deferred>();
    let inFlight = 0;
    let most = 0;
    const native = new FakeNative();
    native.invoke = (<T,>(name: string, args: Record<string, unknown> = {}) => {
      native.calls.push({ name, args });
      const deferred = new Deferred();
      pending.set(String(args.taskId), deferred);
      most = Math.max(most, ++inFlight);
      return deferred.promise.finally(() => --inFlight) as Promise<T>;
    }) as FakeNative["invoke"];
    const store = new RepositoriesStore(native);
    const loading = store.loadMappings(identity, "key", tasks.map((task) => task.id));
    for (let round = 0; round < tasks.length; ++round) {
      await flush(10);
      const next = [...pending.entries()].find(([, d]) => d !== null)!;
      pending.delete(next[0]);
      if (next[0] === "t3") next[1].reject("No.");
      else next[1].resolve({ sources: [{ task_id: next[0], worktree_id: `w-${next[0]}` }] });
    }
    await loading;
    expect(most).toBe(mappingCallLimit);
    expect(native.calls).toHaveLength(tasks.length);
    expect(store.state.mappings!.status).toBe("error");
    expect(Object.keys(store.state.mappings!.sources).sort()).toEqual(
      tasks.map((task) => task.id).filter((id) => id !== "t3").sort());
    expect(store.state.mappings!.sources.t7).toEqual([{ task_id: "t7", worktree_id: "w-t7" }]);
  });

  it("keeps a task's held sources when its call fails for the same profile", async () => {
    const native = new FakeNative().answer("review_sources",
      { value: { sources: [{ task_id: "t1", worktree_id: "w" }] } }, { failure: "No." }, { value: { other: 1 } });
    const store = new RepositoriesStore(native);
    await store.loadMappings(identity, "key", ["t1"]);
    await store.loadMappings(identity, "key", ["t1"]);
    expect(store.state.mappings).toEqual({ key: "key", sources: { t1: [{ task_id: "t1", worktree_id: "w" }] }, status: "error" });
    await store.loadMappings(identity, "another", ["t1"]);
    expect(store.state.mappings).toEqual({ key: "another", sources: {}, status: "error" });
  });

  it("shows a checkout's related tasks and opens them with the wanted tab", async () => {
    const view = connectedView({ local_task_worktrees: { t2: [{ worktree_id: "api" }] } });
    const opened: string[] = [];
    const native = new FakeNative().answer("get_repositories", { value: found })
      .always("get_agent_connections", { value: { profile: identity, connections: [
        { connection_id: "c1", task_id: "t1", provider: "codex", state: "awaiting_session", worktree_ids: ["api"] }],
        launch: null, error: null } })
      .always("review_sources", { value: { sources: [] } });
    await show(native, view, (id: string, tab: string) => void opened.push(`${id}:${tab}`));
    const pane = screen.getByRole("region", { name: t.pane });
    expect(pane.textContent).toContain("2 related tasks");
    expect(pane.textContent).toContain("codex · awaiting session");
    const buttons = within(pane).getAllByRole("button", { name: t.review });
    await act(() => buttons[1]!.click());
    await act(() => within(pane).getAllByRole("button", { name: t.openTask })[0]!.click());
    expect(opened).toEqual(["t2:review", "t1:overview"]);
  });
});
