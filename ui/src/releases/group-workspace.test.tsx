import { act, cleanup, fireEvent, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { events } from "../core/native";
import { flush } from "../testing/fake_native";
import { profile } from "../testing/group_fixture";
import { MotionSource } from "../testing/motion_source";
import {
  binding, claudeSession, codexSession, newDrafts, region, sessionList, showWorkspace, workspaceNative, workspaceView,
} from "../testing/workspace_fixture";
import { workspaceTexts as t } from "./texts";
import { localTaskConnections } from "./workspace_model";
import type { Connection } from "../agents/model";

beforeEach(() => followMotion(new MotionSource(true)));
afterEach(cleanup);

const views = () => within(screen.getByRole("group", { name: t.viewSwitch }));
const pressed = () => views().getAllByRole("button").filter((b) => b.getAttribute("aria-pressed") === "true")
  .map((b) => b.textContent);

describe("the view switch", () => {
  it("toggles Board, List and Flow with their notes, keeps the board built while hidden and restores the choice", async () => {
    const drafts = newDrafts();
    const shown = await showWorkspace(workspaceNative(), drafts);
    expect(pressed()).toEqual(["Board"]);
    expect(screen.getByText(t.sharedNote)).toBeTruthy();

    await act(() => views().getByRole("button", { name: "List" }).click());
    expect(pressed()).toEqual(["List"]);
    expect(document.querySelector(".test-board")).not.toBeNull();
    expect(document.querySelector<HTMLElement>(".workspace-board")!.hidden).toBe(true);
    expect(document.querySelector<HTMLElement>(".workspace-list")!.hidden).toBe(false);

    await act(() => views().getByRole("button", { name: "Flow" }).click());
    expect(pressed()).toEqual(["Flow"]);
    expect(screen.getByText(t.flowNote)).toBeTruthy();
    await shown.rebuild();
    expect(pressed()).toEqual(["Flow"]);
  });

  it("offers no Board without a board and starts on List", async () => {
    await showWorkspace(workspaceNative(), newDrafts(), workspaceView(), { board: undefined });
    expect(views().getAllByRole("button").map((b) => b.textContent)).toEqual(["List", "Flow"]);
    expect(pressed()).toEqual(["List"]);
  });
});

describe("Flow", () => {
  it("lists the planned tasks in the group's order, shows the chosen one's context and opens it", async () => {
    const drafts = newDrafts();
    const shown = await showWorkspace(workspaceNative(), drafts);
    await act(() => views().getByRole("button", { name: "Flow" }).click());
    expect(screen.getByText("2 linked tasks · 1 group-context session")).toBeTruthy();
    const linked = within(screen.getByRole("group", { name: t.linkedTasks })).getAllByRole("button");
    expect(linked.map((b) => b.textContent)).toEqual(["Wire the APIIn progress›", "DocsDone›"]);
    expect(linked.map((b) => b.getAttribute("aria-pressed"))).toEqual(["true", "false"]);
    const aside = () => within(screen.getByRole("complementary", { name: t.contextAside }));
    expect(aside().getByText("The handler.")).toBeTruthy();
    expect(aside().getByText("api")).toBeTruthy();
    expect(aside().getByText(t.noLocalConnection)).toBeTruthy();

    await act(() => linked[1]!.click());
    expect(aside().getByRole("heading", { name: "Docs" })).toBeTruthy();
    expect(aside().getByText(t.noRepositoryKeys)).toBeTruthy();
    await act(() => aside().getByRole("button", { name: t.openTask }).click());
    expect(shown.opened).toEqual(["t3"]);
  });

  it("without sessions is ready for a planning conversation", async () => {
    await showWorkspace(workspaceNative(), newDrafts(), workspaceView({ group_bindings: [] }));
    await act(() => views().getByRole("button", { name: "Flow" }).click());
    expect(screen.getByText(`2 linked tasks · ${t.readyForPlanning}`)).toBeTruthy();
  });

  it("shows the task's own live connections from the view of this identity only", async () => {
    const connection = (id: string, extra: Partial<Connection>) => ({
      id, task_id: "t1", group_id: null, provider: "codex", worktree_ids: [], state: "linked",
      provider_session_id: null, session_cwd: null, pending_receipts: 0, error: null, binding_id: null,
      binding_generation: null, ...extra,
    });
    const list = [
      connection("a", { state: "awaiting_session" }),
      connection("b", { state: "revoked" }),
      connection("c", { group_id: "g1" }),
      connection("d", { state: "stale" }),
      connection("e", { task_id: "t3" }),
    ];
    expect(localTaskConnections(list, "t1").map((c) => c.id)).toEqual(["a"]);

    const native = workspaceNative();
    await showWorkspace(native, newDrafts());
    await act(() => views().getByRole("button", { name: "Flow" }).click());
    await act(async () => {
      native.emit(events.connections, { profile: { ...profile, device_id: "another" }, connections: list, launch: null, error: null });
      await flush();
    });
    expect(screen.getByText(t.noLocalConnection)).toBeTruthy();
    await act(async () => {
      native.emit(events.connections, { profile, connections: list, launch: null, error: null });
      await flush();
    });
    expect(screen.getByText("Codex · awaiting session")).toBeTruthy();
  });
});

describe("the agent sessions", () => {
  it("counts the attached sessions and names each with its client, short id and worktrees", async () => {
    const view = workspaceView({
      group_bindings: [binding("b1", claudeSession), binding("b2", codexSession, 2, { worktree_ids: [] }),
        binding("b3", codexSession, 1, { active: false }), binding("b4", codexSession, 1, { group_id: "g2" })],
    });
    await showWorkspace(workspaceNative(), newDrafts(), view);
    const summary = document.querySelector(".agent-sessions summary")!;
    expect(summary.textContent).toBe(`${t.agentSessions}2 attached`);
    const rows = sessionList().getAllByRole("listitem").map((row) => row.textContent);
    expect(rows).toEqual([
      `ClClaude Code · 5e55a0c1Group context · 1 worktree${t.deliveryNote}Message Claude Code`,
      `CxCodex · c0dec0deGroup context · 0 worktrees${t.deliveryNote}Message Codex`,
    ]);
    expect(screen.getByText("2 attached sessions")).toBeTruthy();
    expect(document.querySelector(".agent-panel")).not.toBeNull();
  });

  it("is optional without sessions, and asks for the updated service below group connection version 1", async () => {
    await showWorkspace(workspaceNative(), newDrafts(), workspaceView({ group_bindings: [], group_connection_version: 0 }));
    expect(document.querySelector(".agent-sessions summary")!.textContent).toBe(`${t.agentSessions}${t.optional}`);
    expect(screen.getByText(t.needsUpdatedService)).toBeTruthy();
    expect(document.querySelector(".agent-panel")).toBeNull();
  });

  it("keeps the disclosure open and the draft across a rebuild, and says the draft is saved", async () => {
    const drafts = newDrafts();
    const shown = await showWorkspace(workspaceNative(), drafts);
    const details = document.querySelector<HTMLDetailsElement>(".agent-sessions")!;
    details.open = true;
    await act(() => { fireEvent(details, new Event("toggle")); });
    await act(() => sessionList().getByRole("button", { name: "Message Claude Code" }).click());
    await act(() => { fireEvent.input(screen.getByRole("textbox", { name: t.composerLabel }), { target: { value: "Hello" } }); });
    await shown.rebuild();
    expect(document.querySelector<HTMLDetailsElement>(".agent-sessions")!.open).toBe(true);
    expect(document.querySelector(".agent-sessions summary")!.textContent).toBe(`${t.agentSessions}1 attached${t.draftSaved}`);
    expect((screen.getByRole("textbox", { name: t.composerLabel }) as HTMLTextAreaElement).value).toBe("Hello");
    expect(region(t.sessionMessages)).toBeTruthy();
    expect(screen.getByText(t.finishDraft)).toBeTruthy();
  });
});
