// The code review panel's list of this computer's sharing sources for the task, with
// "Publish checkpoint" and "Stop sharing", and the one step both take through the panel.
import { failureText } from "../core/failures";
import { shortId } from "../core/labels";
import type { Native } from "../core/native";
import type { ProfileIdentity } from "../core/profile";
import { sourcesOf, type ReviewSource, type SavedOperation } from "./model";
import { sharingTexts as t } from "./texts";

// What the step needs of the panel.
export interface SharingPanel {
  native: Native;
  profile: ProfileIdentity;
  taskId: string;
  setBusy(busy: boolean): void;
  setError(error: string | null): void;
  setStatus(status: string | null): void;
  // Records a saved review operation in the panel's lists.
  record(operation: SavedOperation): void;
  setSources(sources: ReviewSource[]): void;
  // Reloads the first page of the panel's saved operations.
  reloadOperations(): void;
  // Waits for what the panel reads again after the action, so that it shows when the action ends.
  settle?(): Promise<void>;
}

// Publishes a checkpoint now or stops sharing, then reads the task's sources again. An
// "unchanged" reply is no saved operation: it only says why nothing was published.
export async function runSharingAction(panel: SharingPanel, action: "publish" | "stop", sourceId: string): Promise<void> {
  // Cleared before the panel turns busy, which holds back what changes until the action ends.
  panel.setError(null);
  panel.setStatus(null);
  panel.setBusy(true);
  try {
    if (action === "stop") {
      await panel.native.invoke("remove_review_source", { profile: panel.profile, sourceId });
    } else {
      const reply = await panel.native.invoke<Record<string, unknown>>("publish_checkpoint", { profile: panel.profile, sourceId });
      if (reply !== null && typeof reply === "object" && reply.state === "unchanged") {
        panel.setStatus(reply.receipt ? t.alreadyShared : t.nothingNew);
      } else {
        panel.record(reply as unknown as SavedOperation);
      }
    }
    try {
      const sources = sourcesOf(await panel.native.invoke("review_sources", { profile: panel.profile, taskId: panel.taskId }));
      if (sources) panel.setSources(sources);
    } catch {
      // The list read with the panel's next load shows what changed.
    }
    await panel.settle?.();
  } catch (failure) {
    panel.setError(failureText(failure, "draft"));
    panel.reloadOperations();
  } finally {
    panel.setBusy(false);
  }
}

export interface SharingSourcesProps {
  sources: readonly ReviewSource[];
  // The panel's right to act.
  canAct: boolean;
  onPublish: (sourceId: string) => void;
  onStop: (sourceId: string) => void;
}

export function SharingSources({ sources, canAct, onPublish, onStop }: SharingSourcesProps) {
  if (sources.length === 0) return null;
  return (
    <details class="sharing-sources">
      <summary>{t.listSummary}{sources.length}{sources.length === 1 ? t.oneWorktree : t.worktrees}</summary>
      <ul>
        {sources.map((source) => (
          <li key={source.id} class="sharing-source">
            <strong>{source.repository_name ?? source.repository_key ?? shortId(source.repository_id)}</strong>
            {source.path ? <span class="mono">{source.path}</span> : null}
            <span class="sharing-note">
              {source.mode === "manual" ? t.modeManual : t.modeCommit} · {source.enabled ? t.enabled : t.paused}
              {t.basePrefix} {source.base_revision.slice(0, 8)}
            </span>
            {source.error ? <p class="error-notice">{source.error}</p> : null}
            <span class="sharing-source-actions">
              <button type="button" class="button" disabled={!canAct} onClick={() => onPublish(source.id)}>{t.publish}</button>
              <button type="button" class="button quiet" disabled={!canAct} onClick={() => onStop(source.id)}>{t.stop}</button>
            </span>
          </li>
        ))}
      </ul>
    </details>
  );
}
