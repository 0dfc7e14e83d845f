// The Code review panel's own submit and retry of a saved review operation. A submit whose
// reply is lost is never sent again by itself: the retry first asks the native side whether the
// operation is kept, and only a request it does not keep (never a publication) is sent again,
// under the same operation id.
import { failureText } from "../core/failures";
import type { Native } from "../core/native";
import type { ProfileIdentity } from "../core/profile";
import { isSavedOperation, operationTexts, type ReviewRequest, type SavedOperation } from "./operations";

export interface PanelActions {
  native: Native;
  identity: ProfileIdentity | null;
  taskId: string;
  // The page runs in the desktop application, the connection is online and no panel action runs.
  mayAct(): boolean;
  setBusy(busy: boolean): void;
  setError(text: string | null): void;
  record(operation: SavedOperation): void;
  // The panel that started the action still shows; a later reply is dropped.
  current(): boolean;
}

const isRegistration = (request: ReviewRequest) => request.kind === "register_repository";

type Lookup = { kept: SavedOperation | null } | { failed: unknown };

async function lookUp(actions: PanelActions, identity: ProfileIdentity, request: ReviewRequest,
                      operationId: string): Promise<Lookup> {
  try {
    const reply = isRegistration(request)
      ? await actions.native.invoke("review_registration_operation", { profile: identity, operationId })
      : await actions.native.invoke("review_operation", { profile: identity, taskId: actions.taskId, operationId });
    return { kept: isSavedOperation(reply) ? reply : null };
  } catch (failure) {
    return { failed: failure };
  }
}

async function run(actions: PanelActions, body: (identity: ProfileIdentity) => Promise<SavedOperation | null>):
  Promise<SavedOperation | null> {
  const identity = actions.identity;
  if (!identity || !actions.mayAct()) return null;
  actions.setBusy(true);
  actions.setError(null);
  try {
    return await body(identity);
  } finally {
    if (actions.current()) actions.setBusy(false);
  }
}

function sent(reply: unknown, request: ReviewRequest, operationId: string): SavedOperation {
  if (isSavedOperation(reply)) return reply;
  return { operation_id: operationId, state: "pending", request };
}

export function submitOperation(actions: PanelActions, request: ReviewRequest, operationId: string):
  Promise<SavedOperation | null> {
  return run(actions, async (identity) => {
    if (isRegistration(request)) actions.record({ operation_id: operationId, request, state: "pending" });
    try {
      const reply = sent(await actions.native.invoke("mutate_review", { profile: identity, request, operationId }),
        request, operationId);
      if (!actions.current()) return null;
      actions.record(reply);
      if (reply.state !== "confirmed") actions.setError(reply.error ?? operationTexts.unconfirmed);
      return reply;
    } catch (failure) {
      if (!actions.current()) return null;
      actions.setError(failureText(failure, "draft"));
      const found = await lookUp(actions, identity, request, operationId);
      if (!actions.current() || "failed" in found) return null;
      const operation = found.kept ??
        { operation_id: operationId, state: "pending", request, error: operationTexts.notKept };
      actions.record(operation);
      return operation;
    }
  });
}

export function retryOperation(actions: PanelActions, saved: Pick<SavedOperation, "operation_id" | "request">):
  Promise<SavedOperation | null> {
  const { operation_id: operationId, request } = saved;
  return run(actions, async (identity) => {
    try {
      const found = await lookUp(actions, identity, request, operationId);
      if ("failed" in found) throw found.failed;
      if (!actions.current()) return null;
      const reply = !found.kept && request.kind !== "publish"
        ? await actions.native.invoke("mutate_review", { profile: identity, request, operationId })
        : await actions.native.invoke("retry_review_operation", { profile: identity, operationId });
      if (!actions.current()) return null;
      const operation = sent(reply, request, operationId);
      actions.record(operation);
      return operation;
    } catch (failure) {
      if (!actions.current()) return null;
      actions.setError(failureText(failure, "draft"));
      const again = await lookUp(actions, identity, request, operationId);
      if (!actions.current() || "failed" in again || !again.kept) return null;
      actions.record(again.kept);
      return again.kept;
    }
  });
}
