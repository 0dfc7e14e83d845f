// The group workspace's drafts by [identity, group id], for the life of the page: a rebuilt
// workspace finds its view, selection, recipient and message where it was left, and a send in
// flight reports its end here so that whichever instance is shown applies it.
import { AgentDrafts } from "../agents/drafts";
import { KeyedDrafts } from "../core/keyed_drafts";
import { newOperationId } from "../core/labels";
import type { Recipient, SavedMessage, WorkspaceMode } from "./workspace_model";

export interface SendState {
  busy: boolean;
  // The end of the last send until an instance applied it: the saved operation it answered
  // (null when none could be read), and whether the command itself failed.
  result: { operation: SavedMessage | null; failed: boolean } | null;
}

export interface WorkspaceDraft {
  mode: WorkspaceMode | null;
  sessionsOpen: boolean;
  flowTask: string | null;
  recipient: Recipient | null;
  body: string;
  operationId: string;
  agentDrafts: AgentDrafts;
  send: SendState;
}

export const freshWorkspaceDraft = (): WorkspaceDraft => ({
  mode: null,
  sessionsOpen: false,
  flowTask: null,
  recipient: null,
  body: "",
  operationId: newOperationId(),
  agentDrafts: new AgentDrafts(),
  send: { busy: false, result: null },
});

export type WorkspaceDrafts = KeyedDrafts<WorkspaceDraft>;
export const workspaceDrafts: WorkspaceDrafts = new KeyedDrafts<WorkspaceDraft>(freshWorkspaceDraft);
