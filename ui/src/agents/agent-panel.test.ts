import { describe, expect, it } from "vitest";

import { initialView } from "../core/view";
import { identity } from "../testing/frame_start";
import type { RepositoryEntry } from "../repositories/model";
import {
  canPrepare, connectionOf, connectionToMove, containingWorktree, currentConnection, folderMismatch, gateMessage,
  launchFor, listedWorktrees, moveKey, scopeConnections, toggleWorktree, type Connection, type PrepareCheck,
} from "./model";
import { agentTexts as t } from "./texts";

const conn = (id: string, extra: Partial<Connection> = {}): Connection => connectionOf({
  id, task_id: "t1", group_id: null, provider: "claude_code", worktree_ids: [], state: "awaiting_session",
  provider_session_id: null, session_cwd: null, pending_receipts: 0, error: null, binding_id: null,
  binding_generation: null, ...extra,
})!;

const tree = (id: string, path: string, extra: Partial<RepositoryEntry> = {}): RepositoryEntry => ({
  repository_id: "r", worktree_id: id, name: id, path, kind: "repository", branch: "main", head: null,
  last_activity_at: null, dirty: false, remotes: [], ...extra,
});

describe("the scope's connections and the current one", () => {
  const all = [
    conn("a", { task_id: "t1", state: "revoked" }),
    conn("b", { task_id: "t1", state: "linked" }),
    conn("c", { task_id: "t1", state: "expired" }),
    conn("g", { task_id: "t1", group_id: "g1", state: "linked" }),
    conn("o", { task_id: "t2", state: "linked" }),
  ];

  it.each([
    ["a task keeps its connections without a group", { kind: "task", id: "t1" } as const, false, ["a", "b", "c"]],
    ["a group keeps those of its group", { kind: "group", id: "g1" } as const, false, ["g"]],
    ["adding another ignores them all", { kind: "group", id: "g1" } as const, true, []],
  ])("%s", (_name, scope, adding, ids) => {
    expect(scopeConnections(all, scope, adding).map((c) => c.id)).toEqual(ids);
  });

  it.each([
    ["the last live one wins over a later final one", false, "b", "linked"],
    ["a linked one with an inactive binding reads as stale", true, "b", "stale"],
  ])("%s", (_name, inactive, id, state) => {
    const { live, current } = currentConnection(scopeConnections(all, { kind: "task", id: "t1" }, false), inactive);
    expect(live?.id).toBe("b");
    expect([current?.id, current?.state]).toEqual([id, state]);
  });

  it("falls back to the last connection when none is live, and finds its launch in the list or as the last launch", () => {
    const finals = [conn("a", { state: "revoked" }), conn("c", { state: "expired" })];
    const { live, current } = currentConnection(finals, false);
    expect([live, current?.id]).toEqual([null, "c"]);
    const launch = (id: string, command: string) => ({ connection_id: id, command, notes: [], agent_instructions: "" });
    const view = { profile: identity, connections: [], error: null, launch: launch("c", "last"), launches: [launch("x", "other")] };
    expect(launchFor(view, current)?.command).toBe("last");
    expect(launchFor({ ...view, launches: [launch("c", "listed")] }, current)?.command).toBe("listed");
    expect(launchFor({ ...view, launch: launch("x", "other") }, current)).toBeNull();
  });
});

describe("the connection to move", () => {
  const live = conn("live", { provider_session_id: "s1", state: "linked" });
  const scope = { kind: "task", id: "t1" } as const;
  it.each([
    ["the one on an active binding first, newest first", [
      conn("elsewhere", { task_id: "t9", provider_session_id: "s1", state: "expired" }),
      conn("bound-old", { provider_session_id: "s1", state: "revoked", binding_id: "b1" }),
      conn("bound-new", { provider_session_id: "s1", state: "revoked", binding_id: "b2", binding_generation: 4 }),
      conn("live-other", { provider_session_id: "s1", state: "offline" }),
    ], "bound-new"],
    ["else a live one", [
      conn("elsewhere", { task_id: "t9", provider_session_id: "s1", state: "expired" }),
      conn("live-other", { provider_session_id: "s1", state: "connecting" }),
      conn("inactive", { provider_session_id: "s1", state: "revoked", binding_id: "b-old" }),
    ], "live-other"],
    ["else one bound to another destination", [
      conn("here", { provider_session_id: "s1", state: "expired" }),
      conn("group", { group_id: "g1", provider_session_id: "s1", state: "expired" }),
      conn("other-client", { task_id: "t9", provider: "codex", provider_session_id: "s1", state: "linked" }),
    ], "group"],
    ["none for a conversation of this task only", [conn("here", { provider_session_id: "s1", state: "expired" })], null],
  ])("%s", (_name, others, expected) => {
    const found = connectionToMove([...others, live], scope, live, "claude", " s1 ", ["b1", "b2"]);
    expect(found?.id ?? null).toBe(expected);
  });

  it("needs a session id, and its key carries the binding generation", () => {
    const bound = conn("x", { provider_session_id: "s1", state: "linked", task_id: "t9", binding_generation: 4 });
    expect(connectionToMove([bound], { kind: "task", id: "t1" }, null, "claude", "  ", [])).toBeNull();
    expect(moveKey(bound)).toBe("x:4");
  });
});

describe("the session folder against the worktrees", () => {
  const worktrees = [
    tree("outer", "/work/app/"), tree("inner", "/work/app/packages/web"), tree("tie-b", "/work/lib"),
    tree("tie-a", "/work/lib//"), tree("bare", "/work/app/packages/web/x", { kind: "bare" }), tree("apps", "/work/apps"),
  ];

  it.each([
    ["the folder itself", "/work/app", "outer"],
    ["a nested folder takes the longest path", "/work/app/packages/web/src", "inner"],
    ["trailing slashes do not count, ties go by id", "/work/lib/src", "tie-a"],
    ["a bare entry never contains", "/work/app/packages/web/x/y", "inner"],
    ["a sibling with a common prefix is not a parent", "/work/apps2", null],
    ["outside every worktree", "/elsewhere", null],
  ])("containing worktree: %s", (_name, folder, id) => {
    expect(containingWorktree(worktrees, folder)?.worktree_id ?? null).toBe(id);
  });

  it.each([
    ["no folder is never a mismatch", null, [], "none"],
    ["the containing worktree selected", "/work/app/packages/web/src", ["inner"], "none"],
    ["only its parent selected", "/work/app/packages/web/src", ["outer"], "other"],
    ["without a containing worktree, one inside it selected", "/work", ["inner"], "none"],
    ["without a containing worktree, ones inside it but none selected", "/work", [], "inside"],
    ["without a containing worktree and none inside", "/elsewhere", ["outer"], "other"],
  ])("folder mismatch: %s", (_name, folder, selected, expected) => {
    expect(folderMismatch(worktrees, selected, folder)).toBe(expected);
  });
});

describe("whether a connection can be prepared", () => {
  const ids = (count: number) => Array.from({ length: count }, (_, i) => `w${i}`);
  const ready: PrepareCheck = {
    intentChosen: true, move: null, moveConfirmed: null, gate: null, connectionsLoading: false, connectionsError: null,
    inFlight: false, worktreesLoading: false, refreshing: false, worktreeError: null, selected: ["w0"], unavailable: [],
    mismatch: "none", resumeOpen: false, resumeId: "",
  };
  const moving = conn("m", { binding_generation: 2 });

  it.each([
    ["ready", {}, true],
    ["no worktree", { selected: [] }, false],
    ["32 worktrees", { selected: ids(32) }, true],
    ["33 worktrees", { selected: ids(33) }, false],
    ["no intent", { intentChosen: false }, false],
    ["an unconfirmed move", { move: moving }, false],
    ["a move confirmed for an earlier generation", { move: moving, moveConfirmed: "m:1" }, false],
    ["a confirmed move", { move: moving, moveConfirmed: "m:2" }, true],
    ["a gate", { gate: t.gateNotAssigned }, false],
    ["connections loading", { connectionsLoading: true }, false],
    ["connections failed", { connectionsError: t.loadFailed }, false],
    ["an action in flight", { inFlight: true }, false],
    ["worktrees loading", { worktreesLoading: true }, false],
    ["worktrees refreshing", { refreshing: true }, false],
    ["a worktree error", { worktreeError: t.worktreesFailed }, false],
    ["an unavailable selection", { unavailable: ["w0"] }, false],
    ["a folder mismatch", { mismatch: "other" }, false],
    ["an open resume option with a blank id", { resumeOpen: true, resumeId: "  " }, false],
    ["an open resume option with an id", { resumeOpen: true, resumeId: "abc" }, true],
  ] as [string, Partial<PrepareCheck>, boolean][])("%s", (_name, change, expected) => {
    expect(canPrepare({ ...ready, ...change })).toBe(expected);
  });

  it("adds no 33rd worktree, and removes a selected one from anywhere", () => {
    expect(toggleWorktree(ids(32), "w99")).toHaveLength(32);
    expect(toggleWorktree(["a", "b", "c"], "b")).toEqual(["a", "c"]);
    expect(toggleWorktree(["a"], "b")).toEqual(["a", "b"]);
  });

  it("lists matches and selected worktrees in the given order", () => {
    const list = [tree("api", "/w/api"), tree("web", "/w/web", { branch: "feature/x" }), tree("docs", "/w/docs")];
    expect(listedWorktrees(list, ["docs"], " FEATURE ").shown.map((w) => w.worktree_id)).toEqual(["web", "docs"]);
    expect(listedWorktrees(list, ["docs"], "nothing")).toEqual({ shown: [list[2]], anyMatch: false });
  });
});

describe("the gate message", () => {
  const online = { ...initialView(), ...identity, connection: "online" };
  const task = { kind: "task", id: "t1" } as const;
  it.each([
    ["without native availability", { available: false }, t.gateNoNative],
    ["disconnected", { view: { ...online, connection: "disconnected" } }, t.gateDisconnected],
    ["offline", { view: { ...online, connection: "offline" } }, t.gateOffline],
    ["a task of someone else", { assignedToSelf: false }, t.gateNotAssigned],
    ["a group needs no assignee", { assignedToSelf: false, scope: { kind: "group" as const, id: "g1" } }, null],
    ["no view profile yet", { profile: null }, t.gateNoProfile],
    ["nothing in the way", {}, null],
  ])("%s", (_name, change, expected) => {
    expect(gateMessage({ available: true, view: online, scope: task, assignedToSelf: true, profile: identity, ...change }))
      .toBe(expected);
  });
});
