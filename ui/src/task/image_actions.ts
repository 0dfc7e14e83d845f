// The image actions of one task's composer: the staged images and the task's saved image
// comments, loaded together and again when the view's cursor moves; one action at a time
// (attach, paste or drop, remove, publish, retry), each cancelling a load in flight; caption
// saves one after another per image. Everything starts over when the profile, the task or the
// permission to use images changes, and replies made under the earlier ones are dropped.
import { useEffect, useRef, useState } from "preact/hooks";

import { failureText } from "../core/failures";
import { profileIdentity, profileKey } from "../core/profile";
import type { DesktopRoot } from "../core/root";
import { useScope } from "../core/scoped";
import type { ClientView } from "../core/view";
import {
  captionText, captionTooLong, filesProblem, imagePermission, imageTexts, isOperation, isStage,
  manualOperationsOf, maxImages, type ImageOperation, type ImageStage,
} from "./image_rules";

// The captions being typed, per task and stage, for one profile (the frame holds one per
// profile key); a draft goes once it is saved or equals the saved caption.
export class CaptionDrafts {
  private readonly drafts = new Map<string, string>();
  private static key = (taskId: string, stageId: string) => JSON.stringify([taskId, stageId]);

  get(taskId: string, stageId: string): string | undefined {
    return this.drafts.get(CaptionDrafts.key(taskId, stageId));
  }

  set(taskId: string, stageId: string, caption: string): void {
    this.drafts.set(CaptionDrafts.key(taskId, stageId), caption);
  }

  delete(taskId: string, stageId: string): void {
    this.drafts.delete(CaptionDrafts.key(taskId, stageId));
  }

  // Drops the task's drafts of stages that are gone or whose draft is the saved caption.
  prune(taskId: string, stages: readonly ImageStage[]): void {
    for (const key of [...this.drafts.keys()]) {
      const [task, stageId] = JSON.parse(key) as [string, string];
      if (task !== taskId) continue;
      const stage = stages.find((s) => s.id === stageId);
      if (!stage || captionText(this.drafts.get(key)!) === (stage.image.caption ?? "")) this.drafts.delete(key);
    }
  }
}

interface ActionsState {
  stages: ImageStage[];
  operations: ImageOperation[];
  busy: boolean;
  ready: boolean;
  error: string | null;
  dragging: boolean;
}

const emptyState = (): ActionsState => ({ stages: [], operations: [], busy: false, ready: false, error: null, dragging: false });

export interface ImageActions {
  permission: boolean;
  stages: readonly ImageStage[];
  operations: readonly ImageOperation[];
  busy: boolean;
  // Without permission the actions count as ready.
  ready: boolean;
  // A first load that failed: the error shows with "Reload images".
  loaded: boolean;
  error: string | null;
  dragging: boolean;
  canAttach: boolean;
  captionProblem: string | null;
  caption: (stageId: string) => string;
  setCaption: (stageId: string, caption: string) => void;
  saveCaption: (stageId: string) => void;
  attach: () => Promise<void>;
  stageFiles: (files: readonly File[]) => Promise<void>;
  remove: (stageId: string) => Promise<void>;
  publish: (body: string, taskVersion: number, operationId: string) => Promise<boolean>;
  retry: (operationId: string) => Promise<void>;
  reload: () => void;
  setDragging: (dragging: boolean) => void;
}

// Two lists of records read from the service with the same contents.
const sameList = (a: readonly unknown[], b: readonly unknown[]) =>
  a.length === b.length && a.every((item, i) => JSON.stringify(item) === JSON.stringify(b[i]));

// A reply made under an earlier profile, task or permission.
const gone = Symbol("gone");

const mergeStage = (stages: readonly ImageStage[], stage: ImageStage) =>
  stages.some((s) => s.id === stage.id) ? stages.map((s) => (s.id === stage.id ? stage : s)) : [...stages, stage];

const mergeOperation = (operations: readonly ImageOperation[], operation: ImageOperation) =>
  operations.some((o) => o.operation_id === operation.operation_id)
    ? operations.map((o) => (o.operation_id === operation.operation_id ? operation : o)) : [...operations, operation];

export function useImageActions(root: DesktopRoot, view: ClientView, taskId: string, drafts: CaptionDrafts): ImageActions {
  const identity = profileIdentity(view);
  const permission = imagePermission(root.native.available, view, !!identity);
  const scopeKey = JSON.stringify([profileKey(view), taskId, permission]);
  const scope = useScope(scopeKey);
  const [, setTick] = useState(0);
  const state = useRef<ActionsState>(emptyState());
  const generation = useRef(0);
  const loads = useRef(0);
  const saves = useRef(new Map<string, Promise<void>>());
  const seen = useRef(scopeKey);
  if (seen.current !== scopeKey) {
    seen.current = scopeKey;
    state.current = emptyState();
    generation.current += 1;
    loads.current += 1;
    saves.current = new Map();
  }
  const latest = useRef({ identity, permission, taskId });
  latest.current = { identity, permission, taskId };

  const change = (gen: number, partial: Partial<ActionsState>) => {
    if (gen !== generation.current) return;
    state.current = { ...state.current, ...partial };
    setTick((tick) => tick + 1);
  };

  const call = async <T>(name: string, extra: Record<string, unknown> = {}, body?: Blob): Promise<T> => {
    const reply = await scope.call<T>(root.native, name, { profile: latest.current.identity, taskId: latest.current.taskId, ...extra }, body);
    if (!reply.current) throw gone;
    if ("failure" in reply) throw reply.failure;
    return reply.value;
  };

  const load = async () => {
    if (!latest.current.permission || state.current.busy) return;
    const gen = generation.current;
    const id = ++loads.current;
    try {
      const [stages, operations] = await Promise.all([call<unknown>("image_stages"), call<unknown>("image_operations")]);
      if (id !== loads.current) return;
      if (!Array.isArray(stages) || !Array.isArray(operations)) throw imageTexts.unsupported;
      const kept = stages.filter(isStage).filter((stage) => stage.task_id === taskId);
      drafts.prune(taskId, kept);
      const manual = manualOperationsOf(operations, taskId);
      const now = state.current;
      // A load at each cursor move mostly finds the lists as they were: the discussion then
      // renders nothing for it.
      if (now.ready && now.error === null && sameList(now.stages, kept) && sameList(now.operations, manual)) return;
      change(gen, { stages: kept, operations: manual, ready: true, error: null });
    } catch (failure) {
      if (failure === gone || id !== loads.current) return;
      change(gen, { error: failureText(failure, "images") });
    }
  };

  useEffect(() => {
    void load();
  }, [scopeKey]);
  useEffect(() => {
    if (state.current.ready) void load();
  }, [view.cursor]);

  // One action at a time; it cancels a load in flight. True when it ran to its end.
  const action = async (work: (gen: number) => Promise<void>): Promise<boolean> => {
    if (!latest.current.permission || state.current.busy) return false;
    const gen = generation.current;
    loads.current += 1;
    change(gen, { busy: true, error: null });
    try {
      await work(gen);
      return true;
    } catch (failure) {
      if (failure !== gone) change(gen, { error: failureText(failure, "images") });
      return false;
    } finally {
      change(gen, { busy: false });
    }
  };

  const saveOne = async (gen: number, stageId: string, caption: string) => {
    const reply = await call<unknown>("update_image_stage_caption", { stageId, caption });
    if (gen !== generation.current) throw gone;
    if (!isStage(reply) || reply.id !== stageId || reply.task_id !== taskId) throw imageTexts.mismatch;
    const draft = drafts.get(taskId, stageId);
    if (draft !== undefined && captionText(draft) === (reply.image.caption ?? "")) drafts.delete(taskId, stageId);
    change(gen, { stages: state.current.stages.map((s) => (s.id === stageId ? reply : s)) });
  };

  // Saves of one stage run one after the other.
  const queueSave = (gen: number, stageId: string, caption: string): Promise<void> => {
    const before = saves.current.get(stageId) ?? Promise.resolve();
    const next = before.catch(() => {}).then(() => saveOne(gen, stageId, caption));
    saves.current.set(stageId, next);
    return next;
  };

  const current = state.current;
  const ready = permission ? current.ready : true;
  const captionOf = (stage: ImageStage) => drafts.get(taskId, stage.id) ?? stage.image.caption ?? "";
  const captionProblem = current.stages.some((stage) => captionTooLong(captionOf(stage))) ? imageTexts.captionTooLong : null;
  const canAttach = permission && current.ready && !current.busy && current.stages.length < maxImages;

  return {
    permission,
    stages: current.stages,
    operations: current.operations,
    busy: current.busy,
    ready,
    loaded: current.ready,
    error: current.error,
    dragging: current.dragging,
    canAttach,
    captionProblem,
    caption: (stageId) => {
      const stage = state.current.stages.find((s) => s.id === stageId);
      return stage ? captionOf(stage) : "";
    },
    setCaption: (stageId, caption) => {
      const stage = state.current.stages.find((s) => s.id === stageId);
      const wasTooLong = !!stage && captionTooLong(captionOf(stage));
      drafts.set(taskId, stageId, caption);
      // The field shows its own text: the composer renders again only when sending turns
      // possible or impossible.
      if (captionTooLong(caption) !== wasTooLong) setTick((tick) => tick + 1);
    },
    saveCaption: (stageId) => {
      const stage = state.current.stages.find((s) => s.id === stageId);
      const draft = drafts.get(taskId, stageId);
      if (!stage || draft === undefined) return;
      const caption = captionText(draft);
      if (caption === (stage.image.caption ?? "")) {
        drafts.delete(taskId, stageId);
        setTick((tick) => tick + 1);
        return;
      }
      if (captionTooLong(caption) || !latest.current.permission || state.current.busy) return;
      const gen = generation.current;
      queueSave(gen, stageId, caption).catch((failure) => {
        if (failure !== gone) change(gen, { error: failureText(failure, "images") });
      });
    },
    attach: async () => {
      const now = state.current;
      if (!latest.current.permission || !now.ready || now.busy || now.stages.length >= maxImages) return;
      await action(async (gen) => {
        const reply = await call<unknown>("choose_feedback_images");
        const added = Array.isArray(reply) ? reply.filter(isStage).filter((stage) => stage.task_id === taskId) : [];
        change(gen, { stages: added.reduce(mergeStage, state.current.stages) });
      });
    },
    stageFiles: async (files) => {
      if (!state.current.ready) return;
      await action(async (gen) => {
        const problem = filesProblem(files, state.current.stages.length);
        if (problem) throw problem;
        for (const file of files) {
          if (gen !== generation.current) throw gone;
          // The file's bytes go as the command's body, never as text.
          const stage = await call<unknown>("stage_feedback_image", { caption: "" }, file);
          if (!isStage(stage) || stage.task_id !== taskId) throw imageTexts.mismatch;
          change(gen, { stages: mergeStage(state.current.stages, stage) });
        }
      });
    },
    remove: async (stageId) => {
      await action(async (gen) => {
        await call<unknown>("remove_image_stage", { stageId });
        drafts.delete(taskId, stageId);
        change(gen, { stages: state.current.stages.filter((s) => s.id !== stageId) });
      });
    },
    publish: async (body, taskVersion, operationId) => {
      const now = state.current;
      if (!latest.current.permission || !now.ready || now.busy || now.stages.length < 1 ||
          now.stages.length > maxImages || now.stages.some((stage) => captionTooLong(captionOf(stage)))) return false;
      return action(async (gen) => {
        await Promise.allSettled([...saves.current.values()]);
        for (const stage of state.current.stages) {
          const draft = drafts.get(taskId, stage.id);
          if (draft !== undefined && captionText(draft) !== (stage.image.caption ?? "")) {
            await queueSave(gen, stage.id, captionText(draft));
          }
        }
        const stageIds = state.current.stages.map((stage) => stage.id);
        const reply = await call<unknown>("publish_image_comment", { taskVersion, body, stageIds, operationId });
        if (!isOperation(reply) || reply.request.task_id !== taskId) throw imageTexts.mismatch;
        for (const id of stageIds) drafts.delete(taskId, id);
        change(gen, {
          operations: mergeOperation(state.current.operations, reply),
          stages: state.current.stages.filter((stage) => !stageIds.includes(stage.id)),
        });
      });
    },
    retry: async (operationId) => {
      await action(async (gen) => {
        const reply = await call<unknown>("retry_image_operation", { operationId });
        if (isOperation(reply) && reply.request.task_id === taskId && reply.operation_id === operationId) {
          change(gen, { operations: mergeOperation(state.current.operations, reply) });
        }
      });
    },
    reload: () => void load(),
    setDragging: (dragging) => {
      if (state.current.dragging !== dragging) change(generation.current, { dragging });
    },
  };
}
