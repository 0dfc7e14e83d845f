// A group workspace on a fake native side: a group with planned tasks, an attached Claude Code
// session and its binding, the saved session messages the native side answers, and helpers to
// render it, rebuild it under the same draft and read its parts.
import { act, render, screen, within } from "@testing-library/preact";

import { KeyedDrafts } from "../core/keyed_drafts";
import type { ClientView } from "../core/view";
import type { Detail } from "../releases/model";
import { GroupWorkspace, type GroupWorkspaceProps } from "../releases/group_workspace";
import { freshWorkspaceDraft, type WorkspaceDraft, type WorkspaceDrafts } from "../releases/workspace_drafts";
import type { SavedMessage } from "../releases/workspace_model";
import { FakeNative, flush, passFrame, type Answer } from "./fake_native";
import { detail, groupView, link, task } from "./group_fixture";

export const claudeSession = "5e55a0c1-1111-4111-8111-111111111111";
export const codexSession = "c0dec0de-2222-4222-8222-222222222222";

export const binding = (id: string, session: string, generation = 1, extra: Record<string, unknown> = {}) => ({
  id, group_id: "g1", session_id: session, generation, active: true, worktree_ids: ["w1"], ...extra,
});

export const workspaceView = (extra: Partial<ClientView> = {}): ClientView => groupView({
  group_connection_version: 1,
  sessions: [{ id: claudeSession, provider: "claude_code" }, { id: codexSession, provider: "codex" }],
  group_bindings: [binding("b1", claudeSession)],
  ...extra,
});

export const workspaceDetail = (): Detail => detail("g1", 3, [
  task("t1", "in_progress", 1, { title: "Wire the API", repository_keys: ["api"], description: "The handler." }),
  task("t2", "todo", 1, { title: "Deferred one" }),
  task("t3", "done", 1, { title: "Docs" }),
], {}, [link("t3"), link("t2", "deferred"), link("t1")]);

export const saved = (operationId: string, state: SavedMessage["state"], body: string,
                      extra: Partial<SavedMessage> = {}): SavedMessage => ({
  operation_id: operationId, state, error: null,
  request: { group_id: "g1", plan_version: 3, binding_id: "b1", binding_generation: 1, body },
  ...extra,
});

// A native side where the agent panel's and Flow's reads find nothing, as before the desktop
// shell offers them, and the saved messages are those given.
export function workspaceNative(...reads: Answer[]): FakeNative {
  const native = new FakeNative()
    .always("get_agent_connections", { failure: "This command is not available in this build of Torvi." })
    .always("get_repositories", { value: { discovery: null, last_scanned_at: null, error: null } });
  if (reads.length > 0) native.answer("group_feedback_operations", ...reads);
  return native.always("group_feedback_operations", { value: [] });
}

export const newDrafts = (): WorkspaceDrafts => new KeyedDrafts<WorkspaceDraft>(freshWorkspaceDraft);
export const draftKey = JSON.stringify(["https://torvi.example.com", "workspace-0001", "user-0001", "device-0001", "g1"]);

export async function showWorkspace(native: FakeNative, drafts: WorkspaceDrafts, view: ClientView = workspaceView(),
                                    change: Partial<GroupWorkspaceProps> = {}) {
  const opened: string[] = [];
  const props = (next: ClientView, more: Partial<GroupWorkspaceProps> = {}): GroupWorkspaceProps => ({
    native, view: next, detail: workspaceDetail(), available: true, shown: true,
    onOpenTask: (id) => opened.push(id), list: <p>List content</p>, board: <div class="test-board">Board content</div>,
    drafts, draftKey, ...change, ...more,
  });
  const rendered = render(<GroupWorkspace {...props(view)} />);
  await act(() => flush(20));
  return {
    opened,
    ...rendered,
    // The same draft under a new instance, as the detail does when its key comes back.
    rebuild: async (next: ClientView = view) => {
      rendered.rerender(<p>Elsewhere</p>);
      rendered.rerender(<GroupWorkspace {...props(next)} />);
      await act(() => flush(20));
    },
    update: async (next: ClientView) => {
      rendered.rerender(<GroupWorkspace {...props(next)} />);
      await act(() => flush(20));
    },
  };
}

// Lets a frame pass, for what the workspace does on the next frame.
export const frame = () => act(passFrame);

export const region = (name: string) => screen.getByRole("region", { name });
export const composer = () => screen.getByRole("textbox", { name: "Message to session" }) as HTMLTextAreaElement;
export const sendButton = () => screen.getByRole("button", { name: "Send to session" }) as HTMLButtonElement;
export const sessionList = () => within(screen.getByRole("list", { name: "Group sessions" }));
