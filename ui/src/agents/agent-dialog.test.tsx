import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { connectedView, identity } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { AgentPanel, type AgentPanelProps } from "./agent_panel";
import { AgentDrafts } from "./drafts";
import { agentTexts as t, connectionStates, manualCopy, pickerTexts } from "./texts";

beforeEach(() => followMotion(new MotionSource(true)));
afterEach(cleanup);

const entry = (id: string, path: string, activity: number) => ({
  repository_id: `r-${id}`, worktree_id: id, name: id, path, kind: "repository", branch: "main", head: null,
  last_activity_at: activity, dirty: false, remotes: [],
});
const repositories = (entries = [entry("api", "/work/api", 20), entry("web", "/work/web", 10)]) => ({
  discovery: { root: "/work", repositories: entries, warnings: [], truncated: false },
  last_scanned_at: null, error: null,
});
const guide = "Set up Torvi for this conversation.\n";
const connection = (extra: Record<string, unknown> = {}) => ({
  id: "c1", task_id: "t1", group_id: null, provider: "claude_code", worktree_ids: ["api"], state: "awaiting_session",
  provider_session_id: null, session_cwd: null, pending_receipts: 0, error: null, binding_id: null,
  binding_generation: null, ...extra,
});
const launch = { connection_id: "c1", command: "'/opt/torvi bin/claude' '--plugin-dir' '/tmp/x y'", notes: ["Note one"],
  resumes_session: false, agent_instructions: guide };
const connections = (list: unknown[] = [], extra: Record<string, unknown> = {}) => ({
  profile: identity, connections: list, launch: list.length ? launch : null, launches: list.length ? [launch] : [],
  error: null, setup_instructions: guide, ...extra,
});
const session = (id: string, workspace: string) => ({
  session_id: id, name: `Chat ${id}`, workspace, live: true, status: "idle", updated_at: 5,
});

function scripted(list: unknown[] = [], extra: { view?: unknown; sessions?: unknown[] } = {}) {
  return new FakeNative()
    .answer("get_agent_connections", { value: extra.view ?? connections(list) })
    .always("get_repositories", { value: repositories() })
    // Claude Code reports the sessions; Codex, asked second, none.
    .answer("discover_agent_sessions", { value: { sessions: extra.sessions ?? [], supported: true, truncated: false, note: "" } })
    .always("discover_agent_sessions", { value: { sessions: [], supported: true, truncated: false, note: "" } });
}

async function panel(native: FakeNative, change: Partial<AgentPanelProps> = {}, view: ClientView = connectedView()) {
  const drafts = change.drafts ?? new AgentDrafts();
  const props: AgentPanelProps = {
    native, view, scope: { kind: "task", id: "t1" }, activeBindings: [], assignedToSelf: true, inactiveBinding: false,
    visible: true, importedWorktrees: [], repositoryKeys: [], drafts, draftKey: "k", compact: true, ...change,
  };
  const rendered = render(<AgentPanel {...props} />);
  await act(() => flush(20));
  return { drafts, rendered, props };
}

const open = async (name: RegExp = /Attach conversation|Connection setup|Continue attachment/) => {
  await act(() => screen.getByRole("button", { name }).click());
  await act(() => flush(10));
};
const dialog = () => screen.getByRole("dialog");
const prepareButton = () => within(dialog()).getByRole("button", { name: /Prepare|Updating/ });

describe("loading the panel's views", () => {
  it("keeps a connections event that arrives while the first fetch runs", async () => {
    const fetch = new Deferred();
    const native = new FakeNative().answer("get_agent_connections", fetch).always("get_repositories", { value: repositories() });
    await panel(native);
    await act(async () => {
      native.emit("torvi://connections", connections([connection({ state: "linked" })]));
      fetch.resolve(connections([]));
      await flush(10);
    });
    expect(screen.getByText(`${connectionStates.linked!.title} · 1 worktree`)).toBeTruthy();
  });

  it.each([
    ["a sentence", "Connect a workspace first.", "Connect a workspace first."],
    ["something else", new Error("channel"), t.loadFailed],
  ])("shows a failed connections fetch (%s), and a retry clears it", async (_name, failure, text) => {
    const native = new FakeNative().answer("get_agent_connections", { failure }, { value: connections() })
      .always("get_repositories", { value: repositories() });
    await panel(native);
    expect(screen.getByText(t.savedUnreadable)).toBeTruthy();
    await open();
    expect(within(dialog()).getByText(text)).toBeTruthy();
    await act(() => within(dialog()).getByRole("button", { name: t.retryLoading }).click());
    await act(() => flush(10));
    expect(screen.queryByText(t.savedUnreadable)).toBeNull();
  });

  it.each([
    ["null", null],
    ["a list", []],
    ["connections that are no list", { ...connections(), connections: "none" }],
    ["a profile that is no record", { ...connections(), profile: "me" }],
  ])("shows a connections reply of another shape (%s) as a failed fetch, ignores such events, and a retry clears it",
    async (_name, value) => {
      const native = new FakeNative().answer("get_agent_connections", { value }, { value: connections() })
        .always("get_repositories", { value: repositories() });
      await panel(native);
      expect(screen.getByText(t.savedUnreadable)).toBeTruthy();
      await act(async () => {
        native.emit("torvi://connections", value);
        await flush(10);
      });
      await open();
      expect(within(dialog()).getByText(t.loadFailed)).toBeTruthy();
      await act(() => within(dialog()).getByRole("button", { name: t.retryLoading }).click());
      await act(() => flush(10));
      expect(screen.queryByText(t.savedUnreadable)).toBeNull();
    });

  it.each([
    ["the fetch fails", (n: FakeNative) => n.answer("get_repositories", { failure: "x" }), t.worktreesFailed],
    ["the fetch answers null", (n: FakeNative) => n.answer("get_repositories", { value: null }), t.worktreesFailed],
    ["the fetch answers another shape", (n: FakeNative) => n.answer("get_repositories", { value: { discovery: 3 } }),
      t.worktreesFailed],
    ["the subscription fails", (n: FakeNative) => n.answerListen("torvi://repositories", { failure: "x" })
      .answer("get_repositories", { value: repositories() }), t.liveWorktreesUnavailable],
  ])("reports when %s", async (_name, script, text) => {
    const native = script(new FakeNative().answer("get_agent_connections", { value: connections() })
      .always("discover_agent_sessions", { value: { sessions: [] } }));
    await panel(native);
    await open();
    expect(within(dialog()).getByRole("alert").textContent).toBe(text);
  });

  it("drops a repository fetch that a repository event outdated", async () => {
    const fetch = new Deferred();
    const native = new FakeNative().answer("get_agent_connections", { value: connections() })
      .answer("get_repositories", fetch).always("discover_agent_sessions", { value: { sessions: [] } });
    await panel(native);
    await act(async () => {
      native.emit("torvi://repositories", repositories([entry("fresh", "/work/fresh", 1)]));
      fetch.resolve(repositories([entry("old", "/work/old", 1)]));
      await flush(10);
    });
    await open();
    expect(within(dialog()).getByRole("checkbox", { name: /fresh/ })).toBeTruthy();
    expect(within(dialog()).queryByRole("checkbox", { name: /old/ })).toBeNull();
  });

  it("adds the refresh's own sentence to a failed refresh", async () => {
    const native = scripted().answer("refresh_repositories", { failure: new Error("x") });
    await panel(native);
    await open();
    await act(() => within(dialog()).getByRole("button", { name: t.refreshWorktrees }).click());
    await act(() => flush(10));
    expect(within(dialog()).getByRole("alert").textContent).toBe(`${t.scanFailed}${t.notRevalidated}`);
  });
});

describe("the panel's state", () => {
  it("shows a linked connection whose binding went inactive as Assignment changed and drops its draft", async () => {
    const drafts = new AgentDrafts();
    drafts.set("k", { ...(await import("./drafts")).emptyDraft(), intentChosen: true, resumeId: "kept" });
    await panel(scripted([connection({ state: "linked" })]), { drafts, inactiveBinding: true });
    expect(screen.getByText(`${connectionStates.stale!.title} · 1 worktree`)).toBeTruthy();
    expect(drafts.get("k")).toBeUndefined();
    await open();
    expect(within(dialog()).getByText(connectionStates.stale!.explanation)).toBeTruthy();
  });

  it.each([
    [[], "Agent connection", `${t.notConnected} · 0 worktrees`, t.attachConversation],
    [[connection({ state: "linked", provider_session_id: "abcdef123456" })], "Session abcdef12",
      `${connectionStates.linked!.title} · 1 worktree`, t.connectionSetup],
    [[connection({ state: "revoked" })], "Agent connection", `${connectionStates.revoked!.title} · 1 worktree`, t.attachConversation],
  ])("compact lines for %j", async (list, name, line, attach) => {
    await panel(scripted(list));
    expect(screen.getAllByText(name)[0]).toBeTruthy();
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.getByRole("button", { name: new RegExp(attach) })).toBeTruthy();
    expect(screen.getByRole("heading", { name: t.heading }).closest(".visually-hidden")).toBeTruthy();
  });

  it("disables the unchecked boxes at 32 selected", async () => {
    const many = Array.from({ length: 33 }, (_, i) => entry(`w${i}`, `/work/w${i}`, 100 - i));
    const native = scripted().always("get_repositories", { value: repositories(many) });
    const ids = many.slice(0, 32).map((e) => e.worktree_id);
    await panel(native, { worktreeChoice: ids, onWorktreeChoice: () => {} });
    await open();
    const boxes = within(dialog()).getAllByRole("checkbox").filter((b) => /\/work\/w/.test(b.parentElement!.textContent!));
    expect(boxes.filter((b) => (b as HTMLInputElement).disabled).map((b) => b.parentElement!.querySelector(".worktree-name")!.textContent))
      .toEqual(["w32"]);
    expect(within(dialog()).getByText("32 selected")).toBeTruthy();
    expect(boxes[0]!.parentElement!.textContent).toContain(t.primary);
    expect(boxes[1]!.parentElement!.textContent).toContain("#2");
  });
});

describe("opening the dialog", () => {
  it("focuses the session search at once when the project folder is known", async () => {
    await panel(scripted());
    await open();
    expect(document.activeElement).toBe(within(dialog()).getByLabelText(pickerTexts.search));
  });

  // The repositories, which bring the project folder and so the session search, arrive after the
  // dialog opened.
  it.each([
    ["focus stayed where opening put it", () => {}, true],
    ["the user moved focus", () => within(dialog()).getByRole("button", { name: t.closeLabel }).focus(), false],
    ["the user typed", () => fireEvent.keyDown(document.activeElement!, { key: "a" }), false],
    ["the user clicked", () => fireEvent.pointerDown(dialog().querySelector(".dialog-lead")!), false],
  ])("moves focus to the session search that appears late when %s: %s", async (_name, meanwhile, moved) => {
    const late = new Deferred();
    await panel(scripted().answer("get_repositories", late));
    await open();
    expect(within(dialog()).queryByLabelText(pickerTexts.search)).toBeNull();
    await act(async () => {
      meanwhile();
      await flush(5);
    });
    const before = document.activeElement;
    await act(async () => {
      late.resolve(repositories());
      await flush(10);
    });
    const search = within(dialog()).getByLabelText(pickerTexts.search);
    expect(document.activeElement).toBe(moved ? search : before);
  });
});

describe("preparing and disconnecting", () => {
  it("sends the session's resume id, folder and worktrees; a connections event during the call wins", async () => {
    const reply = new Deferred();
    const native = scripted([], { sessions: [session("s-123", "/work/web/src")] }).answer("prepare_agent_connection", reply);
    let choice: string[] | null = ["api"];
    const { rendered, props } = await panel(native, { worktreeChoice: choice, onWorktreeChoice: (ids) => { choice = ids; } });
    const redraw = () => rendered.rerender(<AgentPanel {...props} worktreeChoice={choice} />);
    await open();
    await act(() => within(dialog()).getByRole("radio").click());
    redraw();
    await act(() => flush(5));
    expect(within(dialog()).getByText(t.selectRepository)).toBeTruthy();
    expect(prepareButton()).toHaveProperty("disabled", true);
    await act(() => within(dialog()).getByRole("checkbox", { name: /web/ }).click());
    redraw();
    await act(() => flush(5));
    expect(prepareButton()).toHaveProperty("disabled", false);
    await act(() => prepareButton().click());
    expect(native.callsOf("prepare_agent_connection")[0]!.args).toEqual({
      profile: identity, replaceConnectionId: null, taskId: "t1", provider: "claude", worktreeIds: ["api", "web"],
      resumeId: "s-123", sessionCwd: "/work/web/src",
    });
    expect(prepareButton().textContent).toContain(t.updating);
    await act(async () => {
      native.emit("torvi://connections", connections([connection({ id: "c1", state: "awaiting_session", worktree_ids: ["api", "web"] })]));
      reply.resolve(connections([]));
      await flush(10);
    });
    expect(within(dialog()).getByRole("heading", { name: t.titleActivate })).toBeTruthy();
    expect(document.activeElement?.textContent).toBe(t.copyPrompt);
  });

  it("ignores Escape, Cancel and the close button while an action runs", async () => {
    const reply = new Deferred();
    const native = scripted([connection({ state: "linked" })]).answer("disconnect_agent_connection", reply);
    await panel(native);
    await open();
    await act(() => within(dialog()).getByRole("button", { name: t.disconnect }).click());
    expect(native.callsOf("disconnect_agent_connection")[0]!.args).toEqual({ connectionId: "c1" });
    await act(() => { fireEvent(dialog(), new Event("cancel", { cancelable: true })); });
    await act(() => within(dialog()).getByRole("button", { name: t.done }).click());
    await act(() => within(dialog()).getByRole("button", { name: t.closeLabel }).click());
    await act(() => flush(10));
    expect((dialog() as HTMLDialogElement).open).toBe(true);
    await act(async () => { reply.resolve(connections([connection({ state: "revoked" })])); await flush(10); });
    expect(within(dialog()).getByText(connectionStates.revoked!.title)).toBeTruthy();
    await act(() => { fireEvent(dialog(), new Event("cancel", { cancelable: true })); });
    await act(() => flush(10));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows the action's failure, or its own sentence for something else", async () => {
    const native = scripted([connection({ state: "linked" })])
      .answer("disconnect_agent_connection", { failure: new Error("x") }, { failure: "Torvi is shutting down." });
    await panel(native);
    await open();
    const disconnect = within(dialog()).getByRole("button", { name: t.disconnect });
    await act(async () => { disconnect.click(); await flush(10); });
    expect(within(dialog()).getByText(t.actionFailed)).toBeTruthy();
    await act(async () => { disconnect.click(); await flush(10); });
    expect(within(dialog()).getByText("Torvi is shutting down.")).toBeTruthy();
  });

  it("keeps the submit disabled for a task assigned to someone else, with its sentence", async () => {
    await panel(scripted([], { sessions: [session("s1", "/work/api")] }), { assignedToSelf: false });
    await open();
    await act(() => within(dialog()).getByRole("radio").click());
    expect(within(dialog()).getByText(t.gateNotAssigned)).toBeTruthy();
    expect(prepareButton()).toHaveProperty("disabled", true);
  });
});

describe("settings of an existing connection", () => {
  it("fills an unedited draft from the connection and prepares its replacement with the same conversation", async () => {
    const linked = connection({ state: "linked", provider: "codex", provider_session_id: "codex-session-1",
      session_cwd: "/work/api/src", worktree_ids: ["api"] });
    const native = scripted([linked]).answer("prepare_agent_connection", { value: connections([linked]) });
    await panel(native);
    await open();
    expect(within(dialog()).getByRole("heading", { name: t.titleDetails })).toBeTruthy();
    await act(() => within(dialog()).getByRole("button", { name: t.changeConnection }).click());
    await act(() => flush(5));
    expect(within(dialog()).getByText("Resume Codex conversation")).toBeTruthy();
    expect(within(dialog()).getByText("Resume Codex session codex-session-1. Open manual setup to change it.")).toBeTruthy();
    expect(prepareButton().textContent).toContain(t.prepareReplacement);
    await act(async () => { prepareButton().click(); await flush(10); });
    expect(native.callsOf("prepare_agent_connection")[0]!.args).toEqual({
      profile: identity, replaceConnectionId: "c1", taskId: "t1", provider: "codex", worktreeIds: ["api"],
      resumeId: "codex-session-1", sessionCwd: "/work/api/src",
    });
    expect(within(dialog()).getByRole("button", { name: t.changeConnection })).toBeTruthy();
  });

  it("starts another conversation of a group from an empty form", async () => {
    const grouped = connection({ task_id: null, group_id: "g1", state: "linked", provider_session_id: "s1" });
    await panel(scripted([grouped]), { scope: { kind: "group", id: "g1" } });
    await act(() => screen.getByRole("button", { name: t.addAnother }).click());
    await act(() => flush(10));
    expect(within(dialog()).getByRole("heading", { name: t.titleAttach })).toBeTruthy();
    expect(within(dialog()).getByText(t.chooseIntent)).toBeTruthy();
    expect(within(dialog()).queryByText(t.replaceHeading)).toBeNull();
    await act(() => within(dialog()).getByRole("button", { name: t.startNew }).click());
    expect(within(dialog()).getByText("New Claude Code conversation selected")).toBeTruthy();
    expect(within(dialog()).getByRole("radio", { name: /Codex/ })).toBeTruthy();
  });
});

describe("copying", () => {
  const waiting = () => scripted([connection()]);

  it("counts a copy only for the current key: a changed prompt clears the outcome", async () => {
    const write = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    const native = waiting();
    await panel(native);
    await open();
    const copyPrompt = within(dialog()).getByRole("button", { name: t.copyPrompt });
    await act(async () => { copyPrompt.click(); await flush(5); });
    expect(write).toHaveBeenCalledWith(guide);
    expect(copyPrompt.textContent).toBe(t.promptCopied);
    expect(within(dialog()).getByText("Setup prompt copied")).toBeTruthy();
    await act(async () => {
      native.emit("torvi://connections", connections([connection()], { setup_instructions: "Another guide." }));
      await flush(5);
    });
    expect(within(dialog()).getByRole("button", { name: t.copyPrompt })).toBeTruthy();
    expect(within(dialog()).queryByText("Setup prompt copied")).toBeNull();
  });

  it.each([
    ["the prompt", t.copyPrompt, t.setupPrompt, "instructions", guide],
    ["the command", t.copyCommand, t.terminalCommand, "command", launch.command],
  ] as const)("selects %s when the clipboard refuses", async (_name, button, area, kind, text) => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("no")) }, configurable: true });
    await panel(waiting());
    await open();
    if (kind === "command") await act(() => within(dialog()).getByRole("button", { name: t.useTerminal }).click());
    const copy = within(dialog()).getByRole("button", { name: button });
    copy.focus();
    await act(async () => { copy.click(); await flush(5); });
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(within(dialog()).getByText(manualCopy(kind, true))).toBeTruthy();
    const field = within(dialog()).getByRole("textbox", { name: area }) as HTMLTextAreaElement;
    expect(field.value).toBe(text);
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, text.length]);
  });
});
