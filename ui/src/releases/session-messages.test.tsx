import { act, cleanup, fireEvent, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { Deferred, flush } from "../testing/fake_native";
import { me, other, profile } from "../testing/group_fixture";
import { MotionSource } from "../testing/motion_source";
import {
  binding, claudeSession, codexSession, composer, draftKey, frame, newDrafts, region, saved, sendButton, sessionList,
  showWorkspace, workspaceNative, workspaceView,
} from "../testing/workspace_fixture";
import { workspaceTexts as t } from "./texts";
import {
  deliveryState, groupMessages, recipientValid, settleDraft, type Delivery, type MessageDraft,
} from "./workspace_model";

beforeEach(() => followMotion(new MotionSource(true)));
afterEach(cleanup);

const choose = async (client: string) => {
  await act(() => sessionList().getByRole("button", { name: `Message ${client}` }).click());
  await frame();
};
const write = async (body: string) => {
  await act(() => { fireEvent.input(composer(), { target: { value: body } }); });
};

// A workspace with a draft written to the Claude Code session: its native side, drafts and the
// draft's operation id.
const drafted = async (body: string, reads: Parameters<typeof workspaceNative> = []) => {
  const native = workspaceNative(...reads);
  const drafts = newDrafts();
  const shown = await showWorkspace(native, drafts);
  await choose("Claude Code");
  await write(body);
  return { native, drafts, shown, operationId: drafts.get(draftKey).operationId };
};
const sendNow = async () => {
  await act(async () => {
    sendButton().click();
    await flush(20);
  });
  await act(() => flush(20));
};

describe("the recipient", () => {
  it.each([
    ["the active binding's generation", { bindingId: "b1", generation: 1 }, true],
    ["an older generation", { bindingId: "b1", generation: 0 }, false],
    ["another binding", { bindingId: "b9", generation: 1 }, false],
    ["none", null, false],
  ])("counts with %s", (_name, recipient, valid) => {
    expect(recipientValid(recipient, [{ id: "b1", generation: 1, session_id: claudeSession, worktree_ids: [] }])).toBe(valid);
  });

  it("changes context when its binding's generation moves on: the status shows and sending stops", async () => {
    const drafts = newDrafts();
    const shown = await showWorkspace(workspaceNative(), drafts);
    await choose("Claude Code");
    expect(document.activeElement).toBe(composer());
    await write("Check the retry path");
    expect(sendButton().disabled).toBe(false);
    await shown.update(workspaceView({ group_bindings: [binding("b1", claudeSession, 2)] }));
    expect(within(region(t.sessionMessages)).getByRole("status").textContent).toBe(t.contextChanged);
    expect(sendButton().disabled).toBe(true);
    expect(composer().value).toBe("Check the retry path");
    await choose("Claude Code");
    expect(screen.queryByText(t.contextChanged)).toBeNull();
    expect(sendButton().disabled).toBe(false);
  });

  it("keeps a written draft on its session until it is sent or cleared", async () => {
    const view = workspaceView({ group_bindings: [binding("b1", claudeSession), binding("b2", codexSession)] });
    await showWorkspace(workspaceNative(), newDrafts(), view);
    await choose("Claude Code");
    await write("For Claude only");
    const codex = sessionList().getByRole("button", { name: "Message Codex" }) as HTMLButtonElement;
    expect(codex.disabled).toBe(true);
    expect((screen.getByRole("button", { name: t.close }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(t.finishDraft)).toBeTruthy();
    await write("   ");
    expect(codex.disabled).toBe(false);
    await choose("Codex");
    expect(within(region(t.sessionMessages)).getByText("To Codex · c0dec0de")).toBeTruthy();
  });
});

describe("the composer", () => {
  it.each([
    ["4,096 bytes", "é".repeat(2048), false, t.sendHint],
    ["4,097 bytes", `${"é".repeat(2048)}a`, true, t.tooLong],
    ["only blanks", " \n ", true, t.sendHint],
  ])("with %s", async (_name, body, disabled, hint) => {
    await showWorkspace(workspaceNative(), newDrafts());
    await choose("Claude Code");
    await write(body);
    expect(sendButton().disabled).toBe(disabled);
    expect(screen.getByText(hint)).toBeTruthy();
  });

  it("reads nothing and keeps sending paused while the group connection version is 0", async () => {
    const native = workspaceNative();
    await showWorkspace(native, newDrafts(), workspaceView({ group_connection_version: 0 }));
    await choose("Claude Code");
    await write("Hello");
    expect(native.callsOf("group_feedback_operations")).toEqual([]);
    expect(sendButton().disabled).toBe(true);
    expect(composer().disabled).toBe(true);
    fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true });
    expect(native.callsOf("publish_group_feedback")).toEqual([]);
  });

  it("sends with Ctrl+Enter (not Meta+Enter) to the recipient's binding and generation under the draft's operation id", async () => {
    const { native, drafts, operationId } = await drafted("Line one\r\nLine two");
    const held = new Deferred();
    native.answer("publish_group_feedback", held);
    expect(sendButton().getAttribute("aria-keyshortcuts")).toBe("Control+Enter");
    await act(() => { fireEvent.keyDown(composer(), { key: "Enter", metaKey: true }); });
    expect(native.callsOf("publish_group_feedback")).toEqual([]);
    await act(() => { fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true }); });
    expect(native.callsOf("publish_group_feedback").map((c) => c.args)).toEqual([{
      profile, operationId,
      request: { group_id: "g1", plan_version: 3, binding_id: "b1", binding_generation: 1, body: "Line one\nLine two" },
    }]);
    expect(composer().disabled).toBe(true);
    expect((sessionList().getByRole("button", { name: "Message Claude Code" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      held.resolve(saved(operationId, "confirmed", "Line one\nLine two"));
      await flush(20);
    });
    expect(composer().value).toBe("Line one\r\nLine two");
    expect(drafts.get(draftKey).operationId).not.toBe(operationId);
  });

  it("clears a sent body and moves to a new operation id once confirmed", async () => {
    const { native, drafts, operationId } = await drafted("Ship it");
    native.answer("publish_group_feedback", { value: saved(operationId, "confirmed", "Ship it") });
    await sendNow();
    expect(composer().value).toBe("");
    expect(drafts.get(draftKey).operationId).not.toBe(operationId);
  });

  it("keeps the draft and reads the saved messages again when the send cannot be confirmed", async () => {
    const { native, operationId } = await drafted("Ship it");
    native.answer("publish_group_feedback", { failure: "Group message could not be confirmed. Recover the saved operation before sending again." });
    native.answer("group_feedback_operations", { value: [saved(operationId, "pending", "Ship it", { error: "Cannot reach the workspace service. Changes remain on this device." })] });
    await sendNow();
    expect(screen.getByText(t.notConfirmed)).toBeTruthy();
    expect(native.callsOf("group_feedback_operations")).toHaveLength(2);
    expect(composer().value).toBe("Ship it");
    expect(screen.getByText(t.waiting)).toBeTruthy();
    expect(screen.getByText("Cannot reach the workspace service. Changes remain on this device.")).toBeTruthy();
    expect(sendButton().disabled).toBe(true);
    expect(composer().disabled).toBe(true);
  });
});

describe("settling the draft", () => {
  const draft: MessageDraft = { recipient: { bindingId: "b1", generation: 1 }, body: "Ship it", operationId: "op-1" };
  it.each([
    ["unchanged", draft, "confirmed", "", "op-new"],
    ["with the body edited meanwhile", { ...draft, body: "Ship it today" }, "confirmed", "Ship it today", "op-new"],
    ["with another generation", { ...draft, recipient: { bindingId: "b1", generation: 2 } }, "confirmed", "Ship it", "op-new"],
    ["still pending", draft, "pending", "Ship it", "op-1"],
  ] as const)("%s", (_name, before, state, body, operationId) => {
    const after = settleDraft(before, saved("op-1", state, "Ship it"), () => "op-new");
    expect([after.body, after.operationId]).toEqual([body, operationId]);
  });

  it("keeps a body edited while its message was confirmed, under a new operation id", async () => {
    const { native, drafts, operationId } = await drafted("Ship it");
    const held = new Deferred();
    native.answer("publish_group_feedback", held);
    await act(() => sendButton().click());
    drafts.update(draftKey, { body: "Ship it, and the docs" });
    await act(async () => {
      held.resolve(saved(operationId, "confirmed", "Ship it"));
      await flush(20);
    });
    expect(composer().value).toBe("Ship it, and the docs");
    expect(drafts.get(draftKey).operationId).not.toBe(operationId);
    expect(sendButton().disabled).toBe(false);
  });

  it("is applied by a rebuilt instance when the send started by the previous one ends", async () => {
    const { native, drafts, shown, operationId } = await drafted("Across the rebuild");
    const held = new Deferred();
    native.answer("publish_group_feedback", held);
    await act(() => sendButton().click());
    await shown.rebuild();
    expect(composer().disabled).toBe(true);
    expect(composer().value).toBe("Across the rebuild");
    await act(async () => {
      held.resolve(saved(operationId, "failed", "Across the rebuild", { error: "The service refused it." }));
      await flush(20);
    });
    const failed = within(region(t.sessionMessages));
    expect(failed.getByText(t.needsAttention)).toBeTruthy();
    expect(failed.getByText("The service refused it.")).toBeTruthy();
    expect(drafts.get(draftKey).send).toEqual({ busy: false, result: null });
    expect(native.callsOf("publish_group_feedback")).toHaveLength(1);
  });
});

describe("saved messages", () => {
  it("retries a pending one, and edits a failed one as a new message for the binding's current generation", async () => {
    const native = workspaceNative({ value: [
      saved("op-p", "pending", "Still going"),
      saved("op-f", "failed", "Refused text", { error: "The service refused it." }),
      saved("op-c", "confirmed", "Done"),
      saved("op-o", "pending", "Other group", { request: { group_id: "g2", plan_version: 1, binding_id: "b1", binding_generation: 1, body: "x" } }),
    ] });
    native.answer("retry_group_feedback", { value: saved("op-p", "confirmed", "Still going") });
    const drafts = newDrafts();
    await showWorkspace(native, drafts, workspaceView({ group_bindings: [binding("b1", claudeSession, 4)] }));
    const messages = within(region(t.sessionMessages));
    expect(messages.getAllByRole("listitem").map((item) => item.querySelector(".session-message-state")!.textContent))
      .toEqual([t.waiting, t.needsAttention]);
    expect(messages.getByText(t.retained)).toBeTruthy();

    await act(async () => {
      messages.getByRole("button", { name: t.retryMessage }).click();
      await flush(20);
    });
    expect(native.callsOf("retry_group_feedback").map((c) => c.args)).toEqual([{ profile, operationId: "op-p" }]);
    expect(messages.queryByText("Still going")).toBeNull();

    const before = drafts.get(draftKey).operationId;
    await act(() => messages.getByRole("button", { name: t.editAsNew }).click());
    await frame();
    expect(composer().value).toBe("Refused text");
    expect(document.activeElement).toBe(composer());
    expect(drafts.get(draftKey).recipient).toEqual({ bindingId: "b1", generation: 4 });
    expect(drafts.get(draftKey).operationId).not.toBe(before);
    expect(sendButton().disabled).toBe(false);
  });

  it("pauses sending after a failed read until reading again succeeds", async () => {
    await drafted("Hello", [{ failure: "Local cache could not be read or saved." }]);
    expect(screen.getByRole("alert").textContent).toBe(`${t.readFailed}${t.retryRead}`);
    expect(sendButton().disabled).toBe(true);
    await act(async () => {
      screen.getByRole("button", { name: t.retryRead }).click();
      await flush(20);
    });
    await act(() => flush(20));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(sendButton().disabled).toBe(false);
  });
});

describe("group messages", () => {
  const delivery = (state: string, binding_generation: number | null, session_id: string | null = null): Delivery =>
    ({ state, binding_generation, session_id });
  it.each([
    ["acknowledged anywhere", [delivery("provided", 2), delivery("acknowledged", 1)], "Agent acknowledged"],
    ["the latest generation provided", [delivery("queued", 1), delivery("provided", 2)], "Context provided"],
    ["the latest generation queued", [delivery("provided", 1), delivery("queued", 3)], "Queued for session"],
    ["the first of the latest", [delivery("queued", 2), delivery("provided", 2)], "Queued for session"],
    ["absent generation counts as 0", [delivery("provided", null), delivery("superseded", 1)], "Recorded"],
    ["no delivery", [], "Recorded"],
  ])("by %s", (_name, deliveries, state) => {
    expect(deliveryState(deliveries)).toBe(state);
  });

  it("orders by creation text then id and shows author, state and where each went", async () => {
    const message = (id: string, created_at: string, author: string, binding_id: string) => ({
      id, group_id: "g1", author_user_id: author, body: `Body ${id}`, binding_id, anchor: { plan_version: 2 }, created_at,
    });
    const view = workspaceView({
      group_feedback: [
        message("m2", "2026-01-02T00:00:00Z", me, "b1"),
        message("m1", "2026-01-02T00:00:00Z", other, "gone"),
        message("m0", "2026-01-01T00:00:00Z", other, "b1"),
        { ...message("mx", "2026-01-01T00:00:00Z", me, "b1"), group_id: "g2" },
      ],
      group_deliveries: [
        { id: "d1", feedback_id: "m2", state: "provided", binding_generation: 1, session_id: codexSession },
      ],
    });
    expect(groupMessages(view, "g1").map((m) => m.id)).toEqual(["m0", "m1", "m2"]);
    await showWorkspace(workspaceNative(), newDrafts(), view);
    const items = within(region(t.sessionMessages)).getAllByRole("listitem");
    expect(items.map((item) => item.querySelector(".session-message-head")!.textContent)).toEqual([
      `${t.teammate}Recorded`, `${t.teammate}Recorded`, `${t.you}Context provided`,
    ]);
    expect(items[0]!.textContent).toContain("To Claude Code · 5e55a0c1 · Group revision 2 · ");
    expect(items[1]!.textContent).toContain(`To Agent session · ${t.previousSession} · Group revision 2 · `);
    expect(items[2]!.textContent).toContain("To Codex · c0dec0de · Group revision 2 · ");
  });
});
