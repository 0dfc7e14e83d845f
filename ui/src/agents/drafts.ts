// The setup dialog's draft, kept per draft key for the profile so that closing and reopening the
// dialog, or leaving and returning, keeps it.
import type { Provider } from "./model";
import type { Listed } from "./sessions";

export interface AgentDraft {
  provider: Provider | null;
  worktreeSearch: string;
  sessionSearch: string;
  resumeId: string;
  resumeFolder: string | null;
  resumeOpen: boolean;
  session: Listed | null;
  manualOpen: boolean;
  intentChosen: boolean;
  edited: boolean;
}

export const emptyDraft = (): AgentDraft => ({
  provider: null, worktreeSearch: "", sessionSearch: "", resumeId: "", resumeFolder: null, resumeOpen: false,
  session: null, manualOpen: false, intentChosen: false, edited: false,
});

export class AgentDrafts {
  private readonly drafts = new Map<string, AgentDraft>();

  get(key: string): AgentDraft | undefined {
    return this.drafts.get(key);
  }

  set(key: string, draft: AgentDraft): void {
    this.drafts.set(key, draft);
  }

  delete(key: string): void {
    this.drafts.delete(key);
  }
}
